// The settings view: a tab per panel. Each panel is a screen module that
// registers its settingsPanel; the tab of a panel nobody registered, or one
// the user may not open, is hidden.

import { viewOpened } from '../shell/nav.js';
import { register, screens } from '../shell/registry.js';

export var SETTINGS_TAB = '';

function panelOf(tab) {
  var s = screens().find(function (x) { return x.settingsPanel && x.settingsPanel.tab === tab; });
  return s ? s.settingsPanel : null;
}
function panelAllowed(tab) {
  var p = panelOf(tab);
  return !!p && (typeof p.allowed !== 'function' || !!p.allowed());
}
// The tabs in the order the page shows them.
function tabNames() {
  return Array.prototype.map.call(document.querySelectorAll('#settingsTabs [data-tab]'), function (b) { return b.getAttribute('data-tab'); });
}

function openSettings() {
  var first = tabNames().find(panelAllowed);
  if (!SETTINGS_TAB || !panelAllowed(SETTINGS_TAB)) SETTINGS_TAB = first;
  openSettingsTab(SETTINGS_TAB);
}
export function openSettingsTab(tab) {
  SETTINGS_TAB = tab;
  document.querySelectorAll('#settingsTabs [data-tab]').forEach(function (b) {
    var on = b.getAttribute('data-tab') === tab;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', String(on));
  });
  document.querySelectorAll('#view-settings .tab-panel').forEach(function (p) {
    p.classList.toggle('on', p.getAttribute('data-panel') === tab);
  });
  var panel = panelOf(tab);
  if (panel && typeof panel.open === 'function') panel.open();
}
function renderSettings() {
  if (viewOpened()) openSettings();
  document.querySelectorAll('#settingsTabs [data-tab]').forEach(function (b) {
    b.hidden = !panelAllowed(b.getAttribute('data-tab'));
  });
  if (!SETTINGS_TAB || !panelAllowed(SETTINGS_TAB)) openSettings();
  var panel = panelOf(SETTINGS_TAB);
  if (panel && typeof panel.render === 'function') panel.render();
}

register({ view: 'settings', render: renderSettings });

document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('#settingsTabs [data-tab]');
  if (el && !el.disabled) openSettingsTab(el.getAttribute('data-tab'));
});
