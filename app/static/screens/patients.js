// The patients view: the list with its search and day filter, and the
// registration form.

import { fmtD, pad2 } from '../kit/dates.js';
import { odonixChoice, odonixForm, showMsg } from '../kit/dialogs.js';
import { $, fire, smallIcon } from '../kit/dom.js';
import { LANG, t } from '../kit/lang.js';
import { optList } from '../kit/options.js';
import { esc, phoneKey, searchKey, searchMatch, searchQuery } from '../kit/text.js';
import { PATIENT_SOURCES } from '../kit/words.js';
import { api } from '../shell/api.js';
import { loadPatients } from '../shell/data.js';
import { applyI18n } from '../shell/i18n.js';
import { renderAll } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { APPTS, ME, PATIENT_QUERY, PATIENTS, setPatientQuery } from '../shell/state.js';
import { approvalPatientDel } from './approvals.js';
import { CUR_PATIENT, openPatient } from './patient-file.js';

var DELETE_NAMES = {};
var OPTIONS = {};
// A patient picker with a button that registers a new patient on the spot.
export function pickWithNew(id) {
  var h = '<span class="pick-row"><select name="patient_id" id="' + id + '" data-patients></select>';
  if (hasPerm('patients.write')) {
    h += '<button type="button" class="btn ghost small" data-new-patient="' + id + '" title="' + esc(t('pt_new_here')) + '" aria-label="' +
      esc(t('pt_new_here')) + '">' + smallIcon('i-plus') + '<span data-i18n="pt_new_short">' + esc(t('pt_new_short')) + '</span></button>';
  }
  return h + '</span>';
}
var TEXTS = {
  ar: {
    pt_add_title: 'تسجيل مريض جديد', pt_add: 'إضافة المريض', pt_added: 'اتسجل المريض',
    pt_list: 'قائمة المرضى', pt_count: '{n} مريض', pt_search_ph: 'دور بالاسم أو التليفون أو رقم الملف',
    pt_day: 'اليوم', pt_day_clear: 'كل الأيام', pt_none: 'مفيش مرضى', pt_no_match: 'مفيش مريض مطابق',
    pt_file_auto: 'رقم الملف (فاضي = تلقائي)', pt_registered: 'اتسجل', pt_open: 'فتح الملف',
    name_phone_required: 'الاسم ورقم الموبايل مطلوبين', deleted_patient: '(مريض محذوف)', src_none: '—',
    pf_back: 'رجوع للمرضى', pf_file: 'ملف رقم', pf_age: 'السن', pf_gender: 'النوع', pf_phone: 'الموبايل',
    pf_doctor: 'دكتور آخر علاج', pf_last: 'آخر زيارة', pf_next: 'الزيارة الجاية', pf_balance: 'الباقي',
    pf_billed: 'إجمالي العلاج', pf_paid: 'المدفوع', pf_source: 'عرفنا منين', pf_owes: 'عليه {x}',
    pf_attachments: '{n} مرفق', pf_active_plan: 'خطة علاج شغالة', pf_overdue: 'قسط متأخر', pf_open_lab: 'شغل في المعمل',
    tab_medical: 'التاريخ المرضي', tab_chart: 'خريطة الأسنان', tab_plan: 'خطة العلاج والأقساط', tab_xray: 'الأشعة والصور',
    tab_visits: 'العلاج والزيارات', tab_payments: 'المدفوعات', tab_lab: 'المعمل', tab_timeline: 'السجل الزمني',
    tab_empty: 'مفيش حاجة هنا لسه.', med_hidden: 'البيانات الطبية بتظهر للطبيب بس.', med_none: 'مفيش',
    tl_treatment: 'علاج', tl_appointment: 'موعد', tl_payment: 'دفع', tl_record: 'سجل إكلينيكي', tl_lab: 'طلب معمل', tl_plan: 'خطة علاج',
    pf_treatments: 'العلاج', pf_appointments: 'المواعيد',
    pt_dup: 'رقم الموبايل ده مسجل قبل كده باسم {n} (ملف رقم {f}).', pt_dup_open: 'افتح ملفه', pt_dup_go: 'سجّل مريض جديد برضه',
    pt_form_show: 'تسجيل مريض جديد', pt_form_hide: 'اقفل نموذج التسجيل'
  },
  en: {
    pt_add_title: 'Register a new patient', pt_add: 'Add patient', pt_added: 'Patient registered',
    pt_list: 'Patients', pt_count: '{n} patients', pt_search_ph: 'Search by name, phone or file number',
    pt_day: 'Day', pt_day_clear: 'All days', pt_none: 'No patients yet', pt_no_match: 'No patient matches',
    pt_file_auto: 'File no. (empty = automatic)', pt_registered: 'Registered', pt_open: 'Open file',
    name_phone_required: 'Name and mobile number are required', deleted_patient: '(deleted patient)', src_none: '\u2014',
    pf_back: 'Back to patients', pf_file: 'File no.', pf_age: 'Age', pf_gender: 'Gender', pf_phone: 'Mobile',
    pf_doctor: 'Doctor of last treatment', pf_last: 'Last visit', pf_next: 'Next visit', pf_balance: 'Balance',
    pf_billed: 'Billed', pf_paid: 'Paid', pf_source: 'Source', pf_owes: 'Owes {x}',
    pf_attachments: '{n} attachments', pf_active_plan: 'Active treatment plan', pf_overdue: 'Overdue installment', pf_open_lab: 'Open lab work',
    tab_medical: 'Medical', tab_chart: 'Chart', tab_plan: 'Plan & installments', tab_xray: 'X-rays & photos',
    tab_visits: 'Treatments & visits', tab_payments: 'Payments', tab_lab: 'Lab', tab_timeline: 'Timeline',
    tab_empty: 'Nothing here yet.', med_hidden: 'Medical details are shown to doctors only.', med_none: 'None',
    tl_treatment: 'Treatment', tl_appointment: 'Appointment', tl_payment: 'Payment', tl_record: 'Clinical record', tl_lab: 'Lab order', tl_plan: 'Treatment plan',
    pf_treatments: 'Treatments', pf_appointments: 'Appointments',
    pt_dup: 'This mobile number already belongs to {n} (file no. {f}).', pt_dup_open: 'Open that file', pt_dup_go: 'Register a new patient anyway',
    pt_form_show: 'Register a new patient', pt_form_hide: 'Fold the registration form'
  }
};
OPTIONS.gender_opt = [['', 'src_none'], ['m', 'gender_m'], ['f', 'gender_f']];
OPTIONS.source_opt = [['', 'src_none']].concat(PATIENT_SOURCES.map(function (k) { return [k, 'src_' + k]; }));
var MEDICAL_FIELDS = ['history', 'allergies', 'chronic', 'medications', 'dental_history'];
export var SENS_FIELDS = MEDICAL_FIELDS.concat(['notes']);
// Texts that clinics type to say "nothing": they do not make a tag.
var MED_NONE = ['لايوجد', 'لا يوجد', 'لا', 'none', 'no', '-', '—'];
export function medText(s) {
  var v = String(s == null ? '' : s).trim();
  return v && MED_NONE.indexOf(v.toLowerCase()) < 0 ? v : '';
}
// A user without patients.medical never sends a sensitive field it left empty
// (it receives them blank, so sending them back would be refused).
export function stripSensitive(body) {
  if (hasPerm('patients.medical')) return body;
  SENS_FIELDS.forEach(function (k) {
    if (k in body && (body[k] == null || String(body[k]).trim() === '')) delete body[k];
  });
  return body;
}
export function localDay(ts) {
  if (!ts) return '';
  var d = new Date(ts * 1000);
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}
export function patientName(id) {
  var p = PATIENTS.find(function (x) { return String(x.id) === String(id); });
  return p ? p.name : t('deleted_patient');
}
/* ------------------------------------------------------------ the list */
var PT_ROW_H = 52;
        // fixed row height: the list draws only the rows in view
