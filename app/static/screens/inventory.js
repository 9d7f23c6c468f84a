// The inventory view: stock, steps in and out, and low-stock marks.

import { money } from '../kit/amounts.js';
import { cancelForm } from '../kit/buttons.js';
import { kitMark } from '../kit/checks.js';
import { kitDialog, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { kitApply } from '../kit/fields.js';
import { t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { api } from '../shell/api.js';
import { computeNotifs } from '../shell/bell.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CURRENT_VIEW } from '../shell/state.js';
import { dateCell, opsDlgFoot, opsDlgRefuse, opsDlgWire, opsIcon } from './lab.js';
import {
  BO, BO_LOADERS, boBtn, boField, boFld, boLoad, boReload, boRender, boSkeleton, invStep, moneyCell, numInput,
  syncMaterials
} from './office.js';

var DELETE_NAMES = {};
/* ------------------------------------------------------------ inventory */
function renderInventory() {
  var box = $('inventoryBody');
  if (!box) return;
  syncMaterials();
  boSkeleton(box, '<form class="card bo-form" id="invForm" novalidate><h3>' + esc(t('inv_new')) + '</h3><div class="form-grid four">' +
    boFld('inv_name', '<input name="name" dir="auto" data-sugg="inv_name" data-required>') +
    boFld('inv_category', '<input name="category" dir="auto">') +
    boFld('inv_qty', numInput('qty')) +
    boFld('inv_unit', '<input name="unit" dir="auto">') +
    boFld('inv_supplier', '<input name="supplier" dir="auto">') +
    boFld('inv_buy', numInput('buy_price')) +
    boFld('inv_sell', numInput('sell_price')) +
    boFld('inv_reorder', numInput('reorder_level')) +
    boFld('inv_expiry', '<input type="date" name="expiry">') +
    boFld('inv_batch', '<input name="batch" dir="ltr">') +
    boFld('inv_notes', '<input name="notes" dir="auto" data-sugg="inv_note">', 'wide') +
    '</div><div class="btn-row"><button type="submit" class="btn primary">' + opsIcon('i-plus') + '<span>' + esc(t('bo_add')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-cancel="invForm">' + esc(t('cancel')) + '</button></div></form>' +
    '<div class="card"><div class="panel-head"><h3><span>' + esc(t('inv_items')) + '</span> <span class="chip" id="invCount"></span>' +
    '<span class="chip off" id="invLowCount" hidden></span></h3></div><div class="tbl-wrap"><table class="tbl inv-tbl" id="invTable"></table></div></div>');
  if (!hasPerm('inventory.write')) $('invForm').hidden = true;
  if (!BO.inv) { boLoad('inv', BO_LOADERS.inv, drawInventory); return; }
  drawInventory();
}
function drawInventory() {
  var table = $('invTable');
  if (!table || CURRENT_VIEW !== 'inventory') return;
  var list = BO.inv || [];
  var low = list.filter(function (x) { return x.low; }).length;
  $('invCount').textContent = String(list.length);
  $('invLowCount').hidden = !low;
  $('invLowCount').textContent = t('inv_low_n').replace('{n}', low);
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var can = hasPerm('inventory.write');
  table.innerHTML = '<thead><tr>' + th('inv_name') + th('inv_category') + th('inv_qty') + th('inv_buy') + th('inv_sell') + th('inv_expiry') +
    th('inv_supplier') + th('') + '</tr></thead><tbody>' + (list.length ? list.map(function (x) {
    var id = esc(x.id);
    var q = Number(x.qty) || 0;
    return '<tr data-inv="' + id + '"' + (x.low ? ' class="inv-low"' : '') + '><td><bdi>' + esc(x.name) + '</bdi>' +
      (x.low ? ' <span class="chip off inv-low-chip">' + esc(t('inv_low')) + '</span>' : '') +
      (x.batch ? '<div class="muted small ltr">' + esc(x.batch) + '</div>' : '') + '</td>' +
      '<td dir="auto">' + esc(x.category || '') + '</td>' +
      '<td><div class="inv-qty">' + (can ? '<button type="button" class="btn small ghost inv-step" data-inv-step="-1" data-id="' + id + '"' +
        (q <= 0 ? ' disabled' : '') + ' title="' + esc(t('inv_minus')) + '" aria-label="' + esc(t('inv_minus')) + '">−</button>' : '') +
      '<b class="inv-q"><span class="ltr">' + esc(money(q)) + '</span> <span dir="auto">' + esc(x.unit || '') + '</span></b>' +
      (can ? '<button type="button" class="btn small ghost inv-step" data-inv-step="1" data-id="' + id + '" title="' + esc(t('inv_plus')) +
        '" aria-label="' + esc(t('inv_plus')) + '">+</button>' : '') + '</div>' +
      (Number(x.reorder_level) ? '<div class="muted small">' + esc(t('inv_reorder')) + ' <span class="ltr">' + esc(money(x.reorder_level)) + '</span></div>' : '') + '</td>' +
      '<td>' + moneyCell(x.buy_price || 0) + '</td><td>' + moneyCell(x.sell_price || 0) + '</td><td>' + dateCell(x.expiry) + '</td>' +
      '<td dir="auto">' + esc(x.supplier || '') + '</td><td>' + (can ? '<div class="acts">' +
        boBtn('data-inv-edit="' + id + '"', 'ghost', 'i-edit', 'bo_edit', true) + boBtn('data-xdel="inventory:' + id + '"', 'danger', 'i-trash', 'bo_delete', true) +
        '</div>' : '') + '</td></tr>';
  }).join('') : '<tr><td colspan="8" class="empty">' + esc(t('inv_empty')) + '</td></tr>') + '</tbody>';
}
function invBody(el) {
  var body = { name: el.name.value.trim(), category: el.category.value.trim(), unit: el.unit.value.trim(), supplier: el.supplier.value.trim(),
    expiry: el.expiry.value, batch: el.batch.value.trim(), notes: el.notes.value.trim() };
  body.qty = boField(el.qty, { min: 0 });
  body.buy_price = boField(el.buy_price, { min: 0 });
  body.sell_price = boField(el.sell_price, { min: 0 });
  body.reorder_level = boField(el.reorder_level, { min: 0 });
  return body;
}
async function invChanged() {
  await boReload(['inv']);
  computeNotifs();
  drawInventory();
}
export async function invStepClick(id, d) {
  var x = (BO.inv || []).find(function (i) { return String(i.id) === String(id); });
  if (!x) return;
  var q = invStep(x.qty, d);
  if (q === (Number(x.qty) || 0)) return;
  try {
    await api('/api/inventory/' + encodeURIComponent(id), 'PUT', { qty: q, move_note: d > 0 ? '+1' : '-1' });
    await invChanged();
  } catch (e) { showMsg(e.message, 'err'); }
}
export function openInvEdit(id) {
  var x = (BO.inv || []).find(function (i) { return String(i.id) === String(id); });
  if (!x) return;
  var d = kitDialog('inv-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    boFld('inv_name', '<input name="name" dir="auto" data-sugg="inv_name">') + boFld('inv_category', '<input name="category" dir="auto">') +
    boFld('inv_qty', numInput('qty')) + boFld('inv_unit', '<input name="unit" dir="auto">') +
    boFld('inv_supplier', '<input name="supplier" dir="auto">') + boFld('inv_reorder', numInput('reorder_level')) +
    boFld('inv_buy', numInput('buy_price')) + boFld('inv_sell', numInput('sell_price')) +
    boFld('inv_expiry', '<input type="date" name="expiry">') + boFld('inv_batch', '<input name="batch" dir="ltr">') +
    boFld('inv_notes', '<input name="notes" dir="auto" data-sugg="inv_note">', 'wide') +
    '<label class="fld wide"><span>' + esc(t('ex_note')) + ' (' + esc(t('inv_qty')) + ')</span><input name="move_note" dir="auto" data-sugg="inv_note"></label>' +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('inv_edit') + ' — ' + x.name;
  var form = d.querySelector('form');
  var el = form.elements;
  ['name', 'category', 'qty', 'unit', 'supplier', 'reorder_level', 'buy_price', 'sell_price', 'expiry', 'batch', 'notes'].forEach(function (k) {
    el[k].value = x[k] == null ? '' : String(x[k]);
  });
  kitApply(form);
  opsDlgWire(d, async function () {
    var body;
    try { body = invBody(el); } catch (e) { return opsDlgRefuse(d, null, e.message); }
    if (!body.name) return opsDlgRefuse(d, el.name, t('bo_name_req'));
    body.move_note = el.move_note.value.trim();
    await api('/api/inventory/' + encodeURIComponent(id), 'PUT', body);
    showMsg(t('saved'), 'ok');
    await invChanged();
  });
  d.showModal();
  el.name.focus();
  return d;
}
document.addEventListener('submit', async function (e) {
  if (e.target.id !== 'invForm') return;
  e.preventDefault();
  var form = e.target, el = form.elements;
  var body;
  try { body = invBody(el); } catch (ex) { showMsg(ex.message, 'err'); return; }
  if (!body.name) { kitMark(el.name, t('bo_name_req')); el.name.focus(); return; }
  try {
    await api('/api/inventory', 'POST', body);
    showMsg(t('inv_saved'), 'ok');
    cancelForm(form);
    await invChanged();
  } catch (ex) { showMsg(ex.message, 'err'); }
});
DELETE_NAMES.inventory = function (id) {
  var x = (BO.inv || []).find(function (i) { return String(i.id) === String(id); });
  return x ? { text: t('inv_del').replace('{n}', x.name), trash: true } : null;
};

register({
  view: 'inventory',
  deleteNames: DELETE_NAMES,
  render: boRender(renderInventory)
});
