// The patient file (the detail view): summary card, tags and tabs; the tabs
// of other screens come from their patientTab.

import { money } from '../kit/amounts.js';
import { fmtD, todayStr } from '../kit/dates.js';
import { showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { LANG, t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { fmtTime12 } from '../kit/times.js';
import { api, quietGet } from '../shell/api.js';
import { showView } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { entry, register } from '../shell/registry.js';
import { APPTS, CURRENT_VIEW, DOCTORS } from '../shell/state.js';
import { approvalPatientDel } from './approvals.js';
import { forgetTeeth } from './chart.js';
import { drawPatientList, localDay, medText, PT_FORM_OPEN, SENS_FIELDS, setPatientForm } from './patients.js';
import { readAllInstallments } from './plans.js';

export var CUR_PATIENT = null;
export var CUR_PATIENT_ID = null;
export var CUR_TAB = 'chart';
export var CUR_DATA = {};
export var CUR_RECORDS = null;
// The file's tabs; those other screens draw come from their patientTab.
var PROFILE_TABS = ['medical', 'chart', 'records', 'plan', 'xray', 'visits', 'payments', 'lab', 'timeline'];
var LAB_OPEN = ['sent', 'in_progress', 'received', 'remake'];
export async function openPatient(id) {
  forgetTeeth();
  CUR_PATIENT_ID = String(id);
  CUR_TAB = 'chart';
  CUR_PATIENT = null;
  CUR_DATA = {};
  await refreshCurrentPatient(true);
  if (CUR_PATIENT) showView('detail');
}
function mine(list) {
  return Array.isArray(list) ? list.filter(function (x) { return String(x.patient_id) === CUR_PATIENT_ID; }) : null;
}
// Reloads the open patient and what hangs from it; endpoints of screens not
// built yet answer "unknown endpoint" once and are then left alone.
export async function refreshCurrentPatient(opening) {
  if (!CUR_PATIENT_ID) return;
  var id = CUR_PATIENT_ID;
  try {
    CUR_PATIENT = (await api('/api/patients/' + encodeURIComponent(id))).patient;
  } catch (e) {
    CUR_PATIENT = null;
    if (e.status === 404) CUR_PATIENT_ID = null;
    // after a deletion the file simply closes; opening a gone patient says so
    if (opening) showMsg(e.status === 404 ? t('deleted_patient') : e.message, 'err');
    if (CURRENT_VIEW === 'detail') showView('patients');
    return;
  }
  var q = '?patient=' + encodeURIComponent(id);
  var get = function (ok, path, member) { return ok ? quietGet(path, member) : Promise.resolve(null); };
  var r = await Promise.all([
    get(true, '/api/treatments' + q, 'treatments'),
    get(true, '/api/appointments', 'appointments'),
    get(hasPerm('finance.read'), '/api/payments' + q, 'payments'),
    get(hasPerm('clinical.read') && hasPerm('patients.medical'), '/api/records' + q, 'records'),
    get(hasPerm('clinical.read'), '/api/attachments' + q, 'attachments'),
    get(true, '/api/plans' + q, 'plans'),
    get(hasPerm('finance.read') || hasPerm('payments.write'), '/api/installments' + q + '&filter=overdue', 'installments'),
    get(hasPerm('lab'), '/api/lab' + q, 'orders'),
    get(hasPerm('finance.read'), '/api/invoices' + q, 'invoices')
  ]);
  if (id !== CUR_PATIENT_ID) return;
  CUR_DATA = {
    treatments: mine(r[0]), appointments: mine(r[1]), payments: mine(r[2]), records: r[3], attachments: r[4],
    plans: r[5], overdue: r[6], lab: mine(r[7]), invoices: mine(r[8])
  };
  CUR_RECORDS = r[3];
  await readAllInstallments();
}
function round2(x) { return Number(Number(x).toFixed(2)); }
// The figures of the summary card from what exists; null where nothing does.
export function profileSummary(p, d) {
  var out = { doctor: '', last: '', next: '', billed: null, paid: null, balance: null };
  var tr = d.treatments;
  if (tr && tr.length) {
    var latest = tr.slice().sort(function (a, b) { return String(b.date).localeCompare(String(a.date)) || b.id - a.id; })[0];
    var doc = DOCTORS.find(function (x) { return String(x.id) === String(latest.doctor_id); });
    out.doctor = latest.doctor_name || (doc ? doc.full_name || doc.username : '');
    out.last = latest.date || '';
  }
  if (tr) {
    var billed = 0, paid = 0;
    tr.forEach(function (x) { billed += Number(x.cost) || 0; paid += Number(x.paid) || 0; });
    // When the payments are known, every one of them counts (down payments and
    // installments are tied to no treatment), as the server's balance does.
    if (Array.isArray(d.payments)) {
      paid = d.payments.reduce(function (s, x) { return x.deleted_at ? s : s + (Number(x.amount) || 0); }, 0);
    }
    out.billed = round2(billed);
    out.paid = round2(paid);
    out.balance = round2(billed - paid);
  }
  var ap = d.appointments || mine(APPTS) || [];
  var today = todayStr();
  var next = ap.filter(function (a) { return a.status === 'upcoming' && a.date >= today; })
    .sort(function (a, b) { return (a.date + ' ' + a.time).localeCompare(b.date + ' ' + b.time); })[0];
  if (next) out.next = next.date + (next.time ? ' ' + next.time : '');  // shown with a 12-hour time
  return out;
}
// Two initials for Latin names; an Arabic name gets one letter, since two
// joined Arabic letters read as a word.
function initials(name) {
  var w = String(name || '').trim().split(/\s+/).filter(Boolean);
  var first = (w[0] || '?')[0];
  if (/[\u0600-\u06FF]/.test(first)) return first;
  return (first + (w.length > 1 ? w[1][0] : '')).toUpperCase();
}
function profileTags(p, d) {
  var tags = [];
  var al = medText(p.allergies), ch = medText(p.chronic), hi = medText(p.history);
  if (al) tags.push('<span class="chip off tag-allergy">\u26a0 ' + esc(al) + '</span>');
  if (ch) tags.push('<span class="chip warn tag-chronic">' + esc(ch) + '</span>');
  else if (hi) tags.push('<span class="chip tag-history">' + esc(hi) + '</span>');
  if (d.attachments && d.attachments.length) tags.push('<span class="chip">' + esc(t('pf_attachments').replace('{n}', d.attachments.length)) + '</span>');
  if ((d.plans || []).some(function (x) { return x.status === 'proposed' || x.status === 'accepted'; })) {
    tags.push('<span class="chip acc">' + esc(t('pf_active_plan')) + '</span>');
  }
  if (d.overdue && d.overdue.length) tags.push('<span class="chip off">' + esc(t('pf_overdue')) + '</span>');
  if ((d.lab || []).some(function (x) { return LAB_OPEN.indexOf(x.status) >= 0; })) tags.push('<span class="chip acc">' + esc(t('pf_open_lab')) + '</span>');
  return tags.join('');
}
function dash(v) { return v === '' || v == null ? '\u2014' : v; }
function renderDetail() {
  var box = $('detailBody');
  var p = CUR_PATIENT;
  if (!p) { box.innerHTML = ''; return; }
  var d = CUR_DATA;
  var s = profileSummary(p, d);
  var g = p.gender === 'm' || p.gender === 'f' ? t('gender_' + p.gender) : '';
  var src = p.source ? (t('src_' + p.source) === 'src_' + p.source ? p.source : t('src_' + p.source)) : '';
  var item = function (label, value, cls) {
    return '<div class="pf-item"><small>' + esc(t(label)) + '</small><b class="' + (cls || '') + '">' + esc(dash(value)) + '</b></div>';
  };
  var bal = s.balance === null ? '' : money(s.balance);
  var acts = '<button type="button" class="btn small ghost" data-view="patients">' + esc(t('pf_back')) + '</button>' +
    '<button type="button" class="btn small ghost" data-xedit="patient:' + p.id + '"><svg class="ic sm"><use href="#i-edit"/></svg>' + esc(t('act_edit')) + '</button>';
  var held = approvalPatientDel(p);
  if (held) acts += held;
  else if (hasPerm('patients.delete')) {
    acts += '<button type="button" class="btn small danger" data-xdel="patients:' + p.id + '"><svg class="ic sm"><use href="#i-trash"/></svg>' + esc(t('act_delete')) + '</button>';
  }
  var h = '<div class="card pf-card" data-patient="' + p.id + '"><div class="pf-top"><span class="avatar pf-avatar">' + esc(initials(p.name)) + '</span>' +
    '<div class="pf-name"><h2><bdi>' + esc(p.name) + '</bdi></h2><div class="muted"><span class="ltr">#' + p.id + '</span> · ' + esc(t('pf_file')) +
    ' <span class="ltr pf-fileno">' + esc(dash(p.file_no)) + '</span></div></div><div class="acts">' + acts + '</div></div>' +
    '<div class="pf-grid">' + item('pf_age', p.age) + item('pf_gender', g) + item('pf_phone', p.phone, 'ltr') +
    item('pf_doctor', s.doctor) + item('pf_last', s.last && fmtD(s.last), 'ltr') + item('pf_next', s.next && fmtD(s.next.slice(0, 10)) + (s.next.length > 10 ? ' ' + fmtTime12(s.next.slice(11), LANG) : '')) +
    '<div class="pf-item"><small>' + esc(t('pf_balance')) + '</small><b>' + (s.balance > 0 ? '<span class="chip warn pf-owes">' +
    esc(t('pf_owes').replace('{x}', bal)) + '</span>' : '<span class="ltr">' + esc(dash(bal)) + '</span>') + '</b></div>' +
    item('pf_billed', s.billed === null ? '' : money(s.billed), 'ltr') + item('pf_paid', s.paid === null ? '' : money(s.paid), 'ltr') +
    item('pf_source', src) + '</div><div class="pf-tags">' + profileTags(p, d) + '</div></div>';
  h += '<div class="tabs pf-tabs" role="tablist">' + PROFILE_TABS.map(function (k) {
    return '<button type="button" role="tab" data-ptab="' + k + '" class="' + (k === CUR_TAB ? 'on' : '') + '" aria-selected="' + (k === CUR_TAB) + '">' +
      esc(t('tab_' + k)) + '</button>';
  }).join('') + '</div><div class="card pf-panel" id="pfPanel" data-tab="' + CUR_TAB + '"></div>';
  box.innerHTML = h;
  drawProfileTab();
}
function emptyTab(box) { box.innerHTML = '<div class="list-empty pf-empty">' + esc(t('tab_empty')) + '</div>'; }
function drawProfileTab() {
  var box = $('pfPanel');
  if (!box || !CUR_PATIENT) return;
  var p = CUR_PATIENT, d = CUR_DATA;
  var panel = entry('patientTab', CUR_TAB);
  if (typeof panel === 'function') {
    try { panel(box, p, d); } catch (e) { console.warn('panel ' + CUR_TAB, e); emptyTab(box); }
    return;
  }
  if (CUR_TAB === 'medical') return drawMedical(box, p);
  if (CUR_TAB === 'visits') {
    var rows = (d.treatments || []).map(function (x) {
      return [x.date, t('tt_' + x.type) === 'tt_' + x.type ? x.type : t('tt_' + x.type), x.tooth, money(x.cost)];
    });
    var ap = (d.appointments || []).map(function (a) { return [a.date, t('pf_appointments') + (a.time ? ' ' + fmtTime12(a.time, LANG) : ''), a.reason, t('st_' + a.status)]; });
    return drawRows(box, rows.concat(ap));
  }
  if (CUR_TAB === 'payments') {
    return drawRows(box, (d.payments || []).map(function (x) { return [x.date || localDay(x.created_at), x.method, x.note, money(x.amount)]; }));
  }
  if (CUR_TAB === 'timeline') return drawRows(box, timelineOf(d).map(function (e) { return [e.date, t('tl_' + e.kind), e.text, '']; }), 'pf-timeline');
  emptyTab(box);
}
function drawRows(box, rows, cls) {
  if (!rows.length) return emptyTab(box);
  box.innerHTML = '<table class="tbl ' + (cls || '') + '"><tbody>' + rows.map(function (r) {
    return '<tr><td class="ltr">' + esc(fmtD(r[0])) + '</td><td>' + esc(r[1] || '') + '</td><td dir="auto">' + esc(r[2] || '') +
      '</td><td class="ltr">' + esc(r[3] || '') + '</td></tr>';
  }).join('') + '</tbody></table>';
}
function drawMedical(box, p) {
  if (p.medical_restricted) { box.innerHTML = '<div class="list-empty">' + esc(t('med_hidden')) + '</div>'; return; }
  box.innerHTML = '<dl class="pf-med">' + SENS_FIELDS.map(function (k) {
    var v = String(p[k] || '').trim();
    return '<dt>' + esc(t('f_' + k)) + '</dt><dd dir="auto" class="' + (k === 'allergies' && medText(v) ? 'danger' : '') + '">' +
      esc(v || t('med_none')) + '</dd>';
  }).join('') + '</dl>';
}
// The patient's treatments, appointments, payments, records, lab orders and
// plans in one list, newest date first, ties by creation time.
export function timelineOf(d) {
  var out = [];
  var add = function (list, kind, date, text) {
    (list || []).forEach(function (x) { out.push({ kind: kind, date: date(x) || '', created: Number(x.created_at) || 0, text: text(x) }); });
  };
  add(d.treatments, 'treatment', function (x) { return x.date; }, function (x) { return (t('tt_' + x.type) === 'tt_' + x.type ? x.type : t('tt_' + x.type)) + (x.tooth ? ' · ' + x.tooth : ''); });
  add(d.appointments, 'appointment', function (x) { return x.date; }, function (x) { return fmtTime12(x.time, LANG) + (x.reason ? ' · ' + x.reason : ''); });
  add(d.payments, 'payment', function (x) { return x.date || localDay(x.created_at); }, function (x) { return money(x.amount); });
  add(d.records, 'record', function (x) { return localDay(x.created_at); }, function (x) { return x.text || x.med || ''; });
  add(d.lab, 'lab', function (x) { return x.sent_date || localDay(x.created_at); }, function (x) { return x.work_type || ''; });
  add(d.plans, 'plan', function (x) { return localDay(x.created_at); }, function (x) { return x.title || ''; });
  return out.sort(function (a, b) { return b.date.localeCompare(a.date) || b.created - a.created; });
}
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-open-patient], [data-ptab], [data-pt-allday], #patientFormToggle');
  if (!el) return;
  if (el.id === 'patientFormToggle') { setPatientForm(!PT_FORM_OPEN); return; }
  if (el.hasAttribute('data-open-patient')) { openPatient(el.getAttribute('data-open-patient')); return; }
  if (el.hasAttribute('data-ptab')) {
    CUR_TAB = el.getAttribute('data-ptab');
    document.querySelectorAll('#detailBody [data-ptab]').forEach(function (b) {
      var on = b === el;
      b.classList.toggle('on', on);
      b.setAttribute('aria-selected', String(on));
    });
    $('pfPanel').setAttribute('data-tab', CUR_TAB);
    drawProfileTab();
    return;
  }
  if (el.hasAttribute('data-pt-allday')) { $('patientDay').value = ''; drawPatientList(); }
});

register({ view: 'detail', render: renderDetail });
