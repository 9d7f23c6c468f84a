// What the back-office screens share: their texts, the expense categories and
// materials, the month helpers, the data they read and their markup pieces.

import { money } from '../kit/amounts.js';
import { kitMark } from '../kit/checks.js';
import { pad2, todayStr } from '../kit/dates.js';
import { showMsg } from '../kit/dialogs.js';
import { $, fire } from '../kit/dom.js';
import { kitApply } from '../kit/fields.js';
import { LANG, t, textIn } from '../kit/lang.js';
import { odonixPrint } from '../kit/print.js';
import { esc, toAsciiDigits } from '../kit/text.js';
import { api } from '../shell/api.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CURRENT_VIEW, DOCTORS, INVENTORY, ME, setInventory } from '../shell/state.js';
import { openExpEdit } from './expenses.js';
import { invStepClick, openInvEdit } from './inventory.js';
import { opsIcon, opsRound2 } from './lab.js';
import { pnlExport, pnlPrintHtml } from './pnl.js';
import { openAddSalary, openSalEdit, paySalary } from './salaries.js';
import { openEmpEdit } from './staff.js';

/* ============================================================ back office
   Inventory, staff, expenses and materials purchases, salaries, and the
   profit-and-loss panel at the top of the reports view. Each view is built
   once per language and its lists redrawn from what the server last said. */
export var EXPENSE_CATS = ['rent', 'salaries', 'utilities', 'supplies', 'lab', 'equipment', 'maintenance', 'marketing', 'sterilization',
  'software', 'taxes', 'transport', 'other'];
