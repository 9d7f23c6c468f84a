// The expenses view: expenses and materials purchases, with the month's
// summary by category.

import { money } from '../kit/amounts.js';
import { cancelForm } from '../kit/buttons.js';
import { kitMark } from '../kit/checks.js';
import { todayStr } from '../kit/dates.js';
import { odonixForm, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { LANG, t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { api } from '../shell/api.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CURRENT_VIEW } from '../shell/state.js';
import { dateCell, opsIcon, opsRound2 } from './lab.js';
import {
  BO, BO_LOADERS, boBtn, boField, boFld, boLoad, boNum, boReload, boRender, boSkeleton, expCatLabel, expCatOf,
  expCatOfTitle, EXPENSE_CATS, MAT_GROUPS, MATERIALS, moneyCell, monthName, numInput, syncMaterials, thisMonth
} from './office.js';
import { renderPnl } from './pnl.js';
import { renderSalaries } from './salaries.js';

var DELETE_NAMES = {};
/* ------------------------------------------------------------ expenses */
function catOptions(sel) {
  return EXPENSE_CATS.map(function (c) { return '<option value="' + c + '"' + (c === sel ? ' selected' : '') + '>' + esc(t('ec_' + c)) + '</option>'; }).join('');
}
export function monthPicker(id, value) {
  return '<div class="bo-month"><button type="button" class="btn small ghost" data-bo-month="' + id + '" data-step="-1" title="' + esc(t('pnl_prev')) +
    '" aria-label="' + esc(t('pnl_prev')) + '">' + (LANG === 'en' ? '‹' : '›') + '</button>' +
    '<input type="month" id="' + id + '" value="' + esc(value) + '" aria-label="' + esc(t('bo_month')) + '">' +
    '<button type="button" class="btn small ghost" data-bo-month="' + id + '" data-step="1" title="' + esc(t('pnl_next')) + '" aria-label="' +
    esc(t('pnl_next')) + '">' + (LANG === 'en' ? '›' : '‹') + '</button></div>';
}
// Horizontal bars: [{label, value}] against the largest value.
export function barsHtml(rows, cls) {
  var max = rows.reduce(function (m, r) { return Math.max(m, Math.abs(Number(r.value) || 0)); }, 0) || 1;
  return '<div class="bo-bars ' + (cls || '') + '">' + rows.map(function (r) {
    var w = Math.max(2, Math.round(Math.abs(Number(r.value) || 0) / max * 100));
    return '<div class="bo-bar"><span class="bo-bar-l" dir="auto">' + esc(r.label) + (r.n != null ? ' <small class="muted">(' + esc(r.n) + ')</small>' : '') +
      '</span><span class="bo-bar-t"><i style="width:' + w + '%"></i></span><b class="ltr">' + esc(money(r.value)) + '</b></div>';
  }).join('') + '</div>';
}
function renderExpenses() {
  var box = $('expensesBody');
  if (!box) return;
  if (!BO.expMonth) BO.expMonth = thisMonth();
  var can = hasPerm('expenses.write');
  var built = boSkeleton(box, '<div class="panel-head bo-head">' + monthPicker('expMonth', BO.expMonth) + '<span class="grow"></span></div>' +
    '<div class="card" id="expSummary"></div>' +
    '<div class="bo-forms"><form class="card bo-form" id="expForm" novalidate><h3>' + esc(t('ex_new')) + '</h3><div class="form-grid">' +
    boFld('ex_category', '<select name="category" data-native>' + catOptions('other') + '</select>') +
    boFld('ex_title', '<input name="title" dir="auto" data-sugg="exp_title" data-required>') +
    boFld('ex_amount', numInput('amount')) +
    boFld('ex_date', '<input type="date" name="date" data-today>') +
    boFld('ex_note', '<input name="note" dir="auto" data-sugg="exp_note">', 'wide') +
    '</div><div class="btn-row"><button type="submit" class="btn primary">' + opsIcon('i-plus') + '<span>' + esc(t('bo_add')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-cancel="expForm">' + esc(t('cancel')) + '</button></div></form>' +
    '<form class="card bo-form" id="supForm" novalidate><h3>' + esc(t('su_title')) + '</h3><div class="form-grid">' +
    boFld('su_group', '<select name="group" data-native>' + MAT_GROUPS.map(function (g) {
      return '<option value="' + g[0] + '">' + esc(LANG === 'en' ? g[2] : g[1]) + '</option>'; }).join('') + '</select>') +
    boFld('su_item', '<input name="sup_item" dir="auto" data-sugg="mat_item" data-required>') +
    boFld('su_unit', '<input name="unit" dir="auto">') + boFld('su_qty', numInput('qty')) +
    boFld('su_price', numInput('unit_price')) + boFld('su_supplier', '<input name="supplier" dir="auto">') +
    boFld('ex_date', '<input type="date" name="date" data-today>') + boFld('ex_note', '<input name="note" dir="auto">') +
    '<label class="chk wide"><input type="checkbox" name="add_to_inventory" checked> <span>' + esc(t('su_to_inv')) + '</span></label>' +
    '</div><div class="btn-row"><b class="su-total" id="supTotal"></b><span class="grow"></span><button type="submit" class="btn primary">' +
    opsIcon('i-plus') + '<span>' + esc(t('bo_add')) + '</span></button><button type="button" class="btn ghost" data-cancel="supForm">' +
    esc(t('cancel')) + '</button></div></form></div>' +
    '<div class="card"><div class="panel-head"><h3><span>' + esc(t('ex_list')) + '</span> <span class="chip" id="expCount"></span></h3></div>' +
    '<div class="tbl-wrap"><table class="tbl exp-tbl" id="expTable"></table></div></div>');
  if (built) {
    $('expForm').elements.date.value = todayStr();
    $('supForm').elements.date.value = todayStr();
    $('expForm').hidden = $('supForm').hidden = !can;
    supTotal();
  }
  $('expMonth').value = BO.expMonth;
  if (!BO.exp) boLoad('exp', BO_LOADERS.exp, drawExpenses);
  if (!BO.sum || BO.sum.month !== BO.expMonth) boLoad('sum', BO_LOADERS.sum, drawExpenses);
  drawExpenses();
}
function drawExpenses() {
  var table = $('expTable');
  if (!table || CURRENT_VIEW !== 'expenses') return;
  var s = BO.sum && BO.sum.month === BO.expMonth ? BO.sum : null;
  if (BO.sum && !s && !BO.loading.sum) boLoad('sum', BO_LOADERS.sum, drawExpenses);
  $('expSummary').innerHTML = '<div class="panel-head"><h3>' + esc(t('ex_by_cat')) + ' — ' + esc(monthName(BO.expMonth, LANG)) + '</h3><span class="grow"></span>' +
    '<b class="bo-total">' + esc(t('bo_total')) + ' <span class="ltr" id="expTotal">' + esc(money(s ? s.total : 0)) + '</span></b></div>' +
    (s && (s.by_category || []).length ? barsHtml(s.by_category.map(function (r) { return { label: expCatLabel(r.c), value: r.s, n: r.n }; }))
      : '<div class="list-empty">' + esc(t('ex_empty')) + '</div>');
  var list = (BO.exp || []).filter(function (x) { return String(x.date || '').slice(0, 7) === BO.expMonth; });
  $('expCount').textContent = String(list.length);
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var can = hasPerm('expenses.write');
  table.innerHTML = '<thead><tr>' + th('ex_date') + th('ex_title') + th('ex_category') + th('ex_amount') + th('ex_note') + th('') + '</tr></thead><tbody>' +
    (list.length ? list.map(function (x) {
      var id = esc(x.id);
      return '<tr data-exp="' + id + '"><td>' + dateCell(x.date) + '</td><td dir="auto">' + esc(x.title) + '</td><td>' + esc(expCatLabel(x.category)) + '</td>' +
        '<td>' + moneyCell(x.amount) + '</td><td dir="auto">' + esc(x.note || '') + '</td><td>' + (can ? '<div class="acts">' +
          boBtn('data-exp-edit="' + id + '"', 'ghost', 'i-edit', 'bo_edit', true) + boBtn('data-xdel="expenses:' + id + '"', 'danger', 'i-trash', 'bo_delete', true) +
          '</div>' : '') + '</td></tr>';
    }).join('') : '<tr><td colspan="6" class="empty">' + esc(t('ex_empty')) + '</td></tr>') + '</tbody>';
}
async function expChanged() {
  await boReload(['exp', 'sum']);
  BO.pnl = null;
  drawExpenses();
}
function supTotal() {
  var f = $('supForm');
  if (!f) return;
  var q = boNum(f.elements.qty.value), p = boNum(f.elements.unit_price.value);
  var tot = q && p != null && !isNaN(q) && !isNaN(p) ? opsRound2(q * p) : 0;
  $('supTotal').textContent = t('su_total').replace('{x}', money(tot));
}
document.addEventListener('input', function (e) {
  var f = e.target.form;
  if (!f) return;
  if (f.id === 'supForm') {
    if (e.target.name === 'sup_item') {
      syncMaterials();
      var m = MATERIALS.find(function (x) { return x.name === e.target.value.trim(); });
      if (m) { f.elements.unit.value = m.unit; f.elements.group.value = m.key; }
    }
    supTotal();
  } else if (f.id === 'expForm' && e.target.name === 'title') {
    var c = expCatOfTitle(e.target.value);
    if (c) f.elements.category.value = c;
  }
});
document.addEventListener('change', function (e) {
  if (e.target.id === 'expMonth' && /^\d{4}-\d{2}$/.test(e.target.value)) { BO.expMonth = e.target.value; renderExpenses(); }
  else if (e.target.id === 'salMonth' && /^\d{4}-\d{2}$/.test(e.target.value)) { BO.salMonth = e.target.value; BO.sal = null; renderSalaries(); }
  else if (e.target.id === 'pnlMonth' && /^\d{4}-\d{2}$/.test(e.target.value)) { BO.pnlMonth = e.target.value; BO.pnl = null; renderPnl(); }
});
document.addEventListener('submit', async function (e) {
  var f = e.target;
  if (f.id !== 'expForm' && f.id !== 'supForm') return;
  e.preventDefault();
  var el = f.elements, r;
  try {
    if (f.id === 'expForm') {
      var title = el.title.value.trim();
      if (!title) { kitMark(el.title, t('ex_title_req')); el.title.focus(); return; }
      var amount = boField(el.amount, { above: 0, empty: 0, msg: 'ex_amount_bad' });
      r = await api('/api/expenses', 'POST', { title: title, amount: amount, category: el.category.value, date: el.date.value || todayStr(),
        note: el.note.value.trim() });
      if (!(r && r.pending)) showMsg(t('ex_saved'), 'ok');
    } else {
      var item = el.sup_item.value.trim();
      var qty = boNum(el.qty.value), price = boNum(el.unit_price.value);
      if (price === null) price = 0;
      if (!item || qty === null || isNaN(qty) || qty <= 0 || isNaN(price) || price < 0) { showMsg(t('su_bad'), 'err'); (item ? el.qty : el.sup_item).focus(); return; }
      var g = MAT_GROUPS.find(function (x) { return x[0] === el.group.value; });
      r = await api('/api/supplies', 'POST', { item: item, qty: qty, unit_price: price, unit: el.unit.value.trim(),
        category: g ? (LANG === 'en' ? g[2] : g[1]) : t('su_default_cat'), supplier: el.supplier.value.trim(), date: el.date.value || todayStr(),
        note: el.note.value.trim(), add_to_inventory: el.add_to_inventory.checked });
      if (!(r && r.pending)) showMsg(t('su_saved').replace('{x}', money(r.total)), 'ok');
      BO.inv = null;
    }
    cancelForm(f);
    if (f.id === 'supForm') supTotal();
    await expChanged();
  } catch (ex) { showMsg(ex.message, 'err'); }
});
export function openExpEdit(id) {
  var x = (BO.exp || []).find(function (i) { return String(i.id) === String(id); });
  if (!x) return;
  return odonixForm(t('ex_edit'), [
    { key: 'title', label: t('ex_title'), sugg: 'exp_title', wide: true, required: true },
    { key: 'amount', label: t('ex_amount'), type: 'number' },
    { key: 'category', label: t('ex_category'), type: 'select', options: EXPENSE_CATS.map(function (c) { return [c, t('ec_' + c)]; }) },
    { key: 'date', label: t('ex_date'), type: 'date' },
    { key: 'note', label: t('ex_note'), sugg: 'exp_note', wide: true }
  ], Object.assign({}, x, { category: expCatOf(x.category) }), async function (v) {
    if (!(Number(v.amount) > 0)) throw new Error(t('ex_amount_bad'));
    var r = await api('/api/expenses/' + encodeURIComponent(id), 'PUT', v);
    await expChanged();
    return r;
  });
}
DELETE_NAMES.expenses = function (id) {
  var x = (BO.exp || []).find(function (i) { return String(i.id) === String(id); });
  return x ? { text: t('ex_del').replace('{n}', x.title).replace('{a}', money(x.amount)), trash: true } : null;
};

register({
  view: 'expenses',
  deleteNames: DELETE_NAMES,
  render: boRender(renderExpenses)
});
