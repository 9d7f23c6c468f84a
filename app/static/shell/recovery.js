// Account recovery and the recovery-code dialog.

import { selectAllOf } from '../kit/buttons.js';
import { kitDialog, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { t } from '../kit/lang.js';
import { api } from './api.js';
import { showAuthError, showBox } from './auth.js';

var REC = { step: 1, session: '', user: '' };
function recStep(n) {
  REC.step = n;
  document.querySelectorAll('#recoverForm .rec-step').forEach(function (s) { s.hidden = +s.getAttribute('data-step') !== n; });
  $('recBtn').textContent = t(n === 3 ? 'rec_finish' : 'next');
  $('recBtn').setAttribute('data-i18n', n === 3 ? 'rec_finish' : 'next');
  showAuthError($('recErr'), '');
}
export function openRecover() {
  $('recoverForm').reset();
  REC = { step: 1, session: '', user: '' };
  recStep(1);
  $('recoverForm').querySelector('.rec-pw').hidden = true;
  showBox('recoverForm');
  $('recoverForm').elements.recovery_code.focus();
}
export async function onRecoverSubmit(e) {
  e.preventDefault();
  var f = $('recoverForm');
  var err = $('recErr');
  showAuthError(err, '');
  var btn = $('recBtn');
  try {
    btn.disabled = true;
    if (REC.step === 1) {
      var code = f.elements.recovery_code.value.trim();
      if (!code) return;
      var r = await api('/api/auth/recover/verify', 'POST', { recovery_code: code });
      REC.session = r.recovery_session;
      REC.user = r.username || '';
      $('recName').textContent = r.doctor_name || '';
      $('recUser').textContent = r.username || '';
      recStep(2);
    } else if (REC.step === 2) {
      var action = f.querySelector('input[name="action"]:checked').value;
      var np = f.elements.new_password.value;
      var cp = f.elements.confirm_password.value;
      if (action === 'change' && np !== cp) { showAuthError(err, t('pw_mismatch')); return; }
      var c = await api('/api/auth/recover/complete', 'POST', {
        recovery_session: REC.session, action: action,
        new_password: action === 'change' ? np : '', confirm_password: action === 'change' ? cp : ''
      });
      $('recNewCode').textContent = c.new_recovery_code;
      f.elements.new_password.value = '';
      f.elements.confirm_password.value = '';
      recStep(3);
    } else {
      var user = REC.user;
      REC = { step: 1, session: '', user: '' };
      $('recNewCode').textContent = '';
      showBox('loginForm');
      $('loginForm').elements.username.value = user;
      $('loginForm').elements.password.focus();
    }
  } catch (ex) {
    showAuthError(err, ex.message);
  } finally {
    btn.disabled = false;
  }
}
/* --------------------------------------------------------- recovery dialog */
var RC_RESOLVE = null;
// Shows a recovery code once; resolves when the user confirms they saved it.
export function showRecoveryCode(code, forEmployee) {
  var d = $('rcDialog');
  $('rcCode').textContent = code || '';
  $('rcGive').hidden = !forEmployee;
  var lbl = $('rcCopy').querySelector('span');
  lbl.setAttribute('data-i18n', 'copy');
  lbl.textContent = t('copy');
  if (!d.open) d.showModal();
  $('rcOk').focus();
  return new Promise(function (resolve) { RC_RESOLVE = resolve; });
}
$('rcDialog').addEventListener('cancel', function (e) { e.preventDefault(); });
  // only the button closes it
$('rcDialog').addEventListener('close', function () {
  $('rcCode').textContent = '';
  if (RC_RESOLVE) { var r = RC_RESOLVE; RC_RESOLVE = null; r(); }
});
export async function copyRecoveryCode() {
  var el = $('rcCode');
  selectAllOf(el);
  try { await navigator.clipboard.writeText(el.textContent); } catch (e) {
    try { document.execCommand('copy'); } catch (e2) { /* selected for a manual copy */ }
  }
  var lbl = $('rcCopy').querySelector('span');
  lbl.setAttribute('data-i18n', 'copied');
  lbl.textContent = t('copied');
}
// A password question in a themed dialog; resolves with the text or null.
function askPassword(text) {
  return new Promise(function (resolve) {
    var d = kitDialog('narrow-dlg');
    var done = false;
    d.innerHTML = '<form method="dialog" novalidate><h2></h2><p class="muted q"></p><label class="fld"><span></span>' +
      '<input type="password" name="pw" autocomplete="current-password"></label><div class="dlg-foot">' +
      '<button type="button" class="btn ghost" data-c="no"></button><button type="submit" class="btn primary"></button></div></form>';
    d.querySelector('h2').textContent = t('my_recovery');
    d.querySelector('.q').textContent = text;
    d.querySelector('.fld span').textContent = t('current_password');
    d.querySelector('[data-c="no"]').textContent = t('cancel');
    d.querySelector('[type="submit"]').textContent = t('next');
    d.querySelector('[data-c="no"]').addEventListener('click', function () { d.close(); });
    d.querySelector('form').addEventListener('submit', function (e) {
      e.preventDefault();
      done = true;
      var v = d.querySelector('input').value;
      d.close();
      resolve(v);
    });
    d.addEventListener('close', function () { if (!done) resolve(null); });
    d.showModal();
    d.querySelector('input').focus();
  });
}
export async function myRecoveryCode() {
  var pw = await askPassword(t('my_recovery_q'));
  if (!pw) return;
  try {
    var r = await api('/api/auth/set-recovery', 'POST', { current_password: pw });
    showRecoveryCode(r.recovery_code, false);
  } catch (e) {
    showMsg(e.message, 'err');
  }
}
