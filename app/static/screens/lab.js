// The lab view: lab orders and lab accounts with their payments and
// statements, and the patient file's lab tab. The server owns every rule; the
// screen checks what the user typed, fills what can be worked out (a price
// times the teeth) and shows the server's refusals.

import { money, readAmount } from '../kit/amounts.js';
import { kitMark } from '../kit/checks.js';
import { fmtD, todayStr } from '../kit/dates.js';
import { kitDialog, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { kitApply } from '../kit/fields.js';
import { t } from '../kit/lang.js';
import { odonixPrint } from '../kit/print.js';
import { esc, toAsciiDigits } from '../kit/text.js';
import { api } from '../shell/api.js';
import { applyI18n } from '../shell/i18n.js';
import { renderAll, viewOpened } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CLINIC, CURRENT_VIEW, ME, PATIENTS } from '../shell/state.js';
import { CUR_DATA, CUR_PATIENT_ID, refreshCurrentPatient } from './patient-file.js';

var DELETE_NAMES = {};
var LAB_WORK = ['crown_zirconia', 'crown_emax', 'crown_pfm', 'crown_temp', 'bridge', 'veneer', 'inlay_onlay', 'implant_crown',
  'post_core', 'denture_full', 'denture_partial', 'flexible_denture', 'night_guard', 'ortho_appliance', 'retainer',
  'surgical_guide', 'whitening_tray', 'other'];
// Work priced per tooth: the price is multiplied by the number of teeth.
var LAB_PER_TOOTH = ['crown_zirconia', 'crown_emax', 'crown_pfm', 'crown_temp', 'bridge', 'veneer', 'inlay_onlay',
  'implant_crown', 'post_core'];
var LAB_STATUS = ['sent', 'in_progress', 'received', 'fitted', 'remake', 'cancelled'];
var LAB_LATE_STATUS = ['sent', 'in_progress', 'remake'];
var LAB_PAY_METHODS = ['cash', 'transfer', 'wallet', 'instapay'];
     // smallest block height in the grid

