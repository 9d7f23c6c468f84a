// Money: the finance view (payments, refunds, treatments, invoices), the
// patient file's payments tab, their dialogs and printouts.

import { money, mround2, readAmount } from '../kit/amounts.js';
import { kitMark } from '../kit/checks.js';
import { fmtD, todayStr } from '../kit/dates.js';
import { kitDialog, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { kitApply } from '../kit/fields.js';
import { LANG, t } from '../kit/lang.js';
import { odonixPrint } from '../kit/print.js';
import { clipHtml, esc } from '../kit/text.js';
import { TREATMENT_TYPES } from '../kit/words.js';
import { api } from '../shell/api.js';
import { applyI18n } from '../shell/i18n.js';
import { renderAll, viewOpened } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CURRENT_VIEW, ME, PATIENTS } from '../shell/state.js';
import { approvalPaymentDel } from './approvals.js';
import { CUR_DATA, CUR_PATIENT, CUR_PATIENT_ID, refreshCurrentPatient } from './patient-file.js';
import { localDay, patientName } from './patients.js';

var DELETE_NAMES = {};
var OPTIONS = {};
var TEXTS = {
  ar: {
    pm_cash: 'كاش', pm_transfer: 'تحويل بنكي', pm_wallet: 'محفظة موبايل', pm_instapay: 'إنستاباي',
    mn_take: 'استلام دفعة', mn_new_invoice: 'فاتورة جديدة', mn_refresh: 'تحديث', mn_add_tr: 'إضافة علاج',
    mn_takings: 'إيراد اليوم', mn_takings_day: 'اليوم', mn_takings_total: 'الإجمالي', mn_takings_none: 'مفيش فلوس اتسجلت في اليوم ده.',
    mn_takings_n: '{n} عملية', mn_takings_one: '1 عملية', mn_payments: 'المدفوعات', mn_invoices: 'الفواتير', mn_treatments: 'العلاج',
    mn_f_patient: 'المريض', mn_all_patients: 'كل المرضى', mn_f_from: 'من يوم', mn_f_to: 'لحد يوم', mn_f_method: 'طريقة الدفع',
    mn_all_methods: 'كل الطرق', mn_f_kind: 'النوع', mn_all_kinds: 'الكل', mn_kind_payment: 'دفعة', mn_kind_refund: 'مرتجع',
    mn_clear: 'مسح الفلاتر', mn_count: '{n} عملية · صافي {x}', mn_none: 'مفيش مدفوعات.', mn_no_match: 'مفيش مدفوعات مطابقة.',
    mn_inv_none: 'مفيش فواتير.', mn_shown: 'ظاهر {n} من {m} — ضيّق البحث بالفلاتر، أو', mn_more: 'اعرض أكتر', mn_tr_none: 'مفيش علاج مسجل.',
    th_date: 'التاريخ', th_patient: 'المريض', th_amount: 'المبلغ', th_method: 'الطريقة', th_kind: 'النوع', th_for: 'عن',
    th_note: 'ملاحظة', th_number: 'رقم الفاتورة', th_total: 'الإجمالي', th_type: 'الإجراء', th_tooth: 'السنة',
    th_cost: 'التكلفة', th_paid: 'المدفوع', th_remaining: 'الباقي',
    mn_on_account: 'على الحساب', mn_refund_of: 'رد من دفعة #{n}', mn_pay: 'دفع', mn_refund: 'رد مبلغ', mn_receipt: 'إيصال',
    mn_print: 'طباعة', mn_statement: 'طباعة كشف الحساب',
    mn_amount: 'المبلغ', mn_method: 'طريقة الدفع', mn_treatment: 'العلاج', mn_note: 'ملاحظة', mn_date: 'التاريخ',
    mn_paid_now: 'المدفوع دلوقتي', mn_save_print: 'حفظ وطباعة إيصال', mn_reason: 'سبب الرد',
    mn_pay_title: 'استلام دفعة', mn_pay_for: 'دفعة — {p}', mn_paid_ok: 'اتسجلت دفعة {x}', mn_tr_added: 'اتسجل العلاج',
    mn_tr_title: 'إضافة علاج — {p}', mn_rf_title: 'رد مبلغ من الدفعة #{n}', mn_rf_left: 'دفعة {a} بتاريخ {d} — اترد منها {r}، والباقي اللي ممكن يترد {x}.',
    mn_rf_nothing: 'الدفعة دي اترد مبلغها كله.', mn_rf_ok: 'اترد {x}', mn_rf_too_much: 'المبلغ أكبر من اللي ممكن يترد ({x}).',
    mn_amount_bad: 'اكتب مبلغ صحيح أكبر من صفر', mn_amount_over: 'المبلغ أكبر من الباقي على العلاج ({x})',
    mn_reason_req: 'اكتب سبب الرد', mn_patient_req: 'اختار المريض',
    mn_del_pay: 'تحذف دفعة {a} بتاريخ {d} للمريض {p}؟', mn_del_pay_refunds: 'والمرتجعات بتاعتها ({n}، مجموعها {x}) هتتحذف معاها.',
    mn_del_refund: 'تحذف المرتجع {a} بتاريخ {d} للمريض {p}؟ المبلغ هيرجع محسوب مدفوع.',
    mn_del_tr: 'تحذف العلاج {t} بتاريخ {d} للمريض {p}؟', mn_del_inv: 'تحذف الفاتورة {n} للمريض {p}؟ المدفوعات مش هتتأثر.',
    inv_title: 'فاتورة جديدة', inv_patient: 'المريض', inv_trs: 'العلاج اللي في الفاتورة', inv_tick_all: 'علّم الكل', inv_no_trs: 'المريض ده مفيش له علاج مسجل.',
    inv_extra: 'بنود إضافية (كل بند في سطر: الوصف|السنة|السعر)', inv_extra_ph: 'أشعة بانوراما||300',
    inv_discount: 'الخصم', inv_subtotal: 'المجموع', inv_total: 'الإجمالي', inv_create: 'إنشاء وطباعة',
    inv_req: 'اختار المريض وبنود الفاتورة.', inv_pick_one: 'اختار علاج واحد على الأقل أو اكتب بند إضافي.',
    inv_disc_bad: 'الخصم لازم يكون رقم من صفر لحد مجموع الفاتورة ({x}).', inv_created: 'اتعملت الفاتورة {n}',
    pr_invoice: 'فاتورة', pr_receipt: 'إيصال استلام مبلغ', pr_refund: 'إيصال رد مبلغ', pr_statement: 'كشف حساب مريض',
    pr_no: 'رقم', pr_patient: 'اسم المريض', pr_phone: 'الموبايل', pr_date: 'التاريخ', pr_file: 'رقم الملف',
    pr_desc: 'البيان', pr_qty_price: 'الكمية × السعر', pr_price: 'السعر', pr_line: 'القيمة', pr_subtotal: 'المجموع', pr_discount: 'الخصم',
    pr_total: 'الإجمالي', pr_paid: 'المدفوع', pr_remaining: 'الباقي', pr_amount_in: 'المبلغ المستلم', pr_amount_out: 'المبلغ المردود',
    pr_method: 'طريقة الدفع', pr_for: 'عن', pr_tr_left: 'الباقي على العلاج', pr_reason: 'السبب', pr_by: 'المستلم',
    pr_thanks: 'شكراً لزيارتكم — نتمنى لكم دوام الصحة'
  },
  en: {
    pm_cash: 'Cash', pm_transfer: 'Bank transfer', pm_wallet: 'Mobile wallet', pm_instapay: 'InstaPay',
    mn_take: 'Take a payment', mn_new_invoice: 'New invoice', mn_refresh: 'Refresh', mn_add_tr: 'Add treatment',
    mn_takings: 'Takings of the day', mn_takings_day: 'Day', mn_takings_total: 'Total', mn_takings_none: 'No money recorded on that day.',
    mn_takings_n: '{n} entries', mn_takings_one: '1 entry', mn_payments: 'Payments', mn_invoices: 'Invoices', mn_treatments: 'Treatments',
    mn_f_patient: 'Patient', mn_all_patients: 'All patients', mn_f_from: 'From', mn_f_to: 'To', mn_f_method: 'Method',
    mn_all_methods: 'All methods', mn_f_kind: 'Kind', mn_all_kinds: 'All', mn_kind_payment: 'Payment', mn_kind_refund: 'Refund',
    mn_clear: 'Clear filters', mn_count: '{n} entries · net {x}', mn_none: 'No payments yet.', mn_no_match: 'No payment matches.',
    mn_inv_none: 'No invoices yet.', mn_shown: 'Showing {n} of {m}. Narrow the filters, or', mn_more: 'show more', mn_tr_none: 'No treatments recorded.',
    th_date: 'Date', th_patient: 'Patient', th_amount: 'Amount', th_method: 'Method', th_kind: 'Kind', th_for: 'For',
    th_note: 'Note', th_number: 'Invoice no.', th_total: 'Total', th_type: 'Procedure', th_tooth: 'Tooth',
    th_cost: 'Cost', th_paid: 'Paid', th_remaining: 'Remaining',
    mn_on_account: 'On account', mn_refund_of: 'Refund of payment #{n}', mn_pay: 'Pay', mn_refund: 'Refund', mn_receipt: 'Receipt',
    mn_print: 'Print', mn_statement: 'Print account statement',
    mn_amount: 'Amount', mn_method: 'Method', mn_treatment: 'Treatment', mn_note: 'Note', mn_date: 'Date',
    mn_paid_now: 'Paid now', mn_save_print: 'Save and print receipt', mn_reason: 'Reason for the refund',
    mn_pay_title: 'Take a payment', mn_pay_for: 'Payment — {p}', mn_paid_ok: 'Payment of {x} recorded', mn_tr_added: 'Treatment added',
    mn_tr_title: 'Add treatment — {p}', mn_rf_title: 'Refund from payment #{n}', mn_rf_left: 'Payment of {a} on {d}: {r} refunded so far, {x} can still be refunded.',
    mn_rf_nothing: 'This payment has been refunded in full.', mn_rf_ok: '{x} refunded', mn_rf_too_much: 'The amount is more than what can still be refunded ({x}).',
    mn_amount_bad: 'Enter a valid amount above zero', mn_amount_over: 'The amount is more than what is left on the treatment ({x})',
    mn_reason_req: 'Enter the reason for the refund', mn_patient_req: 'Choose the patient',
    mn_del_pay: 'Delete the payment of {a} on {d} by {p}?', mn_del_pay_refunds: 'Its refunds ({n}, {x} in all) are deleted with it.',
    mn_del_refund: 'Delete the refund of {a} on {d} for {p}? The amount counts as paid again.',
    mn_del_tr: 'Delete the treatment {t} of {d} for {p}?', mn_del_inv: 'Delete invoice {n} of {p}? Payments are not affected.',
    inv_title: 'New invoice', inv_patient: 'Patient', inv_trs: 'Treatments on the invoice', inv_tick_all: 'Tick all', inv_no_trs: 'This patient has no treatments recorded.',
    inv_extra: 'Extra items (one per line: description|tooth|price)', inv_extra_ph: 'Panoramic X-ray||300',
    inv_discount: 'Discount', inv_subtotal: 'Subtotal', inv_total: 'Total', inv_create: 'Create and print',
    inv_req: 'Choose the patient and the invoice items.', inv_pick_one: 'Pick at least one treatment or type an extra item.',
    inv_disc_bad: 'The discount must be a number from zero up to the subtotal ({x}).', inv_created: 'Invoice {n} created',
    pr_invoice: 'Invoice', pr_receipt: 'Payment receipt', pr_refund: 'Refund receipt', pr_statement: 'Patient account statement',
    pr_no: 'No.', pr_patient: 'Patient', pr_phone: 'Mobile', pr_date: 'Date', pr_file: 'File no.',
    pr_desc: 'Description', pr_qty_price: 'Qty × price', pr_price: 'Price', pr_line: 'Amount', pr_subtotal: 'Subtotal', pr_discount: 'Discount',
    pr_total: 'Total', pr_paid: 'Paid', pr_remaining: 'Remaining', pr_amount_in: 'Amount received', pr_amount_out: 'Amount refunded',
    pr_method: 'Method', pr_for: 'For', pr_tr_left: 'Left to pay on this treatment', pr_reason: 'Reason', pr_by: 'Received by',
    pr_thanks: 'Thank you for your visit'
  }
};
export var PAY_METHODS = ['cash', 'transfer', 'wallet', 'instapay'];
OPTIONS.pay_method = PAY_METHODS.map(function (k) { return [k, 'pm_' + k]; });
function methodLabel(m) { return m && PAY_METHODS.indexOf(m) >= 0 ? t('pm_' + m) : String(m || ''); }
function typeLabel(type) {
  var k = 'tt_' + type;
  return type && t(k) !== k ? t(k) : String(type || '');
}
function treatmentLabel(tr) { return tr ? typeLabel(tr.type) + (tr.tooth ? ' · ' + tr.tooth : '') : ''; }
// A treatment as a line of a list box, with what is left on it. Option text
// cannot isolate a procedure typed in Arabic, so the English line opens with the
// date and names the tooth in words: such a name then stands between Latin parts
// and never draws the numbers beside it into its own reading order.
function treatmentOption(tr) {
  var left = t('th_remaining') + ' ' + money(tr.remaining);
  if (LANG !== 'en') return treatmentLabel(tr) + ' — ' + fmtD(tr.date) + ' — ' + left;
  return fmtD(tr.date) + ' — ' + typeLabel(tr.type) + (tr.tooth ? ' · ' + t('th_tooth') + ' ' + tr.tooth : '') + ' — ' + left;
}
// The refund link: a refund row's note starts with "refund-of:<id>: ".
var REFUND_RE = /^refund-of:(\d+): ?/;
export function refundOf(p) {
  var m = p && p.kind === 'refund' ? REFUND_RE.exec(String(p.note || '')) : null;
  return m ? m[1] : '';
}
function noteText(p) { return String((p && p.note) || '').replace(p && p.kind === 'refund' ? REFUND_RE : /^$/, ''); }
// The live refunds of one payment in a list of payments.
export function refundsOf(list, id) {
  return (list || []).filter(function (x) { return !x.deleted_at && refundOf(x) === String(id); });
}
// What has been refunded of each payment in a list, by payment id: built in
// one pass and kept per list, so a long list is not searched once per row.
var REFUND_INDEX = new WeakMap();
function refundIndex(list) {
  var ix = REFUND_INDEX.get(list);
  if (!ix) {
    ix = {};
    list.forEach(function (x) {
      var of = !x.deleted_at && refundOf(x);
      if (of) ix[of] = (ix[of] || 0) - (Number(x.amount) || 0);
    });
    REFUND_INDEX.set(list, ix);
  }
  return ix;
}
// How much of a payment can still be refunded.
export function refundable(p, list) {
  var done = refundIndex(list || [])[String(p.id)] || 0;
  return { refunded: mround2(done), left: mround2((Number(p.amount) || 0) - done) };
}
function payDay(p) { return p.date || localDay(p.created_at); }
// The day's takings: net amount per method (refunds subtract), and the total.
export function takingsOf(list, day) {
  var by = {}, order = [], total = 0, n = 0;
  (list || []).forEach(function (p) {
    if (p.deleted_at || payDay(p) !== day) return;
    var m = p.method || 'cash';
    if (!(m in by)) { by[m] = { method: m, amount: 0, count: 0 }; order.push(m); }
    by[m].amount += Number(p.amount) || 0;
    by[m].count++;
    total += Number(p.amount) || 0;
    n++;
  });
  order.sort(function (a, b) {
    var ia = PAY_METHODS.indexOf(a), ib = PAY_METHODS.indexOf(b);
    return (ia < 0 ? 99 : ia) - (ib < 0 ? 99 : ib) || a.localeCompare(b);
  });
  return { rows: order.map(function (m) { by[m].amount = mround2(by[m].amount); return by[m]; }), total: mround2(total), count: n };
}
// The payments list's filters: {patient, from, to, method, kind}; empty means any.
export function filterPayments(list, f) {
  return (list || []).filter(function (p) {
    if (f.patient && String(p.patient_id) !== String(f.patient)) return false;
    var d = payDay(p);
    if (f.from && d < f.from) return false;
    if (f.to && d > f.to) return false;
    if (f.method && (p.method || 'cash') !== f.method) return false;
    if (f.kind && (p.kind || 'payment') !== f.kind) return false;
    return true;
  });
}
// Extra invoice items typed one per line as description|tooth|price (qty 1);
// a price that cannot be read counts as 0. Blank lines are skipped.
export function parseExtraItems(text) {
  return String(text || '').split(/\r?\n/).map(function (line) {
    if (!line.trim()) return null;
    var parts = line.split('|');
    var price = readAmount(parts.length > 2 ? parts.slice(2).join('|') : '');
    return { description: parts[0].trim(), tooth: (parts[1] || '').trim(), qty: 1, price: price === null || isNaN(price) ? 0 : price };
  }).filter(Boolean);
}
// Paid and remaining on a freshly printed invoice: what was paid on its
// ticked treatments plus the patient's payments tied to no treatment (the
// patient's net paid total less what was paid on all their treatments, only
// when positive), capped at the invoice total; the remaining never below 0.
export function invoicePaid(total, ticked, all, patientPaidTotal) {
  var sum = function (l) { return (l || []).reduce(function (s, x) { return s + (Number(x.paid) || 0); }, 0); };
  var loose = (Number(patientPaidTotal) || 0) - sum(all);
  var paid = sum(ticked) + (loose > 0 ? loose : 0);
  paid = mround2(Math.min(paid, Number(total) || 0));
  return { paid: paid, remaining: mround2(Math.max(0, (Number(total) || 0) - paid)) };
}
/* ------------------------------------------------------------ data */
export var FIN = { payments: null, invoices: null, away: true, seq: 0,
  f: { patient: '', from: '', to: '', method: '', kind: '' }, day: '', limit: 0 };