// Usual expense descriptions per category [Arabic, English]; suggestions only.
var EXP_SUGG = {
  rent: [['إيجار العيادة الشهري', 'Monthly clinic rent'], ['إيجار مخزن', 'Storage rent']],
  salaries: [['مرتب', 'Salary'], ['مكافأة', 'Bonus']],
  utilities: [['كهرباء', 'Electricity'], ['مياه', 'Water'], ['إنترنت', 'Internet'], ['تليفون أرضي', 'Landline'],
    ['شحن موبايل العيادة', 'Clinic mobile top-up'], ['فاتورة غاز', 'Gas bill']],
  supplies: [['خامات حشو', 'Filling materials'], ['بنج وسرنجات', 'Anaesthesia and needles'], ['جوانتي وماسكات', 'Gloves and masks'],
    ['قطن وشاش', 'Cotton and gauze'], ['فريزات', 'Burs']],
  lab: [['حساب المعمل', 'Lab account'], ['توصيل المعمل', 'Lab delivery']],
  equipment: [['جهاز جديد', 'New device'], ['قطع غيار', 'Spare parts']],
  maintenance: [['صيانة الكرسي', 'Chair maintenance'], ['صيانة الكمبروسر', 'Compressor maintenance'], ['صيانة جهاز الأشعة', 'X-ray maintenance'],
    ['صيانة التكييف', 'Air-conditioning maintenance'], ['صيانة الأوتوكلاف', 'Autoclave maintenance'], ['سباكة وكهرباء', 'Plumbing and electrics']],
  marketing: [['إعلانات فيسبوك', 'Facebook ads'], ['مطبوعات', 'Printed flyers']],
  sterilization: [['أكياس تعقيم', 'Sterilization pouches'], ['مطهرات', 'Disinfectants']],
  software: [['اشتراك برنامج', 'Software subscription'], ['استضافة وموقع', 'Hosting and website']],
  taxes: [['ضرائب', 'Taxes'], ['رسوم ترخيص', 'Licence fees']],
  transport: [['مواصلات', 'Transport'], ['توصيل', 'Delivery']],
  other: [['ضيافة', 'Hospitality'], ['أدوات نظافة', 'Cleaning supplies'], ['مستلزمات مكتبية', 'Office supplies']]
};
// Dental materials in groups: [group key, Arabic, English, [[Arabic, English, unit ar, unit en], ...]].
export var MAT_GROUPS = [
  ['fill', 'حشو', 'Fillings', [['كومبوزيت', 'Composite', 'سرنجة', 'syringe'], ['بوند', 'Bonding agent', 'زجاجة', 'bottle'],
    ['إتشنج', 'Etching gel', 'سرنجة', 'syringe'], ['جلاس أيونومر', 'Glass ionomer', 'علبة', 'kit'], ['حشو مؤقت', 'Temporary filling', 'علبة', 'jar']]],
  ['endo', 'علاج جذور', 'Root canal', [['فايلات يدوي', 'Hand files', 'علبة', 'box'], ['فايلات روتاري', 'Rotary files', 'علبة', 'box'],
    ['جوتا بيركا', 'Gutta-percha points', 'علبة', 'box'], ['بيبر بوينت', 'Paper points', 'علبة', 'box'], ['سيلر', 'Root canal sealer', 'أنبوبة', 'tube'],
    ['هيبوكلوريت', 'Sodium hypochlorite', 'زجاجة', 'bottle']]],
  ['anest', 'تخدير', 'Anaesthesia', [['كاربول بنج', 'Anaesthetic cartridges', 'علبة', 'box'], ['إبر بنج', 'Dental needles', 'علبة', 'box'],
    ['بنج موضعي جل', 'Topical anaesthetic gel', 'علبة', 'jar']]],
  ['prosth', 'تركيبات وطبعات', 'Prosthetics & impressions', [['ألجينات', 'Alginate', 'كيس', 'bag'], ['سيليكون طبعات', 'Silicone impression', 'علبة', 'kit'],
    ['أسمنت لصق', 'Luting cement', 'علبة', 'kit'], ['تيجان مؤقتة', 'Temporary crowns', 'علبة', 'box']]],
  ['surg', 'جراحة وزراعة', 'Surgery & implants', [['خيط جراحي', 'Sutures', 'علبة', 'box'], ['مشرط', 'Scalpel blades', 'علبة', 'box'],
    ['زرعة', 'Implant fixture', 'قطعة', 'piece'], ['عظم صناعي', 'Bone graft', 'عبوة', 'vial'], ['إسفنج مرقئ', 'Haemostatic sponge', 'علبة', 'box']]],
  ['protect', 'حماية وتعقيم', 'Protection & sterilization', [['جوانتي', 'Gloves', 'علبة', 'box'], ['ماسكات', 'Masks', 'علبة', 'box'],
    ['أكياس تعقيم', 'Sterilization pouches', 'علبة', 'box'], ['مطهر أسطح', 'Surface disinfectant', 'لتر', 'litre']]],
  ['daily', 'مستهلكات يومية', 'Daily consumables', [['قطن', 'Cotton rolls', 'كيس', 'bag'], ['شاش', 'Gauze', 'كيس', 'bag'],
    ['مريلة مريض', 'Patient bibs', 'علبة', 'box'], ['ساكشن', 'Saliva ejectors', 'كيس', 'bag'], ['أكواب', 'Cups', 'كيس', 'bag']]],
  ['burs', 'فريزات', 'Burs', [['فريزة ماسية', 'Diamond bur', 'قطعة', 'piece'], ['فريزة كاربايد', 'Carbide bur', 'قطعة', 'piece'],
    ['فريزات تلميع', 'Polishing burs', 'طقم', 'set']]],
  ['xray', 'أشعة', 'X-ray', [['أفلام أشعة', 'X-ray films', 'علبة', 'box'], ['حماية حساس', 'Sensor sleeves', 'علبة', 'box'],
    ['محلول تحميض', 'Developer solution', 'زجاجة', 'bottle']]],
  ['ortho', 'تقويم', 'Orthodontics', [['براكتات', 'Brackets', 'طقم', 'set'], ['سلك تقويم', 'Archwire', 'عبوة', 'pack'],
    ['أستك تقويم', 'Elastic ligatures', 'عبوة', 'pack'], ['بوند تقويم', 'Orthodontic adhesive', 'سرنجة', 'syringe']]]
];
// The catalogue in the interface language, for the suggestion boxes.
export var MATERIALS = [];
var MATERIALS_LANG = '';
function materialsFor(lang) {
  var en = lang === 'en';
  var out = [];
  MAT_GROUPS.forEach(function (g) {
    g[3].forEach(function (m) { out.push({ name: en ? m[1] : m[0], unit: en ? m[3] : m[2], group: en ? g[2] : g[1], key: g[0] }); });
  });
  return out;
}
export function syncMaterials() {
  if (MATERIALS_LANG === LANG) return;
  MATERIALS_LANG = LANG;
  MATERIALS = materialsFor(LANG);
}
// Expense descriptions: the chosen category's, or every category's with its name beside.
function expTitleSuggestions(input) {
  var f = input.form;
  var cat = f && f.elements.category ? f.elements.category.value : '';
  var en = LANG === 'en';
  var cats = cat && cat !== 'other' ? [cat] : EXPENSE_CATS;
  var out = [];
  cats.forEach(function (c) { (EXP_SUGG[c] || []).forEach(function (x) { out.push({ t: en ? x[1] : x[0], s: t('ec_' + c) }); }); });
  return out;
}
// Materials of the group chosen in the same form.
function matItemSuggestions(input) {
  syncMaterials();
  var f = input.form;
  var g = f && f.elements.group ? f.elements.group.value : '';
  return MATERIALS.filter(function (m) { return !g || m.key === g; }).map(function (m) { return { t: m.name, s: m.group }; });
}
var TEXTS = {
  ar: {
    ec_rent: 'إيجار', ec_salaries: 'مرتبات', ec_utilities: 'كهرباء ومياه وإنترنت', ec_supplies: 'خامات وأدوات', ec_lab: 'معمل',
    ec_equipment: 'أجهزة', ec_maintenance: 'صيانة', ec_marketing: 'تسويق وإعلانات', ec_sterilization: 'تعقيم', ec_software: 'برامج واشتراكات',
    ec_taxes: 'ضرائب ورسوم', ec_transport: 'مواصلات', ec_other: 'أخرى',
    bo_add: 'إضافة', bo_edit: 'تعديل', bo_delete: 'حذف', bo_none: 'مفيش حاجة لسه.', bo_month: 'الشهر', bo_total: 'الإجمالي',
    bo_num_bad: 'اكتب رقم صحيح من صفر وطالع', bo_name_req: 'اكتب الاسم',
    inv_low: 'مخزون منخفض', inv_name: 'الصنف', inv_category: 'التصنيف', inv_qty: 'الكمية', inv_unit: 'الوحدة', inv_supplier: 'المورد',
    inv_buy: 'سعر الشراء', inv_sell: 'سعر البيع', inv_expiry: 'تاريخ الصلاحية', inv_batch: 'رقم التشغيلة', inv_reorder: 'حد الطلب',
    inv_notes: 'ملاحظات', inv_new: 'صنف جديد', inv_items: 'الأصناف', inv_plus: 'زوّد واحد', inv_minus: 'قلّل واحد', inv_saved: 'اتسجل الصنف',
    inv_empty: 'المخزن فاضي. ضيف أول صنف.', inv_edit: 'تعديل الصنف', inv_low_n: '{n} صنف منخفض', inv_del: 'تحذف الصنف {n}؟',
    emp_name: 'الاسم', emp_role: 'الوظيفة', emp_specialty: 'التخصص', emp_phone: 'الموبايل', emp_shift: 'الشيفت', emp_salary: 'المرتب الشهري',
    emp_commission: 'نسبة العمولة %', emp_user: 'حساب البرنامج', emp_no_user: 'من غير حساب', emp_active: 'شغال', emp_inactive: 'موقوف',
    emp_new: 'موظف جديد', emp_list: 'فريق العيادة', emp_saved: 'اتسجل الموظف', emp_empty: 'مفيش موظفين متسجلين.', emp_edit: 'تعديل بيانات {n}',
    emp_del: 'تحذف الموظف {n}؟', emp_pct_bad: 'النسبة من 0 لـ 100', emp_status: 'الحالة',
    ex_title: 'البيان', ex_amount: 'المبلغ', ex_category: 'البند', ex_date: 'التاريخ', ex_note: 'ملاحظة', ex_new: 'تسجيل مصروف',
    ex_saved: 'اتسجل المصروف', ex_list: 'مصروفات الشهر', ex_by_cat: 'المصروفات حسب البند', ex_empty: 'مفيش مصروفات في الشهر ده.',
    ex_amount_bad: 'اكتب مبلغ أكبر من صفر', ex_title_req: 'اكتب بيان المصروف', ex_edit: 'تعديل المصروف', ex_del: 'تحذف المصروف ({n}) بمبلغ {a}؟',
    su_title: 'شراء خامات', su_group: 'المجموعة', su_item: 'الصنف', su_unit: 'الوحدة', su_qty: 'الكمية', su_price: 'سعر الوحدة',
    su_supplier: 'المورد', su_to_inv: 'زوّد الكمية على المخزن', su_total: 'الإجمالي: {x}', su_saved: 'اتسجل الشراء بـ {x}',
    su_bad: 'اكتب الصنف وكمية أكبر من صفر وسعر من صفر وطالع', su_default_cat: 'خامات',
    sl_gross: 'إجمالي المستحق', sl_commissions: 'العمولات', sl_deductions: 'الخصومات', sl_net: 'الصافي', sl_add: 'إضافة مرتب',
    sl_base: 'الأساسي', sl_produced: 'شغل الطبيب', sl_lab_minus: 'ناقص معمل {x}', sl_commission: 'العمولة', sl_additions: 'إضافات',
    sl_paid: 'اتصرف ✓', sl_pay: 'صرف', sl_edit: 'خصم وإضافة', sl_empty: 'مفيش موظفين شغالين. ضيف مرتب أو موظف.',
    sl_pay_q: 'تصرف مرتب {n} عن شهر {m}؟ الصافي {x}.', sl_paid_ok: 'اتصرف مرتب {n}: {x}', sl_saved: 'اتحفظ',
    sl_zero: 'الصافي {x}، مفيش مبلغ يتصرف.', sl_edit_title: 'خصومات وإضافات {n} — {m}', sl_note: 'ملاحظة', sl_link: 'حساب الطبيب المربوط',
    sl_ded_bad: 'الخصم رقم من صفر وطالع', sl_adj_bad: 'الإضافة لازم تكون رقم', sl_emp: 'الموظف',
    as_title: 'إضافة مرتب', as_type: 'نوع المرتب', as_fixed: 'مرتب ثابت شهري', as_pct: 'نسبة شهرية من شغله', as_person: 'الشخص',
    as_existing: 'موظفين', as_users: 'مستخدمين البرنامج', as_new: 'اسم جديد…', as_new_name: 'الاسم', as_job: 'الوظيفة', as_amount: 'المبلغ',
    as_pct_v: 'النسبة %', as_deduction: 'خصم', as_paydate: 'تاريخ الصرف', as_note: 'ملاحظة', as_need_person: 'اختار الشخص أو اكتب اسم جديد',
    as_need_account: 'النسبة محتاجة شخص له حساب على البرنامج', as_amount_bad: 'اكتب مبلغ أكبر من صفر', as_pct_bad: 'النسبة من 1 لـ 100',
    as_paid: 'اتسجل واتصرف المرتب', as_saved_later: 'اتسجل المرتب، وهيتصرف يوم {d}', as_saved: 'اتسجل المرتب', as_pay_on: 'صرف {d}',
    pnl_title: 'الأرباح والخسائر', pnl_prev: 'الشهر اللي فات', pnl_next: 'الشهر الجاي', pnl_income: 'الإيرادات', pnl_expenses: 'المصروفات',
    pnl_net: 'صافي الربح', pnl_ytd: 'صافي السنة لحد دلوقتي', pnl_payments_n: '{n} دفعة', pnl_margin: 'هامش {x}', pnl_ytd_sub: 'إيرادات {i} · مصروفات {e}',
    pnl_by_cat: 'المصروفات حسب البند', pnl_by_method: 'الإيرادات حسب طريقة الدفع', pnl_trend: 'آخر ٦ شهور', pnl_info: 'معلومات (مش داخلة في الصافي)',
    pnl_production: 'قيمة الشغل اللي اتعمل الشهر ده', pnl_receivable: 'باقي على المرضى (كل الوقت)', pnl_unpaid: 'مرتبات لسه متصرفتش',
    pnl_unpaid_v: '{x} ({n} موظف)', pnl_print: 'طباعة', pnl_export: 'تصدير Excel', pnl_none: 'مفيش', pnl_vs_prev: 'مقارنة بالشهر اللي فات',
    pnl_item: 'البند', pnl_count: 'العدد', pnl_amount: 'المبلغ', pnl_sheet_items: 'البنود', pnl_sheet_trend: 'آخر ٦ شهور', pnl_month_col: 'الشهر',
    pnl_income_of: 'إيرادات — {x}', pnl_expense_of: 'مصروفات — {x}', pnl_exported: 'اتعمل ملف Excel (في فولدر التنزيلات)'
  },
  en: {
    ec_rent: 'Rent', ec_salaries: 'Salaries', ec_utilities: 'Utilities & internet', ec_supplies: 'Materials & instruments', ec_lab: 'Lab',
    ec_equipment: 'Equipment', ec_maintenance: 'Maintenance', ec_marketing: 'Marketing', ec_sterilization: 'Sterilization', ec_software: 'Software',
    ec_taxes: 'Taxes & fees', ec_transport: 'Transport', ec_other: 'Other',
    bo_add: 'Add', bo_edit: 'Edit', bo_delete: 'Delete', bo_none: 'Nothing yet.', bo_month: 'Month', bo_total: 'Total',
    bo_num_bad: 'Enter a number, zero or more', bo_name_req: 'Enter the name',
    inv_low: 'Low stock', inv_name: 'Item', inv_category: 'Category', inv_qty: 'Quantity', inv_unit: 'Unit', inv_supplier: 'Supplier',
    inv_buy: 'Buy price', inv_sell: 'Sell price', inv_expiry: 'Expiry date', inv_batch: 'Batch', inv_reorder: 'Reorder level',
    inv_notes: 'Notes', inv_new: 'New item', inv_items: 'Items', inv_plus: 'One more', inv_minus: 'One less', inv_saved: 'Item saved',
    inv_empty: 'The stock list is empty. Add the first item.', inv_edit: 'Edit item', inv_low_n: '{n} items low', inv_del: 'Delete the item {n}?',
    emp_name: 'Name', emp_role: 'Job title', emp_specialty: 'Specialty', emp_phone: 'Mobile', emp_shift: 'Shift', emp_salary: 'Monthly salary',
    emp_commission: 'Commission %', emp_user: 'Program account', emp_no_user: 'No account', emp_active: 'Active', emp_inactive: 'Inactive',
    emp_new: 'New staff member', emp_list: 'Clinic staff', emp_saved: 'Staff member saved', emp_empty: 'No staff recorded yet.', emp_edit: 'Edit {n}',
    emp_del: 'Delete the staff member {n}?', emp_pct_bad: 'Between 0 and 100', emp_status: 'Status',
    ex_title: 'Description', ex_amount: 'Amount', ex_category: 'Category', ex_date: 'Date', ex_note: 'Note', ex_new: 'Record an expense',
    ex_saved: 'Expense saved', ex_list: 'This month\u2019s expenses', ex_by_cat: 'Expenses by category', ex_empty: 'No expenses in this month.',
    ex_amount_bad: 'Enter an amount above zero', ex_title_req: 'Enter a description', ex_edit: 'Edit expense', ex_del: 'Delete the expense ({n}) of {a}?',
    su_title: 'Buy materials', su_group: 'Group', su_item: 'Item', su_unit: 'Unit', su_qty: 'Quantity', su_price: 'Unit price',
    su_supplier: 'Supplier', su_to_inv: 'Add the quantity to inventory', su_total: 'Total: {x}', su_saved: 'Purchase of {x} recorded',
    su_bad: 'Enter the item, a quantity above zero and a price of zero or more', su_default_cat: 'Materials',
    sl_gross: 'Gross payable', sl_commissions: 'Commissions', sl_deductions: 'Deductions', sl_net: 'Net', sl_add: 'Add salary',
    sl_base: 'Base', sl_produced: 'Production', sl_lab_minus: 'minus lab {x}', sl_commission: 'Commission', sl_additions: 'Additions',
    sl_paid: 'Paid ✓', sl_pay: 'Pay', sl_edit: 'Deductions & additions', sl_empty: 'No active staff. Add a salary or a staff member.',
    sl_pay_q: 'Pay {n}\u2019s salary for {m}? Net {x}.', sl_paid_ok: '{n} paid: {x}', sl_saved: 'Saved',
    sl_zero: 'The net is {x}; there is nothing to pay.', sl_edit_title: 'Deductions and additions of {n} — {m}', sl_note: 'Note', sl_link: 'Linked doctor account',
    sl_ded_bad: 'A deduction is a number, zero or more', sl_adj_bad: 'An addition must be a number', sl_emp: 'Staff member',
    as_title: 'Add salary', as_type: 'Salary type', as_fixed: 'Fixed monthly', as_pct: 'Monthly percentage of own treatments', as_person: 'Person',
    as_existing: 'Staff', as_users: 'Program users', as_new: 'New name…', as_new_name: 'Name', as_job: 'Job title', as_amount: 'Amount',
    as_pct_v: 'Percentage %', as_deduction: 'Deduction', as_paydate: 'Pay date', as_note: 'Note', as_need_person: 'Choose the person or type a new name',
    as_need_account: 'A percentage needs a person with a program account', as_amount_bad: 'Enter an amount above zero', as_pct_bad: 'Between 1 and 100',
    as_paid: 'Salary recorded and paid', as_saved_later: 'Salary recorded; it is paid on {d}', as_saved: 'Salary recorded', as_pay_on: 'pay {d}',
    pnl_title: 'Profit and loss', pnl_prev: 'Previous month', pnl_next: 'Next month', pnl_income: 'Income', pnl_expenses: 'Expenses',
    pnl_net: 'Net profit', pnl_ytd: 'Year-to-date net', pnl_payments_n: '{n} payments', pnl_margin: 'margin {x}', pnl_ytd_sub: 'income {i} · expenses {e}',
    pnl_by_cat: 'Expenses by category', pnl_by_method: 'Income by payment method', pnl_trend: 'Last six months', pnl_info: 'For information (not in the net)',
    pnl_production: 'Value of work done this month', pnl_receivable: 'Still owed by patients (all time)', pnl_unpaid: 'Salaries not paid yet',
    pnl_unpaid_v: '{x} ({n} staff)', pnl_print: 'Print', pnl_export: 'Export to Excel', pnl_none: 'None', pnl_vs_prev: 'against the previous month',
    pnl_item: 'Item', pnl_count: 'Count', pnl_amount: 'Amount', pnl_sheet_items: 'Items', pnl_sheet_trend: 'Six months', pnl_month_col: 'Month',
    pnl_income_of: 'Income — {x}', pnl_expense_of: 'Expenses — {x}', pnl_exported: 'Excel file saved (Downloads folder)'
  }
};
/* ------------------------------------------------------------ pure rules */
export function thisMonth() { return todayStr().slice(0, 7); }
// Months forward or back, carrying into the year.
export function shiftMonth(m, n) {
  var p = /^(\d{4})-(\d{2})$/.exec(String(m || ''));
  if (!p) return '';
  var idx = Number(p[1]) * 12 + Number(p[2]) - 1 + n;
  var y = Math.floor(idx / 12), mo = idx - y * 12 + 1;
  return String(y).padStart(4, '0') + '-' + pad2(mo);
}
export function monthName(m, lang) {
  var p = /^(\d{4})-(\d{2})$/.exec(String(m || ''));
  if (!p) return String(m || '');
  var d = new Date(Number(p[1]), Number(p[2]) - 1, 1);
  return new Intl.DateTimeFormat(lang === 'en' ? 'en-GB' : 'ar-EG-u-nu-latn', { month: 'long', year: 'numeric' }).format(d);
}
// Change against the previous value as a whole percent; none when the previous is 0.
export function pctChange(cur, prev) {
  var c = Number(cur) || 0, p = Number(prev) || 0;
  if (!p) return null;
  return Math.round((c - p) / Math.abs(p) * 100);
}
// The quantity after a +1 / -1 click: never below zero.
export function invStep(qty, d) {
  var q = (Number(qty) || 0) + d;
  return Math.max(0, Math.round(q * 1e6) / 1e6);
}
export function expCatOf(c) { return EXPENSE_CATS.indexOf(c) >= 0 ? c : 'other'; }
export function expCatLabel(c) { return t('ec_' + expCatOf(c)); }
export function payMethodName(m) {
  var k = 'pm_' + (m || 'cash');
  return t(k) === k ? String(m || '') : t(k);
}
// The category whose usual descriptions include the text, else ''.
export function expCatOfTitle(text) {
  var s = String(text || '').trim();
  if (!s) return '';
  for (var i = 0; i < EXPENSE_CATS.length; i++) {
    var c = EXPENSE_CATS[i];
    if ((EXP_SUGG[c] || []).some(function (x) { return x[0] === s || x[1] === s; })) return c;
  }
  return '';
}
// A number typed in a form: null when empty, NaN when not a number.
export function boNum(text) {
  // Arabic decimal and thousands marks are read as the Latin ones
  var s = toAsciiDigits(String(text == null ? '' : text)).trim().replace(/\u066B/g, '.').replace(/[,\u066C]/g, '');
  if (s === '') return null;
  return /^-?\d+(\.\d+)?$/.test(s) || /^-?\.\d+$/.test(s) ? Number(s) : NaN;
}
// The profit-and-loss workbook: the month's items (income positive, expenses
// negative, then the net) and the six-month trend.
export function pnlSheets(p, lang) {
  var L = function (k) { return textIn(lang, k); };
  var items = [[L('pnl_item'), L('pnl_count'), L('pnl_amount')]];
  (p.by_method || []).forEach(function (r) {
    var m = 'pm_' + (r.method || 'cash');
    var name = textIn(lang, m, r.method);
    items.push([L('pnl_income_of').replace('{x}', name), Number(r.n) || 0, opsRound2(r.s)]);
  });
  items.push([L('pnl_income'), Number(p.payments) || 0, opsRound2(p.income)]);
  (p.by_category || []).forEach(function (r) {
    items.push([L('pnl_expense_of').replace('{x}', L('ec_' + expCatOf(r.category))), Number(r.n) || 0, -opsRound2(r.s)]);
  });
  items.push([L('pnl_expenses'), '', -opsRound2(p.expenses)]);
  items.push([L('pnl_net'), '', opsRound2(p.net)]);
  var trend = [[L('pnl_month_col'), L('pnl_income'), L('pnl_expenses'), L('pnl_net')]];
  (p.trend || []).forEach(function (r) { trend.push([r.month, opsRound2(r.income), opsRound2(r.expenses), opsRound2(r.net)]); });
  return [
    { name: L('pnl_sheet_items') + ' ' + p.month, rows: items, widths: [34, 10, 16] },
    { name: L('pnl_sheet_trend'), rows: trend, widths: [12, 16, 16, 16] }
  ];
}
/* ------------------------------------------------------------ back-office data */
export var BO = {
  inv: null, emp: null, exp: null, users: null, sal: null, sum: null, pnl: null,
  salMonth: '', expMonth: '', pnlMonth: '', loading: {}
};
// Loads one list once at a time; draw() runs when it arrives.
export function boLoad(key, fn, draw) {
  if (BO.loading[key]) return BO.loading[key];
  BO.loading[key] = fn().then(function (v) { BO[key] = v; BO.loading[key] = null; draw(); },
    function (e) { BO.loading[key] = null; showMsg(e.message, 'err'); });
  return BO.loading[key];
}
export var BO_LOADERS = {
  inv: function () { return api('/api/inventory').then(function (r) { setInventory(r.inventory || []); return INVENTORY; }); },
  emp: function () { return api('/api/employees').then(function (r) { return r.employees || []; }); },
  exp: function () { return api('/api/expenses').then(function (r) { return r.expenses || []; }); },
  sal: function () { return api('/api/salaries?month=' + encodeURIComponent(BO.salMonth)).then(function (r) { return r.salaries; }); },
  sum: function () { return api('/api/expense-summary?month=' + encodeURIComponent(BO.expMonth)); },
  pnl: function () { return api('/api/pnl?month=' + encodeURIComponent(BO.pnlMonth)); },
  // program users for linking: the full list for user admins, else the doctors
  users: function () {
    var fromDoctors = function () {
      return DOCTORS.map(function (d) { return { id: d.id, name: d.full_name || d.username, role: 'doctor' }; });
    };
    if (!hasPerm('users.admin')) return Promise.resolve(fromDoctors());
    return api('/api/users').then(function (r) {
      return (r.users || []).filter(function (u) { return u.active !== 0 && u.active !== false; })
        .map(function (u) { return { id: u.id, name: u.full_name || u.username, role: u.role }; });
    }, fromDoctors);
  }
};
export function boReload(keys) {
  return Promise.all(keys.map(function (k) {
    BO.loading[k] = null;
    return BO_LOADERS[k]().then(function (v) { BO[k] = v; });
  }));
}
export function boUserName(id) {
  if (id == null || id === '') return '';
  var u = (BO.users || []).find(function (x) { return String(x.id) === String(id); });
  return u ? u.name : '#' + id;
}
export function boBtn(attr, kind, icon, label, iconOnly) {
  var l = esc(t(label));
  return '<button type="button" class="btn small ' + kind + '" ' + attr + (iconOnly ? ' title="' + l + '" aria-label="' + l + '"' : '') + '>' +
    (icon ? opsIcon(icon) : '') + (iconOnly ? '' : '<span>' + l + '</span>') + '</button>';
}
export function moneyCell(v) { return '<span class="ltr">' + esc(money(v)) + '</span>'; }
// A view whose form is built once per language: true when (re)built now.
export function boSkeleton(box, html) {
  if (box.getAttribute('data-lang') === LANG && box.firstChild) return false;
  box.setAttribute('data-lang', LANG);
  box.innerHTML = html;
  kitApply(box);
  return true;
}
// The form's own check of a number field: the value, or a marked refusal.
export function boField(el, opts) {
  var v = boNum(el.value);
  if (v === null) v = opts.empty === undefined ? 0 : opts.empty;
  if (v === null && opts.empty === null) return null;
  var bad = isNaN(v) || (opts.min != null && v < opts.min) || (opts.above != null && v <= opts.above) || (opts.max != null && v > opts.max);
  if (bad) { kitMark(el, t(opts.msg || 'bo_num_bad')); el.focus(); throw new Error(t(opts.msg || 'bo_num_bad')); }
  kitMark(el, '');
  return v;
}
export function boFld(label, inner, cls) {
  return '<label class="fld' + (cls ? ' ' + cls : '') + '"><span>' + esc(t(label)) + '</span>' + inner + '</label>';
}
export function numInput(name, extra) { return '<input name="' + name + '" inputmode="decimal" dir="ltr"' + (extra || '') + '>'; }
/* ------------------------------------------------------------ back-office buttons and registration */
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-inv-step], [data-inv-edit], [data-emp-edit], [data-exp-edit], [data-sl-edit], [data-sl-pay], ' +
    '[data-sl-add], [data-bo-month], [data-pnl-print], [data-pnl-export]');
  if (!el || el.disabled) return;
  var a = function (n) { return el.getAttribute(n); };
  if (el.hasAttribute('data-inv-step')) invStepClick(a('data-id'), Number(a('data-inv-step')));
  else if (el.hasAttribute('data-inv-edit')) openInvEdit(a('data-inv-edit'));
  else if (el.hasAttribute('data-emp-edit')) openEmpEdit(a('data-emp-edit'));
  else if (el.hasAttribute('data-exp-edit')) openExpEdit(a('data-exp-edit'));
  else if (el.hasAttribute('data-sl-edit')) openSalEdit(a('data-sl-edit'));
  else if (el.hasAttribute('data-sl-pay')) paySalary(a('data-sl-pay'));
  else if (el.hasAttribute('data-sl-add')) openAddSalary();
  else if (el.hasAttribute('data-pnl-print')) { if (BO.pnl) odonixPrint(pnlPrintHtml(BO.pnl)); }
  else if (el.hasAttribute('data-pnl-export')) pnlExport();
  else if (el.hasAttribute('data-bo-month')) {
    var inp = $(a('data-bo-month'));
    var m = shiftMonth(inp.value || thisMonth(), Number(a('data-step')));
    if (m) { inp.value = m; fire(inp, 'change'); }
  }
});
// Each back-office screen draws with the materials list in the current language.
export function boRender(draw) {
  return function () { syncMaterials(); draw(); };
}