var PT_OVERSCAN = 8;
export var PT_STATE = { built: '', shown: [], src: null, q: null, day: null, extra: null };
// The registration form folds away so the list has the room; it opens on request.
export var PT_FORM_OPEN = false;
export function setPatientForm(open) {
  PT_FORM_OPEN = open;
  var f = $('patientForm');
  if (!f) return;
  f.hidden = !open;
  $('patientFormToggle').setAttribute('aria-expanded', String(open));
  f.closest('.card').classList.toggle('open', open);
  if (open) f.elements.name.focus();
  drawPatientRows();
}
// The browser-side filter: the query found in the name, phone or file number
// by the client's one search rule (searchHit: Arabic letter forms, case and
// digit forms alike), and optionally a day (registered that local day, or with
// an appointment or a treatment dated that day).
function filterPatients(list, q, day) {
  var onDay = null;
  if (day) {
    onDay = {};
    APPTS.forEach(function (a) { if (a.date === day) onDay[a.patient_id] = true; });
  }
  var sq = q ? searchQuery(q) : null;
  return list.filter(function (p) {
    if (sq && !searchMatch(sq, patientSearchKey(p))) return false;
    if (onDay && localDay(p.created_at) !== day && !onDay[p.id]) return false;
    return true;
  });
}
// Each patient's texts are normalised once per loaded list, not on every keystroke.
var PT_KEYS = new WeakMap();
function patientSearchKey(p) {
  var k = PT_KEYS.get(p);
  if (!k) { k = searchKey([p.name, p.phone, p.file_no]); PT_KEYS.set(p, k); }
  return k;
}
function buildPatientsView() {
  var med = hasPerm('patients.medical');
  var fld = function (key, label, inner, wide) {
    return '<label class="fld' + (wide ? ' wide' : '') + '"><span data-i18n="' + label + '">' + esc(t(label)) + '</span>' + inner + '</label>';
  };
  var h = '<div class="card pt-add-card' + (PT_FORM_OPEN ? ' open' : '') + '"><button type="button" class="fold-head" id="patientFormToggle" ' +
    'aria-controls="patientForm" aria-expanded="' + PT_FORM_OPEN + '"><svg class="ic sm"><use href="#i-plus"/></svg>' +
    '<span data-i18n="pt_add_title">' + esc(t('pt_add_title')) + '</span><svg class="ic sm fold-chev"><use href="#i-chev"/></svg></button>' +
    '<form id="patientForm" class="form-grid four" novalidate' + (PT_FORM_OPEN ? '' : ' hidden') + '>' +
    fld('name', 'f_name', '<input name="name" dir="auto">') +
    fld('phone', 'f_phone', '<input name="phone" dir="ltr" inputmode="tel" data-check="phone">') +
    fld('age', 'f_age', '<input name="age" type="number" min="0" max="120" step="1">') +
    fld('gender', 'f_gender', '<select name="gender" data-opts="gender_opt" data-default=""></select>') +
    fld('dob', 'f_dob', '<input name="dob" type="date" data-check="dob">') +
    fld('file_no', 'pt_file_auto', '<input name="file_no" dir="ltr">') +
    fld('source', 'f_source', '<select name="source" data-opts="source_opt" data-default=""></select>') + '<span></span>';
  if (med) {
    MEDICAL_FIELDS.forEach(function (k) {
      h += fld(k, 'f_' + k, '<input name="' + k + '" data-sugg="' + k + '" data-multi dir="auto">', k === 'history' || k === 'dental_history');
    });
    h += fld('notes', 'f_notes', '<textarea name="notes" data-sugg="notes" data-multi dir="auto"></textarea>', true);
  }
  h += '<div class="btn-row wide"><button type="submit" class="btn primary" id="patientAdd"><svg class="ic sm"><use href="#i-plus"/></svg>' +
    '<span data-i18n="pt_add">' + esc(t('pt_add')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-cancel="patientForm" data-i18n="cancel">' + esc(t('cancel')) + '</button></div></form></div>' +
    '<div class="card"><div class="panel-head"><h3><span data-i18n="pt_list">' + esc(t('pt_list')) + '</span> <span class="chip" id="patientCount"></span></h3>' +
    '<input type="search" id="patientSearch" class="pt-search" data-i18n-ph="pt_search_ph" placeholder="' + esc(t('pt_search_ph')) + '" dir="auto">' +
    '<label class="pt-day"><span data-i18n="pt_day">' + esc(t('pt_day')) + '</span><input type="date" id="patientDay"></label>' +
    '<button type="button" class="btn ghost small" data-pt-allday data-i18n="pt_day_clear">' + esc(t('pt_day_clear')) + '</button></div>' +
    '<div class="pt-row pt-head"><span data-i18n="th_file">' + esc(t('th_file')) + '</span><span data-i18n="th_name">' + esc(t('th_name')) +
    '</span><span data-i18n="th_phone">' + esc(t('th_phone')) + '</span><span data-i18n="f_age">' + esc(t('f_age')) +
    '</span><span data-i18n="pt_registered">' + esc(t('pt_registered')) + '</span><span></span></div>' +
    '<div id="patientList" class="pt-list" role="list"><div class="pt-spacer"></div><div class="pt-rows"></div></div></div>';
  var body = $('patientsBody');
  body.innerHTML = h;
  $('patientSearch').value = PATIENT_QUERY;
  $('patientForm').addEventListener('submit', addPatient);
  $('patientSearch').addEventListener('input', function () { setPatientQuery(this.value); drawPatientList(); });
  $('patientDay').addEventListener('change', drawPatientList);
  $('patientList').addEventListener('scroll', drawPatientRows, { passive: true });
  PT_STATE.built = ME.id + ':' + med;
  PT_STATE.src = null;
  applyI18n();
}
function renderPatients() {
  if (!$('patientForm') || PT_STATE.built !== ME.id + ':' + hasPerm('patients.medical')) buildPatientsView();
  drawPatientList();
}
// Filters again only when the list, the query or the day changed.
export function drawPatientList() {
  var q = $('patientSearch').value;
  var day = $('patientDay').value;
  if (PT_STATE.src !== PATIENTS || PT_STATE.q !== q || PT_STATE.day !== day || PT_STATE.lang !== LANG || day) {
    PT_STATE.shown = filterPatients(PATIENTS, q, day);
    PT_STATE.src = PATIENTS;
    PT_STATE.q = q;
    PT_STATE.day = day;
    PT_STATE.lang = LANG;
    PT_STATE.drawn = '';
  }
  $('patientCount').textContent = t('pt_count').replace('{n}', PT_STATE.shown.length);
  var list = $('patientList');
  list.querySelector('.pt-spacer').style.height = PT_STATE.shown.length * PT_ROW_H + 'px';
  list.classList.toggle('empty', !PT_STATE.shown.length);
  list.setAttribute('data-empty', t(PATIENTS.length ? 'pt_no_match' : 'pt_none'));
  drawPatientRows();
}
function patientRow(p, i) {
  var g = p.gender === 'm' || p.gender === 'f' ? t('gender_' + p.gender) : '';
  var acts = '<button type="button" class="btn small ghost" data-open-patient="' + p.id + '">' + esc(t('pt_open')) + '</button>' +
    '<button type="button" class="btn small ghost" data-xedit="patient:' + p.id + '" title="' + esc(t('act_edit')) + '" aria-label="' +
    esc(t('act_edit')) + '"><svg class="ic sm"><use href="#i-edit"/></svg></button>';
  var held = approvalPatientDel(p);
  if (held) acts += held;
  else if (hasPerm('patients.delete')) {
    acts += '<button type="button" class="btn small danger" data-xdel="patients:' + p.id + '" title="' + esc(t('act_delete')) +
      '" aria-label="' + esc(t('act_delete')) + '"><svg class="ic sm"><use href="#i-trash"/></svg></button>';
  }
  return '<div class="pt-row" role="listitem" data-pid="' + p.id + '" style="top:' + i * PT_ROW_H + 'px">' +
    '<span class="ltr muted">' + esc(p.file_no || '') + '</span>' +
    '<span><button type="button" class="link pt-name" data-open-patient="' + p.id + '" dir="auto" title="' + esc(p.name) + '">' + esc(p.name) + '</button></span>' +
    '<span class="ltr">' + esc(p.phone || '') + '</span>' +
    '<span>' + esc([p.age, g].filter(Boolean).join(' · ')) + '</span>' +
    '<span class="ltr muted">' + esc(fmtD(localDay(p.created_at))) + '</span>' +
    '<span class="acts">' + acts + '</span></div>';
}
// Draws the rows in view (and a few around them) over a spacer of the full height.
export function drawPatientRows() {
  var list = $('patientList');
  if (!list) return;
  var shown = PT_STATE.shown;
  var h = list.clientHeight || 600;
  var from = Math.max(0, Math.floor(list.scrollTop / PT_ROW_H) - PT_OVERSCAN);
  var to = Math.min(shown.length, Math.ceil((list.scrollTop + h) / PT_ROW_H) + PT_OVERSCAN);
  var key = from + ':' + to;
  if (PT_STATE.drawn === key) return;
  PT_STATE.drawn = key;
  var html = '';
  for (var i = from; i < to; i++) html += patientRow(shown[i], i);
  list.querySelector('.pt-rows').innerHTML = html;
}
async function addPatient(e) {
  e.preventDefault();
  var f = $('patientForm');
  var body = {};
  Array.prototype.forEach.call(f.elements, function (el) {
    if (!el.name || el.type === 'radio') return;
    body[el.name] = typeof el.value === 'string' ? el.value.trim() : el.value;
  });
  if (!body.name || !body.phone) { showMsg(t('name_phone_required'), 'err'); return; }
  stripSensitive(body);
  var btn = $('patientAdd');
  btn.disabled = true;
  try {
    var dup = await confirmNewPhone(body.phone);
    if (dup !== 'go') return;
    var r = await api('/api/patients', 'POST', body);
    f.reset();
    showMsg(t('pt_added'), 'ok');
    await loadPatients();
    renderAll();
    return r;
  } catch (ex) {
    showMsg(ex.message, 'err');
  } finally {
    btn.disabled = false;
  }
}
// The live patient whose mobile (by phoneKey) is this one, if any.
function patientByPhone(phone, exceptId) {
  var k = phoneKey(phone);
  if (k.length < 6) return null;
  return PATIENTS.find(function (p) { return String(p.id) !== String(exceptId || '') && !p.deleted_at && phoneKey(p.phone) === k; }) || null;
}
// Before registering: a mobile that already belongs to a live patient is named,
// with the way to that file or on with the new one. 'go', 'open' or null.
async function confirmNewPhone(phone) {
  var p = patientByPhone(phone);
  if (!p) return 'go';
  var ans = await odonixChoice(t('pt_dup').replace('{n}', p.name).replace('{f}', p.file_no || '\u2014'),
    [['open', t('pt_dup_open'), 'primary'], ['go', t('pt_dup_go'), 'ghost'], ['no', t('cancel'), 'ghost']], 'open');
  if (ans === 'open') {
    document.querySelectorAll('dialog[open]').forEach(function (d) { d.close(); });
    openPatient(p.id);
    return 'open';
  }
  return ans === 'go' ? 'go' : null;
}
// Registers a patient from inside another form (booking, queue) and picks them there.
export function newPatientFor(selectId) {
  odonixForm(t('pt_add_title'), [
    { key: 'name', label: t('f_name'), required: true },
    { key: 'phone', label: t('f_phone'), required: true, check: 'phone' },
    { key: 'age', label: t('f_age'), type: 'number', max: 120 },
    { key: 'gender', label: t('f_gender'), type: 'radio', options: optList('gender') }
  ], {}, async function (v) {
    var dup = await confirmNewPhone(v.phone);
    if (dup !== 'go') return false;
    var body = { name: v.name, phone: v.phone, age: v.age === 0 ? '' : String(v.age), gender: v.gender };
    var r = await api('/api/patients', 'POST', body);
    await loadPatients();
    applyI18n();
    var sel = $(selectId);
    if (sel && r && r.id) { sel.value = String(r.id); fire(sel, 'change'); }
    return r;
  });
}
DELETE_NAMES.patients = function (id) {
  var p = PATIENTS.find(function (x) { return String(x.id) === String(id); }) ||
    (CUR_PATIENT && String(CUR_PATIENT.id) === String(id) ? CUR_PATIENT : null);
  if (!p) return null;
  return { text: t('del_patient').replace('{n}', p.name).replace('{f}', p.file_no || '\u2014'), trash: true };
};

register({
  view: 'patients',
  texts: TEXTS,
  options: OPTIONS,
  deleteNames: DELETE_NAMES,
  render: renderPatients
});
