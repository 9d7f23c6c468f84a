// Navigation: the menu in sections with hidden items, showing a view, and
// drawing the page through the registry.

import { showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { LANG, t } from '../kit/lang.js';
import { computeNotifs } from './bell.js';
import { applyI18n } from './i18n.js';
import { hasPerm, navAllowed } from './perms.js';
import { screenOf, screens } from './registry.js';
import { CLINIC, CURRENT_VIEW, ME, pickView, storeGet, storeSet } from './state.js';

var NAV_SECTIONS = [
  ['sec_clinic', ['dashboard', 'board', 'appointments', 'patients', 'clinical']],
  ['sec_patients', ['cases', 'crm', 'whatsapp', 'navWaBot', 'auto']],
  ['sec_money', ['finance', 'expenses', 'salaries']],
  ['sec_ops', ['inventory', 'lab', 'employees']],
  ['sec_insight', ['reports', 'settings', '_hidden']]
];
var NAV_NO_EYE = { dashboard: true, settings: true };
var HIDDEN_OPEN = false;
export function toggleHiddenNav() { HIDDEN_OPEN = !HIDDEN_OPEN; renderNav(); }
function navKey(el) { return el.id || el.getAttribute('data-view'); }
function hiddenNav() {
  try {
    var v = JSON.parse(storeGet(localStorage, 'odonix_hidden_nav') || '[]');
    return Array.isArray(v) ? v.filter(function (k) { return typeof k === 'string'; }) : [];
  } catch (e) { return []; }
}
function setHiddenNav(list) { storeSet(localStorage, 'odonix_hidden_nav', JSON.stringify(list)); }
function menuItems() {
  return Array.prototype.slice.call(document.querySelectorAll(
    '#navItems .nav-item, #navSections .nav-row > .nav-item:not(.nav-hidden-item)'));
}
var NAV_TIMER = null;
export var NAV_LANG = '';
export function scheduleNav() {
  clearTimeout(NAV_TIMER);
  NAV_TIMER = setTimeout(renderNav, 60);
}
// Places every menu item under its section, with its eye button; hides what
// the user may not open or chose to hide; adds the hidden-items entry.
export function renderNav() {
  NAV_LANG = LANG;
  var box = $('navSections');
  var focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement : null;
  var items = {};
  menuItems().forEach(function (el) { items[navKey(el)] = el; });
  var hidden = hiddenNav();
  var placed = {};
  var frag = document.createDocumentFragment();
  var hiddenVisible = hidden.filter(function (k) { return items[k] && navAllowed(k) && !NAV_NO_EYE[k]; });
  var sections = NAV_SECTIONS.map(function (s) { return [s[0], s[1].slice()]; });
  var rest = Object.keys(items).filter(function (k) {
    return !NAV_SECTIONS.some(function (s) { return s[1].indexOf(k) >= 0; });
  });
  if (rest.length) sections.push(['', rest]);
  sections.forEach(function (sec) {
    var div = document.createElement('div');
    div.className = 'nav-sec';
    var title = document.createElement('div');
    title.className = 'nav-sec-title';
    title.textContent = sec[0] ? t(sec[0]) : '';
    div.appendChild(title);
    var anyVisible = false;
    sec[1].forEach(function (k) {
      if (k === '_hidden') {
        if (!hiddenVisible.length) return;
        anyVisible = true;
        div.appendChild(hiddenEntry(hiddenVisible, items));
        return;
      }
      var el = items[k];
      if (!el || placed[k]) return;
      placed[k] = true;
      var row = el.parentNode && el.parentNode.classList && el.parentNode.classList.contains('nav-row') ? el.parentNode : null;
      if (!row) {
        row = document.createElement('div');
        row.className = 'nav-row';
        row.appendChild(el);
      }
      var eye = row.querySelector('.nav-eye');
      if (!NAV_NO_EYE[k] && !eye) {
        eye = document.createElement('button');
        eye.type = 'button';
        eye.className = 'nav-eye';
        eye.setAttribute('data-hide', k);
        eye.innerHTML = '<svg class="ic"><use href="#i-eyeoff"/></svg>';
        row.appendChild(eye);
      }
      if (eye) { eye.title = t('hide_item'); eye.setAttribute('aria-label', t('hide_item') + ': ' + el.textContent.trim()); }
      el.title = el.textContent.trim();
      var show = navAllowed(k) && hidden.indexOf(k) < 0;
      row.hidden = !show;
      row.classList.toggle('active', el.getAttribute('data-view') === CURRENT_VIEW && !(k === 'navWaBot'));
      if (show) anyVisible = true;
      div.appendChild(row);
    });
    title.hidden = !anyVisible || !sec[0];
    frag.appendChild(div);
  });
  box.textContent = '';
  box.appendChild(frag);
  if (focused && focused.isConnected) focused.focus();
  document.querySelectorAll('.nav-fixed[data-view]').forEach(function (b) {
    b.classList.toggle('active', b.getAttribute('data-view') === CURRENT_VIEW);
  });
}
function hiddenEntry(keys, items) {
  var wrap = document.createElement('div');
  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'nav-item nav-hidden-btn';
  btn.setAttribute('data-act', 'hidden-toggle');
  btn.setAttribute('aria-expanded', String(HIDDEN_OPEN));
  btn.innerHTML = '<svg class="ic"><use href="#i-eyeoff"/></svg><span></span>';
  btn.querySelector('span').textContent = t('hidden_items').replace('{n}', keys.length);
  btn.title = btn.textContent;
  wrap.appendChild(btn);
  if (HIDDEN_OPEN) {
    var list = document.createElement('div');
    list.className = 'nav-hidden-list';
    keys.forEach(function (k) {
      var row = document.createElement('div');
      row.className = 'nav-row';
      var open = document.createElement('button');
      open.type = 'button';
      open.className = 'nav-item nav-hidden-item';
      open.setAttribute('data-open-hidden', items[k].getAttribute('data-view'));
      open.textContent = items[k].textContent.trim();
      var eye = document.createElement('button');
      eye.type = 'button';
      eye.className = 'nav-eye';
      eye.style.opacity = '.8';
      eye.setAttribute('data-unhide', k);
      eye.title = t('unhide_item');
      eye.setAttribute('aria-label', t('unhide_item') + ': ' + open.textContent);
      eye.innerHTML = '<svg class="ic"><use href="#i-eye"/></svg>';
      row.appendChild(open);
      row.appendChild(eye);
      list.appendChild(row);
    });
    if (keys.length > 1) {
      var all = document.createElement('button');
      all.type = 'button';
      all.className = 'nav-item nav-hidden-item';
      all.setAttribute('data-unhide', '*');
      all.textContent = t('show_all');
      list.appendChild(all);
    }
    wrap.appendChild(list);
  }
  return wrap;
}
export function hideNavItem(key) {
  var h = hiddenNav();
  if (h.indexOf(key) < 0) h.push(key);
  setHiddenNav(h);
  var el = menuItems().find(function (x) { return navKey(x) === key; });
  if (el && el.getAttribute('data-view') === CURRENT_VIEW) showView('dashboard');
  showMsg(t('hn_done'), 'ok');
  renderNav();
}
export function unhideNavItem(key) {
  setHiddenNav(key === '*' ? [] : hiddenNav().filter(function (k) { return k !== key; }));
  renderNav();
}
new MutationObserver(function (recs) {
  if (recs.some(function (r) { return r.addedNodes.length > 0; })) scheduleNav();
}).observe($('navItems'), { childList: true });
export function applyRoleNav() {
  $('clinicalSearch').hidden = !hasPerm('clinical.read');
  document.querySelector('.top-search').hidden = !navAllowed('patients');
  scheduleNav();
}
export function showView(v) {
  if (!$('view-' + v)) v = 'dashboard';
  if (v !== 'detail' && !navAllowed(v)) v = 'dashboard';
  var prev = CURRENT_VIEW;
  pickView(v);
  document.querySelectorAll('#content > .view').forEach(function (s) { s.classList.toggle('active', s.id === 'view-' + v); });
  document.querySelectorAll('#navSections .nav-row').forEach(function (r) {
    var b = r.querySelector('.nav-item');
    r.classList.toggle('active', !!b && b.id !== 'navWaBot' && b.getAttribute('data-view') === v && !b.classList.contains('nav-hidden-item'));
  });
  document.querySelectorAll('.nav-fixed[data-view]').forEach(function (b) { b.classList.toggle('active', b.getAttribute('data-view') === v); });
  if (prev !== v) $('content').scrollTop = 0;
  renderAll();
}
// Whether this drawing is the first since the current view was shown; a
// screen reads its figures again then.
var DRAWN_VIEW = '';
var OPENED = false;
export function viewOpened() { return OPENED; }

// Draws the page: the current view's screen, then every screen without a view.
export function renderAll() {
  if (ME) {
    applyI18n();
    $('clinicName').textContent = CLINIC.clinic || t('default_clinic');
    $('clinicNameEn').textContent = CLINIC.clinic_en || '';
    OPENED = DRAWN_VIEW !== CURRENT_VIEW;
    DRAWN_VIEW = CURRENT_VIEW;
    var screen = screenOf(CURRENT_VIEW);
    if (screen && typeof screen.render === 'function') {
      try { screen.render(); } catch (e) { console.warn('render ' + CURRENT_VIEW, e); }
    }
    computeNotifs();
  } else {
    DRAWN_VIEW = '';
  }
  screens().forEach(function (s) {
    if (s.view || typeof s.render !== 'function') return;
    try { s.render(); } catch (e) { console.warn('render', e); }
  });
}
