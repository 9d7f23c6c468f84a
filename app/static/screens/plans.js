// Treatment plans: the patient file's plan tab, the plan editor, quotations,
// installments, the price list and the installments card of the finance view.

import { money, readAmount } from '../kit/amounts.js';
import { kitMark } from '../kit/checks.js';
import { fmtD, pad2, todayStr } from '../kit/dates.js';
import { kitDialog, odonixConfirm, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { kitApply } from '../kit/fields.js';
import { t } from '../kit/lang.js';
import { odonixPrint } from '../kit/print.js';
import { clipHtml, esc, toAsciiDigits } from '../kit/text.js';
import { TREATMENT_TYPES } from '../kit/words.js';
import { api, quietGet } from '../shell/api.js';
import { renderAll, viewOpened } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CLINIC, CURRENT_VIEW } from '../shell/state.js';
import { chartRows, loadTeeth } from './chart.js';
import { FIN, patientOf, PAY_METHODS, PR_CSS, prDate, prNum } from './money.js';
import { CUR_DATA, CUR_PATIENT, CUR_PATIENT_ID, refreshCurrentPatient } from './patient-file.js';
import { localDay, patientName } from './patients.js';

var DELETE_NAMES = {};
var TEXTS = {
  ar: {
    pl_plans: 'خطط العلاج', pl_new: 'خطة علاج جديدة', pl_none: 'مفيش خطط علاج لسه.', pl_default_title: 'خطة علاج',
    pl_st_proposed: 'مقترحة', pl_st_accepted: 'وافق المريض', pl_st_completed: 'اكتملت', pl_st_cancelled: 'ملغية',
    pl_add_item: '+ إجراء', pl_add_needs: '+ الأسنان المحتاجة علاج من المخطط',
    pl_no_needs: 'مفيش سنة متعلّم عليها "يحتاج علاج" في المخطط من غير بند.', pl_needs_added: 'اتضاف {n} بند من المخطط',
    pl_title: 'عنوان الخطة', pl_discount: 'الخصم', pl_notes: 'ملاحظات', pl_status: 'الحالة',
    pl_tooth: 'السنة', pl_type: 'الإجراء', pl_desc: 'الوصف', pl_qty: 'الكمية', pl_price: 'السعر', pl_line: 'القيمة',
    pl_subtotal: 'المجموع', pl_total: 'الإجمالي بعد الخصم', pl_done_total: 'اللي اتنفّذ', pl_done: 'تم',
    pl_mark_done: 'تم التنفيذ', pl_done_q: 'تسجيل الإجراء كعلاج تم للمريض؟', pl_done_yes: 'سجّل', pl_done_ok: 'اتسجل الإجراء كعلاج للمريض',
    pl_accept: 'المريض وافق', pl_accepted_ok: 'الخطة اتعلّمت إن المريض وافق عليها', pl_edit: 'تعديل', pl_print: 'طباعة عرض السعر',
    pl_wa: 'واتساب', pl_inst: 'تقسيط', pl_saved: 'اتحفظت الخطة', pl_remove: 'شيل البند',
    pl_new_title: 'خطة علاج جديدة — {p}', pl_edit_title: 'تعديل خطة العلاج — {p}',
    pl_need_item: 'ضيف إجراء واحد على الأقل.', pl_need_price: 'حط سعر لإجراء واحد على الأقل: خطة من غير أسعار عرض سعرها صفر.', pl_price_req: 'حط السعر.', pl_bad_qty: 'الكمية لازم تكون رقم أكبر من صفر.', pl_bad_price: 'السعر لازم يكون رقم من صفر وطالع.',
    pl_disc_bad: 'الخصم لازم يكون رقم من صفر وطالع.', pl_items_n: '{n} إجراء', pl_dated: 'بتاريخ {d}',
    pl_del_q: 'تحذف خطة العلاج "{t}" للمريض {p}؟ العلاج اللي اتسجل منها هيفضل زي ما هو.',
    pl_prices: 'قائمة الأسعار', pl_prices_title: 'قائمة الأسعار', pl_prices_hint: 'السعر اللي بيتحط لوحده لما تختار الإجراء في خطة علاج (صفر = من غير سعر).',
    pl_prices_ok: 'اتحفظت قائمة الأسعار', pl_price_bad: 'السعر لازم يكون رقم من صفر وطالع.',
    pr_quote: 'عرض سعر', pr_quote_plan: 'الخطة', pr_plan_date: 'تاريخ العرض', pr_valid: 'العرض ساري لمدة 30 يوماً من تاريخه.',
    pr_doctor_sign: 'توقيع الطبيب', pr_patient_sign: 'توقيع المريض', pr_qty: 'الكمية',
    wa_title_m: 'السيد', wa_title_f: 'السيدة', wa_title_x: 'السيد/السيدة',
    wa_plan_text: '{title} {name}،\nخطة العلاج المقترحة من {clinic}:\n{items}\nالإجمالي: {total} جنيه.\nللاستفسار أو الحجز يُرجى الرد على هذه الرسالة.',
    wa_inst_text: '{title} {name}،\nنذكّركم بموعد القسط المستحق بتاريخ {due_date} بقيمة {inst_amount} جنيه لدى {clinic}.\nشكراً لتعاونكم.',
    wa_dlg_title: 'رسالة واتساب — {p}', wa_phone: 'الرقم', wa_bad_phone: 'رقم غير صالح', wa_text: 'نص الرسالة',
    wa_copy: 'نسخ النص', wa_copied: 'اتنسخ ✓', wa_open: 'فتح في واتساب',
    in_title: 'الأقساط', in_schedule: 'جدولة أقساط', in_none: 'مفيش أقساط.', in_due_date: 'ميعاد القسط', in_amount: 'القسط',
    in_paid: 'المدفوع', in_remaining: 'الباقي', in_status: 'الحالة', in_note: 'ملاحظة', in_pay: 'دفع', in_remind: 'تذكير',
    in_st_paid: 'مدفوع', in_st_due: 'مستحق', in_st_overdue: 'متأخر', in_late: 'من {n} يوم', in_late_one: 'من يوم',
    in_pay_title: 'دفع قسط {d} — {p}', in_pay_left: 'القسط {a} — اتدفع منه {x} — الباقي {r}.', in_paid_ok: 'اتسجل دفع {x}',
    in_over: 'المبلغ أكبر من الباقي على القسط ({x})', in_del_q: 'تحذف قسط {a} المستحق يوم {d} للمريض {p}؟',
    in_sch_title: 'جدولة أقساط — {p}', in_total: 'المبلغ الإجمالي', in_down: 'المقدّم', in_count: 'عدد الأقساط',
    in_start: 'ميعاد أول قسط', in_method: 'طريقة دفع المقدّم', in_sch_bad: 'راجع المبلغ، والمقدّم (أقل من الإجمالي)، وعدد الأقساط من 1 لـ 60.',
    in_sch_ok: 'اتعملت جدولة {n} قسط', in_preview: 'المقدّم {d} — وبعده {n} قسط:', in_preview_nodown: '{n} قسط:',
    in_fin_title: 'الأقساط المستحقة', in_f_open: 'كل اللي متدفعش', in_f_overdue: 'المتأخر بس', in_fin_none: 'مفيش أقساط مستحقة.',
    in_fin_none_overdue: 'مفيش أقساط متأخرة.', in_fin_count: '{n} قسط · باقي {x}', in_patient: 'المريض'
  },
  en: {
    pl_plans: 'Treatment plans', pl_new: 'New treatment plan', pl_none: 'No treatment plans yet.', pl_default_title: 'Treatment plan',
    pl_st_proposed: 'Proposed', pl_st_accepted: 'Accepted', pl_st_completed: 'Completed', pl_st_cancelled: 'Cancelled',
    pl_add_item: '+ Procedure', pl_add_needs: '+ Teeth marked needs treatment',
    pl_no_needs: 'No tooth marked "needs treatment" on the chart is left without a row.', pl_needs_added: '{n} rows added from the chart',
    pl_title: 'Plan title', pl_discount: 'Discount', pl_notes: 'Notes', pl_status: 'Status',
    pl_tooth: 'Tooth', pl_type: 'Procedure', pl_desc: 'Description', pl_qty: 'Qty', pl_price: 'Price', pl_line: 'Amount',
    pl_subtotal: 'Subtotal', pl_total: 'Total after discount', pl_done_total: 'Done so far', pl_done: 'Done',
    pl_mark_done: 'Mark done', pl_done_q: 'Record this procedure as a treatment done?', pl_done_yes: 'Record', pl_done_ok: 'Recorded as a treatment of the patient',
    pl_accept: 'Accept', pl_accepted_ok: 'Plan marked as accepted by the patient', pl_edit: 'Edit', pl_print: 'Print quotation',
    pl_wa: 'WhatsApp', pl_inst: 'Installments', pl_saved: 'Plan saved', pl_remove: 'Remove row',
    pl_new_title: 'New treatment plan — {p}', pl_edit_title: 'Edit treatment plan — {p}',
    pl_need_item: 'Add at least one procedure.', pl_need_price: 'Give at least one procedure a price: a plan without prices quotes zero.', pl_price_req: 'Enter a price.', pl_bad_qty: 'The quantity must be a number above zero.', pl_bad_price: 'The price must be a number from zero up.',
    pl_disc_bad: 'The discount must be a number from zero up.', pl_items_n: '{n} procedures', pl_dated: 'Dated {d}',
    pl_del_q: 'Delete the treatment plan "{t}" of {p}? Treatments already recorded from it stay.',
    pl_prices: 'Price list', pl_prices_title: 'Price list', pl_prices_hint: 'The price filled in when a procedure is picked in a plan (zero = no price).',
    pl_prices_ok: 'Price list saved', pl_price_bad: 'The price must be a number from zero up.',
    pr_quote: 'Quotation', pr_quote_plan: 'Plan', pr_plan_date: 'Date', pr_valid: 'This quotation is valid for 30 days.',
    pr_doctor_sign: "Doctor's signature", pr_patient_sign: "Patient's signature", pr_qty: 'Qty',
    wa_title_m: 'Mr.', wa_title_f: 'Ms.', wa_title_x: 'Mr./Ms.',
    wa_plan_text: '{title} {name},\nProposed treatment plan from {clinic}:\n{items}\nTotal: {total} EGP.\nReply to this message for questions or booking.',
    wa_inst_text: '{title} {name},\nA reminder that your installment of {inst_amount} EGP at {clinic} is due on {due_date}.\nThank you.',
    wa_dlg_title: 'WhatsApp message — {p}', wa_phone: 'Number', wa_bad_phone: 'Invalid number', wa_text: 'Message',
    wa_copy: 'Copy text', wa_copied: 'Copied ✓', wa_open: 'Open in WhatsApp',
    in_title: 'Installments', in_schedule: 'Schedule installments', in_none: 'No installments.', in_due_date: 'Due date', in_amount: 'Amount',
    in_paid: 'Paid', in_remaining: 'Remaining', in_status: 'Status', in_note: 'Note', in_pay: 'Pay', in_remind: 'Remind',
    in_st_paid: 'Paid', in_st_due: 'Due', in_st_overdue: 'Overdue', in_late: '{n} days', in_late_one: '1 day',
    in_pay_title: 'Pay the installment of {d} — {p}', in_pay_left: 'Installment of {a}: {x} paid so far, {r} left.', in_paid_ok: '{x} paid',
    in_over: 'The amount is more than what is left on the installment ({x})', in_del_q: 'Delete the installment of {a} due on {d} for {p}?',
    in_sch_title: 'Schedule installments — {p}', in_total: 'Total', in_down: 'Down payment', in_count: 'Number of installments',
    in_start: 'First due date', in_method: 'Down payment method', in_sch_bad: 'Check the total, the down payment (less than the total) and 1-60 installments.',
    in_sch_ok: '{n} installments scheduled', in_preview: 'Down payment {d}, then {n} installments:', in_preview_nodown: '{n} installments:',
    in_fin_title: 'Installments due', in_f_open: 'All unpaid', in_f_overdue: 'Overdue only', in_fin_none: 'No installments due.',
    in_fin_none_overdue: 'No overdue installments.', in_fin_count: '{n} installments · {x} left', in_patient: 'Patient'
  }
};
var PLAN_STATUSES = ['proposed', 'accepted', 'completed', 'cancelled'];
/* ------------------------------------------------------------ pure helpers */
function plR2(x) { return Number((Number(x) || 0).toFixed(2)); }
function plNum(v, dflt) {
  if (v === null || v === undefined || v === '') return dflt;
  var n = Number(v);
  return isFinite(n) ? n : dflt;
}
// Subtotal, total after the discount (never below 0) and what is done, as the
// server works them out for a plan.
export function planSums(items, discount) {
  var sub = 0, done = 0;
  (items || []).forEach(function (x) {
    var line = plNum(x.price, 0) * plNum(x.qty, 1);
    sub += line;
    if (x.status === 'done') done += line;
  });
  sub = plR2(sub);
  return { subtotal: sub, total: plR2(Math.max(0, sub - (Number(discount) || 0))), done: plR2(done) };
}
// A date "YYYY-MM-DD" moved by n months, the day capped at the month's length.
export function planAddMonths(iso, n) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso || ''));
  if (!m) return '';
  var y = +m[1], mo = +m[2] + n, d = +m[3];
  y += Math.floor((mo - 1) / 12);
  mo = ((mo - 1) % 12 + 12) % 12 + 1;
  var leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  var len = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][mo - 1];
  return String(y).padStart(4, '0') + '-' + pad2(mo) + '-' + pad2(Math.min(d, len));
}
// The installments a schedule will make: the rest after the down payment split
// in equal parts, the last taking what rounding left, each due a whole number
// of months after the start.
export function planSplit(total, down, count, start) {
  var rest = plR2(total - down);
  var part = plR2(rest / count);
  var out = [];
  for (var k = 0; k < count; k++) {
    out.push({ due_date: planAddMonths(start, k), amount: k < count - 1 ? part : plR2(rest - part * (count - 1)) });
  }
  return out;
}
// A whole number, halves to the even neighbour (as the server rounds).
export function planRoundEven(x) {
  var v = Number(x) || 0, f = Math.floor(v), diff = v - f;
  if (Math.abs(diff - 0.5) < 1e-9) return f % 2 === 0 ? f : f + 1;
  return Math.round(v);
}
// Digits with the country code for a WhatsApp link; '' when it cannot be one.
export function planPhone(raw, cc) {
  var d = toAsciiDigits(raw).replace(/\D/g, '');
  cc = String(cc || '').replace(/\D/g, '');
  if (d.indexOf('00') === 0) d = d.slice(2);
  else if (cc && d.charAt(0) === '0' && d.indexOf(cc) !== 0) d = cc + d.slice(1);
  else if (cc === '20' && d.length === 10 && d.charAt(0) === '1') d = '20' + d;
  return d.length >= 10 && d.length <= 15 ? d : '';
}
// A plan's name as shown: a plan saved without a title carries the server's
// stock title, which reads as this language's "treatment plan".
var PLAN_STOCK_TITLE = 'خطة علاج';
function planName(pl) {
  var s = pl.title || '';
  return !s || s === PLAN_STOCK_TITLE ? t('pl_default_title') : s;
}
function planTitleOf(gender) { return t(gender === 'm' ? 'wa_title_m' : gender === 'f' ? 'wa_title_f' : 'wa_title_x'); }
function planTypeLabel(type) { var k = 'tt_' + type; return type && t(k) !== k ? t(k) : String(type || ''); }
function planClinic() { return (CLINIC && CLINIC.clinic) || t('default_clinic'); }
// The WhatsApp text of a plan, in the interface's language.
export function planWaText(plan, patient) {
  var items = (plan.items || []).map(function (x) {
    return '• ' + planTypeLabel(x.type) + (x.tooth ? ' (' + x.tooth + ')' : '') + (x.description ? ' — ' + x.description : '') +
      ': ' + money(plR2(plNum(x.price, 0) * plNum(x.qty, 1)));
  });
  if (Number(plan.discount) > 0) items.push('• ' + t('pl_discount') + ': -' + money(plan.discount));
  var total = plan.total != null ? plan.total : planSums(plan.items, plan.discount).total;
  return t('wa_plan_text').replace('{title}', planTitleOf(patient.gender)).replace('{name}', patient.name || '')
    .replace('{clinic}', planClinic()).replace('{items}', items.join('\n')).replace('{total}', money(total));
}
function instWaText(inst, patient) {
  return t('wa_inst_text').replace('{title}', planTitleOf(patient.gender)).replace('{name}', patient.name || '')
    .replace('{due_date}', fmtD(inst.due_date)).replace('{inst_amount}', money(plR2(inst.amount - (inst.paid_amount || 0))))
    .replace('{clinic}', planClinic());
}
// Whole days from a due date to today (local calendar dates).
function daysLate(iso) {
  var a = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso || '')), b = /^(\d{4})-(\d{2})-(\d{2})$/.exec(todayStr());
  if (!a || !b) return 0;
  return Math.round((Date.UTC(+b[1], +b[2] - 1, +b[3]) - Date.UTC(+a[1], +a[2] - 1, +a[3])) / 86400000);
}
/* ------------------------------------------------------------ data */
var PLAN_PRICES = null;
async function loadPrices() {
  try { PLAN_PRICES = (await api('/api/plans/prices')).prices || {}; } catch (e) { PLAN_PRICES = PLAN_PRICES || {}; }
  return PLAN_PRICES;
}
function listPrice(type) { return PLAN_PRICES && Number(PLAN_PRICES[type]) > 0 ? Number(PLAN_PRICES[type]) : 0; }
function planById(id) { return ((CUR_DATA && CUR_DATA.plans) || []).find(function (x) { return String(x.id) === String(id); }) || null; }
function instById(id) {
  var all = ((CUR_DATA && CUR_DATA.allInst) || []).concat(INST_FIN.list || []);
  return all.find(function (x) { return String(x.id) === String(id); }) || null;
}
function canSeeInst() { return hasPerm('finance.read') || hasPerm('payments.write'); }
// After a change: the open file (with its plans and installments), the
// finance list when it is on screen, then the screen.
async function plansChanged() {
  var jobs = [];
  if (CUR_PATIENT_ID) jobs.push(refreshCurrentPatient().catch(function () {}));
  if (CURRENT_VIEW === 'finance') jobs.push(loadInstFin().catch(function (e) { showMsg(e.message, 'err'); }));
  else INST_FIN.away = true;
  FIN.away = true;
  await Promise.all(jobs);
  renderAll();
}
/* ------------------------------------------------------------ markup helpers */
function plIcon(name) { return '<svg class="ic sm"><use href="#' + name + '"/></svg>'; }
function plBtn(attr, cls, icon, label) {
  return '<button type="button" class="btn small ' + cls + '" ' + attr + '>' + (icon ? plIcon(icon) : '') + '<span>' + esc(t(label)) + '</span></button>';
}
function plAmt(x, cls) { return '<bdi class="amt' + (cls ? ' ' + cls : '') + '" dir="ltr">' + esc(money(x)) + '</bdi>'; }
function planChip(st) {
  var cls = { proposed: 'acc', accepted: 'warn', completed: 'ok', cancelled: 'off' }[st] || '';
  var k = 'pl_st_' + st;
  return '<span class="chip pl-st ' + cls + '" data-status="' + esc(st) + '">' + esc(t(k) === k ? st : t(k)) + '</span>';
}
function instChip(x) {
  var st = x.status === 'paid' || x.status === 'overdue' ? x.status : 'due';
  var cls = { paid: 'ok', due: 'acc', overdue: 'off' }[st];
  var h = '<span class="chip in-st ' + cls + '" data-status="' + st + '">' + esc(t('in_st_' + st)) + '</span>';
  if (st === 'overdue') {
    var n = daysLate(x.due_date);
    if (n > 0) h += ' <small class="in-late">' + esc(n === 1 ? t('in_late_one') : t('in_late').replace('{n}', n)) + '</small>';
  }
  return h;
}
/* ------------------------------------------------------------ patient file: plan tab */
function drawPlanPanel(box, p, d) {
  var plans = d.plans || [];
  var canTr = hasPerm('treatments.write');
  var h = '<div class="plan-panel"><div class="panel-head"><h3>' + esc(t('pl_plans')) + '</h3>' +
    (canTr ? plBtn('data-pl-new', 'primary', 'i-plus', 'pl_new') : '') +
    (hasPerm('settings.write') ? plBtn('data-pl-prices', 'ghost', 'i-receipt', 'pl_prices') : '') + '</div>';
  h += plans.length ? '<div class="plan-cards">' + plans.map(planCard).join('') + '</div>'
    : '<div class="list-empty pl-empty">' + esc(t('pl_none')) + '</div>';
  if (canSeeInst()) h += instSection(p, d.allInst || []);
  box.innerHTML = h + '</div>';
}
function planCard(pl) {
  var canTr = hasPerm('treatments.write');
  var items = pl.items || [];
  var sums = { subtotal: pl.subtotal, total: pl.total, done: pl.done_total };
  if (sums.subtotal == null) { var s = planSums(items, pl.discount); sums = { subtotal: s.subtotal, total: s.total, done: s.done }; }
  var rows = items.map(function (x) {
    var done = x.status === 'done';
    var act = done ? '<span class="chip ok pl-done-chip">' + plIcon('i-check') + esc(t('pl_done')) + '</span>'
      : canTr && pl.status !== 'cancelled' ? plBtn('data-pl-done="' + pl.id + ':' + x.id + '"', 'ghost', 'i-check', 'pl_mark_done') : '';
    return '<tr data-item="' + x.id + '" class="' + (done ? 'pl-item-done' : '') + '"><td><span class="ltr">' + esc(x.tooth || '') + '</span></td><td>' +
      esc(planTypeLabel(x.type)) + '</td><td dir="auto">' + esc(x.description || '') + '</td><td><span class="ltr">' + esc(money(plNum(x.qty, 1))) +
      '</span></td><td>' + plAmt(plNum(x.price, 0)) + '</td><td>' + plAmt(plR2(plNum(x.price, 0) * plNum(x.qty, 1))) + '</td><td class="pl-act">' + act + '</td></tr>';
  }).join('');
  var th = function (k) { return '<th>' + esc(t(k)) + '</th>'; };
  var acts = '';
  if (canTr && pl.status === 'proposed') acts += plBtn('data-pl-accept="' + pl.id + '"', 'primary', 'i-check', 'pl_accept');
  if (canTr && pl.status !== 'completed') acts += plBtn('data-pl-edit="' + pl.id + '"', 'ghost', 'i-edit', 'pl_edit');
  acts += plBtn('data-pl-print="' + pl.id + '"', 'ghost', 'i-print', 'pl_print');
  if (hasPerm('whatsapp.send')) acts += plBtn('data-pl-wa="' + pl.id + '"', 'ghost', 'i-msg', 'pl_wa');
  if (hasPerm('payments.write')) acts += plBtn('data-pl-inst="' + pl.id + '"', 'ghost', 'i-cal', 'pl_inst');
  if (canTr) acts += plBtn('data-xdel="plans:' + pl.id + '"', 'danger', 'i-trash', 'act_delete');
  var sum = '<div class="pl-sums"><div><small>' + esc(t('pl_subtotal')) + '</small>' + plAmt(sums.subtotal) + '</div>' +
    (Number(pl.discount) > 0 ? '<div><small>' + esc(t('pl_discount')) + '</small>' + plAmt(-Number(pl.discount), 'neg') + '</div>' : '') +
    '<div class="pl-total"><small>' + esc(t('pl_total')) + '</small>' + plAmt(sums.total) + '</div>' +
    (Number(sums.done) > 0 ? '<div><small>' + esc(t('pl_done_total')) + '</small>' + plAmt(sums.done) + '</div>' : '') + '</div>';
  return '<article class="plan-card" data-plan="' + pl.id + '" data-status="' + esc(pl.status) + '"><header class="pl-head"><div class="pl-name"><b dir="auto">' +
    esc(planName(pl)) + '</b>' + planChip(pl.status) + '</div><span class="muted">' +
    esc(t('pl_dated').replace('{d}', fmtD(localDay(pl.created_at)))) + ' · ' + esc(t('pl_items_n').replace('{n}', items.length)) + '</span></header>' +
    '<div class="tbl-wrap"><table class="tbl pl-tbl"><thead><tr>' + th('pl_tooth') + th('pl_type') + th('pl_desc') + th('pl_qty') + th('pl_price') +
    th('pl_line') + '<th></th></tr></thead><tbody>' + rows + '</tbody></table></div>' + sum +
    (pl.notes ? '<p class="pl-notes" dir="auto">' + esc(pl.notes) + '</p>' : '') + '<div class="acts pl-acts">' + acts + '</div></article>';
}
function instSection(p, list) {
  var canPay = hasPerm('payments.write');
  var th = function (k) { return '<th>' + esc(t(k)) + '</th>'; };
  var h = '<div class="panel-head mn-sec in-head"><h3>' + esc(t('in_title')) + '</h3>' +
    (canPay ? plBtn('data-in-schedule="' + p.id + '"', 'primary', 'i-cal', 'in_schedule') : '') + '</div>';
  return h + '<div class="tbl-wrap"><table class="tbl in-tbl"><thead><tr><th>#</th>' + th('in_due_date') + th('in_amount') + th('in_paid') +
    th('in_remaining') + th('in_status') + th('in_note') + '<th></th></tr></thead><tbody>' + (list.length ? list.map(function (x, i) {
    return instRow(x, i + 1, false);
  }).join('') : '<tr><td colspan="8" class="empty">' + esc(t('in_none')) + '</td></tr>') + '</tbody></table></div>';
}
function instActions(x) {
  var h = '';
  if (hasPerm('payments.write') && x.status !== 'paid') h += plBtn('data-in-pay="' + x.id + '"', 'primary', 'i-cash', 'in_pay');
  if (hasPerm('whatsapp.send') && x.status !== 'paid') h += plBtn('data-in-remind="' + x.id + '"', 'ghost', 'i-msg', 'in_remind');
  if (hasPerm('payments.write') && !(Math.abs(Number(x.paid_amount) || 0) > 0)) {
    h += '<button type="button" class="btn small danger" data-xdel="installments:' + x.id + '" title="' + esc(t('act_delete')) + '" aria-label="' +
      esc(t('act_delete')) + '">' + plIcon('i-trash') + '</button>';
  }
  return '<span class="acts">' + h + '</span>';
}
// One installment row; the finance list names the patient instead of the number.
function instRow(x, n, withPatient) {
  var st = x.status === 'paid' || x.status === 'overdue' ? x.status : 'due';
  var remaining = x.remaining != null ? x.remaining : plR2(x.amount - (x.paid_amount || 0));
  return '<tr data-inst="' + x.id + '" class="in-' + st + '">' + (withPatient
    ? '<td><button type="button" class="link" data-open-patient="' + esc(x.patient_id) + '" dir="auto">' + esc(x.patient_name || patientName(x.patient_id)) +
      '</button>' + (x.patient_phone ? ' <small class="ltr muted">' + esc(x.patient_phone) + '</small>' : '') + '</td>'
    : '<td><span class="ltr">' + n + '</span></td>') +
    '<td><span class="ltr">' + esc(fmtD(x.due_date)) + '</span></td><td>' + plAmt(x.amount) + '</td><td>' + plAmt(x.paid_amount || 0) + '</td><td>' +
    plAmt(remaining, st === 'overdue' ? 'neg' : remaining > 0 ? 'due' : '') + '</td><td>' + instChip(x) + '</td><td>' +
    (x.note ? clipHtml(x.note) : '') + '</td><td>' + instActions(x) + '</td></tr>';
}
/* ------------------------------------------------------------ the plan editor */
function plField(label, inner, cls) {
  return '<label class="fld' + (cls ? ' ' + cls : '') + '"><span>' + esc(t(label)) + '</span>' + inner + '</label>';
}
function plTypeOptions(sel) {
  return TREATMENT_TYPES.map(function (k) { return '<option value="' + k + '"' + (k === sel ? ' selected' : '') + '>' + esc(t('tt_' + k)) + '</option>'; }).join('');
}
function plEditorRow(x) {
  var done = x.status === 'done';
  var dis = done ? ' disabled' : '';
  var num = function (cls, v, label) {
    return '<input class="' + cls + '" inputmode="decimal" dir="ltr" autocomplete="off" aria-label="' + esc(t(label)) + '" value="' + esc(v == null ? '' : v) + '"' + dis + '>';
  };
  return '<div class="pl-row' + (done ? ' done' : '') + '"' + (x.id ? ' data-id="' + x.id + '"' : '') + '>' +
    '<input class="pl-tooth" dir="ltr" maxlength="10" autocomplete="off" aria-label="' + esc(t('pl_tooth')) + '" placeholder="' + esc(t('pl_tooth')) +
    '" value="' + esc(x.tooth || '') + '"' + dis + '>' +
    '<select class="pl-type" data-native aria-label="' + esc(t('pl_type')) + '"' + dis + '>' + plTypeOptions(x.type || 'filling') + '</select>' +
    '<input class="pl-desc" dir="auto" maxlength="200" autocomplete="off" aria-label="' + esc(t('pl_desc')) + '" placeholder="' + esc(t('pl_desc')) +
    '" value="' + esc(x.description || '') + '"' + dis + '>' +
    num('pl-qty', x.qty == null ? 1 : x.qty, 'pl_qty') + num('pl-price', x.price == null ? 0 : x.price, 'pl_price') +
    '<bdi class="amt pl-line" dir="ltr"></bdi>' +
    (done ? '<span class="chip ok pl-done-chip" title="' + esc(t('pl_done')) + '">' + plIcon('i-check') + '</span>'
      : '<button type="button" class="btn small ghost pl-rm" title="' + esc(t('pl_remove')) + '" aria-label="' + esc(t('pl_remove')) + '">' + plIcon('i-x') + '</button>') +
    '</div>';
}
function plNewRow(tooth) { return { tooth: tooth || '', type: 'filling', qty: 1, price: listPrice('filling'), description: '' }; }
// Reads the rows as typed; {items} or {error, el}.
function readPlanRows(form) {
  var items = [], err = null;
  form.querySelectorAll('.pl-row').forEach(function (r) {
    if (err) return;
    var q = r.querySelector('.pl-qty'), pr = r.querySelector('.pl-price');
    var qty = readAmount(q.value), price = readAmount(pr.value);
    if (qty === null) qty = 1;
    if (price === null) price = 0;
    if (isNaN(qty) || qty <= 0) { err = { el: q, text: t('pl_bad_qty') }; return; }
    if (isNaN(price)) { err = { el: pr, text: t('pl_bad_price') }; return; }
    var it = { tooth: r.querySelector('.pl-tooth').value.trim(), type: r.querySelector('.pl-type').value,
      description: r.querySelector('.pl-desc').value.trim(), qty: qty, price: price };
    if (r.dataset.id) it.id = Number(r.dataset.id);
    items.push(it);
  });
  return err ? { error: err } : { items: items };
}
function planEditorSums(d) {
  var form = d.querySelector('form');
  var items = [];
  form.querySelectorAll('.pl-row').forEach(function (r) {
    var q = readAmount(r.querySelector('.pl-qty').value), p = readAmount(r.querySelector('.pl-price').value);
    q = q === null ? 1 : isNaN(q) ? 0 : q;
    p = p === null || isNaN(p) ? 0 : p;
    r.querySelector('.pl-line').textContent = money(plR2(q * p));
    items.push({ qty: q, price: p });
  });
  var disc = readAmount(form.elements.discount.value);
  var s = planSums(items, disc === null || isNaN(disc) ? 0 : disc);
  d.querySelector('.pl-ed-sub').textContent = money(s.subtotal);
  d.querySelector('.pl-ed-total').textContent = money(s.total);
}
// Teeth charted "needs" that have no row yet, in tooth order.
async function neededTeeth(form) {
  var rows = chartRows();
  if (!rows && CUR_PATIENT_ID) {
    await loadTeeth(CUR_PATIENT_ID);
    rows = chartRows();
  }
  var have = {};
  form.querySelectorAll('.pl-row .pl-tooth').forEach(function (i) { if (i.value.trim()) have[i.value.trim()] = true; });
  return Object.keys(rows || {}).filter(function (n) { return rows[n] && rows[n].status === 'needs' && !have[n]; })
    .sort(function (a, b) { return Number(a) - Number(b) || a.localeCompare(b); });
}
async function openPlanEditor(plan) {
  var p = CUR_PATIENT;
  if (!p) return null;
  await loadPrices();
  var d = kitDialog('plan-dlg');
  var edit = !!plan;
  var canChart = hasPerm('clinical.read');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    plField('pl_title', '<input name="title" id="plTitle" dir="auto" maxlength="120" placeholder="' + esc(t('pl_default_title')) + '">') +
    (edit ? plField('pl_status', '<select name="status" id="plStatus" data-native>' + PLAN_STATUSES.map(function (s) {
      return '<option value="' + s + '">' + esc(t('pl_st_' + s)) + '</option>'; }).join('') + '</select>') : '<span></span>') +
    '</div><div class="pl-rows-head" aria-hidden="true"><span>' + esc(t('pl_tooth')) + '</span><span>' + esc(t('pl_type')) + '</span><span>' +
    esc(t('pl_desc')) + '</span><span>' + esc(t('pl_qty')) + '</span><span>' + esc(t('pl_price')) + '</span><span>' + esc(t('pl_line')) + '</span><span></span></div>' +
    '<div class="pl-rows" id="plRows"></div><div class="btn-row pl-add-row">' +
    '<button type="button" class="btn small ghost" data-pe="add">' + esc(t('pl_add_item')) + '</button>' +
    (canChart ? '<button type="button" class="btn small ghost" data-pe="needs">' + esc(t('pl_add_needs')) + '</button>' : '') +
    '</div><div class="of-grid pl-ed-foot">' +
    plField('pl_discount', '<input name="discount" id="plDiscount" inputmode="decimal" dir="ltr" autocomplete="off">') +
    '<div class="pl-ed-sums"><div><small>' + esc(t('pl_subtotal')) + '</small><bdi class="amt pl-ed-sub" dir="ltr"></bdi></div>' +
    '<div class="pl-total"><small>' + esc(t('pl_total')) + '</small><bdi class="amt pl-ed-total" dir="ltr"></bdi></div></div>' +
    plField('pl_notes', '<textarea name="notes" id="plNotes" dir="auto" maxlength="1000"></textarea>', 'wide') +
    '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-pe="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn primary" data-pe="save">' + esc(t('save')) + '</button></div></form>';
  d.querySelector('h2').textContent = t(edit ? 'pl_edit_title' : 'pl_new_title').replace('{p}', p.name);
  var form = d.querySelector('form');
  var rowsBox = d.querySelector('#plRows');
  var addRow = function (x) { rowsBox.insertAdjacentHTML('beforeend', plEditorRow(x)); };
  if (edit) {
    form.elements.title.value = plan.title === PLAN_STOCK_TITLE ? '' : plan.title || '';
    form.elements.status.value = plan.status;
    form.elements.discount.value = Number(plan.discount) ? String(plan.discount) : '';
    form.elements.notes.value = plan.notes || '';
    (plan.items || []).forEach(addRow);
  } else {
    addRow(plNewRow(''));
  }
  planEditorSums(d);
  var err = d.querySelector('.dlg-err');
  form.addEventListener('input', function () { err.textContent = ''; planEditorSums(d); });
  form.addEventListener('change', function (e) {
    // a procedure picked from the list brings its price when the list has one
    if (e.target.classList.contains('pl-type')) {
      var pr = listPrice(e.target.value);
      if (pr > 0) e.target.closest('.pl-row').querySelector('.pl-price').value = String(pr);
    }
    planEditorSums(d);
  });
  form.addEventListener('click', async function (e) {
    var b = e.target.closest('[data-pe], .pl-rm');
    if (!b) return;
    if (b.classList.contains('pl-rm')) { b.closest('.pl-row').remove(); planEditorSums(d); return; }
    var what = b.getAttribute('data-pe');
    if (what === 'cancel') d.close();
    else if (what === 'add') { addRow(plNewRow('')); planEditorSums(d); rowsBox.lastElementChild.querySelector('.pl-tooth').focus(); }
    else if (what === 'needs') {
      try {
        var teeth = await neededTeeth(form);
        if (!teeth.length) { err.textContent = t('pl_no_needs'); return; }
        // a lone untouched starting row gives way to the teeth
        var rows = rowsBox.querySelectorAll('.pl-row');
        if (rows.length === 1 && !rows[0].dataset.id && !rows[0].querySelector('.pl-tooth').value && !rows[0].querySelector('.pl-desc').value) rows[0].remove();
        teeth.forEach(function (n) { addRow(plNewRow(n)); });
        planEditorSums(d);
        showMsg(t('pl_needs_added').replace('{n}', teeth.length), 'ok');
      } catch (ex) { err.textContent = ex.message || String(ex); }
    }
  });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    err.textContent = '';
    var r = readPlanRows(form);
    if (r.error) { kitMark(r.error.el, r.error.text); r.error.el.focus(); err.textContent = r.error.text; return; }
    if (!r.items.length) { err.textContent = t('pl_need_item'); return; }
    if (!r.items.some(function (x) { return x.qty * x.price > 0; })) {
      var price = form.querySelector('.pl-row .pl-price');
      kitMark(price, t('pl_price_req'));
      price.focus();
      err.textContent = t('pl_need_price');
      return;
    }
    var disc = readAmount(form.elements.discount.value);
    if (disc !== null && isNaN(disc)) { kitMark(form.elements.discount, t('pl_disc_bad')); err.textContent = t('pl_disc_bad'); return; }
    var body = { title: form.elements.title.value.trim(), discount: disc || 0, notes: form.elements.notes.value.trim(), items: r.items };
    if (!edit) {
      if (!body.title) delete body.title;
      body.patient_id = Number(p.id);
    } else {
      if (!body.title) body.title = plan.title || t('pl_default_title');
      body.status = form.elements.status.value;
    }
    var btn = d.querySelector('[data-pe="save"]');
    btn.disabled = true;
    try {
      var res = edit ? await api('/api/plans/' + encodeURIComponent(plan.id), 'PUT', body) : await api('/api/plans', 'POST', body);
      d.close();
      if (!(res && res.pending)) showMsg(t('pl_saved'), 'ok');
      await plansChanged();
    } catch (ex) {
      err.textContent = ex.message || String(ex);
      btn.disabled = false;
    }
  });
  kitApply(form);
  d.showModal();
  (edit ? form.elements.title : rowsBox.querySelector('.pl-tooth')).focus();
  return d;
}
/* ------------------------------------------------------------ plan actions */
async function planAccept(id) {
  try {
    var r = await api('/api/plans/' + encodeURIComponent(id), 'PUT', { status: 'accepted' });
    if (!(r && r.pending)) showMsg(t('pl_accepted_ok'), 'ok');
    await plansChanged();
  } catch (e) { showMsg(e.message || String(e), 'err'); }
}
var PLAN_BUSY = {};
async function planItemDone(planId, itemId) {
  if (!(await odonixConfirm(t('pl_done_q'), t('pl_done_yes')))) return;
  // one request per item at a time: a second click waits for the first answer
  if (PLAN_BUSY[itemId]) return;
  PLAN_BUSY[itemId] = true;
  try {
    var r = await api('/api/plans/' + encodeURIComponent(planId) + '/done', 'POST', { item_id: Number(itemId) });
    if (!(r && r.pending)) showMsg(t('pl_done_ok'), 'ok');
    await plansChanged();
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  } finally {
    delete PLAN_BUSY[itemId];
  }
}
// The quotation under the clinic's letterhead.
function printQuotation(pl) {
  var p = CUR_PATIENT || patientOf(pl.patient_id) || {};
  var items = pl.items || [];
  var s = planSums(items, pl.discount);
  var sub = pl.subtotal != null ? pl.subtotal : s.subtotal, total = pl.total != null ? pl.total : s.total;
  var css = '<style>.q-notes{white-space:pre-wrap;border:1px dashed #8a9bb0;padding:8px 12px;margin:10px 0}' +
    '.q-valid{margin-top:14px;font-weight:700}.q-sign{margin-top:54px;display:flex;justify-content:space-between;gap:30px}' +
    '.q-sign div{flex:1;border-top:1px solid #142A45;padding-top:6px;text-align:center}</style>';
  var h = PR_CSS + css + '<div class="pr-title"><h2>' + esc(t('pr_quote')) + ' — ' + esc(planName(pl)) + '</h2></div>' +
    '<table><tr><th>' + esc(t('pr_patient')) + '</th><td>' + esc(p.name || '') + '</td><th>' + esc(t('pr_file')) + '</th><td><span class="num">' +
    esc(p.file_no || '') + '</span></td></tr><tr><th>' + esc(t('pr_phone')) + '</th><td><span class="num">' + esc(p.phone || '') + '</span></td><th>' +
    esc(t('pr_plan_date')) + '</th><td>' + prDate(localDay(pl.created_at)) + '</td></tr></table>' +
    '<table class="q-items"><thead><tr><th>#</th><th>' + esc(t('pl_tooth')) + '</th><th>' + esc(t('pl_type')) + '</th><th>' + esc(t('pl_desc')) +
    '</th><th class="n">' + esc(t('pr_qty')) + '</th><th class="n">' + esc(t('pr_qty_price')) + '</th></tr></thead><tbody>' +
    items.map(function (x, i) {
      return '<tr><td>' + (i + 1) + '</td><td><span class="num">' + esc(x.tooth || '') + '</span></td><td>' + esc(planTypeLabel(x.type)) + '</td><td>' +
        esc(x.description || '') + '</td><td class="n"><span class="num">' + esc(money(plNum(x.qty, 1))) + '</span></td><td class="n">' +
        prNum(plR2(plNum(x.price, 0) * plNum(x.qty, 1))) + '</td></tr>';
    }).join('') + '</tbody></table><table class="sum"><tr><th>' + esc(t('pr_subtotal')) + '</th><td class="n">' + prNum(sub) + '</td></tr>' +
    (Number(pl.discount) > 0 ? '<tr><th>' + esc(t('pr_discount')) + '</th><td class="n">' + prNum(pl.discount) + '</td></tr>' : '') +
    '<tr class="big"><th>' + esc(t('pr_total')) + '</th><td class="n">' + prNum(total) + '</td></tr></table>' +
    (pl.notes ? '<div class="q-notes" dir="auto">' + esc(pl.notes) + '</div>' : '') +
    '<div class="q-valid">' + esc(t('pr_valid')) + '</div><div class="q-sign"><div>' + esc(t('pr_doctor_sign')) + '</div><div>' +
    esc(t('pr_patient_sign')) + '</div></div>';
  return odonixPrint(h);
}
// The message dialog: the number as WhatsApp will use it, the text to edit,
// a copy button and a link that opens the chat with the text filled in.
// A richer send dialog, when the build has one, takes over.
function openWaText(patient, text, ref) {
  var phone = planPhone(patient.phone, (CLINIC && CLINIC.wa_country) || '20');
  var d = kitDialog('narrow-dlg wa-dlg');
  d.innerHTML = '<div class="dlg-head"><h2></h2></div><div class="wa-phone"><small></small> <b class="ltr" dir="ltr"></b></div>' +
    '<label class="fld"><span></span><textarea class="wa-text" dir="auto" rows="9"></textarea></label><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-wa="close"></button><button type="button" class="btn ghost" data-wa="copy">' + plIcon('i-copy') +
    '<span></span></button><a class="btn primary" data-wa="open" target="odonix_whatsapp" rel="noopener">' + plIcon('i-msg') + '<span></span></a></div>';
  d.querySelector('h2').textContent = t('wa_dlg_title').replace('{p}', patient.name || '');
  d.querySelector('.wa-phone small').textContent = t('wa_phone') + ':';
  d.querySelector('.wa-phone b').textContent = phone ? '+' + phone : t('wa_bad_phone');
  d.querySelector('.fld > span').textContent = t('wa_text');
  d.querySelector('[data-wa="close"]').textContent = t('close');
  d.querySelector('[data-wa="copy"] span').textContent = t('wa_copy');
  d.querySelector('[data-wa="open"] span').textContent = t('wa_open');
  var ta = d.querySelector('.wa-text');
  var link = d.querySelector('[data-wa="open"]');
  ta.value = text;
  var sync = function () {
    if (phone) link.href = 'https://wa.me/' + phone + '?text=' + encodeURIComponent(ta.value);
    else { link.removeAttribute('href'); link.setAttribute('aria-disabled', 'true'); link.classList.add('disabled'); }
  };
  sync();
  ta.addEventListener('input', sync);
  d.querySelector('[data-wa="close"]').addEventListener('click', function () { d.close(); });
  d.querySelector('[data-wa="copy"]').addEventListener('click', async function (e) {
    var b = e.currentTarget;
    ta.select();
    try { await navigator.clipboard.writeText(ta.value); } catch (ex) { try { document.execCommand('copy'); } catch (ex2) { /* selected for the user */ } }
    b.querySelector('span').textContent = t('wa_copied');
  });
  d.showModal();
  return d;
}
/* ------------------------------------------------------------ installments */
function plDlgRefuse(d, el, text) {
  if (el) { kitMark(el, text); el.focus(); }
  d.querySelector('.dlg-err').textContent = text;
  return false;
}
// opts: {patient, total, planId}
function openScheduleDialog(opts) {
  var p = opts.patient;
  var d = kitDialog('narrow-dlg sch-dlg');
  var num = function (name, v) { return '<input name="' + name + '" inputmode="decimal" dir="ltr" autocomplete="off" value="' + esc(v) + '">'; };
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    plField('in_total', num('total', opts.total > 0 ? String(opts.total) : '')) + plField('in_down', num('down_payment', '0')) +
    plField('in_count', '<input name="count" inputmode="numeric" dir="ltr" autocomplete="off" value="6">') +
    plField('in_start', '<input type="date" name="start_date" value="' + todayStr() + '">') +
    plField('in_method', '<select name="method" data-native>' + PAY_METHODS.map(function (m) {
      return '<option value="' + m + '">' + esc(t('pm_' + m)) + '</option>'; }).join('') + '</select>') +
    plField('in_note', '<input name="note" dir="auto" maxlength="200" autocomplete="off">') +
    '</div><div class="sch-preview" aria-live="polite"></div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-sd="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn primary" data-sd="save">' + esc(t('in_schedule')) + '</button></div></form>';
  d.querySelector('h2').textContent = t('in_sch_title').replace('{p}', p.name || '');
  var form = d.querySelector('form');
  var el = form.elements;
  var read = function () {
    var total = readAmount(el.total.value), down = readAmount(el.down_payment.value), count = readAmount(el.count.value);
    return { total: total === null ? 0 : total, down: down === null ? 0 : down, count: count === null ? 0 : count, start: el.start_date.value || todayStr() };
  };
  var valid = function (v) {
    return !isNaN(v.total) && !isNaN(v.down) && !isNaN(v.count) && v.total > 0 && v.down >= 0 && v.down < v.total &&
      Math.floor(v.count) === v.count && v.count >= 1 && v.count <= 60;
  };
  var preview = function () {
    var v = read(), box = d.querySelector('.sch-preview');
    if (!valid(v)) { box.innerHTML = ''; return; }
    var parts = planSplit(v.total, v.down, v.count, v.start);
    box.innerHTML = '<small>' + esc((v.down > 0 ? t('in_preview').replace('{d}', money(v.down)) : t('in_preview_nodown')).replace('{n}', v.count)) +
      '</small><ol>' + parts.map(function (x) {
        return '<li><span class="ltr">' + esc(fmtD(x.due_date)) + '</span> — ' + plAmt(x.amount) + '</li>';
      }).join('') + '</ol>';
  };
  form.addEventListener('input', function () { d.querySelector('.dlg-err').textContent = ''; preview(); });
  form.addEventListener('change', preview);
  d.querySelector('[data-sd="cancel"]').addEventListener('click', function () { d.close(); });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    var v = read();
    if (!valid(v)) {
      var bad = isNaN(v.total) || v.total <= 0 ? el.total : isNaN(v.down) || v.down < 0 || v.down >= v.total ? el.down_payment : el.count;
      return plDlgRefuse(d, bad, t('in_sch_bad'));
    }
    [el.total, el.down_payment, el.count].forEach(function (x) { kitMark(x, ''); });
    var body = { patient_id: Number(p.id), total: v.total, down_payment: v.down, count: v.count, start_date: v.start,
      method: el.method.value, note: el.note.value.trim() };
    if (opts.planId) body.plan_id = Number(opts.planId);
    var btn = d.querySelector('[data-sd="save"]');
    btn.disabled = true;
    try {
      var r = await api('/api/installments/schedule', 'POST', body);
      d.close();
      if (!(r && r.pending)) showMsg(t('in_sch_ok').replace('{n}', v.count), 'ok');
      await plansChanged();
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
      btn.disabled = false;
    }
  });
  kitApply(form);
  d.showModal();
  preview();
  el.total.focus();
  return d;
}
function openInstPayDialog(x) {
  var remaining = x.remaining != null ? Number(x.remaining) : plR2(x.amount - (x.paid_amount || 0));
  var who = x.patient_name || patientName(x.patient_id);
  var d = kitDialog('narrow-dlg inpay-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><p class="rf-left"></p><div class="of-grid">' +
    plField('mn_amount', '<input name="amount" id="inPayAmount" inputmode="decimal" dir="ltr" autocomplete="off" value="' + esc(String(remaining)) + '">') +
    plField('mn_method', '<select name="method" data-native>' + PAY_METHODS.map(function (m) {
      return '<option value="' + m + '">' + esc(t('pm_' + m)) + '</option>'; }).join('') + '</select>') +
    '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-ip="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn primary" data-ip="save">' + esc(t('in_pay')) + '</button></div></form>';
  d.querySelector('h2').textContent = t('in_pay_title').replace('{d}', fmtD(x.due_date)).replace('{p}', who);
  d.querySelector('.rf-left').textContent = t('in_pay_left').replace('{a}', money(x.amount)).replace('{x}', money(x.paid_amount || 0)).replace('{r}', money(remaining));
  var form = d.querySelector('form');
  d.querySelector('[data-ip="cancel"]').addEventListener('click', function () { d.close(); });
  form.addEventListener('input', function () { d.querySelector('.dlg-err').textContent = ''; });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    var a = readAmount(form.elements.amount.value);
    if (a === null || isNaN(a) || a <= 0) return plDlgRefuse(d, form.elements.amount, t('mn_amount_bad'));
    if (a > remaining + 0.001) return plDlgRefuse(d, form.elements.amount, t('in_over').replace('{x}', money(remaining)));
    kitMark(form.elements.amount, '');
    var btn = d.querySelector('[data-ip="save"]');
    btn.disabled = true;
    try {
      var r = await api('/api/installments/' + encodeURIComponent(x.id) + '/pay', 'POST', { amount: a, method: form.elements.method.value });
      d.close();
      if (!(r && r.pending)) showMsg(t('in_paid_ok').replace('{x}', money(a)), 'ok');
      await plansChanged();
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
      btn.disabled = false;
    }
  });
  kitApply(form);
  d.showModal();
  form.elements.amount.select();
  return d;
}
/* ------------------------------------------------------------ price list */
async function openPricesDialog() {
  var prices;
  try { prices = (await api('/api/plans/prices')).prices || {}; } catch (e) { showMsg(e.message || String(e), 'err'); return null; }
  var d = kitDialog('prices-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><p class="muted pl-prices-hint"></p><div class="of-grid">' +
    TREATMENT_TYPES.map(function (k) {
      return plField('tt_' + k, '<input name="' + k + '" inputmode="decimal" dir="ltr" autocomplete="off" value="' + esc(Number(prices[k]) ? String(prices[k]) : '') + '" placeholder="0">');
    }).join('') + '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-pp="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn primary" data-pp="save">' + esc(t('save')) + '</button></div></form>';
  d.querySelector('h2').textContent = t('pl_prices_title');
  d.querySelector('.pl-prices-hint').textContent = t('pl_prices_hint');
  var form = d.querySelector('form');
  d.querySelector('[data-pp="cancel"]').addEventListener('click', function () { d.close(); });
  form.addEventListener('input', function () { d.querySelector('.dlg-err').textContent = ''; });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    var out = {};
    for (var i = 0; i < TREATMENT_TYPES.length; i++) {
      var k = TREATMENT_TYPES[i], v = readAmount(form.elements[k].value);
      if (v !== null && isNaN(v)) return plDlgRefuse(d, form.elements[k], t('pl_price_bad'));
      out[k] = v || 0;
    }
    var btn = d.querySelector('[data-pp="save"]');
    btn.disabled = true;
    try {
      var r = await api('/api/plans/prices', 'PUT', { prices: out });
      d.close();
      if (r && r.prices) PLAN_PRICES = r.prices;
      if (!(r && r.pending)) showMsg(t('pl_prices_ok'), 'ok');
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
      btn.disabled = false;
    }
  });
  d.showModal();
  form.elements[TREATMENT_TYPES[0]].focus();
  return d;
}
/* ------------------------------------------------------------ finance: installments due */
var INST_FIN = { list: null, filter: 'open', away: true, seq: 0, limit: 0 };
// Rows drawn at first, and as many more on request: a long list would freeze the page as one table.
var INST_FIN_PAGE = 200;
async function loadInstFin() {
  var seq = ++INST_FIN.seq;
  var r = await api('/api/installments?filter=' + encodeURIComponent(INST_FIN.filter));
  if (seq !== INST_FIN.seq) return;
  INST_FIN.list = r.installments || [];
}
function renderInstFin() {
  var body = $('financeBody');
  if (!body || !canSeeInst()) return;
  var card = $('finInstCard');
  if (!card) {
    body.insertAdjacentHTML('beforeend', '<div class="card" id="finInstCard"><div class="panel-head"><h3><span data-i18n="in_fin_title">' +
      esc(t('in_fin_title')) + '</span> <span class="chip" id="finInstCount"></span></h3><div class="btn-row in-filter" role="group">' +
      '<button type="button" class="btn small" data-in-filter="open" data-i18n="in_f_open">' + esc(t('in_f_open')) + '</button>' +
      '<button type="button" class="btn small" data-in-filter="overdue" data-i18n="in_f_overdue">' + esc(t('in_f_overdue')) + '</button></div></div>' +
      '<div class="tbl-wrap"><table class="tbl in-tbl in-fin-tbl" id="finInstTable"></table></div></div>');
    INST_FIN.away = true;
  }
  if (INST_FIN.away || !INST_FIN.list) {
    INST_FIN.away = false;
    loadInstFin().then(drawInstFin, function (e) { showMsg(e.message, 'err'); });
  }
  drawInstFin();
}
function drawInstFin() {
  var table = $('finInstTable');
  if (!table || CURRENT_VIEW !== 'finance') return;
  document.querySelectorAll('[data-in-filter]').forEach(function (b) {
    var on = b.getAttribute('data-in-filter') === INST_FIN.filter;
    b.classList.toggle('primary', on);
    b.classList.toggle('ghost', !on);
    b.setAttribute('aria-pressed', String(on));
  });
  var list = INST_FIN.list || [];
  var left = plR2(list.reduce(function (s, x) { return s + (Number(x.remaining) || 0); }, 0));
  $('finInstCount').textContent = t('in_fin_count').replace('{n}', list.length).replace('{x}', money(left));
  var th = function (k) { return '<th>' + esc(t(k)) + '</th>'; };
  var limit = INST_FIN.limit || INST_FIN_PAGE;
  table.innerHTML = '<thead><tr>' + th('in_patient') + th('in_due_date') + th('in_amount') + th('in_paid') + th('in_remaining') + th('in_status') +
    th('in_note') + '<th></th></tr></thead><tbody>' + (list.length ? list.slice(0, limit).map(function (x) { return instRow(x, 0, true); }).join('') +
    (list.length > limit ? '<tr class="more-row"><td colspan="8" class="empty">' + esc(t('mn_shown').replace('{n}', limit).replace('{m}', list.length)) +
      ' <button type="button" class="btn ghost small" data-in-more>' + esc(t('mn_more')) + '</button></td></tr>' : '')
    : '<tr><td colspan="8" class="empty">' + esc(t(INST_FIN.filter === 'overdue' ? 'in_fin_none_overdue' : 'in_fin_none')) + '</td></tr>') + '</tbody>';
}
/* ------------------------------------------------------------ events and registration */
DELETE_NAMES.plans = function (id) {
  var pl = planById(id);
  if (!pl) return null;
  return { text: t('pl_del_q').replace('{t}', planName(pl)).replace('{p}', (CUR_PATIENT && CUR_PATIENT.name) || ''), trash: false };
};
DELETE_NAMES.installments = function (id) {
  var x = instById(id);
  if (!x) return null;
  return { text: t('in_del_q').replace('{a}', money(x.amount)).replace('{d}', fmtD(x.due_date)).replace('{p}', x.patient_name || patientName(x.patient_id)), trash: false };
};
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-pl-new], [data-pl-prices], [data-pl-accept], [data-pl-edit], [data-pl-print], [data-pl-wa], ' +
    '[data-pl-inst], [data-pl-done], [data-in-schedule], [data-in-pay], [data-in-remind], [data-in-filter], [data-in-more]');
  if (!el) return;
  var a = function (n) { return el.getAttribute(n); };
  var pl;
  if (el.hasAttribute('data-pl-new')) openPlanEditor(null);
  else if (el.hasAttribute('data-pl-prices')) openPricesDialog();
  else if (el.hasAttribute('data-pl-accept')) planAccept(a('data-pl-accept'));
  else if (el.hasAttribute('data-pl-edit')) { pl = planById(a('data-pl-edit')); if (pl) openPlanEditor(pl); }
  else if (el.hasAttribute('data-pl-print')) { pl = planById(a('data-pl-print')); if (pl) printQuotation(pl); }
  else if (el.hasAttribute('data-pl-wa')) { pl = planById(a('data-pl-wa')); if (pl && CUR_PATIENT) openWaText(CUR_PATIENT, planWaText(pl, CUR_PATIENT), { kind: 'broadcast', ref_type: 'patient' }); }
  else if (el.hasAttribute('data-pl-inst')) {
    pl = planById(a('data-pl-inst'));
    if (pl && CUR_PATIENT) openScheduleDialog({ patient: CUR_PATIENT, total: planRoundEven(pl.total != null ? pl.total : planSums(pl.items, pl.discount).total), planId: pl.id });
  } else if (el.hasAttribute('data-pl-done')) {
    var ids = a('data-pl-done').split(':');
    planItemDone(ids[0], ids[1]);
  } else if (el.hasAttribute('data-in-schedule')) {
    if (!CUR_PATIENT) return;
    var owed = plR2(((CUR_DATA && CUR_DATA.treatments) || []).reduce(function (s, x) { return s + Math.max(0, Number(x.remaining) || 0); }, 0));
    openScheduleDialog({ patient: CUR_PATIENT, total: owed, planId: null });
  } else if (el.hasAttribute('data-in-pay')) { var x = instById(a('data-in-pay')); if (x) openInstPayDialog(x); }
  else if (el.hasAttribute('data-in-remind')) {
    var y = instById(a('data-in-remind'));
    if (!y) return;
    var who = (CUR_PATIENT && String(CUR_PATIENT.id) === String(y.patient_id) ? CUR_PATIENT : patientOf(y.patient_id)) ||
      { id: y.patient_id, name: y.patient_name || '', phone: y.patient_phone || '' };
    openWaText(who, instWaText(y, who), { kind: 'installment', ref_type: 'installment', ref_id: y.id });
  } else if (el.hasAttribute('data-in-more')) {
    INST_FIN.limit = (INST_FIN.limit || INST_FIN_PAGE) + INST_FIN_PAGE;
    drawInstFin();
  } else if (el.hasAttribute('data-in-filter')) {
    INST_FIN.filter = a('data-in-filter') === 'overdue' ? 'overdue' : 'open';
    INST_FIN.list = null;
    INST_FIN.limit = INST_FIN_PAGE;
    drawInstFin();
    loadInstFin().then(drawInstFin, function (ex) { showMsg(ex.message, 'err'); });
  }
});
// The finance screen gets its installments card after its own content.
// The open file also reads every installment of the patient, not only the overdue ones.
export async function readAllInstallments() {
  var id = CUR_PATIENT_ID;
  if (!id || !CUR_PATIENT || !canSeeInst()) return;
  var all = await quietGet('/api/installments?patient=' + encodeURIComponent(id), 'installments');
  if (id === CUR_PATIENT_ID && CUR_DATA) CUR_DATA.allInst = (all || []).filter(function (x) { return String(x.patient_id) === String(id); });
}

