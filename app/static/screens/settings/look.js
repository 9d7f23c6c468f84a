// The look dialog: skins and design presets.

import { kitDialog } from '../../kit/dialogs.js';
import { t } from '../../kit/lang.js';
import { esc } from '../../kit/text.js';
import {
  currentDesign, currentSkin, DZ_DEF, DZ_PRESETS, setDark, setDesign, setSkin, SKINS
} from '../../shell/look.js';

function openDesign() {
  var d = kitDialog('design-dlg');
  var draw = function () {
    var dz = currentDesign();
    var skin = currentSkin();
    var html = '<div class="dlg-head"><h2>' + esc(t('design_title')) + '</h2>' +
      '<button type="button" class="icon-btn" data-dz="close" aria-label="' + esc(t('close')) + '"><svg class="ic"><use href="#i-x"/></svg></button></div>' +
      '<h4>' + esc(t('dz_presets')) + '</h4><div class="presets">' + Object.keys(DZ_PRESETS).map(function (p) {
        return '<button type="button" class="btn ghost small" data-preset="' + p + '">' + esc(t('pre_' + p)) + '</button>';
      }).join('') + '</div><h4>' + esc(t('dz_skin')) + '</h4><div class="skins">' + Object.keys(SKINS).map(function (s) {
        var c = SKINS[s];
        return '<button type="button" class="skin-btn' + (s === skin ? ' on' : '') + '" data-skin-pick="' + s + '">' +
          '<span class="skin-sw" style="background:linear-gradient(90deg,' + c[2] + ' 0 34%,' + c[0] + ' 34% 72%,' + c[1] + ' 72%)"></span>' +
          esc(t('skin_' + s)) + '</button>';
      }).join('') + '</div><h4>' + esc(t('dz_options')) + '</h4><div class="dz-opts">' + Object.keys(DZ_DEF).map(function (k) {
        var cur = dz[k] || DZ_DEF[k][0];
        return '<label class="fld"><span>' + esc(t('dz_' + k)) + '</span><select data-native data-dz-opt="' + k + '">' +
          DZ_DEF[k].map(function (v) {
            return '<option value="' + v + '"' + (v === cur ? ' selected' : '') + '>' + esc(t('dzv_' + v)) + '</option>';
          }).join('') + '</select></label>';
      }).join('') + '</div><div class="dlg-foot"><label class="chk" style="margin-inline-end:auto"><input type="checkbox" data-dz="dark"' +
      (document.documentElement.getAttribute('data-theme') === 'dark' ? ' checked' : '') + '> ' + esc(t('dark_mode')) + '</label>' +
      '<button type="button" class="btn ghost" data-preset="classic">' + esc(t('dz_reset')) + '</button>' +
      '<button type="button" class="btn primary" data-dz="close">' + esc(t('ok')) + '</button></div>';
    d.innerHTML = html;
  };
  draw();
  d.addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    if (b.getAttribute('data-dz') === 'close') { d.close(); return; }
    var p = b.getAttribute('data-preset');
    if (p) {
      var pr = DZ_PRESETS[p];
      setSkin(pr.skin);
      setDesign(pr.dz);
      setDark(pr.dark);
      draw();
      return;
    }
    var s = b.getAttribute('data-skin-pick');
    if (s) { setSkin(s); draw(); }
  });
  d.addEventListener('change', function (e) {
    var k = e.target.getAttribute('data-dz-opt');
    if (k) {
      var dz = currentDesign();
      dz[k] = e.target.value;
      setDesign(dz);
    } else if (e.target.getAttribute('data-dz') === 'dark') {
      setDark(e.target.checked);
    }
  });
  d.showModal();
}

document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('button[data-act="design"]');
  if (el && !el.disabled) openDesign();
});