// The payments list draws this many rows at first, and as many more on request:
// a clinic's whole history would freeze the page as one table.
var FIN_PAGE = 200;
async function loadFinance() {
  var seq = ++FIN.seq;
  var r = await Promise.all([
    api('/api/payments').then(function (x) { return x.payments || []; }),
    api('/api/invoices').then(function (x) { return x.invoices || []; })
  ]);
  if (seq !== FIN.seq) return;
  FIN.payments = r[0];
  FIN.invoices = r[1];
}
async function patientTreatments(pid) {
  return ((await api('/api/treatments?patient=' + encodeURIComponent(pid))).treatments || [])
    .filter(function (x) { return String(x.patient_id) === String(pid); });
}
export function patientOf(id) {
  return PATIENTS.find(function (x) { return String(x.id) === String(id); }) ||
    (CUR_PATIENT && String(CUR_PATIENT.id) === String(id) ? CUR_PATIENT : null);
}
// After a change of money: the open file, the finance lists, then the screen.
async function moneyChanged() {
  var jobs = [];
  if (CUR_PATIENT_ID) jobs.push(refreshCurrentPatient().catch(function () {}));
  if (CURRENT_VIEW === 'finance') jobs.push(loadFinance().catch(function (e) { showMsg(e.message, 'err'); }));
  else FIN.away = true;
  await Promise.all(jobs);
  renderAll();
}
/* ------------------------------------------------------------ markup helpers */
function mIcon(name) { return '<svg class="ic sm"><use href="#' + name + '"/></svg>'; }
function mBtn(attr, cls, icon, label, iconOnly) {
  return '<button type="button" class="btn small ' + cls + '" ' + attr + (iconOnly ? ' title="' + esc(t(label)) + '" aria-label="' + esc(t(label)) + '"' : '') +
    '>' + (icon ? mIcon(icon) : '') + (iconOnly ? '' : '<span>' + esc(t(label)) + '</span>') + '</button>';
}
function amountHtml(x, cls) {
  var v = Number(x) || 0;
  return '<bdi class="amt' + (v < 0 ? ' neg' : '') + (cls ? ' ' + cls : '') + '" dir="ltr">' + esc(money(v)) + '</bdi>';
}
function kindChip(p) {
  return p.kind === 'refund' ? '<span class="chip off">' + esc(t('mn_kind_refund')) + '</span>' : '<span class="chip ok">' + esc(t('mn_kind_payment')) + '</span>';
}
function payForText(p, trs) {
  if (p.kind === 'refund') return t('mn_refund_of').replace('{n}', refundOf(p));
  if (!p.treatment_id) return t('mn_on_account');
  var tr = (trs || []).find(function (x) { return String(x.id) === String(p.treatment_id); });
  return tr ? treatmentLabel(tr) : '#' + p.treatment_id;
}
function payActions(p, list) {
  var h = mBtn('data-m-receipt="' + p.id + '"', 'ghost', 'i-print', 'mn_receipt', true);
  if (hasPerm('payments.write')) {
    if (p.kind !== 'refund' && refundable(p, list).left > 0.001) h += mBtn('data-m-refund="' + p.id + '"', 'ghost', 'i-restore', 'mn_refund');
    var held = approvalPaymentDel(p);
    h += held || mBtn('data-xdel="payments:' + p.id + '"', 'danger', 'i-trash', 'act_delete', true);
  }
  return '<span class="acts">' + h + '</span>';
}
/* ------------------------------------------------------------ finance view */
function buildFinanceView() {
  var fld = function (label, inner) { return '<label class="fld"><span data-i18n="' + label + '">' + esc(t(label)) + '</span>' + inner + '</label>'; };
  var acts = '';
  if (hasPerm('payments.write')) {
    acts += '<button type="button" class="btn primary" data-m-take>' + mIcon('i-cash') + '<span data-i18n="mn_take">' + esc(t('mn_take')) + '</span></button>' +
      '<button type="button" class="btn ghost" data-m-invoice>' + mIcon('i-receipt') + '<span data-i18n="mn_new_invoice">' + esc(t('mn_new_invoice')) + '</span></button>';
  }
  acts += '<button type="button" class="btn ghost" data-m-reload>' + mIcon('i-restore') + '<span data-i18n="mn_refresh">' + esc(t('mn_refresh')) + '</span></button>';
  var h = '<div class="btn-row fin-acts">' + acts + '</div>' +
    '<div class="card"><div class="panel-head"><h3 data-i18n="mn_takings">' + esc(t('mn_takings')) + '</h3>' +
    '<label class="pt-day"><span data-i18n="mn_takings_day">' + esc(t('mn_takings_day')) + '</span><input type="date" id="finDay"></label></div>' +
    '<div id="finTakings" class="takings"></div></div>' +
    '<div class="card"><div class="panel-head"><h3><span data-i18n="mn_payments">' + esc(t('mn_payments')) + '</span> <span class="chip" id="finCount"></span></h3></div>' +
    '<div class="fin-filters" id="finFilters">' +
    fld('mn_f_patient', '<select id="finPatientFilter"></select>') +
    fld('mn_f_from', '<input type="date" id="finFrom">') + fld('mn_f_to', '<input type="date" id="finTo">') +
    fld('mn_f_method', '<select id="finMethod" data-native></select>') + fld('mn_f_kind', '<select id="finKind" data-native></select>') +
    '<button type="button" class="btn ghost small" data-m-clear data-i18n="mn_clear">' + esc(t('mn_clear')) + '</button></div>' +
    '<div class="tbl-wrap"><table class="tbl pay-tbl" id="finPayTable"></table></div></div>' +
    '<div class="card"><div class="panel-head"><h3><span data-i18n="mn_invoices">' + esc(t('mn_invoices')) + '</span></h3></div>' +
    '<div class="tbl-wrap"><table class="tbl inv-tbl" id="finInvTable"></table></div></div>';
  $('financeBody').innerHTML = h;
  FIN.built = ME.id;
  FIN.lang = '';
  $('finDay').value = FIN.day || todayStr();
  ['finFrom', 'finTo', 'finMethod', 'finKind', 'finPatientFilter', 'finDay'].forEach(function (id) {
    $(id).addEventListener('change', readFinFilters);
  });
  applyI18n();
}
function readFinFilters() {
  FIN.f = { patient: $('finPatientFilter').value, from: $('finFrom').value, to: $('finTo').value, method: $('finMethod').value, kind: $('finKind').value };
  FIN.day = $('finDay').value || todayStr();
  FIN.limit = FIN_PAGE;
  drawFinance();
}
function renderFinance() {
  if (!$('finPayTable') || FIN.built !== ME.id) buildFinanceView();
  if (FIN.away || !FIN.payments) {
    FIN.away = false;
    loadFinance().then(drawFinance, function (e) { showMsg(e.message, 'err'); });
  }
  drawFinance();
}
function takingsCount(n) { return n === 1 ? t('mn_takings_one') : t('mn_takings_n').replace('{n}', n); }
function fillSelect(sel, options, keep) {
  sel.innerHTML = options.map(function (o) { return '<option value="' + esc(o[0]) + '">' + esc(o[1]) + '</option>'; }).join('');
  sel.value = keep;
  if (sel.value !== keep) sel.value = '';
}
export function drawFinance() {
  var table = $('finPayTable');
  if (!table || CURRENT_VIEW !== 'finance') return;
  var list = FIN.payments || [];
  // the filters' option lists follow the language and the patients seen
  var pf = $('finPatientFilter');
  if (pf._src !== PATIENTS || pf._lang !== LANG) {
    pf._src = PATIENTS;
    pf._lang = LANG;
    fillSelect(pf, [['', t('mn_all_patients')]].concat(PATIENTS.map(function (p) { return [String(p.id), p.name + (p.phone ? ' — ' + p.phone : '')]; })), FIN.f.patient);
  }
  var methods = PAY_METHODS.slice();
  list.forEach(function (p) { if (p.method && methods.indexOf(p.method) < 0) methods.push(p.method); });
  fillSelect($('finMethod'), [['', t('mn_all_methods')]].concat(methods.map(function (m) { return [m, methodLabel(m)]; })), FIN.f.method);
  fillSelect($('finKind'), [['', t('mn_all_kinds')], ['payment', t('mn_kind_payment')], ['refund', t('mn_kind_refund')]], FIN.f.kind);
  $('finMethod').setAttribute('aria-label', t('mn_f_method'));

  var day = FIN.day || todayStr();
  var tk = takingsOf(list, day);
  $('finTakings').innerHTML = tk.rows.length ? tk.rows.map(function (r) {
    return '<div class="tk-item" data-method="' + esc(r.method) + '"><small>' + esc(methodLabel(r.method)) + '</small>' + amountHtml(r.amount) +
      '<span class="muted">' + esc(takingsCount(r.count)) + '</span></div>';
  }).join('') + '<div class="tk-item tk-total"><small>' + esc(t('mn_takings_total')) + '</small>' + amountHtml(tk.total) +
    '<span class="muted">' + esc(takingsCount(tk.count)) + '</span></div>'
    : '<div class="list-empty">' + esc(t('mn_takings_none')) + '</div>';

  var shown = filterPayments(list, FIN.f);
  var net = mround2(shown.reduce(function (s, p) { return s + (Number(p.amount) || 0); }, 0));
  $('finCount').textContent = t('mn_count').replace('{n}', shown.length).replace('{x}', money(net));
  var th = function (k) { return '<th>' + esc(t(k)) + '</th>'; };
  var limit = FIN.limit || FIN_PAGE;
  table.innerHTML = '<thead><tr>' + th('th_date') + th('th_patient') + th('th_amount') + th('th_method') + th('th_kind') + th('th_note') +
    '<th></th></tr></thead><tbody>' + (shown.length ? shown.slice(0, limit).map(function (p) {
    var note = p.kind === 'refund' ? t('mn_refund_of').replace('{n}', refundOf(p)) + (noteText(p) ? ' — ' + noteText(p) : '') : noteText(p);
    return '<tr data-pay="' + p.id + '" class="' + (p.kind === 'refund' ? 'refund-row' : '') + '"><td><span class="ltr">' + esc(fmtD(payDay(p))) + '</span></td>' +
      '<td><button type="button" class="link" data-open-patient="' + esc(p.patient_id) + '" dir="auto">' + esc(p.patient_name || patientName(p.patient_id)) + '</button></td>' +
      '<td>' + amountHtml(p.amount) + '</td><td>' + esc(methodLabel(p.method)) + '</td><td>' + kindChip(p) + '</td>' +
      '<td>' + (note ? clipHtml(note) : '') + '</td><td>' + payActions(p, list) + '</td></tr>';
  }).join('') + (shown.length > limit ? '<tr class="more-row"><td colspan="7" class="empty">' +
    esc(t('mn_shown').replace('{n}', limit).replace('{m}', shown.length)) + ' <button type="button" class="btn ghost small" data-m-more>' +
    esc(t('mn_more')) + '</button></td></tr>' : '') : '<tr><td colspan="7" class="empty">' + esc(t(list.length ? 'mn_no_match' : 'mn_none')) + '</td></tr>') + '</tbody>';

  var inv = FIN.invoices || [];
  $('finInvTable').innerHTML = '<thead><tr>' + th('th_number') + th('th_date') + th('th_patient') + th('th_total') + '<th></th></tr></thead><tbody>' +
    (inv.length ? inv.map(function (v) { return invoiceRow(v, true); }).join('') : '<tr><td colspan="5" class="empty">' + esc(t('mn_inv_none')) + '</td></tr>') + '</tbody>';
}
function invoiceRow(v, withPatient) {
  var acts = mBtn('data-m-reprint="' + v.id + '"', 'ghost', 'i-print', 'mn_print');
  if (hasPerm('payments.write')) acts += mBtn('data-xdel="invoices:' + v.id + '"', 'danger', 'i-trash', 'act_delete', true);
  return '<tr data-inv="' + v.id + '"><td><span class="ltr">' + esc(v.number) + '</span></td><td><span class="ltr">' + esc(fmtD(localDay(v.created_at))) + '</span></td>' +
    (withPatient ? '<td><bdi>' + esc(v.patient_name || patientName(v.patient_id)) + '</bdi></td>' : '') +
    '<td>' + amountHtml(v.total) + '</td><td><span class="acts">' + acts + '</span></td></tr>';
}
/* ------------------------------------------------------------ dialogs */
function amountInput(name, value, id) {
  return '<input name="' + name + '"' + (id ? ' id="' + id + '"' : '') + ' inputmode="decimal" dir="ltr" autocomplete="off" value="' +
    esc(value == null ? '' : value) + '">';
}
function dlgField(label, inner, wide) {
  return '<label class="fld' + (wide ? ' wide' : '') + '"><span>' + esc(t(label)) + '</span>' + inner + '</label>';
}
function methodOptions(sel) {
  return PAY_METHODS.map(function (m) { return '<option value="' + m + '"' + (m === sel ? ' selected' : '') + '>' + esc(t('pm_' + m)) + '</option>'; }).join('');
}
// The error line of a dialog says what is wrong until the user types again.
function dlgErrClears(d) {
  d.querySelector('form').addEventListener('input', function () { d.querySelector('.dlg-err').textContent = ''; });
}
// Marks a field of a dialog wrong and says why under it and in the error line.
function dlgRefuse(d, el, text) {
  if (el) { kitMark(el, text); el.focus(); }
  d.querySelector('.dlg-err').textContent = text;
  return false;
}
function amountIn(d, el, opts) {
  var v = readAmount(el.value);
  if (v === null || isNaN(v) || v <= 0) return dlgRefuse(d, el, t('mn_amount_bad'));
  if (opts && opts.max != null && v > opts.max + 0.001) return dlgRefuse(d, el, t(opts.overKey).replace('{x}', money(opts.max)));
  kitMark(el, '');
  return v;
}
// Take a payment: against one of the patient's treatments (pre-filled with
// what is left on it) or on account. opts: {patientId, treatmentId, pickPatient}.
async function openPayDialog(opts) {
  opts = opts || {};
  var d = kitDialog('pay-dlg');
  var pick = opts.pickPatient || !opts.patientId;
  var p = opts.patientId ? patientOf(opts.patientId) : null;
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    (pick ? dlgField('mn_f_patient', '<select name="patient_id" id="payPatient" data-patients></select>', true) : '') +
    dlgField('mn_treatment', '<select name="treatment_id" id="payTreatment" data-native></select>', true) +
    dlgField('mn_amount', amountInput('amount', '', 'payAmount')) +
    dlgField('mn_method', '<select name="method" id="payMethod" data-native>' + methodOptions('cash') + '</select>') +
    dlgField('mn_date', '<input type="date" name="date" id="payDate" value="' + todayStr() + '">') +
    dlgField('mn_note', '<input name="note" id="payNote" dir="auto">') +
    '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-pd="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn ghost" data-pd="save">' + esc(t('save')) + '</button>' +
    '<button type="submit" class="btn primary" data-pd="print">' + mIcon('i-print') + '<span>' + esc(t('mn_save_print')) + '</span></button></div></form>';
  d.querySelector('h2').textContent = p ? t('mn_pay_for').replace('{p}', p.name) : t('mn_pay_title');
  var form = d.querySelector('form');
  var trs = [];
  var fillTreatments = async function (pid, want) {
    var sel = form.elements.treatment_id;
    trs = pid ? await patientTreatments(pid).catch(function (e) { d.querySelector('.dlg-err').textContent = e.message; return []; }) : [];
    sel.innerHTML = '<option value="">' + esc(t('mn_on_account')) + '</option>' + trs.filter(function (x) {
      return Number(x.remaining) > 0.001 || String(x.id) === String(want);
    }).map(function (x) {
      return '<option value="' + x.id + '">' + esc(treatmentOption(x)) + '</option>';
    }).join('');
    sel.value = want ? String(want) : '';
    prefill();
  };
  var prefill = function () {
    var tr = trs.find(function (x) { return String(x.id) === form.elements.treatment_id.value; });
    form.elements.amount.value = tr && Number(tr.remaining) > 0 ? String(mround2(tr.remaining)) : '';
  };
  form.elements.treatment_id.addEventListener('change', prefill);
  if (pick) {
    kitApply(form);
    applyI18n();
    var ps = form.elements.patient_id;
    if (opts.patientId) ps.value = String(opts.patientId);
    ps.addEventListener('change', function () { fillTreatments(ps.value, ''); });
  } else {
    kitApply(form);
  }
  d.querySelector('[data-pd="cancel"]').addEventListener('click', function () { d.close(); });
  var submitter = 'save';
  d.querySelectorAll('[type=submit]').forEach(function (b) { b.addEventListener('click', function () { submitter = b.getAttribute('data-pd'); }); });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    d.querySelector('.dlg-err').textContent = '';
    var pid = pick ? form.elements.patient_id.value : String(opts.patientId);
    if (!pid) return dlgRefuse(d, form.elements.patient_id, t('mn_patient_req'));
    var tr = trs.find(function (x) { return String(x.id) === form.elements.treatment_id.value; });
    var amount = amountIn(d, form.elements.amount, tr ? { max: Number(tr.remaining), overKey: 'mn_amount_over' } : null);
    if (amount === false) return;
    var body = { patient_id: Number(pid), amount: amount, treatment_id: tr ? tr.id : null, method: form.elements.method.value,
      date: form.elements.date.value, note: form.elements.note.value.trim() };
    var btns = d.querySelectorAll('[type=submit]');
    btns.forEach(function (b) { b.disabled = true; });
    try {
      var r = await api('/api/payments', 'POST', body);
      d.close();
      if (r && r.pending) { await moneyChanged(); return; }
      showMsg(t('mn_paid_ok').replace('{x}', money(amount)), 'ok');
      if (submitter === 'print') {
        var pt = patientOf(pid) || { id: pid, name: '' };
        await printReceipt({ id: r.id, patient_id: Number(pid), patient_name: pt.name, amount: amount, method: body.method,
          date: body.date, note: body.note, kind: 'payment', treatment_id: body.treatment_id, created_at: Math.floor(Date.now() / 1000) });
      }
      await moneyChanged();
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
      btns.forEach(function (b) { b.disabled = false; });
    }
  });
  dlgErrClears(d);
  d.showModal();
  if (opts.patientId) await fillTreatments(String(opts.patientId), opts.treatmentId || '');
  else await fillTreatments('', '');
  (pick && !opts.patientId ? form.elements.patient_id : form.elements.amount).focus();
  return d;
}
// Refund part or all of a payment, with a reason; says what is left to refund.
function openRefundDialog(p, list) {
  var left = refundable(p, list);
  var d = kitDialog('narrow-dlg refund-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><p class="rf-left"></p><div class="of-grid">' +
    dlgField('mn_amount', amountInput('amount', left.left > 0 ? String(left.left) : '', 'rfAmount')) +
    dlgField('mn_date', '<input type="date" name="date" value="' + todayStr() + '">') +
    dlgField('mn_reason', '<input name="reason" id="rfReason" dir="auto">', true) +
    '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-rf="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn danger" data-rf="save">' + esc(t('mn_refund')) + '</button></div></form>';
  d.querySelector('h2').textContent = t('mn_rf_title').replace('{n}', p.id);
  d.querySelector('.rf-left').textContent = left.left > 0.001 ? t('mn_rf_left').replace('{a}', money(p.amount)).replace('{d}', fmtD(payDay(p)))
    .replace('{r}', money(left.refunded)).replace('{x}', money(left.left)) : t('mn_rf_nothing');
  var form = d.querySelector('form');
  kitApply(form);
  d.querySelector('[data-rf="cancel"]').addEventListener('click', function () { d.close(); });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    d.querySelector('.dlg-err').textContent = '';
    var amount = amountIn(d, form.elements.amount, { max: left.left, overKey: 'mn_rf_too_much' });
    if (amount === false) return;
    var reason = form.elements.reason.value.trim();
    if (!reason) return dlgRefuse(d, form.elements.reason, t('mn_reason_req'));
    var btn = d.querySelector('[data-rf="save"]');
    btn.disabled = true;
    try {
      var r = await api('/api/payments/' + encodeURIComponent(p.id) + '/refund', 'POST', { amount: amount, date: form.elements.date.value, reason: reason });
      d.close();
      if (!(r && r.pending)) showMsg(t('mn_rf_ok').replace('{x}', money(amount)), 'ok');
      await moneyChanged();
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
      btn.disabled = false;
    }
  });
  dlgErrClears(d);
  d.showModal();
  form.elements.amount.focus();
  return d;
}
// A treatment for the patient (tooth pre-filled from the chart); with a
// paid-now amount the client then records a cash payment against it.
function openTreatmentDialog(pid, tooth) {
  var p = patientOf(pid) || { id: pid, name: '' };
  var canPay = hasPerm('payments.write');
  var d = kitDialog('tr-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    dlgField('f_type', '<select name="type" id="trType" data-native>' + TREATMENT_TYPES.map(function (k) {
      return '<option value="' + k + '">' + esc(t('tt_' + k)) + '</option>'; }).join('') + '</select>') +
    dlgField('f_tooth', '<input name="tooth" id="trTooth" dir="ltr" value="' + esc(tooth || '') + '">') +
    dlgField('f_date', '<input type="date" name="date" value="' + todayStr() + '">') +
    dlgField('f_cost', amountInput('cost', '', 'trCost')) +
    (canPay ? dlgField('mn_paid_now', amountInput('paid', '', 'trPaid')) : '') +
    dlgField('f_notes', '<textarea name="notes" data-sugg="notes" data-multi dir="auto"></textarea>', true) +
    '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-tr="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn primary" data-tr="save">' + esc(t('save')) + '</button></div></form>';
  d.querySelector('h2').textContent = t('mn_tr_title').replace('{p}', p.name);
  var form = d.querySelector('form');
  kitApply(form);
  d.querySelector('[data-tr="cancel"]').addEventListener('click', function () { d.close(); });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    d.querySelector('.dlg-err').textContent = '';
    var el = form.elements;
    var cost = readAmount(el.cost.value);
    if (cost === null) cost = 0;
    if (isNaN(cost)) return dlgRefuse(d, el.cost, t('chk_number'));
    kitMark(el.cost, '');
    var paid = canPay ? readAmount(el.paid.value) : null;
    if (paid !== null && (isNaN(paid) || paid > cost + 0.001)) {
      return dlgRefuse(d, el.paid, isNaN(paid) ? t('chk_number') : t('mn_amount_over').replace('{x}', money(cost)));
    }
    if (canPay) kitMark(el.paid, '');
    var btn = d.querySelector('[data-tr="save"]');
    btn.disabled = true;
    try {
      var r = await api('/api/treatments', 'POST', { patient_id: Number(pid), tooth: el.tooth.value.trim(), type: el.type.value,
        date: el.date.value, cost: cost, notes: el.notes.value.trim() });
      d.close();
      if (r && r.pending) { await moneyChanged(); return; }
      showMsg(t('mn_tr_added'), 'ok');
      if (paid && r && r.id) {
        try {
          await api('/api/payments', 'POST', { patient_id: Number(pid), amount: paid, treatment_id: r.id, method: 'cash', date: todayStr(), note: '' });
          showMsg(t('mn_paid_ok').replace('{x}', money(paid)), 'ok');
        } catch (ex) { showMsg(ex.message || String(ex), 'err'); }
      }
      await moneyChanged();
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
      btn.disabled = false;
    }
  });
  dlgErrClears(d);
  d.showModal();
  form.elements.type.focus();
  return d;
}
// The invoice builder: a patient, their treatments (those with something left
// to pay ticked, "tick all" a click away), extra items typed one per line, a
// discount and the total as it is typed.
function openInvoiceDialog(pid) {
  var d = kitDialog('inv-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    dlgField('inv_patient', '<select name="patient_id" id="invPatient" data-patients></select>', true) +
    '<fieldset class="wide inv-trs"><legend>' + esc(t('inv_trs')) + '</legend>' +
    '<button type="button" class="btn small ghost" data-iv="all" hidden>' + esc(t('inv_tick_all')) + '</button>' +
    '<div id="invTrs" class="inv-tr-list"></div></fieldset>' +
    dlgField('inv_extra', '<textarea name="extra" id="invExtra" dir="auto" placeholder="' + esc(t('inv_extra_ph')) + '"></textarea>', true) +
    dlgField('inv_discount', amountInput('discount', '', 'invDiscount')) +
    '<div class="inv-sum" id="invSum"></div>' +
    '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-iv="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn primary" data-iv="save">' + mIcon('i-print') + '<span>' + esc(t('inv_create')) + '</span></button></div></form>';
  d.querySelector('h2').textContent = t('inv_title');
  var form = d.querySelector('form');
  var trs = [];
  kitApply(form);
  applyI18n();
  var items = function () {
    var ticked = trs.filter(function (x) {
      var b = form.querySelector('input[data-tr="' + x.id + '"]');
      return b && b.checked;
    });
    return { ticked: ticked, list: ticked.map(function (x) {
      return { description: typeLabel(x.type), tooth: x.tooth || '', qty: 1, price: Number(x.cost) || 0 };
    }).concat(parseExtraItems(form.elements.extra.value)) };
  };
  var sums = function () {
    var it = items();
    var sub = mround2(it.list.reduce(function (s, x) { return s + x.qty * x.price; }, 0));
    var disc = readAmount(form.elements.discount.value);
    return { it: it, sub: sub, disc: disc === null ? 0 : disc, total: mround2(sub - (disc || 0)) };
  };
  var draw = function () {
    var s = sums();
    $('invSum').innerHTML = '<div><small>' + esc(t('inv_subtotal')) + '</small>' + amountHtml(s.sub) + '</div>' +
      '<div><small>' + esc(t('inv_discount')) + '</small>' + (isNaN(s.disc) ? '<b>?</b>' : amountHtml(s.disc)) + '</div>' +
      '<div class="inv-total"><small>' + esc(t('inv_total')) + '</small>' + (isNaN(s.disc) ? '<b>?</b>' : amountHtml(Math.max(0, s.total))) + '</div>';
  };
  var load = async function (id) {
    trs = id ? await patientTreatments(id).catch(function (e) { d.querySelector('.dlg-err').textContent = e.message; return []; }) : [];
    if (form.elements.patient_id.value !== id) return;
    $('invTrs').innerHTML = !id ? '<div class="muted">' + esc(t('mn_patient_req')) + '</div>' : trs.length ? trs.map(function (x) {
      return '<label class="chk inv-tr"><input type="checkbox" data-tr="' + x.id + '"' + (Number(x.remaining) > 0.001 ? ' checked' : '') + '> <span>' + esc(treatmentLabel(x)) + '</span>' +
        '<span class="muted ltr">' + esc(fmtD(x.date)) + '</span>' + amountHtml(x.cost) + '</label>';
    }).join('') : '<div class="muted">' + esc(t('inv_no_trs')) + '</div>';
    d.querySelector('[data-iv="all"]').hidden = trs.length < 2;
    draw();
  };
  form.addEventListener('input', draw);
  form.addEventListener('change', function (e) { if (e.target.name === 'patient_id') load(e.target.value); else draw(); });
  d.querySelector('[data-iv="cancel"]').addEventListener('click', function () { d.close(); });
  d.querySelector('[data-iv="all"]').addEventListener('click', function () {
    form.querySelectorAll('input[data-tr]').forEach(function (b) { b.checked = true; });
    draw();
  });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    d.querySelector('.dlg-err').textContent = '';
    var id = form.elements.patient_id.value;
    if (!id) return dlgRefuse(d, null, t('inv_req'));
    var s = sums();
    if (!s.it.list.length) return dlgRefuse(d, null, t('inv_pick_one'));
    if (isNaN(s.disc) || s.disc < 0 || s.disc > s.sub + 0.001) return dlgRefuse(d, form.elements.discount, t('inv_disc_bad').replace('{x}', money(s.sub)));
    kitMark(form.elements.discount, '');
    var btn = d.querySelector('[data-iv="save"]');
    btn.disabled = true;
    try {
      var r = await api('/api/invoices', 'POST', { patient_id: Number(id), items: s.it.list, discount: s.disc });
      d.close();
      if (r && r.pending) { await moneyChanged(); return; }
      showMsg(t('inv_created').replace('{n}', r.number), 'ok');
      await printInvoice(r.id, { ticked: s.it.ticked, all: trs });
      await moneyChanged();
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
      btn.disabled = false;
    }
  });
  dlgErrClears(d);
  d.showModal();
  if (pid) {
    form.elements.patient_id.value = String(pid);
    load(String(pid));
  } else load('');
  return d;
}
/* ------------------------------------------------------------ printouts */
export var PR_CSS = '<style>.pr-title{display:flex;justify-content:space-between;align-items:baseline;gap:12px;margin:4px 0 10px}' +
  '.pr-title h2{margin:0;font-size:22px}.pr-title .no{font-size:16px;font-weight:700}.num{direction:ltr;unicode-bidi:isolate;white-space:nowrap}' +
  'td.n,th.n{text-align:end}.sum{width:auto;min-width:46%;margin-inline-start:auto}.sum th{width:55%}.sum .big td,.sum .big th{font-size:17px;font-weight:700}' +
  '.amount-box{font-size:22px;font-weight:700;border:2px solid #0B2344;border-radius:8px;padding:10px 16px;display:inline-block;margin:8px 0}' +
  '.sign{margin-top:40px;display:flex;justify-content:space-between}.thanks{margin-top:28px;text-align:center;font-weight:700;color:#0B2344;' +
  'border-top:1px dashed #8a9bb0;padding-top:12px}</style>';
