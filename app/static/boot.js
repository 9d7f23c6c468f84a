// Runs in the page head, before anything paints: puts the saved skin and design
// options on the root element so the first frame already has the user's look.
// The option table is repeated in shell/look.js (DZ_DEF); both list the default first.
(function () {
  var root = document.documentElement;
  var DEF = {
    side: ['dark', 'light', 'color'], corner: ['round', 'soft', 'square'], size: ['md', 'sm', 'lg', 'xl'],
    density: ['comfy', 'compact'], font: ['default', 'segoe', 'tahoma', 'arial', 'majalla', 'simplified'],
    nav: ['side', 'top', 'icons'], cards: ['float', 'flat', 'glass'], btn: ['rect', 'pill', 'outline'],
    table: ['plain', 'striped', 'grid'], home: ['banner', 'nobanner']
  };
  try {
    var skin = localStorage.getItem('odonix_skin');
    if (skin && skin !== 'teal') root.setAttribute('data-skin', skin);
  } catch (e) { /* storage blocked: default look */ }
  try {
    var dz = JSON.parse(localStorage.getItem('odonix_design') || '{}') || {};
    for (var k in DEF) {
      var v = dz[k];
      if (Object.prototype.hasOwnProperty.call(DEF, k) && v && v !== DEF[k][0] && DEF[k].indexOf(v) > 0) {
        root.setAttribute('data-' + k, v);
      }
    }
  } catch (e) { /* bad JSON or blocked storage */ }
  try {
    // Dark mode is set again by the main script; doing it here avoids a light flash.
    if (sessionStorage.getItem('odonix_theme') === 'dark') root.setAttribute('data-theme', 'dark');
  } catch (e) { /* ignore */ }
}());
