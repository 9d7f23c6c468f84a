// The staff view: employees, their shifts and pay terms.

import { cancelForm } from '../kit/buttons.js';
import { kitMark } from '../kit/checks.js';
import { kitDialog, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { kitApply, shiftValue } from '../kit/fields.js';
import { t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { api } from '../shell/api.js';
import { hasPerm, roleName } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CURRENT_VIEW } from '../shell/state.js';
import { opsDlgFoot, opsDlgRefuse, opsDlgWire, opsIcon } from './lab.js';
import {
  BO, BO_LOADERS, boBtn, boField, boFld, boLoad, boReload, boRender, boSkeleton, boUserName, moneyCell, numInput
} from './office.js';

var DELETE_NAMES = {};
/* ------------------------------------------------------------ staff */
export function userOptions(keep, exceptLinked) {
  var linked = {};
  if (exceptLinked) (BO.emp || []).forEach(function (e) { if (e.user_id != null && e.user_id !== '') linked[String(e.user_id)] = true; });
  return '<option value="">' + esc(t('emp_no_user')) + '</option>' + (BO.users || []).filter(function (u) {
    return !linked[String(u.id)] || String(u.id) === String(keep);
  }).map(function (u) {
    return '<option value="' + esc(u.id) + '"' + (String(u.id) === String(keep) ? ' selected' : '') + '>' + esc(u.name) + ' — ' + esc(roleName(u.role)) + '</option>';
  }).join('');
}
function empFields(withActive) {
  return boFld('emp_name', '<input name="name" dir="auto" data-required>') +
    boFld('emp_role', '<input name="role_title" dir="auto" data-sugg="role_title">') +
    boFld('emp_specialty', '<input name="specialty" dir="auto" data-sugg="specialty">') +
    boFld('emp_phone', '<input name="phone" dir="ltr" inputmode="tel" data-check="phone">') +
    boFld('emp_shift', '<input name="schedule" data-shift>') +
    boFld('emp_salary', numInput('salary')) +
    boFld('emp_commission', numInput('commission_pct')) +
    boFld('emp_user', '<select name="user_id" data-native></select>') +
    (withActive ? boFld('emp_status', '<select name="active" data-native><option value="1">' + esc(t('emp_active')) + '</option><option value="0">' +
      esc(t('emp_inactive')) + '</option></select>') : '');
}
function empBody(el) {
  var body = { name: el.name.value.trim(), role_title: el.role_title.value.trim(), specialty: el.specialty.value.trim(), phone: el.phone.value.trim() };
  body.schedule = shiftValue(el.schedule);
  body.salary = boField(el.salary, { min: 0 });
  body.commission_pct = boField(el.commission_pct, { min: 0, max: 100, msg: 'emp_pct_bad' });
  body.user_id = el.user_id.value ? Number(el.user_id.value) : null;
  if (el.active) body.active = Number(el.active.value);
  return body;
}
function renderEmployees() {
  var box = $('employeesBody');
  if (!box) return;
  var built = boSkeleton(box, '<form class="card bo-form" id="empForm" novalidate><h3>' + esc(t('emp_new')) + '</h3><div class="form-grid four">' +
    empFields(false) + '</div><div class="btn-row"><button type="submit" class="btn primary">' + opsIcon('i-plus') + '<span>' + esc(t('bo_add')) +
    '</span></button><button type="button" class="btn ghost" data-cancel="empForm">' + esc(t('cancel')) + '</button></div></form>' +
    '<div class="card"><div class="panel-head"><h3><span>' + esc(t('emp_list')) + '</span> <span class="chip" id="empCount"></span></h3></div>' +
    '<div class="tbl-wrap"><table class="tbl emp-tbl" id="empTable"></table></div></div>');
  if (built) $('empForm').hidden = !hasPerm('employees.write');
  if (!BO.emp || !BO.users) {
    if (!BO.users) boLoad('users', BO_LOADERS.users, drawEmployees);
    if (!BO.emp) boLoad('emp', BO_LOADERS.emp, drawEmployees);
    return;
  }
  drawEmployees();
}
function drawEmployees() {
  var table = $('empTable');
  if (!table || CURRENT_VIEW !== 'employees' || !BO.emp) return;
  var sel = $('empForm').elements.user_id;
  var keep = sel.value;
  sel.innerHTML = userOptions(keep, true);
  var list = BO.emp;
  $('empCount').textContent = String(list.length);
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var can = hasPerm('employees.write');
  table.innerHTML = '<thead><tr>' + th('emp_name') + th('emp_role') + th('emp_phone') + th('emp_shift') + th('emp_salary') + th('emp_commission') +
    th('emp_user') + th('emp_status') + th('') + '</tr></thead><tbody>' + (list.length ? list.map(function (x) {
    var id = esc(x.id);
    var off = x.active === 0 || x.active === '0';
    return '<tr data-emp="' + id + '"' + (off ? ' class="emp-off"' : '') + '><td><bdi>' + esc(x.name) + '</bdi></td>' +
      '<td dir="auto">' + esc(x.role_title || '') + (x.specialty ? '<div class="muted small">' + esc(x.specialty) + '</div>' : '') + '</td>' +
      '<td>' + (x.phone ? '<a class="ltr" href="tel:' + esc(String(x.phone).replace(/[^\d+]/g, '')) + '">' + esc(x.phone) + '</a>' : '') + '</td>' +
      '<td><span class="ltr">' + esc(x.schedule || '') + '</span></td><td>' + moneyCell(x.salary || 0) + '</td>' +
      '<td><span class="ltr">' + esc(Number(x.commission_pct) || 0) + '%</span></td><td><bdi>' + esc(boUserName(x.user_id)) + '</bdi></td>' +
      '<td><span class="chip ' + (off ? '' : 'ok') + '">' + esc(t(off ? 'emp_inactive' : 'emp_active')) + '</span></td>' +
      '<td>' + (can ? '<div class="acts">' + boBtn('data-emp-edit="' + id + '"', 'ghost', 'i-edit', 'bo_edit', true) +
        boBtn('data-xdel="employees:' + id + '"', 'danger', 'i-trash', 'bo_delete', true) + '</div>' : '') + '</td></tr>';
  }).join('') : '<tr><td colspan="9" class="empty">' + esc(t('emp_empty')) + '</td></tr>') + '</tbody>';
}
async function empChanged() {
  await boReload(['emp']);
  BO.sal = null;
  drawEmployees();
}
document.addEventListener('submit', async function (e) {
  if (e.target.id !== 'empForm') return;
  e.preventDefault();
  var form = e.target, el = form.elements;
  var body;
  try { body = empBody(el); } catch (ex) { showMsg(ex.message, 'err'); return; }
  if (!body.name) { kitMark(el.name, t('bo_name_req')); el.name.focus(); return; }
  try {
    await api('/api/employees', 'POST', body);
    showMsg(t('emp_saved'), 'ok');
    cancelForm(form);
    await empChanged();
  } catch (ex) { showMsg(ex.message, 'err'); }
});
export function openEmpEdit(id) {
  var x = (BO.emp || []).find(function (i) { return String(i.id) === String(id); });
  if (!x) return;
  var d = kitDialog('emp-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' + empFields(true) + '</div>' +
    opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('emp_edit').replace('{n}', x.name);
  var form = d.querySelector('form');
  var el = form.elements;
  ['name', 'role_title', 'specialty', 'phone', 'schedule', 'salary', 'commission_pct'].forEach(function (k) { el[k].value = x[k] == null ? '' : String(x[k]); });
  el.user_id.innerHTML = userOptions(x.user_id, true);
  el.active.value = x.active === 0 || x.active === '0' ? '0' : '1';
  kitApply(form);
  opsDlgWire(d, async function () {
    var body;
    try { body = empBody(el); } catch (e) { return opsDlgRefuse(d, null, e.message); }
    if (!body.name) return opsDlgRefuse(d, el.name, t('bo_name_req'));
    await api('/api/employees/' + encodeURIComponent(id), 'PUT', body);
    showMsg(t('saved'), 'ok');
    await empChanged();
  });
  d.showModal();
  el.name.focus();
  return d;
}
DELETE_NAMES.employees = function (id) {
  var x = (BO.emp || []).find(function (i) { return String(i.id) === String(id); });
  return x ? { text: t('emp_del').replace('{n}', x.name), trash: true } : null;
};

register({
  view: 'employees',
  deleteNames: DELETE_NAMES,
  render: boRender(renderEmployees)
});