export function prNum(x) { return '<span class="num">' + esc(money(x)) + '</span>'; }
export function prDate(iso) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso || ''));
  if (!m) return esc(iso || '');
  var wd = '';
  try {
    wd = new Intl.DateTimeFormat(LANG === 'en' ? 'en-GB' : 'ar-EG-u-nu-latn', { weekday: 'long' }).format(new Date(+m[1], +m[2] - 1, +m[3]));
  } catch (e) { wd = ''; }
  return esc(wd ? wd + ' ' : '') + '<span class="num">' + esc(fmtD(iso)) + '</span>';
}
function prHead(titleKey, no) {
  return PR_CSS + '<div class="pr-title"><h2>' + esc(t(titleKey)) + '</h2>' + (no ? '<span class="no">' + esc(t('pr_no')) + ' <span class="num">' + esc(no) + '</span></span>' : '') + '</div>';
}
var PR_THANKS = function () { return '<div class="thanks">' + esc(t('pr_thanks')) + '</div>'; };
// The printed invoice. fresh: {ticked, all} right after creation, when paid
// and remaining are printed too; a reprint shows subtotal, discount and total.
async function printInvoice(id, fresh) {
  try {
    var inv = (await api('/api/invoices/' + encodeURIComponent(id))).invoice;
    var items = inv.items || [];
    var sub = mround2(items.reduce(function (s, x) { return s + (Number(x.qty) || 0) * (Number(x.price) || 0); }, 0));
    var h = prHead('pr_invoice', inv.number) +
      '<table><tr><th>' + esc(t('pr_patient')) + '</th><td>' + esc(inv.patient_name || patientName(inv.patient_id)) + '</td><th>' + esc(t('pr_phone')) +
      '</th><td><span class="num">' + esc(inv.patient_phone || '') + '</span></td></tr><tr><th>' + esc(t('pr_date')) + '</th><td colspan="3">' +
      prDate(localDay(inv.created_at)) + '</td></tr></table>' +
      '<table><thead><tr><th>#</th><th>' + esc(t('pr_desc')) + '</th><th>' + esc(t('f_tooth')) + '</th><th class="n">' + esc(t('pr_qty_price')) +
      '</th><th class="n">' + esc(t('pr_line')) + '</th></tr></thead><tbody>' + items.map(function (x, i) {
        return '<tr><td>' + (i + 1) + '</td><td>' + esc(x.description) + '</td><td><span class="num">' + esc(x.tooth || '') + '</span></td><td class="n">' +
          '<span class="num">' + esc(money(x.qty)) + ' × ' + esc(money(x.price)) + '</span></td><td class="n">' + prNum((Number(x.qty) || 0) * (Number(x.price) || 0)) + '</td></tr>';
      }).join('') + '</tbody></table><table class="sum"><tr><th>' + esc(t('pr_subtotal')) + '</th><td class="n">' + prNum(sub) + '</td></tr>' +
      (Number(inv.discount) ? '<tr><th>' + esc(t('pr_discount')) + '</th><td class="n">' + prNum(inv.discount) + '</td></tr>' : '') +
      '<tr class="big"><th>' + esc(t('pr_total')) + '</th><td class="n">' + prNum(inv.total) + '</td></tr>';
    if (fresh) {
      var pr = invoicePaid(inv.total, fresh.ticked, fresh.all, inv.patient_paid_total);
      h += '<tr><th>' + esc(t('pr_paid')) + '</th><td class="n">' + prNum(pr.paid) + '</td></tr><tr class="big"><th>' + esc(t('pr_remaining')) +
        '</th><td class="n">' + prNum(pr.remaining) + '</td></tr>';
    }
    h += '</table>' + PR_THANKS();
    return odonixPrint(h);
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
}
// A receipt for a payment or a refund; a payment against a treatment also
// shows what is left on that treatment now.
async function printReceipt(p) {
  try {
    var refund = p.kind === 'refund';
    var pt = patientOf(p.patient_id) || {};
    var tr = null;
    if (p.treatment_id) {
      tr = (await patientTreatments(p.patient_id).catch(function () { return []; })).find(function (x) { return String(x.id) === String(p.treatment_id); }) || null;
    }
    var h = prHead(refund ? 'pr_refund' : 'pr_receipt', String(p.id)) +
      '<table><tr><th>' + esc(t('pr_patient')) + '</th><td>' + esc(p.patient_name || pt.name || patientName(p.patient_id)) + '</td><th>' + esc(t('pr_file')) +
      '</th><td><span class="num">' + esc(pt.file_no || '') + '</span></td></tr><tr><th>' + esc(t('pr_date')) + '</th><td>' + prDate(payDay(p)) + '</td><th>' +
      esc(t('pr_method')) + '</th><td>' + esc(methodLabel(p.method)) + '</td></tr><tr><th>' + esc(t('pr_for')) + '</th><td colspan="3">' +
      esc(refund ? t('mn_refund_of').replace('{n}', refundOf(p)) : p.treatment_id ? (tr ? treatmentLabel(tr) + ' — ' + fmtD(tr.date) : '#' + p.treatment_id) : t('mn_on_account')) +
      '</td></tr>' + (noteText(p) ? '<tr><th>' + esc(t(refund ? 'pr_reason' : 'mn_note')) + '</th><td colspan="3">' + esc(noteText(p)) + '</td></tr>' : '') +
      '</table><div class="amount-box">' + esc(t(refund ? 'pr_amount_out' : 'pr_amount_in')) + ': ' + prNum(Math.abs(Number(p.amount) || 0)) + '</div>' +
      (tr && !refund ? '<table class="sum"><tr><th>' + esc(t('pr_tr_left')) + '</th><td class="n">' + prNum(tr.remaining) + '</td></tr></table>' : '') +
      '<div class="sign"><div>' + esc(t('pr_by')) + ': ' + esc(ME.full_name || ME.username) + '</div><div>____________________</div></div>' + PR_THANKS();
    return odonixPrint(h);
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
}
// The patient's account: treatments with total, paid and remaining (total − paid).
function printStatement(p, trs) {
  var total = 0, paid = 0;
  trs.forEach(function (x) { total += Number(x.cost) || 0; paid += Number(x.paid) || 0; });
  total = mround2(total);
  paid = mround2(paid);
  var h = prHead('pr_statement', '') +
    '<table><tr><th>' + esc(t('pr_patient')) + '</th><td>' + esc(p.name) + '</td><th>' + esc(t('pr_file')) + '</th><td><span class="num">' +
    esc(p.file_no || '') + '</span></td></tr><tr><th>' + esc(t('pr_phone')) + '</th><td><span class="num">' + esc(p.phone || '') + '</span></td><th>' +
    esc(t('pr_date')) + '</th><td>' + prDate(todayStr()) + '</td></tr></table>' +
    '<table><thead><tr><th>#</th><th>' + esc(t('th_date')) + '</th><th>' + esc(t('th_type')) + '</th><th>' + esc(t('th_tooth')) + '</th><th class="n">' +
    esc(t('pr_price')) + '</th><th class="n">' + esc(t('th_paid')) + '</th><th class="n">' + esc(t('th_remaining')) + '</th></tr></thead><tbody>' +
    trs.map(function (x, i) {
      return '<tr><td>' + (i + 1) + '</td><td><span class="num">' + esc(fmtD(x.date)) + '</span></td><td>' + esc(typeLabel(x.type)) + '</td><td><span class="num">' +
        esc(x.tooth || '') + '</span></td><td class="n">' + prNum(x.cost) + '</td><td class="n">' + prNum(x.paid) + '</td><td class="n">' + prNum(x.remaining) + '</td></tr>';
    }).join('') + '</tbody></table><table class="sum"><tr><th>' + esc(t('pr_total')) + '</th><td class="n">' + prNum(total) + '</td></tr><tr><th>' +
    esc(t('pr_paid')) + '</th><td class="n">' + prNum(paid) + '</td></tr><tr class="big"><th>' + esc(t('pr_remaining')) + '</th><td class="n">' +
    prNum(mround2(total - paid)) + '</td></tr></table>' + PR_THANKS();
  return odonixPrint(h);
}
/* ------------------------------------------------------------ patient file: money tab */
function drawMoneyPanel(box, p, d) {
  var trs = d.treatments || [];
  var pays = d.payments;
  var th = function (k, cls) { return '<th' + (cls ? ' class="' + cls + '"' : '') + '>' + esc(t(k)) + '</th>'; };
  var canTr = hasPerm('treatments.write'), canPay = hasPerm('payments.write');
  var head = '<div class="panel-head"><h3>' + esc(t('mn_treatments')) + '</h3>' +
    (canTr ? mBtn('data-m-addtr="' + p.id + '"', 'primary', 'i-plus', 'mn_add_tr') : '') +
    (trs.length ? mBtn('data-m-statement', 'ghost', 'i-print', 'mn_statement') : '') + '</div>';
  var billed = 0, paid = 0;
  var h = head + '<div class="tbl-wrap"><table class="tbl mtr-tbl"><thead><tr>' + th('th_date') + th('th_type') + th('th_tooth') + th('th_cost') + th('th_paid') +
    th('th_remaining') + '<th></th></tr></thead><tbody>' + (trs.length ? trs.map(function (x) {
    billed += Number(x.cost) || 0;
    paid += Number(x.paid) || 0;
    var acts = '';
    if (canPay && Number(x.remaining) > 0.001) acts += mBtn('data-m-pay="' + x.id + '"', 'primary', 'i-cash', 'mn_pay');
    if (canTr) {
      acts += mBtn('data-xedit="treatments:' + x.id + '"', 'ghost', 'i-edit', 'act_edit', true) +
        mBtn('data-xdel="treatments:' + x.id + '"', 'danger', 'i-trash', 'act_delete', true);
    }
    return '<tr data-tr="' + x.id + '"><td><span class="ltr">' + esc(fmtD(x.date)) + '</span></td><td>' + esc(typeLabel(x.type)) + '</td><td><span class="ltr">' +
      esc(x.tooth || '') + '</span></td><td>' + amountHtml(x.cost) + '</td><td>' + amountHtml(x.paid) + '</td><td>' +
      amountHtml(x.remaining, Number(x.remaining) > 0.001 ? 'due' : '') + '</td><td><span class="acts">' + acts + '</span></td></tr>';
  }).join('') + '</tbody><tfoot><tr><th colspan="3">' + esc(t('th_total')) + '</th><td>' + amountHtml(mround2(billed)) + '</td><td>' + amountHtml(mround2(paid)) +
    '</td><td>' + amountHtml(mround2(billed - paid)) + '</td><td></td></tr></tfoot>'
    : '<tr><td colspan="7" class="empty">' + esc(t('mn_tr_none')) + '</td></tr></tbody>') + '</table></div>';
  if (pays) {
    h += '<div class="panel-head mn-sec"><h3>' + esc(t('mn_payments')) + '</h3>' + (canPay ? mBtn('data-m-take="' + p.id + '"', 'primary', 'i-cash', 'mn_take') : '') + '</div>' +
      '<div class="tbl-wrap"><table class="tbl mpay-tbl"><thead><tr>' + th('th_date') + th('th_amount') + th('th_method') + th('th_for') + th('th_note') +
      '<th></th></tr></thead><tbody>' + (pays.length ? pays.map(function (x) {
      return '<tr data-pay="' + x.id + '" class="' + (x.kind === 'refund' ? 'refund-row' : '') + '"><td><span class="ltr">' + esc(fmtD(payDay(x))) + '</span></td><td>' +
        amountHtml(x.amount) + '</td><td>' + esc(methodLabel(x.method)) + '</td><td>' + esc(payForText(x, trs)) + '</td><td>' +
        (noteText(x) ? clipHtml(noteText(x)) : '') + '</td><td>' + payActions(x, pays) + '</td></tr>';
    }).join('') : '<tr><td colspan="6" class="empty">' + esc(t('mn_none')) + '</td></tr>') + '</tbody></table></div>';
  }
  if (d.invoices) {
    h += '<div class="panel-head mn-sec"><h3>' + esc(t('mn_invoices')) + '</h3>' + (canPay ? mBtn('data-m-invoice="' + p.id + '"', 'ghost', 'i-receipt', 'mn_new_invoice') : '') +
      '</div><div class="tbl-wrap"><table class="tbl minv-tbl"><thead><tr>' + th('th_number') + th('th_date') + th('th_total') + '<th></th></tr></thead><tbody>' +
      (d.invoices.length ? d.invoices.map(function (v) { return invoiceRow(v, false); }).join('') : '<tr><td colspan="4" class="empty">' + esc(t('mn_inv_none')) + '</td></tr>') +
      '</tbody></table></div>';
  }
  box.innerHTML = '<div class="money-panel">' + h + '</div>';
}
/* ------------------------------------------------------------ delete questions */
function findPayment(id) {
  var all = (FIN.payments || []).concat((CUR_DATA && CUR_DATA.payments) || []);
  return all.find(function (x) { return String(x.id) === String(id); }) || null;
}
function paymentList(p) {
  var own = CUR_DATA && CUR_DATA.payments && CUR_DATA.payments.some(function (x) { return x.id === p.id; }) ? CUR_DATA.payments : null;
  return own || FIN.payments || [];
}
DELETE_NAMES.payments = function (id) {
  var p = findPayment(id);
  if (!p) return null;
  var who = p.patient_name || patientName(p.patient_id);
  if (p.kind === 'refund') {
    return { text: t('mn_del_refund').replace('{a}', money(-p.amount)).replace('{d}', fmtD(payDay(p))).replace('{p}', who), trash: true };
  }
  var rf = refundsOf(paymentList(p), p.id);
  var text = t('mn_del_pay').replace('{a}', money(p.amount)).replace('{d}', fmtD(payDay(p))).replace('{p}', who);
  if (rf.length) {
    text += ' ' + t('mn_del_pay_refunds').replace('{n}', rf.length).replace('{x}', money(-rf.reduce(function (s, x) { return s + Number(x.amount); }, 0)));
  }
  return { text: text, trash: true };
};
DELETE_NAMES.treatments = function (id) {
  var x = ((CUR_DATA && CUR_DATA.treatments) || []).find(function (r) { return String(r.id) === String(id); });
  if (!x) return null;
  return { text: t('mn_del_tr').replace('{t}', treatmentLabel(x)).replace('{d}', fmtD(x.date)).replace('{p}', x.patient_name || patientName(x.patient_id)), trash: true };
};
DELETE_NAMES.invoices = function (id) {
  var all = (FIN.invoices || []).concat((CUR_DATA && CUR_DATA.invoices) || []);
  var v = all.find(function (x) { return String(x.id) === String(id); });
  if (!v) return null;
  return { text: t('mn_del_inv').replace('{n}', v.number).replace('{p}', v.patient_name || patientName(v.patient_id)), trash: true };
};
/* ------------------------------------------------------------ events and registration */
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-m-take], [data-m-invoice], [data-m-reload], [data-m-clear], [data-m-receipt], [data-m-refund], ' +
    '[data-m-reprint], [data-m-pay], [data-m-addtr], [data-m-statement], [data-m-chart-tr], [data-m-more]');
  if (!el) return;
  var a = function (n) { return el.getAttribute(n); };
  if (el.hasAttribute('data-m-take')) openPayDialog(a('data-m-take') ? { patientId: a('data-m-take') } : { pickPatient: true });
  else if (el.hasAttribute('data-m-invoice')) openInvoiceDialog(a('data-m-invoice') || '');
  else if (el.hasAttribute('data-m-more')) { FIN.limit = (FIN.limit || FIN_PAGE) + FIN_PAGE; drawFinance(); }
  else if (el.hasAttribute('data-m-reload')) loadFinance().then(drawFinance, function (ex) { showMsg(ex.message, 'err'); });
  else if (el.hasAttribute('data-m-clear')) {
    FIN.f = { patient: '', from: '', to: '', method: '', kind: '' };
    FIN.limit = FIN_PAGE;
    $('finFrom').value = $('finTo').value = '';
    drawFinance();
  } else if (el.hasAttribute('data-m-receipt')) { var p = findPayment(a('data-m-receipt')); if (p) printReceipt(p); }
  else if (el.hasAttribute('data-m-refund')) { var q = findPayment(a('data-m-refund')); if (q) openRefundDialog(q, paymentList(q)); }
  else if (el.hasAttribute('data-m-reprint')) printInvoice(a('data-m-reprint'), null);
  else if (el.hasAttribute('data-m-pay')) openPayDialog({ patientId: CUR_PATIENT_ID, treatmentId: a('data-m-pay') });
  else if (el.hasAttribute('data-m-addtr')) openTreatmentDialog(a('data-m-addtr'), '');
  else if (el.hasAttribute('data-m-statement')) { if (CUR_PATIENT) printStatement(CUR_PATIENT, CUR_DATA.treatments || []); }
  else if (el.hasAttribute('data-m-chart-tr')) {
    var dlg = el.closest('dialog');
    if (dlg) dlg.close();
    openTreatmentDialog(CUR_PATIENT_ID, a('data-m-chart-tr'));
  }
});
// The finance lists are read again when the view is opened anew.
// The chart's tooth editor offers a treatment on that tooth.
export function toothEditorExtras(d, n) {
  if (!hasPerm('treatments.write') || !CUR_PATIENT_ID) return;
  var foot = d.querySelector('.dlg-foot');
  foot.insertAdjacentHTML('afterbegin', '<button type="button" class="btn ghost mn-chart-tr" data-m-chart-tr="' + esc(n) + '">' +
    mIcon('i-plus') + '<span>' + esc(t('mn_add_tr')) + '</span></button>');
}