var TEXTS = {
  ar: {
    lw_crown_zirconia: 'تاج زيركون', lw_crown_emax: 'تاج إي ماكس', lw_crown_pfm: 'تاج بورسلين على معدن',
    lw_crown_temp: 'تاج مؤقت', lw_bridge: 'كوبري', lw_veneer: 'فينير', lw_inlay_onlay: 'إنلاي / أونلاي',
    lw_implant_crown: 'تاج على زرعة', lw_post_core: 'وتد وقلب', lw_denture_full: 'طقم كامل',
    lw_denture_partial: 'طقم جزئي', lw_flexible_denture: 'طقم مرن', lw_night_guard: 'واقي ليلي',
    lw_ortho_appliance: 'جهاز تقويم', lw_retainer: 'مثبّت تقويم', lw_surgical_guide: 'دليل جراحي',
    lw_whitening_tray: 'قالب تبييض', lw_other: 'أخرى', ls_sent: 'اتبعت للمعمل', ls_in_progress: 'تحت التنفيذ',
    ls_received: 'وصل العيادة', ls_fitted: 'اتركّب للمريض', ls_remake: 'إعادة', ls_cancelled: 'ملغي',
    lb_new_order: 'طلب معمل جديد', lb_new_lab: 'إضافة معمل', lb_remaining_all: 'الباقي للمعامل: {x}',
    lb_no_labs: 'مفيش معامل متسجلة. ضيف معمل أو اعمل طلب باسم المعمل.', lb_orders_n: '{n} طلب', lb_orders_one: 'طلب واحد',
    lb_open_n: '{n} مفتوح', lb_overdue_n: '{n} متأخر', lb_total: 'الإجمالي', lb_paid: 'المدفوع', lb_remaining: 'الباقي',
    lb_pay: 'تسجيل دفعة', lb_statement: 'كشف الحساب', lb_only: 'طلباته بس', lb_edit: 'تعديل', lb_delete: 'حذف',
    lb_order_here: 'طلب للمعمل ده', lb_orders: 'طلبات المعمل', lb_all_labs: 'كل المعامل', lb_f_open: 'المفتوحة',
    lb_f_all: 'الكل', lb_hidden: 'فيه {n} طلب مش ظاهر بسبب الفلتر.', lb_show_all: 'اعرض الكل',
    lb_none: 'مفيش طلبات معمل.', lb_call: 'اتصال', lb_wa: 'واتساب', th_lab: 'المعمل', th_work: 'الشغل',
    th_teeth: 'الأسنان', th_sent: 'اتبعت', th_due: 'الاستلام المتوقع', th_received: 'وصل', th_status: 'الحالة',
    f_lab: 'المعمل', f_work_type: 'نوع الشغل', f_teeth: 'الأسنان', f_shade: 'اللون', f_sent_date: 'تاريخ الإرسال',
    f_due_date: 'ميعاد الاستلام', f_received_date: 'تاريخ الوصول', f_fitted_date: 'تاريخ التركيب', f_cost: 'التكلفة',
    f_lab_status: 'الحالة', f_lab_name: 'اسم المعمل', f_lab_phone: 'التليفون', f_lab_contact: 'المسؤول',
    f_lab_address: 'العنوان', f_lab_notes: 'ملاحظات', f_lab_prices: 'الأسعار', lb_order_title: 'طلب معمل',
    lb_order_edit: 'تعديل طلب المعمل', lb_order_for: 'طلب معمل — {p}', lb_lab_title: 'معمل جديد',
    lb_lab_edit: 'تعديل المعمل — {n}', lb_pay_title: 'دفعة للمعمل — {n}', lb_stmt_title: 'كشف حساب المعمل — {n}',
    lb_print: 'طباعة', lb_debit: 'مدين', lb_credit: 'دائن', lb_balance: 'الرصيد', lb_desc: 'البيان',
    lb_stmt_none: 'مفيش حركات على المعمل ده.', lb_kind_payment: 'دفعة', lb_price_hint: 'سعر المعمل',
    lb_need_patient: 'اختار المريض', lb_cost_bad: 'التكلفة لازم تكون رقم من صفر وطالع', lb_name_req: 'اكتب اسم المعمل',
    lb_price_bad: 'السعر لازم يكون رقم', lb_amount_bad: 'اكتب مبلغ أكبر من صفر', lb_saved: 'اتسجل طلب المعمل',
    lb_lab_saved: 'اتسجل المعمل', lb_paid_ok: 'اتسجلت دفعة {x} للمعمل', lb_overdue: 'متأخر',
    lb_del_order: 'تحذف طلب المعمل ({w}) للمريض {p}؟', lb_del_lab: 'تحذف المعمل {n}؟ طلباته ومدفوعاته هتفضل باسمه.',
    lb_del_pay: 'تحذف دفعة {a} بتاريخ {d}؟', lb_fitted_on: 'اتركّب {d}', lb_open_lab: 'شغل المعمل المفتوح',
    lb_patient_none: 'مفيش طلبات معمل للمريض ده.', lb_patient: 'المريض', lb_doctor: 'الطبيب'
  },
  en: {
    lw_crown_zirconia: 'Zirconia crown', lw_crown_emax: 'E.max crown', lw_crown_pfm: 'PFM crown',
    lw_crown_temp: 'Temporary crown', lw_bridge: 'Bridge', lw_veneer: 'Veneer', lw_inlay_onlay: 'Inlay / onlay',
    lw_implant_crown: 'Implant crown', lw_post_core: 'Post & core', lw_denture_full: 'Full denture',
    lw_denture_partial: 'Partial denture', lw_flexible_denture: 'Flexible denture', lw_night_guard: 'Night guard',
    lw_ortho_appliance: 'Ortho appliance', lw_retainer: 'Retainer', lw_surgical_guide: 'Surgical guide',
    lw_whitening_tray: 'Whitening tray', lw_other: 'Other', ls_sent: 'Sent to lab', ls_in_progress: 'In progress',
    ls_received: 'Received', ls_fitted: 'Fitted', ls_remake: 'Remake', ls_cancelled: 'Cancelled',
    lb_new_order: 'New lab order', lb_new_lab: 'Add lab', lb_remaining_all: 'Owed to labs: {x}',
    lb_no_labs: 'No labs yet. Add one, or name a lab in an order.', lb_orders_n: '{n} orders', lb_orders_one: '1 order',
    lb_open_n: '{n} open', lb_overdue_n: '{n} overdue', lb_total: 'Total', lb_paid: 'Paid', lb_remaining: 'Remaining',
    lb_pay: 'Record payment', lb_statement: 'Statement', lb_only: 'Only its orders', lb_edit: 'Edit', lb_delete: 'Delete',
    lb_order_here: 'Order from this lab', lb_orders: 'Lab orders', lb_all_labs: 'All labs', lb_f_open: 'Open',
    lb_f_all: 'All', lb_hidden: '{n} orders are hidden by the filter.', lb_show_all: 'Show all',
    lb_none: 'No lab orders.', lb_call: 'Call', lb_wa: 'WhatsApp', th_lab: 'Lab', th_work: 'Work', th_teeth: 'Teeth',
    th_sent: 'Sent', th_due: 'Due', th_received: 'Received', th_status: 'Status', f_lab: 'Lab', f_work_type: 'Work type',
    f_teeth: 'Teeth', f_shade: 'Shade', f_sent_date: 'Sent on', f_due_date: 'Due on', f_received_date: 'Received on',
    f_fitted_date: 'Fitted on', f_cost: 'Cost', f_lab_status: 'Status', f_lab_name: 'Lab name', f_lab_phone: 'Phone',
    f_lab_contact: 'Contact person', f_lab_address: 'Address', f_lab_notes: 'Notes', f_lab_prices: 'Prices',
    lb_order_title: 'Lab order', lb_order_edit: 'Edit lab order', lb_order_for: 'Lab order — {p}',
    lb_lab_title: 'New lab', lb_lab_edit: 'Edit lab — {n}', lb_pay_title: 'Payment to {n}',
    lb_stmt_title: 'Lab statement — {n}', lb_print: 'Print', lb_debit: 'Debit', lb_credit: 'Credit',
    lb_balance: 'Balance', lb_desc: 'Description', lb_stmt_none: 'Nothing recorded for this lab yet.',
    lb_kind_payment: 'Payment', lb_price_hint: 'Lab price', lb_need_patient: 'Choose the patient',
    lb_cost_bad: 'The cost must be a number, zero or more', lb_name_req: 'Enter the lab name',
    lb_price_bad: 'A price must be a number', lb_amount_bad: 'Enter an amount above zero', lb_saved: 'Lab order saved',
    lb_lab_saved: 'Lab saved', lb_paid_ok: 'Payment of {x} to the lab recorded', lb_overdue: 'Overdue',
    lb_del_order: 'Delete the lab order ({w}) of {p}?',
    lb_del_lab: 'Delete the lab {n}? Its orders and payments keep its name.',
    lb_del_pay: 'Delete the payment of {a} on {d}?', lb_fitted_on: 'fitted {d}', lb_open_lab: 'Open lab work',
    lb_patient_none: 'No lab orders for this patient.', lb_patient: 'Patient', lb_doctor: 'Doctor'
  }
};
/* ------------------------------------------------------------ pure helpers */
export function opsRound2(x) { return Number((Number(x) || 0).toFixed(2)); }
// The WhatsApp link of a lab's phone: digits only; "00" in front is dropped,
// a single leading "0" (a local number) gives way to the clinic's calling
// code (20 unless the messaging settings name another).
export function labWaLink(phone, cc) {
  var d = toAsciiDigits(phone).replace(/\D/g, '');
  var code = String(cc || (CLINIC && CLINIC.wa_country) || '20').replace(/\D/g, '') || '20';
  if (d.slice(0, 2) === '00') d = d.slice(2);
  else if (d.charAt(0) === '0') d = code + d.slice(1);
  return d ? 'whatsapp://send?phone=' + d : '';
}
// The number of tooth numbers typed (groups of digits), at least 1.
export function toothCount(teeth) {
  var m = toAsciiDigits(teeth).match(/\d+/g);
  return Math.max(1, m ? m.length : 0);
}
// The cost of a work type at a lab: its price, times the teeth for work
// priced per tooth; null when the lab has no price for it.
export function labCost(prices, workType, teeth) {
  if (!prices || !Object.prototype.hasOwnProperty.call(prices, workType)) return null;
  var p = Number(prices[workType]);
  if (!isFinite(p)) return null;
  return opsRound2(LAB_PER_TOOTH.indexOf(workType) >= 0 ? p * toothCount(teeth) : p);
}
// Overdue: due before today while still at the lab.
export function labOverdue(o, today) {
  return !!(o && o.due_date && LAB_LATE_STATUS.indexOf(o.status) >= 0 && String(o.due_date) < today);
}
function labOpen(o) { return o.status !== 'fitted' && o.status !== 'cancelled'; }
// The orders shown under the lab filter ('' for every lab) and "open" or "all".
export function labOrdersShown(orders, labFilter, which) {
  return (orders || []).filter(function (o) {
    if (labFilter && String(o.lab_id || '') !== String(labFilter)) return false;
    return which === 'all' || labOpen(o);
  });
}
/* ------------------------------------------------------------ lab data */
var LAB = { labs: [], orders: [], loaded: false, stale: true, lab: '', which: 'open' };
async function loadLab() {
  var r = await Promise.all([api('/api/labs'), api('/api/lab')]);
  LAB.labs = r[0].labs || [];
  LAB.orders = r[1].orders || [];
  LAB.loaded = true;
  LAB.stale = false;
  if (LAB.lab && !LAB.labs.some(function (l) { return String(l.id) === String(LAB.lab); })) LAB.lab = '';
}
function labById(id) { return LAB.labs.find(function (l) { return String(l.id) === String(id); }) || null; }
export function workLabel(w) { var k = 'lw_' + w; return t(k) === k ? String(w || '') : t(k); }
export function labStatusLabel(s) { var k = 'ls_' + s; return t(k) === k ? String(s || '') : t(k); }
var LAB_CHIP = { sent: 'warn', in_progress: 'acc', received: 'ok', fitted: 'ok', remake: 'off', cancelled: '' };
function labStatusChip(s) {
  return '<span class="chip ' + (LAB_CHIP[s] || '') + '" data-lab-status="' + esc(s) + '">' + esc(labStatusLabel(s)) + '</span>';
}
export function opsIcon(name) { return '<svg class="ic sm"><use href="#' + name + '"/></svg>'; }
export function dateCell(d) { return d ? '<span class="ltr">' + esc(fmtD(d)) + '</span>' : '\u2014'; }
async function labChanged() {
  LAB.stale = true;
  var jobs = [];
  if (CURRENT_VIEW === 'lab') jobs.push(loadLab().catch(function (e) { showMsg(e.message, 'err'); }));
  if (CUR_PATIENT_ID) jobs.push(refreshCurrentPatient().catch(function () {}));
  await Promise.all(jobs);
  renderAll();
}
/* ------------------------------------------------------------ lab view */
function renderLab() {
  var box = $('labBody');
  if (!box) return;
  if (!LAB.loaded || LAB.stale) {
    if (!LAB.loading) {
      LAB.loading = loadLab().then(function () { LAB.loading = null; if (CURRENT_VIEW === 'lab') drawLab(); },
        function (e) { LAB.loading = null; LAB.stale = false; showMsg(e.message, 'err'); });
    }
    if (!LAB.loaded) return;
  }
  drawLab();
}
function labCard(l, today) {
  var prices = l.prices && typeof l.prices === 'object' ? l.prices : {};
  var chips = LAB_WORK.filter(function (w) { return Object.prototype.hasOwnProperty.call(prices, w); }).map(function (w) {
    return '<span class="chip lab-price">' + esc(workLabel(w)) + ' <b class="ltr">' + esc(money(prices[w])) + '</b></span>';
  }).join('');
  var wa = labWaLink(l.phone);
  var canPay = hasPerm('payments.write');
  var rem = Number(l.remaining) || 0;
  var id = esc(l.id);
  return '<div class="card lab-card" data-lab="' + id + '"><div class="lab-card-head"><h3><bdi>' + esc(l.name) + '</bdi></h3>' +
    (Number(l.overdue) > 0 ? '<span class="chip off lab-overdue">\u26a0 ' + esc(t('lb_overdue_n').replace('{n}', l.overdue)) + '</span>' : '') + '</div>' +
    '<div class="lab-contact muted">' +
    (l.phone ? '<a class="ltr" href="tel:' + esc(String(l.phone).replace(/[^\d+]/g, '')) + '" title="' + esc(t('lb_call')) + '">' + esc(l.phone) + '</a>' : '') +
    (wa ? ' <a class="lab-wa" href="' + esc(wa) + '">' + esc(t('lb_wa')) + '</a>' : '') +
    (l.contact ? ' <span dir="auto">\u00b7 ' + esc(l.contact) + '</span>' : '') + '</div>' +
    (chips ? '<div class="lab-prices">' + chips + '</div>' : '') +
    '<div class="lab-figs"><span>' + esc(Number(l.orders) === 1 ? t('lb_orders_one') : t('lb_orders_n').replace('{n}', l.orders || 0)) + ' \u00b7 ' + esc(t('lb_open_n').replace('{n}', l.open || 0)) + '</span>' +
    '<span>' + esc(t('lb_total')) + ' <b class="ltr">' + esc(money(l.total || 0)) + '</b></span>' +
    '<span>' + esc(t('lb_paid')) + ' <b class="ltr">' + esc(money(l.paid || 0)) + '</b></span>' +
    '<span>' + esc(t('lb_remaining')) + ' <b class="ltr lab-rem' + (rem > 0.001 ? ' neg' : '') + '">' + esc(money(rem)) + '</b></span></div>' +
    '<div class="acts lab-acts">' +
    '<button type="button" class="btn small primary" data-lb-order="' + id + '">' + opsIcon('i-plus') + '<span>' + esc(t('lb_order_here')) + '</span></button>' +
    (canPay ? '<button type="button" class="btn small ghost" data-lb-pay="' + id + '">' + opsIcon('i-cash') + '<span>' + esc(t('lb_pay')) + '</span></button>' : '') +
    '<button type="button" class="btn small ghost" data-lb-stmt="' + id + '">' + opsIcon('i-receipt') + '<span>' + esc(t('lb_statement')) + '</span></button>' +
    '<button type="button" class="btn small ghost" data-lb-only="' + id + '" aria-pressed="' + (String(LAB.lab) === String(l.id)) + '">' + esc(t('lb_only')) + '</button>' +
    '<button type="button" class="btn small ghost" data-lb-edit="' + id + '" title="' + esc(t('lb_edit')) + '" aria-label="' + esc(t('lb_edit')) + '">' + opsIcon('i-edit') + '</button>' +
    '<button type="button" class="btn small danger" data-xdel="labs:' + id + '" title="' + esc(t('lb_delete')) + '" aria-label="' + esc(t('lb_delete')) + '">' + opsIcon('i-trash') + '</button>' +
    '</div></div>';
}
function labOrderRow(o, today, withPatient) {
  var late = labOverdue(o, today);
  return '<tr data-order="' + esc(o.id) + '"' + (late ? ' class="lab-late"' : '') + '>' +
    (withPatient ? '<td><bdi>' + esc(o.patient_name || '') + '</bdi></td>' : '') +
    '<td>' + esc(workLabel(o.work_type)) + (o.shade ? ' <span class="muted ltr">' + esc(o.shade) + '</span>' : '') + '</td>' +
    '<td><span class="ltr">' + esc(o.teeth || '') + '</span></td>' +
    '<td><bdi>' + esc(o.lab_name || '') + '</bdi></td>' +
    '<td>' + dateCell(o.sent_date) + '</td>' +
    '<td' + (late ? ' class="lab-due-late" title="' + esc(t('lb_overdue')) + '"' : '') + '>' + (late ? '\u26a0 ' : '') + dateCell(o.due_date) + '</td>' +
    '<td>' + dateCell(o.received_date) + (o.fitted_date ? '<div class="muted small">' + esc(t('lb_fitted_on').replace('{d}', fmtD(o.fitted_date))) + '</div>' : '') + '</td>' +
    '<td><span class="ltr">' + esc(money(o.cost || 0)) + '</span></td>' +
    '<td>' + labStatusChip(o.status) + '</td>' +
    '<td><div class="acts"><button type="button" class="btn small ghost" data-lb-edit-order="' + esc(o.id) + '" title="' + esc(t('lb_edit')) + '" aria-label="' +
    esc(t('lb_edit')) + '">' + opsIcon('i-edit') + '</button><button type="button" class="btn small danger" data-xdel="lab:' + esc(o.id) + '" title="' +
    esc(t('lb_delete')) + '" aria-label="' + esc(t('lb_delete')) + '">' + opsIcon('i-trash') + '</button></div></td></tr>';
}
function labOrderHead(withPatient) {
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  return '<thead><tr>' + (withPatient ? th('th_patient') : '') + th('th_work') + th('th_teeth') + th('th_lab') + th('th_sent') + th('th_due') +
    th('th_received') + th('th_cost') + th('th_status') + th('') + '</tr></thead>';
}
function drawLab() {
  var box = $('labBody');
  if (!box) return;
  var today = todayStr();
  var owed = opsRound2(LAB.labs.reduce(function (s, l) { return s + (Number(l.remaining) || 0); }, 0));
  var shown = labOrdersShown(LAB.orders, LAB.lab, LAB.which);
  var hidden = LAB.orders.length - shown.length;
  var h = '<div class="panel-head lab-head"><span class="chip ' + (owed > 0.001 ? 'off' : 'ok') + ' lab-owed">' +
    esc(t('lb_remaining_all').replace('{x}', money(owed))) + '</span><span class="grow"></span>' +
    '<button type="button" class="btn primary" data-lb-order="">' + opsIcon('i-plus') + '<span>' + esc(t('lb_new_order')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-lb-newlab>' + opsIcon('i-flask') + '<span>' + esc(t('lb_new_lab')) + '</span></button></div>';
  h += LAB.labs.length ? '<div class="lab-cards">' + LAB.labs.map(function (l) { return labCard(l, today); }).join('') + '</div>'
    : '<div class="card list-empty lab-empty">' + esc(t('lb_no_labs')) + '</div>';
  h += '<div class="card lab-orders"><div class="panel-head"><h3><span>' + esc(t('lb_orders')) + '</span> <span class="chip" id="labCount">' + shown.length + '</span></h3>' +
    '<select id="labFilterLab" data-native aria-label="' + esc(t('th_lab')) + '"><option value="">' + esc(t('lb_all_labs')) + '</option>' +
    LAB.labs.map(function (l) { return '<option value="' + esc(l.id) + '">' + esc(l.name) + '</option>'; }).join('') + '</select>' +
    '<select id="labFilterWhich" data-native aria-label="' + esc(t('th_status')) + '"><option value="open">' + esc(t('lb_f_open')) + '</option><option value="all">' +
    esc(t('lb_f_all')) + '</option></select></div>' +
    (hidden > 0 ? '<p class="lab-hidden muted">' + esc(t('lb_hidden').replace('{n}', hidden)) + ' <button type="button" class="link" data-lb-showall>' + esc(t('lb_show_all')) + '</button></p>' : '') +
    '<div class="tbl-wrap"><table class="tbl lab-tbl" id="labTable">' + labOrderHead(true) + '<tbody>' +
    (shown.map(function (o) { return labOrderRow(o, today, true); }).join('') || '<tr><td colspan="10" class="empty">' + esc(t('lb_none')) + '</td></tr>') +
    '</tbody></table></div></div>';
  box.innerHTML = h;
  $('labFilterLab').value = LAB.lab;
  $('labFilterWhich').value = LAB.which;
}
document.addEventListener('change', function (e) {
  if (e.target.id === 'labFilterLab') { LAB.lab = e.target.value; drawLab(); }
  else if (e.target.id === 'labFilterWhich') { LAB.which = e.target.value; drawLab(); }
});
/* ------------------------------------------------------------ lab dialogs */
export function opsField(label, inner, wide, cls) {
  return '<label class="fld' + (wide ? ' wide' : '') + (cls ? ' ' + cls : '') + '"><span>' + esc(t(label)) + '</span>' + inner + '</label>';
}
export function opsDlgRefuse(d, el, text) {
  if (el) { kitMark(el, text); el.focus(); }
  d.querySelector('.dlg-err').textContent = text;
  return false;
}
export function opsDlgFoot(key) {
  return '<div class="dlg-err" role="alert"></div><div class="dlg-foot"><button type="button" class="btn ghost" data-dlg-cancel>' + esc(t('cancel')) +
    '</button><button type="submit" class="btn primary" data-dlg-save>' + esc(t(key || 'save')) + '</button></div>';
}
export function opsDlgWire(d, submit) {
  var form = d.querySelector('form');
  d.querySelector('[data-dlg-cancel]').addEventListener('click', function () { d.close(); });
  form.addEventListener('input', function () { d.querySelector('.dlg-err').textContent = ''; });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    d.querySelector('.dlg-err').textContent = '';
    var btn = d.querySelector('[data-dlg-save]');
    btn.disabled = true;
    try {
      var ok = await submit(form);
      if (ok === false) { btn.disabled = false; return; }
      d.close();
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
      btn.disabled = false;
    }
  });
}
function readCost(text) { return readAmount(text); }
// The order form. opts: {order} to edit, {patientId} from a patient's file,
// {labId} to start with that lab.
async function openLabOrder(opts) {
  opts = opts || {};
  if (!LAB.loaded || LAB.stale) { try { await loadLab(); } catch (e) { showMsg(e.message, 'err'); return null; } }
  var o = opts.order || null;
  var fromFile = !!opts.patientId || !!o;
  var me = ME && ME.role === 'doctor' ? String(ME.id) : '';
  var startLab = o ? labById(o.lab_id) : opts.labId ? labById(opts.labId) : LAB.lab ? labById(LAB.lab) : LAB.labs.length === 1 ? LAB.labs[0] : null;
  var v = o ? Object.assign({}, o) : { work_type: 'crown_zirconia', status: 'sent', sent_date: todayStr(), doctor_id: me, cost: '' };
  var d = kitDialog('lab-dlg');
  var pt = opts.patientId ? PATIENTS.find(function (x) { return String(x.id) === String(opts.patientId); }) : null;
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    (fromFile ? '' : opsField('lb_patient', '<select name="patient_id" id="loPatient" data-patients></select>', true)) +
    opsField('f_lab', '<input name="lab" id="loLab" list="loLabs" dir="auto" autocomplete="off"><datalist id="loLabs">' +
      LAB.labs.map(function (l) { return '<option value="' + esc(l.name) + '"></option>'; }).join('') + '</datalist>') +
    opsField('f_work_type', '<select name="work_type" id="loWork" data-native></select>') +
    opsField('f_teeth', '<input name="teeth" id="loTeeth" dir="ltr">') +
    opsField('f_shade', '<input name="shade" id="loShade" dir="ltr" data-sugg="lab_shade">') +
    opsField('lb_doctor', '<select name="doctor_id" id="loDoctor" data-doctors></select>') +
    opsField('f_lab_status', '<select name="status" id="loStatus" data-native>' + LAB_STATUS.map(function (s) {
      return '<option value="' + s + '">' + esc(labStatusLabel(s)) + '</option>'; }).join('') + '</select>') +
    opsField('f_sent_date', '<input type="date" name="sent_date">') +
    opsField('f_due_date', '<input type="date" name="due_date">') +
    opsField('f_received_date', '<input type="date" name="received_date">') +
    opsField('f_fitted_date', '<input type="date" name="fitted_date">') +
    opsField('f_cost', '<input name="cost" id="loCost" inputmode="decimal" dir="ltr">') +
    opsField('f_lab_notes', '<textarea name="notes" dir="auto"></textarea>', true) +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = o ? t('lb_order_edit') : pt ? t('lb_order_for').replace('{p}', pt.name) : t('lb_order_title');
  var form = d.querySelector('form');
  var el = form.elements;
  var curLab = function () {
    var name = el.lab.value.trim();
    return LAB.labs.find(function (l) { return l.name === name; }) || null;
  };
  // the chosen lab's priced work comes first, starred with its price
  var fillWork = function () {
    var keep = el.work_type.value || v.work_type || 'crown_zirconia';
    var lab = curLab();
    var prices = lab && lab.prices ? lab.prices : {};
    var priced = LAB_WORK.filter(function (w) { return Object.prototype.hasOwnProperty.call(prices, w); });
    var rest = LAB_WORK.filter(function (w) { return priced.indexOf(w) < 0; });
    el.work_type.innerHTML = priced.map(function (w) {
      return '<option value="' + w + '">\u2605 ' + esc(workLabel(w)) + ' \u2014 ' + esc(money(prices[w])) + '</option>';
    }).concat(rest.map(function (w) { return '<option value="' + w + '">' + esc(workLabel(w)) + '</option>'; })).join('');
    el.work_type.value = LAB_WORK.indexOf(keep) >= 0 ? keep : 'other';
  };
  var autoCost = null;
  var fillCost = function () {
    var lab = curLab();
    var c = lab ? labCost(lab.prices, el.work_type.value, el.teeth.value) : null;
    if (c === null) return;
    el.cost.value = String(c);
    autoCost = el.cost.value;
  };
  el.lab.value = startLab ? startLab.name : o ? o.lab_name || '' : '';
  fillWork();
  ['teeth', 'shade', 'status', 'sent_date', 'due_date', 'received_date', 'fitted_date', 'notes'].forEach(function (k) {
    if (v[k] != null) el[k].value = String(v[k]);
  });
  el.cost.value = v.cost === '' || v.cost == null ? '' : String(v.cost);
  kitApply(form);
  applyI18n();   // fills the patient and doctor pickers
  el.doctor_id.value = v.doctor_id == null ? '' : String(v.doctor_id);
  if (!o && !el.cost.value) fillCost();
  el.lab.addEventListener('input', function () { fillWork(); if (!el.cost.value || el.cost.value === autoCost) fillCost(); });
  el.work_type.addEventListener('change', fillCost);
  el.teeth.addEventListener('input', function () { if (!el.cost.value || el.cost.value === autoCost) fillCost(); });
  opsDlgWire(d, async function () {
    var pid = fromFile ? (o ? o.patient_id : opts.patientId) : el.patient_id.value;
    if (!pid) return opsDlgRefuse(d, el.patient_id, t('lb_need_patient'));
    var cost = readCost(el.cost.value);
    if (cost === null) cost = 0;
    if (isNaN(cost) || cost < 0) return opsDlgRefuse(d, el.cost, t('lb_cost_bad'));
    kitMark(el.cost, '');
    var body = {
      doctor_id: el.doctor_id.value ? Number(el.doctor_id.value) : null,
      work_type: el.work_type.value, teeth: el.teeth.value.trim(), shade: el.shade.value.trim(), status: el.status.value,
      sent_date: el.sent_date.value, due_date: el.due_date.value, cost: cost, notes: el.notes.value.trim()
    };
    // an empty date is left to the server, which fills it on receiving and fitting
    if (el.received_date.value) body.received_date = el.received_date.value;
    if (el.fitted_date.value) body.fitted_date = el.fitted_date.value;
    var lab = curLab();
    if (lab) body.lab_id = lab.id; else body.lab_name = el.lab.value.trim();
    var r;
    if (o) r = await api('/api/lab/' + encodeURIComponent(o.id), 'PUT', body);
    else { body.patient_id = Number(pid); r = await api('/api/lab', 'POST', body); }
    if (!(r && r.pending)) showMsg(t('lb_saved'), 'ok');
    await labChanged();
  });
  d.showModal();
  (fromFile ? el.lab : el.patient_id).focus();
  return d;
}
// The lab form; prices, a tick and a box per work type, when editing.
function openLabForm(lab) {
  var d = kitDialog('lab-dlg');
  var prices = lab && lab.prices ? lab.prices : {};
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    opsField('f_lab_name', '<input name="name" id="lfName" dir="auto">') +
    opsField('f_lab_phone', '<input name="phone" id="lfPhone" dir="ltr" inputmode="tel">') +
    opsField('f_lab_contact', '<input name="contact" dir="auto">') +
    opsField('f_lab_address', '<input name="address" dir="auto">') +
    opsField('f_lab_notes', '<textarea name="notes" dir="auto"></textarea>', true) +
    (lab ? '<fieldset class="wide lab-price-grid"><legend>' + esc(t('f_lab_prices')) + '</legend>' + LAB_WORK.map(function (w) {
      var has = Object.prototype.hasOwnProperty.call(prices, w);
      return '<label class="lab-price-row"><input type="checkbox" data-price-on="' + w + '"' + (has ? ' checked' : '') + '>' +
        '<span>' + esc(workLabel(w)) + '</span><input class="lab-price-box" data-price="' + w + '" inputmode="decimal" dir="ltr" value="' +
        (has ? esc(prices[w]) : '') + '" aria-label="' + esc(workLabel(w)) + '"></label>';
    }).join('') + '</fieldset>' : '') +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = lab ? t('lb_lab_edit').replace('{n}', lab.name) : t('lb_lab_title');
  var form = d.querySelector('form');
  var el = form.elements;
  if (lab) ['name', 'phone', 'contact', 'address', 'notes'].forEach(function (k) { el[k].value = lab[k] == null ? '' : String(lab[k]); });
  kitApply(form);
  // typing a price ticks its work type
  form.addEventListener('input', function (e) {
    var w = e.target.getAttribute && e.target.getAttribute('data-price');
    if (w && e.target.value.trim()) form.querySelector('[data-price-on="' + w + '"]').checked = true;
  });
  opsDlgWire(d, async function () {
    var name = el.name.value.trim();
    if (!name) return opsDlgRefuse(d, el.name, t('lb_name_req'));
    var body = { name: name, phone: el.phone.value.trim(), contact: el.contact.value.trim(), address: el.address.value.trim(), notes: el.notes.value.trim() };
    if (lab) {
      var out = {};
      var bad = null;
      LAB_WORK.forEach(function (w) {
        if (!form.querySelector('[data-price-on="' + w + '"]').checked) return;
        var box = form.querySelector('[data-price="' + w + '"]');
        var p = readCost(box.value);
        if (p === null) p = 0;
        if (isNaN(p) && !bad) bad = box;
        out[w] = p;
      });
      if (bad) return opsDlgRefuse(d, bad, t('lb_price_bad'));
      body.prices = out;
    }
    var r = lab ? await api('/api/labs/' + encodeURIComponent(lab.id), 'PUT', body) : await api('/api/labs', 'POST', body);
    if (!(r && r.pending)) showMsg(t('lb_lab_saved'), 'ok');
    await labChanged();
  });
  d.showModal();
  el.name.focus();
  return d;
}
function openLabPay(lab) {
  var d = kitDialog('narrow-dlg lab-dlg');
  var rem = Number(lab.remaining) || 0;
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    opsField('lb_paid', '<input name="amount" id="lpAmount" inputmode="decimal" dir="ltr" value="' + (rem > 0 ? esc(opsRound2(rem)) : '') + '">') +
    opsField('th_date', '<input type="date" name="date" value="' + todayStr() + '">') +
    opsField('th_method', '<select name="method" data-native>' + LAB_PAY_METHODS.map(function (m) {
      return '<option value="' + m + '">' + esc(t('pm_' + m)) + '</option>'; }).join('') + '</select>') +
    opsField('th_note', '<input name="note" dir="auto">') +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('lb_pay_title').replace('{n}', lab.name);
  var form = d.querySelector('form');
  kitApply(form);
  opsDlgWire(d, async function () {
    var el = form.elements;
    var a = readCost(el.amount.value);
    if (a === null || isNaN(a) || a <= 0) return opsDlgRefuse(d, el.amount, t('lb_amount_bad'));
    var r = await api('/api/labs/' + encodeURIComponent(lab.id) + '/pay', 'POST',
      { amount: a, date: el.date.value, method: el.method.value, note: el.note.value.trim() });
    if (!(r && r.pending)) showMsg(t('lb_paid_ok').replace('{x}', money(a)), 'ok');
    await labChanged();
    if (LAB_STMT.id === String(lab.id)) await drawLabStatement();
  });
  d.showModal();
  form.elements.amount.focus();
  return d;
}
// The statement dialog stays open while payments are added or removed.
var LAB_STMT = { id: '', dlg: null, data: null };
function stmtDesc(e) {
  if (e.kind === 'payment') {
    var m = LAB_PAY_METHODS.indexOf(e.method) >= 0 ? t('pm_' + e.method) : String(e.method || '');
    return t('lb_kind_payment') + ' \u2014 ' + m + (e.note ? ' \u2014 ' + e.note : '');
  }
  return [workLabel(e.work_type), e.teeth, e.patient].filter(Boolean).join(' \u2014 ');
}
function stmtTable(s, withDelete) {
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var rows = s.statement || [];
  var lab = s.lab || {};
  return '<table class="tbl lab-stmt"><thead><tr>' + th('th_date') + th('lb_desc') + th('lb_debit') + th('lb_credit') + th('lb_balance') +
    (withDelete ? th('') : '') + '</tr></thead><tbody>' + (rows.map(function (e) {
    return '<tr data-entry="' + esc(e.kind + ':' + e.id) + '"><td>' + dateCell(e.date) + '</td><td dir="auto">' + esc(stmtDesc(e)) + '</td>' +
      '<td><span class="ltr">' + (Number(e.debit) ? esc(money(e.debit)) : '') + '</span></td><td><span class="ltr">' + (Number(e.credit) ? esc(money(e.credit)) : '') + '</span></td>' +
      '<td><b class="ltr">' + esc(money(e.balance)) + '</b></td>' +
      (withDelete ? '<td>' + (e.kind === 'payment' ? '<button type="button" class="btn small danger" data-xdel="labs/' + esc(lab.id) + '/payments:' + esc(e.id) +
        '" title="' + esc(t('lb_delete')) + '" aria-label="' + esc(t('lb_delete')) + '">' + opsIcon('i-trash') + '</button>' : '') + '</td>' : '') + '</tr>';
  }).join('') || '<tr><td colspan="' + (withDelete ? 6 : 5) + '" class="empty">' + esc(t('lb_stmt_none')) + '</td></tr>') + '</tbody>' +
    '<tfoot><tr><th colspan="2">' + esc(t('lb_total')) + ' <span class="ltr">' + esc(money(lab.total || 0)) + '</span> \u00b7 ' + esc(t('lb_paid')) +
    ' <span class="ltr">' + esc(money(lab.paid || 0)) + '</span></th><th colspan="' + (withDelete ? 4 : 3) + '">' + esc(t('lb_remaining')) +
    ' <b class="ltr lab-stmt-rem">' + esc(money(lab.remaining || 0)) + '</b></th></tr></tfoot></table>';
}
function stmtLabInfo(lab) {
  return '<div class="lab-stmt-info"><b dir="auto">' + esc(lab.name || '') + '</b>' +
    (lab.phone ? ' \u00b7 <span class="ltr">' + esc(lab.phone) + '</span>' : '') + (lab.contact ? ' \u00b7 <span dir="auto">' + esc(lab.contact) + '</span>' : '') +
    (lab.address ? ' \u00b7 <span dir="auto">' + esc(lab.address) + '</span>' : '') + '</div>';
}
async function drawLabStatement() {
  var d = LAB_STMT.dlg;
  if (!d || !d.open) return;
  var s = await api('/api/labs/' + encodeURIComponent(LAB_STMT.id) + '/statement');
  LAB_STMT.data = s;
  // the delete buttons' confirmation names the payment
  DELETE_NAMES['labs/' + LAB_STMT.id + '/payments'] = delPayName;
  d.querySelector('h2').textContent = t('lb_stmt_title').replace('{n}', (s.lab && s.lab.name) || '');
  d.querySelector('.lab-stmt-body').innerHTML = stmtLabInfo(s.lab || {}) + '<div class="tbl-wrap">' + stmtTable(s, hasPerm('payments.write')) + '</div>';
}
async function openLabStatement(id) {
  var d = kitDialog('wide-dlg lab-dlg');
  d.innerHTML = '<div class="dlg-head"><h2></h2></div><div class="lab-stmt-body"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-dlg-cancel>' + esc(t('close')) + '</button>' +
    '<button type="button" class="btn primary" data-lb-print>' + opsIcon('i-print') + '<span>' + esc(t('lb_print')) + '</span></button></div>';
  d.querySelector('[data-dlg-cancel]').addEventListener('click', function () { d.close(); });
  d.querySelector('[data-lb-print]').addEventListener('click', function () {
    var s = LAB_STMT.data;
    if (!s) return;
    odonixPrint('<h2>' + esc(t('lb_stmt_title').replace('{n}', (s.lab && s.lab.name) || '')) + '</h2>' + stmtLabInfo(s.lab || {}) + stmtTable(s, false));
  });
  d.addEventListener('close', function () { if (LAB_STMT.dlg === d) LAB_STMT.dlg = null; });
  LAB_STMT.id = String(id);
  LAB_STMT.dlg = d;
  LAB_STMT.data = null;
  d.showModal();
  try { await drawLabStatement(); } catch (e) { showMsg(e.message, 'err'); d.close(); }
  return d;
}
DELETE_NAMES.lab = function (id) {
  var all = LAB.orders.concat(CUR_DATA.lab ? CUR_DATA.lab : []);
  var o = all.find(function (x) { return String(x.id) === String(id); });
  if (!o) return null;
  return { text: t('lb_del_order').replace('{w}', workLabel(o.work_type)).replace('{p}', o.patient_name || ''), trash: false };
};
DELETE_NAMES.labs = function (id) {
  var l = labById(id);
  return l ? { text: t('lb_del_lab').replace('{n}', l.name), trash: false } : null;
};
function delPayName(id) {
  var e = LAB_STMT.data && (LAB_STMT.data.statement || []).find(function (x) { return x.kind === 'payment' && String(x.id) === String(id); });
  return e ? { text: t('lb_del_pay').replace('{a}', money(e.credit)).replace('{d}', fmtD(e.date)), trash: false } : null;
}
// Deletions through the form kit's buttons: lab orders, labs and lab payments.
/* ------------------------------------------------------------ patient file */
function drawLabPanel(box, p, d) {
  var list = d.lab || [];
  var today = todayStr();
  box.innerHTML = '<div class="panel-head"><h3>' + esc(t('tab_lab')) + '</h3><span class="grow"></span>' +
    (hasPerm('lab') ? '<button type="button" class="btn small primary" data-lb-order-pt="' + esc(p.id) + '">' + opsIcon('i-plus') + '<span>' +
      esc(t('lb_new_order')) + '</span></button>' : '') + '</div>' +
    (list.length ? '<div class="tbl-wrap"><table class="tbl lab-tbl pf-lab">' + labOrderHead(false) + '<tbody>' +
      list.map(function (o) { return labOrderRow(o, today, false); }).join('') + '</tbody></table></div>'
      : '<div class="list-empty pf-empty">' + esc(t('lb_patient_none')) + '</div>');
}
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-lb-order], [data-lb-newlab], [data-lb-pay], [data-lb-stmt], [data-lb-only], [data-lb-edit], ' +
    '[data-lb-edit-order], [data-lb-showall], [data-lb-order-pt]');
  if (!el || el.disabled) return;
  var a = function (n) { return el.getAttribute(n); };
  if (el.hasAttribute('data-lb-order')) openLabOrder({ labId: a('data-lb-order') });
  else if (el.hasAttribute('data-lb-order-pt')) openLabOrder({ patientId: a('data-lb-order-pt') });
  else if (el.hasAttribute('data-lb-newlab')) openLabForm(null);
  else if (el.hasAttribute('data-lb-pay')) { var l = labById(a('data-lb-pay')); if (l) openLabPay(l); }
  else if (el.hasAttribute('data-lb-stmt')) openLabStatement(a('data-lb-stmt'));
  else if (el.hasAttribute('data-lb-only')) {
    LAB.lab = LAB.lab === a('data-lb-only') ? '' : a('data-lb-only');
    drawLab();
  } else if (el.hasAttribute('data-lb-edit')) { var m = labById(a('data-lb-edit')); if (m) openLabForm(m); }
  else if (el.hasAttribute('data-lb-edit-order')) {
    var id = a('data-lb-edit-order');
    var all = LAB.orders.concat(CUR_DATA.lab ? CUR_DATA.lab : []);
    var o = all.find(function (x) { return String(x.id) === String(id); });
    if (o) openLabOrder({ order: o });
  } else if (el.hasAttribute('data-lb-showall')) { LAB.which = 'all'; LAB.lab = ''; drawLab(); }
});
register({
  view: 'lab',
  texts: TEXTS,
  deleteNames: DELETE_NAMES,
  patientTab: { lab: drawLabPanel },
  render: function () {
    if (viewOpened()) LAB.stale = true;
    renderLab();
  },
  afterChange: async function (entity) {
    var e = String(entity || '');
    if (e === 'lab' || e === 'labs' || /^labs\/\d+\/payments$/.test(e)) {
      LAB.stale = true;
      if (CURRENT_VIEW === 'lab') { try { await loadLab(); } catch (ex) { /* the next render says it */ } }
      if (LAB_STMT.dlg) { try { await drawLabStatement(); } catch (ex) { /* kept as it was */ } }
    }
  },
  errors: [
    ['lab not found', 'المعمل ده مش موجود، ممكن يكون اتحذف.', 'This lab was not found; it may have been deleted.'],
    ['lab order not found', 'طلب المعمل ده مش موجود، ممكن يكون اتحذف.', 'This lab order was not found; it may have been deleted.'],
    ['cost must be a positive number', 'التكلفة لازم تكون رقم من صفر وطالع.', 'The cost must be a number, zero or more.'],
    ['prices must be numbers', 'الأسعار لازم تكون أرقام.', 'Prices must be numbers.'],
    ['between 1 and 30 rooms', 'عدد الغرف من 1 لـ 30.', 'The clinic has between 1 and 30 rooms.'],
    ['unknown action', 'الإجراء ده مش معروف.', 'This action is not known.'],
    ['appointment not found', 'الموعد ده مش موجود، ممكن يكون اتحذف.', 'This appointment was not found; it may have been deleted.'],
    ['bad date', 'التاريخ مش صحيح.', 'The date is not valid.'],
    ['amount is too large', 'المبلغ كبير أوي.', 'The amount is too large.']
  ]
});
