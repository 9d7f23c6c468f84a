// Settings panel: the clinic's name, working hours and holidays.

import { fmtD, isIsoDate } from '../../kit/dates.js';
import { showMsg } from '../../kit/dialogs.js';
import { $, fire } from '../../kit/dom.js';
import { t } from '../../kit/lang.js';
import { esc } from '../../kit/text.js';
import { api } from '../../shell/api.js';
import { renderAll } from '../../shell/nav.js';
import { hasPerm } from '../../shell/perms.js';
import { register } from '../../shell/registry.js';
import { CLINIC } from '../../shell/state.js';

// Who may not change the settings sees them without the save button.

function lockClinicForm() {
  $('clinicSave').hidden = !hasPerm('settings.write');
  document.querySelectorAll('#clinicForm input[name]:not([name="work_start"]):not([name="work_end"])').forEach(function (i) {
    i.disabled = !hasPerm('settings.write');
  });
}
function fillClinicForm() {
  var f = $('clinicForm');
  f.elements.clinic.value = CLINIC.clinic || '';
  f.elements.clinic_en.value = CLINIC.clinic_en || '';
  f.elements.doctor.value = CLINIC.doctor || '';
  var all = CLINIC.work_start === '00:00' && CLINIC.work_end === '24:00';
  f.elements.open24.checked = all;
  // a clinic that never set its hours works the hours the server applies
  setOpen24(all, CLINIC.work_start || DEFAULT_HOURS[0], CLINIC.work_end || DEFAULT_HOURS[1]);
  setHolidays(holidayList(CLINIC.holidays));
}
// Holidays are kept as the server reads them: dates joined by commas; the
// form shows them as chips in date order, each removable.
function holidayList(text) {
  var seen = {};
  return String(text || '').split(',').map(function (d) { return d.trim(); }).filter(function (d) {
    if (!d || seen[d]) return false;
    seen[d] = true;
    return true;
  }).sort();
}
function setHolidays(list) {
  $('holidays').value = list.join(',');
  var can = hasPerm('settings.write');
  $('holidayPick').disabled = !can;
  $('holidayAdd').hidden = !can;
  $('holidayList').innerHTML = list.length ? list.map(function (d) {
    return '<span class="chip hol" data-holiday="' + esc(d) + '"><span class="ltr">' + esc(isIsoDate(d) ? fmtD(d) : d) + '</span>' +
      (can ? '<button type="button" class="chip-x" data-hol-del="' + esc(d) + '" title="' + esc(t('holiday_remove')) +
        '" aria-label="' + esc(t('holiday_remove')) + '">\u00d7</button>' : '') + '</span>';
  }).join('') : '<span class="muted">' + esc(t('holiday_none')) + '</span>';
}
function addHoliday() {
  var d = $('holidayPick').value;
  if (!isIsoDate(d)) { showMsg(t('holiday_pick'), 'err'); return; }
  setHolidays(holidayList($('holidays').value + ',' + d));
  $('holidayPick').value = '';
  fire($('holidayPick'), 'change');
}
function removeHoliday(d) {
  setHolidays(holidayList($('holidays').value).filter(function (x) { return x !== d; }));
}
var DEFAULT_HOURS = ['09:00', '21:00'];
function setOpen24(on, start, end) {
  var f = $('clinicForm');
  var ws = f.elements.work_start, we = f.elements.work_end;
  if (on) { ws.value = '00:00'; we.value = '23:59'; }
  else {
    ws.value = /^\d{2}:\d{2}$/.test(start || '') ? start : '';
    we.value = /^\d{2}:\d{2}$/.test(end || '') && end !== '24:00' ? end : '';
  }
  ws.disabled = on || !hasPerm('settings.write');
  we.disabled = on || !hasPerm('settings.write');
}
async function saveClinic(e) {
  e.preventDefault();
  var f = $('clinicForm');
  var body = {
    clinic: f.elements.clinic.value.trim(),
    clinic_en: f.elements.clinic_en.value.trim(),
    doctor: f.elements.doctor.value.trim(),
    holidays: $('holidays').value
  };
  if (f.elements.open24.checked) {
    body.work_start = '00:00';
    body.work_end = '24:00';
  } else {
    body.work_start = f.elements.work_start.value || '09:00';
    body.work_end = f.elements.work_end.value || '21:00';
    if (body.work_end <= body.work_start) { showMsg(t('hours_order'), 'err'); return; }
  }
  try {
    await api('/api/settings', 'PUT', body);
    Object.assign(CLINIC, body);
    showMsg(t('clinic_saved'), 'ok');
    fillClinicForm();
    renderAll();
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
}
$('clinicForm').addEventListener('submit', saveClinic);
$('open24').addEventListener('change', function (e) {
  var f = $('clinicForm');
  setOpen24(e.target.checked, e.target.checked ? '' : CLINIC.work_start === '00:00' ? '' : CLINIC.work_start,
    CLINIC.work_end === '24:00' ? '' : CLINIC.work_end);
  if (!e.target.checked) f.elements.work_start.focus();
});

document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('button[data-hol-del], button[data-act="holiday-add"]');
  if (!el || el.disabled) return;
  if (el.hasAttribute('data-hol-del')) removeHoliday(el.getAttribute('data-hol-del'));
  else addHoliday();
});

register({
  settingsPanel: { tab: 'clinic', open: fillClinicForm, render: lockClinicForm }
});
