// The look: skin, design options and dark mode on the root element.

import { api } from './api.js';
import { hasPerm } from './perms.js';
import { CLINIC, ME, storeGet, storeSet } from './state.js';

export var SKINS = {
  teal: ['#08BFC5', '#42D4CE', '#071D3A', '#0B2344'], ocean: ['#2D7FF9', '#7DB5FF', '#0A1F44', '#12306B'],
  emerald: ['#10A971', '#5EDBA9', '#052E24', '#064E3B'], violet: ['#7C5CF0', '#BBA9FB', '#1C1236', '#2E1F5E'],
  rose: ['#DB2777', '#F7A1C9', '#35091F', '#561033'], sunset: ['#EA6A12', '#FBB26D', '#2A1406', '#4A2208'],
  graphite: ['#4B6584', '#9AB0C8', '#111827', '#1F2937'], crimson: ['#C81E3A', '#F08A9B', '#2B0A12', '#4A1020'],
  gold: ['#B7862B', '#E6C47A', '#211A0B', '#3A2D10'], mint: ['#0EA5A0', '#7EE0D3', '#0B2B2E', '#123F42']
};
// Design options, default first (boot.js repeats the defaults).
export var DZ_DEF = {
  side: ['dark', 'light', 'color'], corner: ['round', 'soft', 'square'], size: ['md', 'sm', 'lg', 'xl'],
  density: ['comfy', 'compact'], font: ['default', 'segoe', 'tahoma', 'arial', 'majalla', 'simplified'],
  nav: ['side', 'top', 'icons'], cards: ['float', 'flat', 'glass'], btn: ['rect', 'pill', 'outline'],
  table: ['plain', 'striped', 'grid'], home: ['banner', 'nobanner']
};
export var DZ_PRESETS = {
  classic: { skin: 'teal', dark: false, dz: {} },
  dashboard: { skin: 'mint', dark: false, dz: { side: 'color', font: 'segoe', nav: 'top', cards: 'glass', btn: 'pill', table: 'striped', home: 'nobanner' } },
  office: { skin: 'graphite', dark: false, dz: { corner: 'soft', density: 'compact', font: 'tahoma', cards: 'flat', table: 'grid', home: 'nobanner' } },
  iconbar: { skin: 'ocean', dark: false, dz: { nav: 'icons', btn: 'pill', table: 'striped' } },
  calm: { skin: 'emerald', dark: false, dz: { side: 'light', corner: 'soft', font: 'tahoma', cards: 'flat', btn: 'outline', table: 'striped' } },
  big: { skin: 'ocean', dark: false, dz: { side: 'light', size: 'lg', font: 'tahoma', table: 'striped', home: 'nobanner' } },
  night: { skin: 'ocean', dark: true, dz: { font: 'segoe', btn: 'pill', table: 'striped', home: 'nobanner' } },
  elegant: { skin: 'violet', dark: false, dz: { side: 'color', font: 'segoe', cards: 'glass', btn: 'pill' } }
};
export function currentDesign() {
  try {
    var d = JSON.parse(storeGet(localStorage, 'odonix_design') || '{}');
    return d && typeof d === 'object' && !Array.isArray(d) ? d : {};
  } catch (e) { return {}; }
}
function applyDesign(dz) {
  var root = document.documentElement;
  Object.keys(DZ_DEF).forEach(function (k) {
    var v = dz[k];
    if (v && v !== DZ_DEF[k][0] && DZ_DEF[k].indexOf(v) >= 0) root.setAttribute('data-' + k, v);
    else root.removeAttribute('data-' + k);
  });
}
export function setDesign(dz) {
  var clean = {};
  Object.keys(DZ_DEF).forEach(function (k) { if (dz[k] && DZ_DEF[k].indexOf(dz[k]) >= 0) clean[k] = dz[k]; });
  storeSet(localStorage, 'odonix_design', JSON.stringify(clean));
  applyDesign(clean);
}
export function currentSkin() {
  var s = storeGet(localStorage, 'odonix_skin');
  return s && SKINS[s] ? s : 'teal';
}
export function applySkin(name) {
  if (!SKINS[name]) name = 'teal';
  if (name === 'teal') document.documentElement.removeAttribute('data-skin');
  else document.documentElement.setAttribute('data-skin', name);
  var meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', SKINS[name][2]);
}
export function setSkin(name) {
  storeSet(localStorage, 'odonix_skin', name);
  applySkin(name);
}
export function applyDark(on) {
  if (on) document.documentElement.setAttribute('data-theme', 'dark');
  else document.documentElement.removeAttribute('data-theme');
}
export function toggleDark() { setDark(document.documentElement.getAttribute('data-theme') !== 'dark'); }
export function setDark(on) {
  applyDark(on);
  var v = on ? 'dark' : 'light';
  storeSet(sessionStorage, 'odonix_theme', v);
  // the clinic-wide theme is a clinic setting; only who may change settings saves it
  if (ME && hasPerm('settings.write')) {
    CLINIC.ui_theme = v;
    api('/api/settings', 'PUT', { ui_theme: v }).catch(function () { /* ignored */ });
  }
}
