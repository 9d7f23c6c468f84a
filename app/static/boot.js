// Runs in the page head, before anything paints: puts the saved skin and design
// options on the root element so the first frame already has the user's look.
// The option table is repeated in app.js (DZ_DEF); both must list the same defaults.
(function () {
  var root = document.documentElement;
  var DEF = {
    side: 'dark', corner: 'round', size: 'md', density: 'comfy', font: 'default',
    nav: 'side', cards: 'float', btn: 'rect', table: 'plain', home: 'banner'
  };
  try {
    var skin = localStorage.getItem('odonix_skin');
    if (skin && skin !== 'teal') root.setAttribute('data-skin', skin);
  } catch (e) { /* storage blocked: default look */ }
  try {
    var dz = JSON.parse(localStorage.getItem('odonix_design') || '{}') || {};
    for (var k in DEF) {
      if (Object.prototype.hasOwnProperty.call(DEF, k) && dz[k] && dz[k] !== DEF[k]) {
        root.setAttribute('data-' + k, String(dz[k]));
      }
    }
  } catch (e) { /* bad JSON or blocked storage */ }
  try {
    // Dark mode is set again by the main script; doing it here avoids a light flash.
    if (sessionStorage.getItem('odonix_theme') === 'dark') root.setAttribute('data-theme', 'dark');
  } catch (e) { /* ignore */ }
}());
