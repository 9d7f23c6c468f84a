// The about view: version, build and the server's health.

import { $ } from '../kit/dom.js';
import { register } from '../shell/registry.js';
import { APP_VERSION_TXT } from '../shell/state.js';

var HEALTH = null;
async function renderAbout() {
  $('aboutVersion').textContent = APP_VERSION_TXT;
  if (!HEALTH) {
    try { HEALTH = await (await fetch('/api/health')).json(); } catch (e) { return; }
  }
  $('aboutVersion').textContent = HEALTH.version || APP_VERSION_TXT;
  $('aboutBuild').textContent = HEALTH.build || '—';
}

register({ view: 'about', render: renderAbout });
