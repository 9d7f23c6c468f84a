// The reception view: today's waiting queue, arrivals and the queue's
// statuses.

import { cancelForm } from '../kit/buttons.js';
import { todayStr } from '../kit/dates.js';
import { showMsg } from '../kit/dialogs.js';
import { $, formField, smallIcon } from '../kit/dom.js';
import { t } from '../kit/lang.js';
import { clipHtml, esc } from '../kit/text.js';
import { api } from '../shell/api.js';
import { computeNotifs } from '../shell/bell.js';
import { doctorName, loadQueue } from '../shell/data.js';
import { applyI18n } from '../shell/i18n.js';
import { showView } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { APPTS, CURRENT_VIEW, ME, QUEUE } from '../shell/state.js';
import { APPT_F, apptAction, drawApptList, openAppt, printApptDay, statusLabel } from './appointments.js';
import { renderDashboardPanels } from './dashboard.js';
import { newPatientFor, pickWithNew } from './patients.js';
import { chairName } from './rooms.js';

// The booking form with the list of a day's (or every coming) appointment, the
// appointment pop-up, the day's waiting queue of the clinical view, and the
// dashboard's two lists. The server owns every rule; the screens only choose
// what to show and send.

export var QUEUE_STATUSES = ['scheduled', 'checked_in', 'waiting', 'called', 'in_consultation', 'treatment', 'completed', 'cancelled', 'no_show'];
export var QUEUE_OPEN = QUEUE_STATUSES.slice(0, 6);
export var APPT_CHIP = { upcoming: 'acc', done: 'ok', cancelled: 'off', no_show: 'warn' };
var QUEUE_CHIP = {
  scheduled: '', checked_in: 'warn', waiting: 'warn', called: 'acc', in_consultation: 'acc', treatment: 'acc',
  completed: 'ok', cancelled: 'off', no_show: 'off'
};
// The one-click step of a queue entry's flow, or null when it has none.
export function queueNext(status) {
  if (status === 'waiting' || status === 'checked_in') return { act: 'qu_call', to: 'called' };
  if (status === 'called') return { act: 'qu_start', to: 'in_consultation' };
  if (status === 'in_consultation' || status === 'treatment') return { act: 'qu_done', to: 'completed' };
  return null;
}
// What the status menu offers: every status but the current one and the button's.
export function queueOthers(status) {
  var next = queueNext(status);
  return QUEUE_STATUSES.filter(function (s) { return s !== status && !(next && next.to === s); });
}
// Whole minutes since arrival; null without an arrival time. A closed visit
// counts to its closing time (doneAt), so its minutes stop moving.
export function waitMinutes(arrivedAt, nowSec, doneAt) {
  var a = Number(arrivedAt);
  if (!a || !isFinite(a)) return null;
  var end = Number(doneAt) > 0 ? Number(doneAt) : nowSec;
  return Math.max(0, Math.floor((end - a) / 60));
}
export function queueMinutes(q, nowSec) {
  return waitMinutes(q.arrived_at, nowSec, QUEUE_OPEN.indexOf(q.status) < 0 ? q.done_at || q.called_at : 0);
}
function waitText(q, nowSec) {
  var n = queueMinutes(q, nowSec);
  return n === null ? '' : t('qu_min').replace('{n}', n);
}
export function queueChip(s) {
  return '<span class="chip ' + (QUEUE_CHIP[s] || '') + '" data-status="' + esc(s) + '">' + esc(statusLabel('q_', s)) + '</span>';
}
// Today's queue entry of a patient that is still open, if any.
function openQueueEntry(patientId) {
  return QUEUE.find(function (q) { return String(q.patient_id) === String(patientId) && QUEUE_OPEN.indexOf(q.status) >= 0; });
}
// One click puts the patient of today's appointment into the waiting queue.
export function arriveHtml(a) {
  if (a.date !== todayStr() || a.status !== 'upcoming' || !hasPerm('queue.write')) return '';
  var q = openQueueEntry(a.patient_id);
  if (q) return '<span class="chip ok arrived" data-arrived="' + esc(a.id) + '">\u2713 ' + esc(statusLabel('q_', q.status)) + '</span>';
  return '<button type="button" class="btn small primary arrive-btn" data-arrive="' + esc(a.id) + '">' + esc(t('ap_arrived')) + '</button>';
}
async function markArrived(id, btn) {
  var a = APPTS.find(function (x) { return String(x.id) === String(id); });
  if (!a || openQueueEntry(a.patient_id)) return;
  if (btn) btn.disabled = true;
  try {
    var r = await api('/api/queue', 'POST', {
      patient_id: Number(a.patient_id), doctor_id: a.doctor_id == null || a.doctor_id === '' ? null : Number(a.doctor_id),
      reason: a.reason || '', status: 'waiting', chair: a.chair || ''
    });
    if (!(r && r.pending)) showMsg(t('ap_arrived_ok').replace('{n}', a.patient_name || ''), 'ok');
    await loadQueue();
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
  refreshQueueViews();
  if (CURRENT_VIEW === 'appointments') drawApptList();
}
/* the waiting queue (clinical view) */
function buildClinicalView() {
  var h = '<div class="card" id="queueAddCard"><h3 data-i18n="qu_add_title">' + esc(t('qu_add_title')) + '</h3>' +
    '<form id="queueForm" class="form-grid four" novalidate>' +
    formField('f_patient', pickWithNew('queuePatient')) +
    formField('f_doctor', '<select name="doctor_id" id="queueDoctor" data-doctors></select>') +
    formField('f_reason', '<input name="reason" id="queueReason" data-sugg="reason" dir="auto">') +
    formField('f_chair', '<input name="chair" id="queueChair" dir="auto">') +
    '<div class="btn-row wide"><button type="submit" class="btn primary" id="queueAdd">' + smallIcon('i-plus') +
    '<span data-i18n="qu_add">' + esc(t('qu_add')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-cancel="queueForm" data-i18n="cancel">' + esc(t('cancel')) + '</button></div></form></div>' +
    '<div class="card"><div class="panel-head"><h3><span data-i18n="qu_list">' + esc(t('qu_list')) + '</span> <span class="chip" id="queueCount"></span></h3></div>' +
    '<div class="tbl-wrap"><table class="tbl q-tbl" id="queueTable"></table></div></div>';
  $('clinicalBody').innerHTML = h;
  $('queueForm').addEventListener('submit', addToQueue);
  applyI18n();
}
function renderClinical() {
  if (!$('queueTable')) buildClinicalView();
  $('queueAddCard').hidden = !hasPerm('queue.write');
  drawQueue();
  startQueueClock();
}
function queueActs(q) {
  var next = queueNext(q.status);
  var h = next ? '<button type="button" class="btn small primary" data-q-set="' + esc(q.id) + '" data-to="' + next.to + '">' +
    esc(t(next.act)) + '</button>' : '';
  h += '<select class="q-more" data-native data-q-status="' + esc(q.id) + '" aria-label="' + esc(t('qu_more')) + '">' +
    '<option value="">' + esc(t('qu_more')) + '</option>' + queueOthers(q.status).map(function (s) {
      return '<option value="' + s + '">' + esc(statusLabel('q_', s)) + '</option>';
    }).join('') + '</select>';
  return h + '<button type="button" class="btn small danger" data-xdel="queue:' + esc(q.id) + '" title="' + esc(t('act_delete')) +
    '" aria-label="' + esc(t('act_delete')) + '">' + smallIcon('i-trash') + '</button>';
}
function drawQueue() {
  var table = $('queueTable');
  if (!table) return;
  var can = hasPerm('queue.write');
  var now = Date.now() / 1000;
  var list = QUEUE.slice().sort(function (a, b) { return (Number(a.arrived_at) || 0) - (Number(b.arrived_at) || 0) || a.id - b.id; });
  $('queueCount').textContent = String(list.filter(function (q) { return QUEUE_OPEN.indexOf(q.status) >= 0; }).length);
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  table.innerHTML = '<thead><tr><th>#</th>' + th('f_patient') + th('th_file') + th('th_phone') + th('f_doctor') + th('f_reason') +
    th('f_status') + th('qu_waited') + (can ? th('') : '') + '</tr></thead><tbody>' + (list.map(function (q, i) {
    var closed = QUEUE_OPEN.indexOf(q.status) < 0;
    return '<tr data-qid="' + esc(q.id) + '"' + (closed ? ' class="q-closed"' : '') + '><td class="q-num">' + (i + 1) + '</td>' +
      '<td><b dir="auto">' + esc(q.patient_name || '') + '</b></td>' +
      '<td><span class="ltr">' + esc(q.patient_file_no || '') + '</span></td>' +
      '<td><span class="ltr">' + esc(q.patient_phone || '') + '</span></td>' +
      '<td><bdi>' + esc(doctorName(q.doctor_id)) + '</bdi>' + (q.chair ? ' <span class="muted">\u00b7 <bdi>' + esc(chairName(q.chair)) + '</bdi></span>' : '') + '</td>' +
      '<td>' + clipHtml(q.reason) + '</td><td>' + queueChip(q.status) + '</td>' +
      '<td><span class="q-min" data-q-min="' + esc(q.id) + '">' + esc(waitText(q, now)) + '</span></td>' +
      (can ? '<td><div class="acts">' + queueActs(q) + '</div></td>' : '') + '</tr>';
  }).join('') || '<tr><td colspan="' + (can ? 9 : 8) + '" class="empty">' + esc(t('qu_none')) + '</td></tr>') + '</tbody>';
}
// The minutes column moves on every minute while the view is open.
var QUEUE_CLOCK = null;
function startQueueClock() {
  if (QUEUE_CLOCK) return;
  QUEUE_CLOCK = setInterval(function () {
    if (CURRENT_VIEW !== 'clinical' || !ME) { clearInterval(QUEUE_CLOCK); QUEUE_CLOCK = null; return; }
    var now = Date.now() / 1000;
    document.querySelectorAll('#queueTable [data-q-min]').forEach(function (el) {
      var q = QUEUE.find(function (x) { return String(x.id) === el.getAttribute('data-q-min'); });
      if (q) el.textContent = waitText(q, now);
    });
  }, 60000);
}
function refreshQueueViews() {
  computeNotifs();
  if (CURRENT_VIEW === 'dashboard') renderDashboardPanels();
  if (CURRENT_VIEW === 'clinical') drawQueue();
  if (CURRENT_VIEW === 'appointments') drawApptList();
}
async function addToQueue(e) {
  e.preventDefault();
  var f = $('queueForm');
  var el = f.elements;
  if (!el.patient_id.value) { showMsg(t('qu_need_patient'), 'err'); return; }
  var body = {
    patient_id: Number(el.patient_id.value),
    doctor_id: el.doctor_id.value ? Number(el.doctor_id.value) : null,
    reason: el.reason.value.trim(),
    status: 'waiting',
    chair: el.chair.value.trim()
  };
  var btn = $('queueAdd');
  btn.disabled = true;
  try {
    var r = await api('/api/queue', 'POST', body);
    if (!(r && r.pending)) showMsg(t('qu_added'), 'ok');
    cancelForm(f);
    await loadQueue();
    refreshQueueViews();
  } catch (ex) {
    showMsg(ex.message, 'err');
  } finally {
    btn.disabled = false;
  }
}
async function setQueueStatus(id, status) {
  try {
    await api('/api/queue/' + encodeURIComponent(id), 'PUT', { status: status });
    await loadQueue();
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
  // also after a refusal, so the row's menu shows the stored status again
  refreshQueueViews();
}
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-arrive], [data-arrived], [data-appt-print], [data-new-patient], [data-appt-act], [data-appt-open], [data-appt-range], [data-q-set]');
  if (!el || el.disabled) return;
  if (el.hasAttribute('data-arrive')) {
    markArrived(el.getAttribute('data-arrive'), el);
  } else if (el.hasAttribute('data-arrived')) {
    showView('clinical');
  } else if (el.hasAttribute('data-appt-print')) {
    printApptDay();
  } else if (el.hasAttribute('data-new-patient')) {
    newPatientFor(el.getAttribute('data-new-patient'));
  } else if (el.hasAttribute('data-appt-act')) {
    apptAction(el.getAttribute('data-appt-act'));
  } else if (el.hasAttribute('data-appt-open')) {
    openAppt(el.getAttribute('data-appt-open'));
  } else if (el.hasAttribute('data-appt-range')) {
    var r = el.getAttribute('data-appt-range');
    APPT_F.mode = r === 'upcoming' ? 'upcoming' : 'day';
    if (r === 'today') APPT_F.day = todayStr();
    drawApptList();
  } else if (el.hasAttribute('data-q-set')) {
    el.disabled = true;
    setQueueStatus(el.getAttribute('data-q-set'), el.getAttribute('data-to'));
  }
});
document.addEventListener('change', function (e) {
  var el = e.target;
  if (!el || !el.getAttribute) return;
  if (el.hasAttribute('data-q-status')) {
    if (!el.value) return;
    el.disabled = true;
    setQueueStatus(el.getAttribute('data-q-status'), el.value);
  } else if (el.id === 'apptDay') {
    // an emptied day box shows everything still to come
    if (el.value) { APPT_F.mode = 'day'; APPT_F.day = el.value; } else { APPT_F.mode = 'upcoming'; }
    drawApptList();
  } else if (el.id === 'apptDoctorFilter') {
    APPT_F.doctor = el.value;
    drawApptList();
  }
});

register({
  view: 'clinical',
  render: renderClinical,
  onEvent: function (msg) { if (msg && msg.type === 'queue') refreshQueueViews(); }
});
