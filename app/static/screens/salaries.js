// The salaries view: the month's payroll, paying a salary and its edits.

import { money } from '../kit/amounts.js';
import { fmtD, todayStr } from '../kit/dates.js';
import { kitDialog, odonixConfirm, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { kitApply } from '../kit/fields.js';
import { LANG, t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { api } from '../shell/api.js';
import { hasPerm, roleName } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CURRENT_VIEW } from '../shell/state.js';
import { monthPicker } from './expenses.js';
import { opsDlgFoot, opsDlgRefuse, opsDlgWire, opsIcon } from './lab.js';
import {
  BO, BO_LOADERS, boBtn, boField, boFld, boLoad, boReload, boRender, boSkeleton, moneyCell, monthName, numInput,
  thisMonth
} from './office.js';
import { userOptions } from './staff.js';

export function renderSalaries() {
  var box = $('salariesBody');
  if (!box) return;
  if (!BO.salMonth) BO.salMonth = thisMonth();
  boSkeleton(box, '<div class="panel-head bo-head">' + monthPicker('salMonth', BO.salMonth) + '<span class="grow"></span>' +
    (hasPerm('payroll.write') ? '<button type="button" class="btn primary" data-sl-add>' + opsIcon('i-plus') + '<span>' + esc(t('sl_add')) + '</span></button>' : '') +
    '</div><div class="tiles bo-tiles" id="salTiles"></div><div class="card"><div class="tbl-wrap"><table class="tbl sal-tbl" id="salTable"></table></div></div>');
  $('salMonth').value = BO.salMonth;
  if (!BO.users) boLoad('users', BO_LOADERS.users, drawSalaries);
  if (!BO.sal || BO.sal.month !== BO.salMonth) { boLoad('sal', BO_LOADERS.sal, drawSalaries); if (!BO.sal) return; }
  drawSalaries();
}
function tileHtml(key, value, cls, sub) {
  return '<div class="tile bo-tile ' + (cls || '') + '" data-tile="' + key + '"><div><small>' + esc(t(key)) + '</small><b class="ltr">' + esc(money(value)) + '</b>' +
    (sub ? '<span class="muted small">' + sub + '</span>' : '') + '</div></div>';
}
function drawSalaries() {
  var table = $('salTable');
  if (!table || CURRENT_VIEW !== 'salaries' || !BO.sal) return;
  // a month picked while the previous one was loading is read once that load is done
  if (BO.sal.month !== BO.salMonth) { if (!BO.loading.sal) boLoad('sal', BO_LOADERS.sal, drawSalaries); return; }
  var s = BO.sal;
  $('salTiles').innerHTML = tileHtml('sl_gross', s.gross) + tileHtml('sl_commissions', s.commissions) + tileHtml('sl_deductions', s.deductions, 'neg') +
    tileHtml('sl_net', s.net, 'pos');
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var can = hasPerm('payroll.write');
  var rows = s.rows || [];
  table.innerHTML = '<thead><tr>' + th('sl_emp') + th('sl_base') + th('sl_produced') + th('sl_commission') + th('sl_deductions') + th('sl_additions') +
    th('sl_net') + th('') + '</tr></thead><tbody>' + (rows.length ? rows.map(function (r) {
    var id = esc(r.employee_id);
    var pct = Number(r.commission_pct) || 0;
    return '<tr data-sal="' + id + '"><td><b><bdi>' + esc(r.name) + '</bdi></b><div class="muted small"><span dir="auto">' + esc(r.role_title || '') + '</span>' +
      (pct ? ' · <span class="ltr">' + esc(pct) + '%</span>' : '') + '</div>' + (r.note ? '<div class="muted small" dir="auto">' + esc(r.note) + '</div>' : '') + '</td>' +
      '<td>' + moneyCell(r.base) + '</td><td>' + (r.user_id != null && r.user_id !== '' ? moneyCell(r.produced) +
        (Number(r.lab) ? '<div class="muted small">' + esc(t('sl_lab_minus').replace('{x}', money(r.lab))) + '</div>' : '') : '\u2014') + '</td>' +
      '<td>' + moneyCell(r.commission) + '</td><td class="neg">' + moneyCell(r.deductions) + '</td><td>' + moneyCell(r.adjustments) + '</td>' +
      '<td><b>' + moneyCell(r.paid ? r.paid_net : r.net) + '</b></td><td>' +
      (r.paid ? '<span class="chip ok sal-paid">' + esc(t('sl_paid')) + '</span>' : can ? '<div class="acts">' +
        boBtn('data-sl-edit="' + id + '"', 'ghost', 'i-edit', 'sl_edit', true) + boBtn('data-sl-pay="' + id + '"', 'primary', 'i-cash', 'sl_pay') + '</div>' : '') +
      '</td></tr>';
  }).join('') : '<tr><td colspan="8" class="empty">' + esc(t('sl_empty')) + '</td></tr>') + '</tbody>';
}
async function salChanged() {
  await boReload(['sal']);
  BO.pnl = null;
  BO.exp = null;
  drawSalaries();
}
function salRow(id) { return ((BO.sal && BO.sal.rows) || []).find(function (r) { return String(r.employee_id) === String(id); }) || null; }
export async function paySalary(id) {
  var r = salRow(id);
  if (!r) return;
  if (!(Number(r.net) > 0)) { showMsg(t('sl_zero').replace('{x}', money(r.net)), 'err'); return; }
  var q = t('sl_pay_q').replace('{n}', r.name).replace('{m}', monthName(BO.salMonth, LANG)).replace('{x}', money(r.net));
  if (!(await odonixConfirm(q, t('sl_pay')))) return;
  try {
    var out = await api('/api/salaries/' + encodeURIComponent(id) + '/pay', 'POST', { month: BO.salMonth, date: todayStr() });
    if (!(out && out.pending)) showMsg(t('sl_paid_ok').replace('{n}', r.name).replace('{x}', money(out.net)), 'ok');
    await salChanged();
  } catch (e) { showMsg(e.message, 'err'); }
}
export function openSalEdit(id) {
  var r = salRow(id);
  if (!r) return;
  var d = kitDialog('narrow-dlg sal-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    boFld('sl_deductions', numInput('deductions')) + boFld('sl_additions', numInput('adjustments')) +
    boFld('sl_note', '<input name="note" dir="auto" maxlength="200">', 'wide') +
    boFld('sl_link', '<select name="user_id" data-native>' + userOptions(r.user_id, true) + '</select>', 'wide') +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('sl_edit_title').replace('{n}', r.name).replace('{m}', monthName(BO.salMonth, LANG));
  var form = d.querySelector('form');
  var el = form.elements;
  el.deductions.value = Number(r.deductions) ? String(r.deductions) : '';
  el.adjustments.value = Number(r.adjustments) ? String(r.adjustments) : '';
  el.note.value = r.note || '';
  kitApply(form);
  opsDlgWire(d, async function () {
    var ded, adj;
    try {
      ded = boField(el.deductions, { min: 0, msg: 'sl_ded_bad' });
      adj = boField(el.adjustments, { msg: 'sl_adj_bad' });
    } catch (e) { return opsDlgRefuse(d, null, e.message); }
    var link = el.user_id.value ? Number(el.user_id.value) : null;
    if (String(link == null ? '' : link) !== String(r.user_id == null ? '' : r.user_id)) {
      await api('/api/employees/' + encodeURIComponent(id), 'PUT', { user_id: link });
      BO.emp = null;
    }
    await api('/api/salaries/' + encodeURIComponent(id), 'PUT', { month: BO.salMonth, deductions: ded, adjustments: adj, note: el.note.value.trim() });
    showMsg(t('sl_saved'), 'ok');
    await salChanged();
  });
  d.showModal();
  el.deductions.focus();
  return d;
}
// "Add salary": a fixed monthly salary or a percentage of the person's own
// treatments, for an existing staff member, a program user not linked yet
// (who becomes a staff member linked to the account) or a new name.
export async function openAddSalary() {
  try {
    var jobs = [];
    if (!BO.emp) jobs.push(boReload(['emp']));
    if (!BO.users) jobs.push(BO_LOADERS.users().then(function (v) { BO.users = v; }));
    await Promise.all(jobs);
  } catch (e) { showMsg(e.message, 'err'); return null; }
  var linked = {};
  BO.emp.forEach(function (e) { if (e.user_id != null && e.user_id !== '') linked[String(e.user_id)] = true; });
  var freeUsers = (BO.users || []).filter(function (u) { return !linked[String(u.id)]; });
  var d = kitDialog('sal-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    '<div class="fld wide" role="group"><span>' + esc(t('as_type')) + '</span><div class="radio-row">' +
    '<label class="chk"><input type="radio" name="kind" value="fixed" checked> <span>' + esc(t('as_fixed')) + '</span></label>' +
    '<label class="chk"><input type="radio" name="kind" value="pct"> <span>' + esc(t('as_pct')) + '</span></label></div></div>' +
    boFld('as_person', '<select name="person" id="asPerson" data-native><option value="">—</option>' +
      (BO.emp.length ? '<optgroup label="' + esc(t('as_existing')) + '">' + BO.emp.map(function (e) {
        return '<option value="e:' + esc(e.id) + '">' + esc(e.name) + (e.role_title ? ' — ' + esc(e.role_title) : '') + '</option>'; }).join('') + '</optgroup>' : '') +
      (freeUsers.length ? '<optgroup label="' + esc(t('as_users')) + '">' + freeUsers.map(function (u) {
        return '<option value="u:' + esc(u.id) + '">' + esc(u.name) + ' — ' + esc(roleName(u.role)) + '</option>'; }).join('') + '</optgroup>' : '') +
      '<option value="new">' + esc(t('as_new')) + '</option></select>', 'wide') +
    boFld('as_new_name', '<input name="new_name" dir="auto">', 'as-new') + boFld('as_job', '<input name="job" dir="auto" data-sugg="role_title">', 'as-new') +
    boFld('as_amount', numInput('amount'), 'as-fixed') + boFld('as_pct_v', numInput('pct'), 'as-pct') +
    boFld('as_deduction', numInput('deduction')) + boFld('as_paydate', '<input type="date" name="pay_date">') +
    boFld('as_note', '<input name="note" dir="auto">', 'wide') +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('as_title') + ' — ' + monthName(BO.salMonth, LANG);
  var form = d.querySelector('form');
  var el = form.elements;
  el.pay_date.value = todayStr();
  var kind = function () { return form.querySelector('input[name="kind"]:checked').value; };
  var sync = function () {
    var isNew = el.person.value === 'new';
    form.querySelectorAll('.as-new').forEach(function (x) { x.hidden = !isNew; });
    form.querySelectorAll('.as-fixed').forEach(function (x) { x.hidden = kind() !== 'fixed'; });
    form.querySelectorAll('.as-pct').forEach(function (x) { x.hidden = kind() !== 'pct'; });
  };
  form.addEventListener('change', sync);
  sync();
  kitApply(form);
  opsDlgWire(d, async function () {
    var who = el.person.value;
    var k = kind();
    if (!who) return opsDlgRefuse(d, el.person, t('as_need_person'));
    var newName = el.new_name.value.trim();
    if (who === 'new' && !newName) return opsDlgRefuse(d, el.new_name, t('as_need_person'));
    var emp = who.slice(0, 2) === 'e:' ? BO.emp.find(function (e) { return 'e:' + e.id === who; }) : null;
    var user = who.slice(0, 2) === 'u:' ? freeUsers.find(function (u) { return 'u:' + u.id === who; }) : null;
    if (k === 'pct' && !(user || (emp && emp.user_id != null && emp.user_id !== ''))) return opsDlgRefuse(d, el.person, t('as_need_account'));
    var amount, pct, ded;
    try {
      if (k === 'fixed') amount = boField(el.amount, { above: 0, msg: 'as_amount_bad' });
      else pct = boField(el.pct, { min: 1, max: 100, msg: 'as_pct_bad' });
      ded = boField(el.deduction, { min: 0, msg: 'sl_ded_bad' });
    } catch (e) { return opsDlgRefuse(d, null, e.message); }
    var payDate = el.pay_date.value || todayStr();
    var pay = k === 'fixed' ? { salary: amount } : { commission_pct: pct };
    var id;
    if (emp) {
      id = emp.id;
      await api('/api/employees/' + encodeURIComponent(id), 'PUT', pay);
    } else if (user) {
      id = (await api('/api/employees', 'POST', Object.assign({ name: user.name, role_title: roleName(user.role), user_id: Number(user.id) },
        k === 'fixed' ? { salary: amount } : { salary: 0, commission_pct: pct }))).id;
    } else {
      id = (await api('/api/employees', 'POST', Object.assign({ name: newName, role_title: el.job.value.trim() },
        k === 'fixed' ? { salary: amount } : { salary: 0, commission_pct: pct }))).id;
    }
    BO.emp = null;
    var cur = salRow(id);
    var note = [el.note.value.trim(), t('as_pay_on').replace('{d}', fmtD(payDate))].filter(Boolean).join(' — ');
    await api('/api/salaries/' + encodeURIComponent(id), 'PUT', { month: BO.salMonth, deductions: ded,
      adjustments: cur ? Number(cur.adjustments) || 0 : 0, note: note });
    var done = 'as_saved';
    if (payDate <= todayStr() && !(cur && cur.paid)) {
      await boReload(['sal']);
      var row = salRow(id);
      if (row && !row.paid && Number(row.net) > 0) {
        await api('/api/salaries/' + encodeURIComponent(id) + '/pay', 'POST', { month: BO.salMonth, date: payDate });
        done = 'as_paid';
      }
    } else if (payDate > todayStr()) done = 'as_saved_later';
    showMsg(t(done).replace('{d}', fmtD(payDate)), 'ok');
    await salChanged();
  });
  d.showModal();
  el.person.focus();
  return d;
}

register({
  view: 'salaries',
  render: boRender(renderSalaries)
});
