// The appointments view: the day's book, booking and the appointment dialog,
// the day's printout and the appointment card.

import { cancelForm } from '../kit/buttons.js';
import { fmtD, todayStr } from '../kit/dates.js';
import { showMsg } from '../kit/dialogs.js';
import { $, formField, smallIcon } from '../kit/dom.js';
import { LANG, t } from '../kit/lang.js';
import { odonixPrint } from '../kit/print.js';
import { clipHtml, esc } from '../kit/text.js';
import { fmtTime12, timeHtml } from '../kit/times.js';
import { api } from '../shell/api.js';
import { doctorName, loadAppts } from '../shell/data.js';
import { applyI18n } from '../shell/i18n.js';
import { renderAll } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { APPTS, CURRENT_VIEW, DOCTORS, PATIENTS, QUEUE } from '../shell/state.js';
import { editEntity } from './edit.js';
import { pickWithNew } from './patients.js';
import { APPT_CHIP, arriveHtml } from './queue.js';
import { chairName } from './rooms.js';

var DELETE_NAMES = {};
export function apptOrder(a, b) {
  return String(a.date).localeCompare(String(b.date)) || String(a.time || '').localeCompare(String(b.time || '')) || a.id - b.id;
}
// The appointments list: one day, or everything still to come from today on;
// one doctor, those without a doctor ("none") or all; in date and time order.
export function apptsShown(list, f, today) {
  return list.filter(function (a) {
    if (f.mode === 'upcoming') {
      if (a.status !== 'upcoming' || String(a.date) < today) return false;
    } else if (a.date !== f.day) {
      return false;
    }
    if (f.doctor === 'none') return a.doctor_id == null || a.doctor_id === '';
    if (f.doctor) return String(a.doctor_id) === String(f.doctor);
    return true;
  }).sort(apptOrder);
}
export function statusLabel(prefix, s) { var k = prefix + s; return t(k) === k ? String(s || '') : t(k); }
export function apptChip(a) {
  var h = '<span class="chip ' + (APPT_CHIP[a.status] || '') + '" data-status="' + esc(a.status) + '">' + esc(statusLabel('st_', a.status)) + '</span>';
  if (a.status === 'upcoming' && Number(a.confirmed)) {
    h += ' <span class="chip ok appt-confirmed">\u2713 ' + esc(t('ap_confirmed')) + '</span>';
  }
  return h;
}
/* appointments view */
export var APPT_F = { mode: 'day', day: '', doctor: '' };
function buildAppointmentsView() {
  var h = '<div class="card"><h3 data-i18n="ap_book">' + esc(t('ap_book')) + '</h3>' +
    '<form id="apptForm" class="form-grid four" novalidate>' +
    formField('f_patient', pickWithNew('apptPatient')) +
    formField('f_doctor', '<select name="doctor_id" id="apptDoctor" data-doctors></select>') +
    formField('f_date', '<input type="date" name="date" id="apptDate" data-today value="' + todayStr() + '">') +
    formField('f_time', '<input type="time" name="time" id="apptTime">') +
    formField('f_chair', '<input name="chair" id="apptChair" dir="auto">') +
    formField('f_reason', '<input name="reason" id="apptReason" data-sugg="reason" dir="auto">') +
    formField('f_status', '<select name="status" id="apptStatus" data-opts="appt_status" data-default="upcoming"></select>') + '<span></span>' +
    '<div class="btn-row wide"><button type="submit" class="btn primary" id="apptSave">' + smallIcon('i-plus') +
    '<span data-i18n="ap_save">' + esc(t('ap_save')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-cancel="apptForm" data-i18n="cancel">' + esc(t('cancel')) + '</button></div></form></div>' +
    '<div class="card"><div class="panel-head"><h3><span data-i18n="ap_list">' + esc(t('ap_list')) + '</span> <span class="chip" id="apptCount"></span></h3>' +
    '<label class="pt-day"><span data-i18n="ap_day">' + esc(t('ap_day')) + '</span><input type="date" id="apptDay"></label>' +
    '<button type="button" class="btn ghost small" data-appt-range="today" data-i18n="ap_today">' + esc(t('ap_today')) + '</button>' +
    '<button type="button" class="btn ghost small" data-appt-range="upcoming" data-i18n="ap_upcoming">' + esc(t('ap_upcoming')) + '</button>' +
    '<select id="apptDoctorFilter" class="narrow" data-native></select>' +
    '<button type="button" class="btn ghost small" data-appt-print><svg class="ic sm"><use href="#i-print"/></svg>' +
    '<span data-i18n="ap_print_day">' + esc(t('ap_print_day')) + '</span></button></div>' +
    '<div class="tbl-wrap"><table class="tbl appt-tbl" id="apptTable"></table></div></div>';
  $('appointmentsBody').innerHTML = h;
  $('apptForm').addEventListener('submit', bookAppt);
  applyI18n();
}
function renderAppointments() {
  if (!$('apptForm')) buildAppointmentsView();
  drawApptList();
}
export function drawApptList() {
  var table = $('apptTable');
  if (!table) return;
  var today = todayStr();
  if (APPT_F.mode === 'day' && !APPT_F.day) APPT_F.day = today;
  var sel = $('apptDoctorFilter');
  if (sel._list !== DOCTORS || sel._lang !== LANG) {
    sel._list = DOCTORS;
    sel._lang = LANG;
    sel.innerHTML = '<option value="">' + esc(t('ap_all_doctors')) + '</option><option value="none">' + esc(t('ap_no_doctor')) + '</option>' +
      DOCTORS.map(function (d) { return '<option value="' + esc(d.id) + '">' + esc(d.full_name || d.username) + '</option>'; }).join('');
    sel.value = APPT_F.doctor;
    if (sel.value !== APPT_F.doctor) APPT_F.doctor = sel.value = '';
    sel.setAttribute('aria-label', t('f_doctor'));
  }
  var dayBox = $('apptDay');
  var want = APPT_F.mode === 'day' ? APPT_F.day : '';
  if (dayBox.value !== want) dayBox.value = want;
  document.querySelectorAll('#appointmentsBody [data-appt-range]').forEach(function (b) {
    var r = b.getAttribute('data-appt-range');
    b.setAttribute('aria-pressed', String(r === 'upcoming' ? APPT_F.mode === 'upcoming' : APPT_F.mode === 'day' && APPT_F.day === today));
  });
  var list = apptsShown(APPTS, APPT_F, today);
  var many = APPT_F.mode === 'upcoming';
  $('apptCount').textContent = t('ap_count').replace('{n}', list.length);
  var th = function (k) { return '<th>' + esc(t(k)) + '</th>'; };
  var cols = many ? 7 : 6;
  table.innerHTML = '<thead><tr>' + (many ? th('f_date') : '') + th('f_time') + th('f_patient') + th('f_doctor') + th('f_chair') +
    th('f_reason') + th('f_status') + '</tr></thead><tbody>' + (list.map(function (a) {
    return '<tr class="appt-row" data-appt-open="' + esc(a.id) + '">' +
      (many ? '<td><span class="ltr">' + esc(fmtD(a.date)) + '</span></td>' : '') +
      '<td>' + timeHtml(a.time, LANG) + '</td>' +
      '<td><button type="button" class="link pt-name" data-appt-open="' + esc(a.id) + '" dir="auto">' + esc(a.patient_name || '') + '</button></td>' +
      '<td>' + esc(doctorName(a.doctor_id)) + '</td><td dir="auto">' + esc(chairName(a.chair)) + '</td><td>' + clipHtml(a.reason) + '</td>' +
      '<td><span class="st-cell">' + apptChip(a) + arriveHtml(a) + '</span></td></tr>';
  }).join('') || '<tr><td colspan="' + cols + '" class="empty">' + esc(t('ap_none')) + '</td></tr>') + '</tbody>';
  syncApptDialog();
}
// Sends the form's seven fields; no duration, so the server's default applies.
async function bookAppt(e) {
  e.preventDefault();
  var f = $('apptForm');
  var el = f.elements;
  var body = {
    patient_id: el.patient_id.value ? Number(el.patient_id.value) : null,
    doctor_id: el.doctor_id.value ? Number(el.doctor_id.value) : null,
    date: el.date.value,
    time: el.time.value,
    reason: el.reason.value.trim(),
    chair: el.chair.value.trim(),
    status: el.status.value || 'upcoming'
  };
  if (!body.patient_id || !body.date || !body.time) { showMsg(t('ap_need'), 'err'); return; }
  var btn = $('apptSave');
  btn.disabled = true;
  try {
    var r = await api('/api/appointments', 'POST', body);
    if (!(r && r.pending)) showMsg(t('ap_saved'), 'ok');
    // the next booking is usually for the same doctor
    var doc = el.doctor_id.value;
    cancelForm(f);
    el.doctor_id.value = doc;
    // the list moves to the booked day so the new row is in view
    if (APPT_F.mode === 'day') APPT_F.day = body.date;
    await loadAppts();
    renderAll();
  } catch (ex) {
    showMsg(ex.message, 'err');
  } finally {
    btn.disabled = false;
  }
}
DELETE_NAMES.appointments = function (id) {
  var a = APPTS.find(function (x) { return String(x.id) === String(id); });
  if (!a) return null;
  return { text: t('del_appt').replace('{n}', a.patient_name || '').replace('{d}', fmtD(a.date)).replace('{t}', fmtTime12(a.time, LANG) || '\u2014'), trash: false };
};
DELETE_NAMES.queue = function (id) {
  var q = QUEUE.find(function (x) { return String(x.id) === String(id); });
  if (!q) return null;
  return { text: t('del_queue').replace('{n}', q.patient_name || ''), trash: false, yes: t('act_remove_yes') };
};
/* printouts: the day's list (as filtered on the screen) and an appointment card */
export function printApptDay() {
  var list = apptsShown(APPTS, APPT_F, todayStr());
  var title = APPT_F.mode === 'upcoming' ? t('ap_upcoming') : t('ap_print_title').replace('{d}', fmtD(APPT_F.day));
  var who = APPT_F.doctor === 'none' ? t('ap_no_doctor') : APPT_F.doctor ? doctorName(APPT_F.doctor) : t('ap_all_doctors');
  var many = APPT_F.mode === 'upcoming';
  var th = function (k) { return '<th>' + esc(t(k)) + '</th>'; };
  var html = '<h2>' + esc(title) + ' \u2014 ' + esc(who) + '</h2><table><thead><tr><th>#</th>' + (many ? th('f_date') : '') + th('f_time') +
    th('f_patient') + th('th_phone') + th('f_doctor') + th('f_chair') + th('f_reason') + th('f_status') + '</tr></thead><tbody>' +
    (list.map(function (a, i) {
      var p = PATIENTS.find(function (x) { return String(x.id) === String(a.patient_id); });
      return '<tr><td>' + (i + 1) + '</td>' + (many ? '<td>' + esc(fmtD(a.date)) + '</td>' : '') + '<td>' + timeHtml(a.time, LANG) + '</td><td>' +
        esc(a.patient_name || '') + '</td><td dir="ltr">' + esc(p ? p.phone || '' : '') + '</td><td>' + esc(doctorName(a.doctor_id)) +
        '</td><td>' + esc(chairName(a.chair)) + '</td><td>' + esc(a.reason || '') + '</td><td>' + esc(statusLabel('st_', a.status)) + '</td></tr>';
    }).join('') || '<tr><td colspan="9">' + esc(t('ap_none')) + '</td></tr>') + '</tbody></table><p>' +
    esc(t('ap_count').replace('{n}', list.length)) + '</p>';
  return odonixPrint(html);
}
function printApptCard(id) {
  var a = APPTS.find(function (x) { return String(x.id) === String(id); });
  if (!a) return null;
  var row = function (k, v) { return '<tr><th>' + esc(t(k)) + '</th><td>' + v + '</td></tr>'; };
  var html = '<h2>' + esc(t('ap_card_title')) + '</h2><table>' + row('f_patient', esc(a.patient_name || '')) +
    row('f_date', esc(fmtD(a.date))) + row('f_time', timeHtml(a.time, LANG)) + row('f_doctor', esc(doctorName(a.doctor_id))) +
    (a.chair ? row('f_chair', esc(chairName(a.chair))) : '') + (a.reason ? row('f_reason', esc(a.reason)) : '') + '</table>' +
    '<p>' + esc(t('ap_card_note')) + '</p>';
  return odonixPrint(html);
}
/* the appointment pop-up */
var APPT_OPEN = null;
export function openAppt(id) {
  var a = APPTS.find(function (x) { return String(x.id) === String(id); });
  if (!a) { showMsg(t('ap_gone'), 'err'); return; }
  APPT_OPEN = String(a.id);
  drawApptDialog(a);
  var d = $('apptDialog');
  if (!d.open) d.showModal();
}
function drawApptDialog(a) {
  var d = $('apptDialog');
  d.dir = document.documentElement.dir;
  var item = function (label, value) { return '<dt>' + esc(t(label)) + '</dt><dd>' + value + '</dd>'; };
  var btn = function (act, cls, ic, label, off) {
    return '<button type="button" class="btn ' + cls + '" data-appt-act="' + act + '"' + (off ? ' disabled' : '') + '>' + smallIcon(ic) + esc(t(label)) + '</button>';
  };
  var acts = '';
  if (hasPerm('appointments.write')) {
    acts = btn('done', 'primary', 'i-check', 'ap_mark_done', a.status === 'done') +
      btn('cancelled', 'ghost', 'i-x', 'ap_mark_cancelled', a.status === 'cancelled') +
      btn('edit', 'ghost', 'i-edit', 'act_edit') + btn('card', 'ghost', 'i-print', 'ap_print_card') +
      '<button type="button" class="btn danger" data-xdel="appointments:' + esc(a.id) + '">' + smallIcon('i-trash') + esc(t('act_delete')) + '</button>';
  }
  d.innerHTML = '<div class="dlg-head"><h2>' + esc(t('ap_details')) + '</h2>' + apptChip(a) + '</div><dl class="appt-dl">' +
    item('f_patient', '<bdi>' + esc(a.patient_name || '') + '</bdi>') +
    item('f_date', '<span class="ltr">' + esc(fmtD(a.date)) + '</span>') +
    item('f_time', timeHtml(a.time, LANG)) +
    item('f_doctor', esc(doctorName(a.doctor_id))) +
    item('f_chair', '<span dir="auto">' + esc(chairName(a.chair) || '\u2014') + '</span>') +
    item('f_reason', '<span dir="auto">' + esc(a.reason || '\u2014') + '</span>') +
    '</dl><div class="dlg-err" role="alert"></div><div class="dlg-foot">' + acts + btn('close', 'ghost', 'i-x', 'close') + '</div>';
}
// Keeps an open pop-up in step with the list; it closes when its appointment is gone.
export function syncApptDialog() {
  var d = $('apptDialog');
  if (!d.open || !APPT_OPEN) return;
  var a = APPTS.find(function (x) { return String(x.id) === APPT_OPEN; });
  if (!a) { d.close(); return; }
  var f = document.activeElement && d.contains(document.activeElement) ? document.activeElement.getAttribute('data-appt-act') : null;
  drawApptDialog(a);
  var back = f && d.querySelector('[data-appt-act="' + f + '"]');
  if (back) back.focus();
}
export async function apptAction(act) {
  var id = APPT_OPEN;
  var d = $('apptDialog');
  if (!id) return;
  if (act === 'close') { d.close(); return; }
  if (act === 'edit') { d.close(); editEntity('appointments', id); return; }
  if (act === 'card') { printApptCard(id); return; }
  var btns = d.querySelectorAll('button');
  btns.forEach(function (b) { b.disabled = true; });
  try {
    // a status change sends the status alone
    var r = await api('/api/appointments/' + encodeURIComponent(id), 'PUT', { status: act });
    d.close();
    if (!(r && r.pending)) showMsg(t('ap_status_saved'), 'ok');
    await loadAppts();
    renderAll();
  } catch (ex) {
    showMsg(ex.message, 'err');
    var a = APPTS.find(function (x) { return String(x.id) === id; });
    if (a) drawApptDialog(a);
    d.querySelector('.dlg-err').textContent = ex.message;
  }
}
$('apptDialog').addEventListener('close', function () { APPT_OPEN = null; });
$('apptDialog').addEventListener('mousedown', function (e) {
  var d = $('apptDialog');
  if (e.target !== d) return;
  var r = d.getBoundingClientRect();
  if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) d.close();
});

register({
  view: 'appointments',
  deleteNames: DELETE_NAMES,
  render: renderAppointments,
  onEvent: function (msg) {
    if (msg && msg.type === 'appointments' && CURRENT_VIEW === 'appointments') drawApptList();
  }
});
