// Start-up and sign-in: the first-run account, the sign-in form, the
// session's token and signing out.

import { showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { trErr } from '../kit/errors.js';
import { setLanguage, t } from '../kit/lang.js';
import { initialOf } from '../kit/text.js';
import { api, ApiError } from './api.js';
import { loadAppts, loadDoctors, loadPatients, loadQueue, loadSettings } from './data.js';
import { applyI18n } from './i18n.js';
import { closeSSE, connectSSE } from './live.js';
import { applyDark, applySkin, currentSkin } from './look.js';
import { applyRoleNav, renderAll, showView } from './nav.js';
import { roleName } from './perms.js';
import { onRecoverSubmit, showRecoveryCode } from './recovery.js';
import { each } from './registry.js';
import {
  APP_VERSION_TXT, CLINIC, CURRENT_VIEW, ME, setAppVersion, setMe, setSetupState, setToken, SETUP_STATE, storeDel,
  storeGet, storeSet, TOKEN, VIEW_PICKS
} from './state.js';

function readToken() {
  return storeGet(sessionStorage, 'odonix_token') || storeGet(localStorage, 'odonix_token') || '';
}
function forgetToken() {
  storeDel(sessionStorage, 'odonix_token');
  storeDel(localStorage, 'odonix_token');
  setToken('');
}
function keepToken(tok, remember) {
  forgetToken();
  storeSet(remember ? localStorage : sessionStorage, 'odonix_token', tok);
  setToken(tok);
}
export function showBox(id) {
  ['loginForm', 'registerForm', 'recoverForm', 'joinBox'].forEach(function (b) { $(b).hidden = b !== id; });
}
function showLogin(state) {
  setMe(null);
  $('app').hidden = true;
  $('loginOverlay').hidden = false;
  if (state && state.needs_setup) {
    showBox('registerForm');
  } else {
    showBox('loginForm');
    $('accountsNote').hidden = false;
  }
  $('btnShowJoin').hidden = true;
  applyI18n();
  var first = document.querySelector('#loginOverlay .auth-box:not([hidden]) input');
  // not while the user is already typing in the overlay (start-up retries call this again)
  if (first && !$('splash') && !$('loginOverlay').contains(document.activeElement)) first.focus();
}
var BOOT_RETRY = null;
export async function boot() {
  clearTimeout(BOOT_RETRY);
  applyDark(storeGet(sessionStorage, 'odonix_theme') === 'dark');
  applySkin(currentSkin());
  applyI18n();
  try {
    var res = await fetch('/api/setup/state');
    setSetupState(await res.json());
    if (SETUP_STATE.version) setAppVersion(String(SETUP_STATE.version));
    $('navVersion').textContent = 'v' + APP_VERSION_TXT;
  } catch (e) {
    setSetupState(null);
  }
  setToken(readToken());
  if (!SETUP_STATE) {
    // the server is not answering: keep any token, say so and try again
    showLogin(null);
    showAuthError($('loginErr'), t('server_down'));
    BOOT_RETRY = setTimeout(boot, 5000);
    return;
  }
  $('loginErr').textContent = '';
  if (!TOKEN) { showLogin(SETUP_STATE); return; }
  await startSession();
}
async function startSession() {
  var picks = VIEW_PICKS;  // the menu answers as soon as the app shows, before the lists below
  try {
    setMe((await api('/api/auth/me')).user);
    $('loginOverlay').hidden = true;
    $('app').hidden = false;
    await loadSettings();
    var stored = storeGet(localStorage, 'odonix_lang');
    setLanguage(stored && stored !== CLINIC.lang ? stored : CLINIC.lang);
    var name = ME.full_name || ME.username || '';
    $('userName').textContent = name;
    $('userRole').textContent = roleName(ME.role);
    $('userInitial').textContent = initialOf(name);
    applyRoleNav();
    setTimeout(applyRoleNav, 500);
    each('boot');
    await Promise.all([loadPatients(), loadDoctors(), loadQueue(), loadAppts()]);
    connectSSE();
    // The menu works while the lists load: a screen picked meanwhile stays
    // (drawn again now that its data is here) instead of the dashboard.
    showView(VIEW_PICKS !== picks ? CURRENT_VIEW : 'dashboard');
  } catch (e) {
    setMe(null);
    $('app').hidden = true;
    if (e.status === 401) {
      forgetToken();
      showLogin(SETUP_STATE);
    } else {
      showLogin(SETUP_STATE);
      showAuthError($('loginErr'), e.status ? e.message : t('server_down'));
      if (!e.status) BOOT_RETRY = setTimeout(boot, 5000);
    }
  }
}
// The session stopped working in the middle of work (revoked or expired).
export function sessionEnded() {
  if (!ME) return;
  setMe(null);
  forgetToken();
  closeSSE();
  document.querySelectorAll('dialog[open]').forEach(function (d) { d.close(); });
  showLogin(SETUP_STATE);
  showAuthError($('loginErr'), t('session_ended'));
}
export function showAuthError(el, text) { el.textContent = text || ''; }
async function doLogin(username, password, remember) {
  var res = await fetch('/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: username, password: password, remember: !!remember })
  });
  var data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (!res.ok || !data || !data.token) {
    var err = ApiError(res.status === 401 || !data || !data.error ? t('msg_login_fail') : trErr(data.error), res.status, data);
    throw err;
  }
  keepToken(data.token, remember);
  await startSession();
}
async function onLoginSubmit(e) {
  e.preventDefault();
  var f = $('loginForm');
  var btn = $('loginBtn');
  showAuthError($('loginErr'), '');
  var u = f.elements.username.value.trim();
  var p = f.elements.password.value;
  if (!u || !p) { showAuthError($('loginErr'), t('msg_login_fail')); return; }
  btn.disabled = true;
  try {
    await doLogin(u, p, f.elements.remember.checked);
    f.elements.password.value = '';
  } catch (ex) {
    showAuthError($('loginErr'), ex.status ? ex.message : t('net_fail'));
  } finally {
    btn.disabled = false;
  }
}
async function onRegisterSubmit(e) {
  e.preventDefault();
  var f = $('registerForm');
  var err = $('regErr');
  showAuthError(err, '');
  var full = f.elements.full_name.value.trim();
  var user = f.elements.username.value.trim();
  var pw = f.elements.password.value;
  if (pw !== f.elements.password2.value) { showAuthError(err, t('pw_mismatch')); return; }
  var setupToken = new URLSearchParams(location.search).get('setup') || '';
  var btn = $('regBtn');
  btn.disabled = true;
  try {
    var r = await api('/api/auth/register', 'POST', { full_name: full, username: user, password: pw, setup_token: setupToken });
    var clinicName = f.elements.clinic.value.trim();
    var closed = showRecoveryCode(r.recovery_code, false);
    if (r.role === 'owner') {
      await doLogin(user, pw, false);
      if (clinicName && ME) {
        try {
          await api('/api/settings', 'PUT', { clinic: clinicName });
          CLINIC.clinic = clinicName;
          renderAll();
        } catch (ex) { /* can be set later in the settings */ }
      }
      f.reset();
    } else {
      await closed;
      f.reset();
      showBox('loginForm');
      $('loginForm').elements.username.value = user;
      showAuthError($('loginErr'), '');
      showMsg(t('reg_ok'), 'ok');
    }
  } catch (ex) {
    showAuthError(err, ex.message);
  } finally {
    btn.disabled = false;
  }
}
export async function logout() {
  try { await api('/api/auth/logout', 'POST'); } catch (e) { /* ignored */ }
  setMe(null);
  forgetToken();
  closeSSE();
  location.reload();
}
$('loginForm').addEventListener('submit', onLoginSubmit);
$('registerForm').addEventListener('submit', onRegisterSubmit);
$('recoverForm').addEventListener('submit', onRecoverSubmit);
$('recoverForm').addEventListener('change', function (e) {
  if (e.target.name === 'action') $('recoverForm').querySelector('.rec-pw').hidden = e.target.value !== 'change';
});