// Shared by the back-office screens: their texts, the suggestion lists, and the
// figures read again when a view is opened again.
register({
  texts: TEXTS,
  suggestions: {
    exp_title: expTitleSuggestions,
    mat_item: matItemSuggestions,
    // the materials catalogue belongs to the salaries and expenses screen
    inv_name: function () {
      return MATERIALS.map(function (m) { return { t: m.name, s: m.group || '' }; });
    }
  },
  render: function () {
    if (!ME) return;
    syncMaterials();
    var v = CURRENT_VIEW;
    if (v !== BO.view) {
      if (BO.view === 'salaries') BO.sal = null;
      if (BO.view === 'expenses') { BO.exp = null; BO.sum = null; }
      if (BO.view === 'reports') BO.pnl = null;
      if (BO.view === 'inventory') BO.inv = null;
      if (BO.view === 'employees') BO.emp = null;
      BO.view = v;
    }
  },
  // deletions through the kit's buttons read the list again
  afterChange: async function (entity) {
    var e = String(entity || '');
    try {
      if (e === 'inventory') await boReload(['inv']);
      else if (e === 'employees') { await boReload(['emp']); BO.sal = null; }
      else if (e === 'expenses') { await boReload(['exp']); BO.sum = null; BO.pnl = null; }
    } catch (ex) { /* the next render says it */ }
  },
  errors: [
    ['this month is already paid for this employee', 'مرتب الشهر ده اتصرف للموظف ده قبل كده.', 'This month is already paid for this employee.'],
    ['employee not found', 'الموظف ده مش موجود، ممكن يكون اتحذف.', 'This staff member was not found; they may have been deleted.'],
    ['deductions cannot be negative', 'الخصم مينفعش يكون بالسالب.', 'Deductions cannot be negative.'],
    ['amounts must be numbers', 'المبالغ لازم تكون أرقام.', 'Amounts must be numbers.'],
    ['inventory quantity cannot be negative', 'الكمية مينفعش تكون بالسالب.', 'The quantity cannot be negative.'],
    ['inventory quantities and prices cannot be negative', 'الكمية والأسعار مينفعش تكون بالسالب.', 'Quantities and prices cannot be negative.'],
    ['salary cannot be negative and commission must be 0-100%', 'المرتب مينفعش يكون بالسالب والعمولة من 0 لـ 100%.', 'The salary cannot be negative and the commission must be 0-100%.'],
    ['salary cannot be negative', 'المرتب مينفعش يكون بالسالب.', 'The salary cannot be negative.'],
    ['commission must be 0-100%', 'العمولة من 0 لـ 100%.', 'The commission must be 0-100%.'],
    ['item, positive quantity and price are required', 'اكتب الصنف وكمية أكبر من صفر والسعر.', 'The item, a quantity above zero and the price are required.'],
    ['month must look like', 'الشهر لازم يكون زي 2026-11.', 'The month must look like 2026-11.'],
    ['month must be YYYY-MM', 'الشهر لازم يكون سنة-شهر.', 'The month must be written YYYY-MM.'],
    ['date must be YYYY-MM-DD', 'التاريخ لازم يكون سنة-شهر-يوم.', 'The date must be written YYYY-MM-DD.']
  ]
});