// The installments card lives in the finance view.
register({
  texts: TEXTS,
  deleteNames: DELETE_NAMES,
  patientTab: { plan: drawPlanPanel },
  render: function () {
    if (CURRENT_VIEW !== 'finance') { INST_FIN.away = true; return; }
    if (viewOpened()) INST_FIN.away = true;
    renderInstFin();
  },
  // a deletion from a list also refreshes the installments card
  afterChange: async function (entity) {
    if (entity === 'installments' || entity === 'payments' || entity === 'plans') {
      if (CURRENT_VIEW === 'finance') { try { await loadInstFin(); } catch (e) { /* shown by the next action */ } } else INST_FIN.away = true;
    }
  },
  errors: [
    ['price and quantity must be numbers', 'السعر والكمية لازم يكونوا أرقام.'],
    ['price cannot be negative and quantity must be positive', 'السعر مينفعش يكون بالسالب والكمية لازم تكون أكبر من صفر.'],
    ['add at least one procedure', 'ضيف إجراء واحد على الأقل.'],
    ['give at least one procedure a price', 'حط سعر لإجراء واحد على الأقل.'],
    ['plan not found', 'خطة العلاج دي مش موجودة، ممكن تكون اتحذفت.'],
    ['item not found', 'البند ده مش موجود في الخطة.'],
    ['already done', 'الإجراء ده اتسجل قبل كده.'],
    ['prices must be numbers', 'الأسعار لازم تكون أرقام.'],
    ['total, down payment and count must be numbers', 'المبلغ والمقدّم وعدد الأقساط لازم يكونوا أرقام.'],
    ['check the total, the down payment', 'راجع المبلغ، والمقدّم (أقل من الإجمالي)، وعدد الأقساط من 1 لـ 60.'],
    ['installment not found', 'القسط ده مش موجود، ممكن يكون اتحذف.'],
    [/^amount must be between 0 and the remaining (.*)$/, function (m, lang, msg) {
      return lang === 'en' ? msg : 'المبلغ لازم يكون أكبر من صفر ومش أكتر من الباقي على القسط (' + m[1] + ').';
    }],
    ['a paid installment cannot be deleted', 'القسط ده اتدفع منه فلوس، مينفعش يتحذف — رجّع الدفعة الأول.']
  ]
});