register({
  view: 'finance',
  texts: TEXTS,
  options: OPTIONS,
  deleteNames: DELETE_NAMES,
  patientTab: { payments: drawMoneyPanel },
  render: function () {
    if (viewOpened()) FIN.away = true;
    renderFinance();
  },
  // a deletion from a list (payments with their refunds, treatments, invoices)
  // also refreshes the finance lists
  afterChange: async function (entity) {
    if (entity === 'payments' || entity === 'invoices' || entity === 'treatments') {
      if (CURRENT_VIEW === 'finance') { try { await loadFinance(); } catch (e) { /* shown by the next action */ } } else FIN.away = true;
    }
  },
  errors: [
    ['refund exceeds the original payment', 'المبلغ المردود أكبر من اللي اتدفع في الدفعة دي.'],
    ['refund amount must be positive', 'مبلغ الرد لازم يكون أكبر من صفر.'],
    ['original payment not found', 'الدفعة الأصلية مش موجودة، ممكن تكون اتحذفت.'],
    ['treatment not found', 'العلاج ده مش موجود، ممكن يكون اتحذف.'],
    ['treatment does not belong to this patient', 'العلاج ده مش بتاع المريض ده.'],
    ['invoice does not belong to this patient', 'الفاتورة دي مش بتاعة المريض ده.'],
    [/^treatment has payments \(([^)]*)\)/, function (m, lang, msg) {
      return lang === 'en' ? msg : 'العلاج ده عليه مدفوعات (' + m[1] + ') — ردّها أو احذفها الأول.';
    }],
    ['patient and items required', 'اختار المريض وبنود الفاتورة.'],
    ['invoice item qty/price must be numeric', 'الكمية والسعر في الفاتورة لازم يكونوا أرقام.'],
    ['invoice item quantity must be positive', 'الكمية لازم تكون أكبر من صفر.'],
    ['invoice item price cannot be negative', 'السعر مينفعش يكون بالسالب.'],
    ['discount cannot exceed the invoice subtotal', 'الخصم مينفعش يكون بالسالب أو أكبر من مجموع الفاتورة.'],
    ['cost must be numeric', 'التكلفة لازم تكون رقم.'],
    ['amount must be numeric', 'المبلغ لازم يكون رقم.']
  ]
});
