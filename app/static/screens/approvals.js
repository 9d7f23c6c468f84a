// Approvals: requests waiting for the owner, the header button with its badge
// and the dialog where they are decided or withdrawn.

import { tsHtml } from '../kit/dates.js';
import { kitDialog, odonixConfirm, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { trErr } from '../kit/errors.js';
import { t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { api } from '../shell/api.js';
import { loadQueue } from '../shell/data.js';
import { renderAll } from '../shell/nav.js';
import { roleName } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { ME } from '../shell/state.js';
import { kitAfterChange } from './edit.js';
import { drawPatientRows, PT_STATE } from './patients.js';

var TEXTS = {
  ar: {
    ap_wait_you: 'مستني موافقتك', ap_mine: 'طلباتي', ap_approve: 'موافقة', ap_reject: 'رفض', ap_withdraw: 'سحب الطلب',
    ap_final_delete: 'حذف نهائي', ap_del_waiting: 'الحذف مستني موافقة', ap_none_wait: 'مفيش طلبات مستنية موافقتك.',
    ap_none_mine: 'مبعتّش طلبات الأسبوع ده.', ap_st_pending: 'مستني', ap_st_approved: 'اتوافق عليه', ap_st_rejected: 'اترفض',
    ap_st_failed: 'متنفذش', ap_st_withdrawn: 'اتسحب', ap_st_executing: 'بيتنفذ', ap_done: 'اتوافق على الطلب واتنفذ',
    ap_rejected: 'اترفض الطلب', ap_withdrawn: 'اتسحب الطلب', ap_reject_q: 'ترفض الطلب ده؟ «{s}»', ap_final_q: 'تحذف المريض ده نهائي؟ «{s}»',
    ap_withdraw_q: 'تسحب طلبك؟ «{s}»', ap_decided_by: 'قرار {u}', ap_close: 'قفل',
    ap_badge_wait: '{n} طلب مستني موافقتك', ap_badge_mine: '{n} من طلباتك لسه مستني'
  },
  en: {
    ap_wait_you: 'Waiting for you', ap_mine: 'My requests', ap_approve: 'Approve', ap_reject: 'Reject', ap_withdraw: 'Withdraw',
    ap_final_delete: 'Final delete', ap_del_waiting: 'Delete awaiting approval', ap_none_wait: 'Nothing is waiting for your approval.',
    ap_none_mine: 'You sent no requests this week.', ap_st_pending: 'Pending', ap_st_approved: 'Approved', ap_st_rejected: 'Rejected',
    ap_st_failed: 'Failed', ap_st_withdrawn: 'Withdrawn', ap_st_executing: 'Running', ap_done: 'Approved and carried out',
    ap_rejected: 'Request rejected', ap_withdrawn: 'Request withdrawn', ap_reject_q: 'Reject this request? “{s}”',
    ap_final_q: 'Delete this patient for good? “{s}”', ap_withdraw_q: 'Withdraw your request? “{s}”', ap_decided_by: 'Decided by {u}',
    ap_close: 'Close', ap_badge_wait: '{n} waiting for your approval', ap_badge_mine: '{n} of your requests still pending'
  }
};
// What the server answered last: requests this user may decide, this user's
// own requests, and whether the role decides at all.
var AP = { to_approve: [], mine: [], can_approve: false };
// Patient id -> the pending deletion request of that patient that this user
// may decide (decide: true) or has sent.
var AP_PATIENT_DEL = {};
// Payment id -> this user's own request to delete that payment, still waiting.
var AP_PAYMENT_DEL = {};
var AP_USER = null;
var AP_SEQ = 0;
var AP_TIMER = null;
var AP_STATUS_CLS = { pending: 'warn', executing: 'acc', approved: 'ok', failed: 'off', rejected: 'off', withdrawn: '' };
// The list a decided request's change shows in, to be read again.
var AP_ENTITY = { payment: 'payments', refund: 'payments', invoice: 'invoices', patient: 'patients', attachment: 'attachments',
  queue: 'queue', expense: 'expenses', supplies: 'expenses', installment: 'installments', installment_schedule: 'installments',
  lab_payment: 'labs', lab_cost: 'lab' };
async function loadApprovals() {
  if (!ME) return apClear();
  var seq = ++AP_SEQ;
  var r;
  try { r = await api('/api/approvals'); } catch (e) { return; }
  if (seq !== AP_SEQ || !ME || !r) return;  // a later load or a sign-out came first
  AP = { to_approve: r.to_approve || [], mine: r.mine || [], can_approve: !!r.can_approve };
  var map = {};
  AP.mine.forEach(function (x) {
    if (x.kind === 'patient' && x.status === 'pending' && x.target_id != null) map[x.target_id] = { id: x.id, decide: false, summary: x.summary };
  });
  AP.to_approve.forEach(function (x) {
    if (x.kind === 'patient' && x.target_id != null) map[x.target_id] = { id: x.id, decide: true, summary: x.summary };
  });
  AP_PATIENT_DEL = map;
  var pays = {};
  AP.mine.forEach(function (x) {
    if (x.kind === 'payment' && x.status === 'pending' && x.target_id != null) pays[x.target_id] = { id: x.id, summary: x.summary };
  });
  var paysChanged = Object.keys(pays).sort().join() !== Object.keys(AP_PAYMENT_DEL).sort().join();
  AP_PAYMENT_DEL = pays;
  apBadge();
  if (document.querySelector('dialog.ap-dlg[open]')) apDraw(document.querySelector('dialog.ap-dlg[open]'));
  apPatientRows();
  if (paysChanged) renderAll();
}
function apClear() {
  AP = { to_approve: [], mine: [], can_approve: false };
  AP_PATIENT_DEL = {};
  AP_PAYMENT_DEL = {};
  apBadge();
}
function apPending(list) { return list.filter(function (x) { return x.status === 'pending'; }).length; }
// The button shows for those who decide or have sent requests; its badge
// counts what waits for this user, else (in the warning colour) this user's
// own pending requests.
function apBadge() {
  var btn = $('approvalsBtn'), badge = $('approvalsBadge');
  if (!btn || !badge) return;
  var wait = AP.to_approve.length, mine = apPending(AP.mine);
  btn.hidden = !(ME && (AP.can_approve || AP.mine.length));
  badge.hidden = !(wait || mine);
  badge.textContent = String(wait || mine);
  badge.classList.toggle('warn', !wait && !!mine);
  var tip = wait ? t('ap_badge_wait').replace('{n}', wait) : mine ? t('ap_badge_mine').replace('{n}', mine) : t('approvals');
  btn.title = tip;
  btn.setAttribute('aria-label', tip);
}
// The patients screen: a patient whose deletion waits shows "Final delete"
// to those who may decide it, and "Delete awaiting approval" to its sender.
export function approvalPatientDel(p) {
  var r = p && AP_PATIENT_DEL[p.id];
  if (!r) return '';
  if (r.decide) {
    return '<button type="button" class="btn small danger" data-ap-final="' + r.id + '">' + esc(t('ap_final_delete')) + '</button>';
  }
  return '<span class="chip warn ap-waiting" title="' + esc(r.summary || '') + '">' + esc(t('ap_del_waiting')) + '</span>';
}
// The payment lists: a payment this user asked to delete shows so in place
// of its delete button until the request is decided.
export function approvalPaymentDel(p) {
  var r = p && AP_PAYMENT_DEL[p.id];
  return r ? '<span class="chip warn ap-waiting" title="' + esc(r.summary || '') + '">' + esc(t('ap_del_waiting')) + '</span>' : '';
}
function apPatientRows() {
  if (!$('patientList')) return;
  PT_STATE.drawn = '';
  drawPatientRows();
}
/* ---------------------------------------------------------------- dialog */
function apRow(x, mineList) {
  var st = x.status || 'pending';
  var meta = [];
  if (!mineList) meta.push(esc(x.username || '') + (x.role ? ' · ' + esc(roleName(x.role)) : ''));
  meta.push(tsHtml(x.created_at));
  if (mineList && x.decided_by) meta.push(esc(t('ap_decided_by').replace('{u}', x.decided_by)));
  var acts = '';
  if (!mineList) {
    acts = x.kind === 'patient'
      ? '<button type="button" class="btn small danger" data-ap-final="' + x.id + '">' + esc(t('ap_final_delete')) + '</button>'
      : '<button type="button" class="btn small primary" data-ap-do="approve:' + x.id + '">' + esc(t('ap_approve')) + '</button>';
    acts += '<button type="button" class="btn small ghost" data-ap-do="reject:' + x.id + '">' + esc(t('ap_reject')) + '</button>';
  } else if (st === 'pending') {
    acts = '<button type="button" class="btn small ghost" data-ap-do="withdraw:' + x.id + '">' + esc(t('ap_withdraw')) + '</button>';
  }
  var chip = mineList ? '<span class="chip ' + (AP_STATUS_CLS[st] || '') + '">' + esc(t('ap_st_' + st)) + '</span>' : '';
  var result = mineList && st === 'failed' && x.result ? '<div class="ap-result" dir="auto">' + esc(apResult(x.result)) + '</div>' : '';
  return '<li class="ap-row" data-ap-id="' + x.id + '"><div class="ap-main"><div class="ap-sum" dir="auto">' + apText(x.summary) +
    '</div><div class="ap-meta">' + meta.join(' · ') + ' ' + chip + '</div>' + result + '</div><div class="ap-acts">' + acts + '</div></li>';
}
// A summary as HTML: dates and file numbers (digits joined by hyphens) are
// kept whole and left to right inside the Arabic line.
function apText(s) {
  return esc(s || '').replace(/\d+(?:-\d+)+/g, '<bdi dir="ltr" class="ap-num">$&</bdi>');
}
// A route's JSON answer kept as the result: its error, in the user's words.
function apResult(text) {
  try {
    var j = JSON.parse(text);
    if (j && j.error) return trErr(String(j.error));
  } catch (e) { /* a cut or plain answer is shown as it is */ }
  return String(text);
}
function apSection(key, rows, mineList, emptyKey) {
  return '<section class="ap-sec" data-ap-sec="' + key + '"><h4>' + esc(t(key === 'wait' ? 'ap_wait_you' : 'ap_mine')) +
    (rows.length ? ' <b class="ap-n">' + rows.length + '</b>' : '') + '</h4>' +
    (rows.length ? '<ul class="ap-list">' + rows.map(function (x) { return apRow(x, mineList); }).join('') + '</ul>'
      : '<p class="list-empty ap-empty">' + esc(t(emptyKey)) + '</p>') + '</section>';
}
function apDraw(d) {
  var h = '<div class="dlg-head"><h2>' + esc(t('approvals')) + '</h2></div>';
  if (AP.can_approve || AP.to_approve.length) h += apSection('wait', AP.to_approve, false, 'ap_none_wait');
  h += apSection('mine', AP.mine, true, 'ap_none_mine');
  h += '<div class="dlg-foot"><button type="button" class="btn ghost" data-ap-close>' + esc(t('ap_close')) + '</button></div>';
  d.innerHTML = h;
}
async function openApprovals() {
  var d = document.querySelector('dialog.ap-dlg[open]') || kitDialog('ap-dlg');
  apDraw(d);
  if (!d.open) d.showModal();
  await loadApprovals();
}
function apFind(id) {
  return AP.to_approve.concat(AP.mine).find(function (x) { return String(x.id) === String(id); }) || null;
}
// After a decision: the requests again, and the lists the change shows in.
async function apAfter(kind) {
  await loadApprovals();
  try {
    if (kind === 'queue') await loadQueue();
    await kitAfterChange(AP_ENTITY[kind] || '');
  } catch (e) { /* the next event or action refreshes */ }
}
async function apAct(step, id) {
  var x = apFind(id);
  var s = x ? x.summary || '' : '';
  var q = step === 'reject' ? 'ap_reject_q' : step === 'withdraw' ? 'ap_withdraw_q' : step === 'final' ? 'ap_final_q' : '';
  if (q && !(await odonixConfirm(t(q).replace('{s}', s), t(step === 'final' ? 'ap_final_delete' : 'ap_' + step), step !== 'withdraw'))) return;
  try {
    if (step === 'withdraw') await api('/api/approvals/' + encodeURIComponent(id), 'DELETE');
    else await api('/api/approvals/' + encodeURIComponent(id) + '/' + (step === 'reject' ? 'reject' : 'approve'), 'POST');
    showMsg(t(step === 'reject' ? 'ap_rejected' : step === 'withdraw' ? 'ap_withdrawn' : 'ap_done'), 'ok');
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
  await apAfter(x ? x.kind : '');
}
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('#approvalsBtn, [data-ap-do], [data-ap-final], [data-ap-close]');
  if (!el) return;
  e.preventDefault();
  if (el.id === 'approvalsBtn') return openApprovals();
  if (el.hasAttribute('data-ap-close')) { var d = el.closest('dialog'); if (d) d.close(); return; }
  if (el.hasAttribute('data-ap-final')) return apAct('final', el.getAttribute('data-ap-final'));
  var v = el.getAttribute('data-ap-do').split(':');
  apAct(v[0], v[1]);
});
// The first drawing for a signed-in user loads the requests; then every
// minute and on every live event about them.
function apRender() {
  // the button shows to those who decide or have sent requests
  apBadge();
  if (ME && AP_USER !== ME.id) {
    AP_USER = ME.id;
    loadApprovals();
    if (!AP_TIMER) AP_TIMER = setInterval(function () { if (ME) loadApprovals(); else { AP_USER = null; apClear(); } }, 60000);
  }
  if (!ME) AP_USER = null;
}

function apEvent(msg) {
  if (!msg || msg.type !== 'approvals') return;
  var id = msg.payload && msg.payload.id;
  var known = id != null ? apFind(id) : null;
  if (msg.payload && msg.payload.action === 'decided' && known) {
    // a request this screen knew of was carried out (or not): what it changed is read again
    apAfter(known.kind);
  } else {
    loadApprovals();
  }
}

register({
  texts: TEXTS,
  render: apRender,
  onEvent: apEvent,
  errors: [
    ['اتبعت للمالك للموافقة', 'اتبعت للمالك للموافقة — هيتنفذ أول ما يوافق', 'Sent to the owner for approval; it will be done once approved.'],
    ['الطلب ده مستني موافقة المالك بالفعل', 'الطلب ده مستني موافقة المالك بالفعل', 'This request is already waiting for the owner\u2019s approval.'],
    ['request not found', 'الطلب ده مش موجود.', 'This request was not found.'],
    ['already decided', 'الطلب ده اتاخد فيه قرار قبل كده.', 'This request was already decided.'],
    ['only the owner / branch manager can decide', 'القرار للمالك أو مدير الفرع بس.', 'Only the owner or the branch manager can decide.'],
    ['only the requester can withdraw a request', 'اللي بعت الطلب بس هو اللي يسحبه.', 'Only the sender can withdraw a request.'],
    [/^could not apply: ([\s\S]*)$/, function (m, lang) {
      var why = apResult(m[1]);
      return (lang === 'en' ? 'Could not be carried out: ' : 'متنفذش: ') + trErr(why, lang);
    }]
  ]
});
