// The generic edit forms and deletions behind the kit's delegated buttons,
// the prescription print, and what is read again after a change.

import { installButtons, splitRef } from '../kit/buttons.js';
import { pad2 } from '../kit/dates.js';
import { odonixConfirm, odonixForm, showMsg } from '../kit/dialogs.js';
import { serveKit } from '../kit/host.js';
import { t } from '../kit/lang.js';
import { optList } from '../kit/options.js';
import { odonixPrint } from '../kit/print.js';
import { drName, esc } from '../kit/text.js';
import { api } from '../shell/api.js';
import { loadAppts, loadPatients, loadQueue } from '../shell/data.js';
import { renderAll } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { eachAsync, entry } from '../shell/registry.js';
import { CLINIC, DOCTORS } from '../shell/state.js';
import { CUR_PATIENT, CUR_RECORDS, refreshCurrentPatient } from './patient-file.js';
import { ROOMS } from './rooms.js';

// After an edit or a deletion: what each screen shows of it, the patient
// list, the open patient and the screen.
export async function kitAfterChange(entity) {
  await eachAsync('afterChange', entity);
  try { await loadPatients(); } catch (e) { /* shown elsewhere */ }
  try { await refreshCurrentPatient(); } catch (e) { /* ignore */ }
  if (entity === 'queue') { try { await loadQueue(); } catch (e) { /* ignore */ } }
  if (entity === 'appointments') { try { await loadAppts(); } catch (e) { /* ignore */ } }
  renderAll();
}
export async function editEntity(kind, id) {
  try {
    if (kind === 'patient' || kind === 'patients') return await editPatient(id);
    if (kind === 'treatments') {
      var tr = ((await api('/api/treatments')).treatments || []).find(function (x) { return String(x.id) === String(id); });
      if (!tr) throw new Error(t('no_record'));
      return odonixForm(t('edit_treatments'), [
        { key: 'type', label: t('f_type'), type: 'select', options: optList('treatment_type') },
        { key: 'tooth', label: t('f_tooth') },
        { key: 'cost', label: t('f_cost'), type: 'number' },
        { key: 'date', label: t('f_date'), type: 'date' },
        { key: 'notes', label: t('f_notes'), type: 'textarea', sugg: 'notes', multi: true }
      ], tr, function (v) { return api('/api/treatments/' + encodeURIComponent(id), 'PUT', v); });
    }
    if (kind === 'appointments') {
      var ap = ((await api('/api/appointments')).appointments || []).find(function (x) { return String(x.id) === String(id); });
      if (!ap) throw new Error(t('no_record'));
      var chair = { key: 'chair', label: t('f_chair') };
      var rooms = ROOMS;
      if (rooms.length) {
        var ro = rooms.map(function (r) { return [String(r.id), r.name || String(r.id)]; });
        if (ap.chair && !ro.some(function (o) { return o[0] === String(ap.chair); })) ro.unshift([String(ap.chair), String(ap.chair)]);
        chair = { key: 'chair', label: t('f_chair'), type: 'select', options: [['', '—']].concat(ro) };
      }
      var docs = DOCTORS.map(function (d) { return [String(d.id), d.full_name || d.username]; });
      return odonixForm(t('edit_appointments'), [
        { key: 'date', label: t('f_date'), type: 'date' },
        { key: 'time', label: t('f_time'), type: 'time' },
        { key: 'reason', label: t('f_reason'), sugg: 'reason', wide: true },
        { key: 'doctor_id', label: t('f_doctor'), type: 'select', options: [['', '—']].concat(docs) },
        chair,
        { key: 'status', label: t('f_status'), type: 'select', options: optList('appt_status') }
      ], ap, async function (v) {
        v.doctor_id = v.doctor_id ? Number(v.doctor_id) : null;
        var reply = await api('/api/appointments/' + encodeURIComponent(id), 'PUT', v);
        // the lists show the shell's copy of the appointments
        await loadAppts();
        return reply;
      });
    }
    if (kind === 'records') {
      var pid = CUR_PATIENT ? CUR_PATIENT.id : '';
      var rec = ((await api('/api/records?patient=' + encodeURIComponent(pid))).records || [])
        .find(function (x) { return String(x.id) === String(id); });
      if (!rec) throw new Error(t('no_record'));
      return odonixForm(t('edit_records'), [
        { key: 'kind', label: t('f_kind'), type: 'select', options: optList('record_kind') },
        { key: 'text', label: t('f_text'), type: 'textarea', sugg: 'diagnosis' },
        { key: 'med', label: t('f_med'), sugg: 'rx', multi: true, wide: true },
        { key: 'dose', label: t('f_dose') },
        { key: 'instructions', label: t('f_instructions'), sugg: 'instructions', multi: true }
      ], rec, function (v) { return api('/api/records/' + encodeURIComponent(id), 'PUT', v); });
    }
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
}
async function editPatient(id) {
  var p = (await api('/api/patients/' + encodeURIComponent(id))).patient;
  var fields = [
    { key: 'name', label: t('f_name') },
    { key: 'phone', label: t('f_phone'), check: 'phone' },
    { key: 'age', label: t('f_age'), type: 'number', max: 120 },
    { key: 'gender', label: t('f_gender'), type: 'radio', options: optList('gender') },
    { key: 'dob', label: t('f_dob'), type: 'date', check: 'dob' },
    { key: 'source', label: t('f_source'), type: 'select', options: [['', '—']].concat(optList('source')) }
  ];
  var rooms = ROOMS;
  if (rooms.length) {
    fields.push({ key: 'room', label: t('f_room'), type: 'select',
      options: [['', '—']].concat(rooms.map(function (r) { return [String(r.id), r.name || String(r.id)]; })) });
  }
  if (hasPerm('patients.medical')) {
    ['history', 'allergies', 'chronic', 'medications', 'dental_history'].forEach(function (k) {
      fields.push({ key: k, label: t('f_' + k), sugg: k, multi: true, wide: true });
    });
    fields.push({ key: 'notes', label: t('f_notes'), type: 'textarea', sugg: 'notes', multi: true });
  }
  return odonixForm(t('edit_patient'), fields, p, function (v) {
    if (!v.name || !v.phone) throw new Error(t('name_phone_req'));
    if (v.age === 0 && !p.age) v.age = '';
    // without patients.medical the blank sensitive fields stay out of the body
    if (!hasPerm('patients.medical')) {
      ['history', 'allergies', 'chronic', 'medications', 'dental_history', 'notes'].forEach(function (k) {
        if (k in v && String(v[k] == null ? '' : v[k]).trim() === '') delete v[k];
      });
    }
    return api('/api/patients/' + encodeURIComponent(id), 'PUT', v);
  });
}
// The confirmation names what goes (the deleteNames of the screen of the entity) and says whether
// it can come back from the trash; without a name the general question is asked.
async function kitDelete(ref) {
  var r = splitRef(ref);
  if (!r || !r.entity || !r.id) return;
  var named = null;
  var namer = entry('deleteNames', r.entity);
  try { named = namer ? namer(r.id) : null; } catch (e) { named = null; }
  var text = named ? named.text + ' ' + t(named.trash ? 'del_trash_note' : 'del_no_trash') : t('del_confirm');
  if (!(await odonixConfirm(text, named && named.yes ? named.yes : t('act_delete_yes'), true))) return;
  try {
    var path = '/api/' + r.entity.split('/').map(encodeURIComponent).join('/') + '/' + encodeURIComponent(r.id);
    var reply = await api(path, 'DELETE');
    if (!(reply && reply.pending)) showMsg(t('deleted'), 'ok');
    await kitAfterChange(r.entity);
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
}
// A prescription of a record of the open patient (or of the patient and
// records given).
export async function printPrescription(recId, patient, records) {
  try {
    var p = patient || CUR_PATIENT;
    var recs = Array.isArray(records) ? records : Array.isArray(CUR_RECORDS) ? CUR_RECORDS : null;
    if (!recs) recs = (await api('/api/records?patient=' + encodeURIComponent(p ? p.id : ''))).records || [];
    var r = recs.find(function (x) { return String(x.id) === String(recId); });
    if (!r) throw new Error(t('no_record'));
    var c = CLINIC;
    var when = r.created_at ? new Date(r.created_at * 1000) : new Date();
    var date = pad2(when.getDate()) + '/' + pad2(when.getMonth() + 1) + '/' + when.getFullYear();
    var doctor = r.author || c.doctor || '';
    var html = '<table><tr><th>' + esc(t('rx_patient')) + '</th><td>' + esc(p ? p.name : '') + '</td><th>' +
      esc(t('rx_date')) + '</th><td>' + date + '</td></tr><tr><th>' + esc(t('rx_age')) + '</th><td>' +
      esc(p ? p.age : '') + '</td><th>' + esc(t('rx_file')) + '</th><td>' + esc(p ? p.file_no : '') + '</td></tr></table>' +
      '<div class="rx-mark">&#8478;</div><table><tr><th>' + esc(t('rx_med')) + '</th><th>' + esc(t('rx_dose')) + '</th><th>' +
      esc(t('rx_instr')) + '</th></tr><tr><td>' + esc(r.med) + '</td><td>' + esc(r.dose) + '</td><td>' +
      esc(r.instructions) + '</td></tr></table>' + (r.text ? '<p style="white-space:pre-wrap">' + esc(r.text) + '</p>' : '') +
      '<div class="rx-sign"><div>' + esc(drName(doctor)) + '</div><div>' + esc(t('rx_sign')) +
      ': ____________________</div></div>';
    odonixPrint(html);
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
}

installButtons({ remove: kitDelete, edit: editEntity, prescription: printPrescription });
serveKit({ afterChange: kitAfterChange });
