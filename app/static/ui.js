// Shared interface kit: date and time fields, searchable selects, suggestion
// boxes, the generic edit dialog, delegated buttons and printing. Applied to
// every matching element, also to elements added later.
'use strict';

/* ------------------------------------------------------------------ hooks
   Scripts load in this order: ui.js, the feature scripts, app.js. The shell's
   own render and translate steps live in app.js, which loads last, so the hook
   chain starts here with bases that call into the shell by name at call time
   (shellRenderAll, shellApplyI18n). A feature script wraps a hook like this:
       var prevRender = renderAll;
       renderAll = function () { prevRender(); if (CURRENT_VIEW === 'lab') renderLab(); };
   app.js never reassigns renderAll, applyI18n or onSseEvent, so wrappers that
   earlier scripts installed stay in place. */
var MOD_I18N = { ar: {}, en: {} };
var renderAll = function () { if (typeof shellRenderAll === 'function') shellRenderAll(); };
var applyI18n = function () { if (typeof shellApplyI18n === 'function') shellApplyI18n(); };
var onSseEvent = function (msg) { /* feature scripts chain here */ };
// Option lists whose labels follow the language: select[data-opts="<key>"].
var OPT_LISTS = {};
// What this build offers. The menu and the dashboard show a view only when it
// is listed in VIEWS_READY, and optional reads ask the server only for the
// resources in API_READY, so a screen that is not built yet is neither shown
// nor asked for. A feature script that brings a screen adds its names:
//     VIEWS_READY.lab = true; API_READY.lab = true;
var VIEWS_READY = { dashboard: true, patients: true, detail: true, appointments: true, clinical: true, settings: true, about: true };
var API_READY = { patients: true, appointments: true, queue: true, doctors: true, settings: true, users: true, audit: true };
// Names of deleted things for the delete confirmation, by entity:
// DEL_NAMES[entity](id) -> {text, trash}; see kitDelete.
var DEL_NAMES = {};

/* ------------------------------------------------------------ pure helpers */

function toAsciiDigits(s) {
  return String(s == null ? '' : s).replace(/[\u0660-\u0669\u06F0-\u06F9]/g, function (c) {
    var n = c.charCodeAt(0);
    return String(n >= 0x06F0 ? n - 0x06F0 : n - 0x0660);
  });
}

// Search normalisation: Arabic letter variants, diacritics and digit forms compare alike.
function ssNorm(s) {
  return toAsciiDigits(String(s == null ? '' : s).toLowerCase())
    .replace(/[\u0610-\u061A\u064B-\u065F\u0670\u06D6-\u06ED\u0640]/g, '')
    .replace(/[\u0623\u0625\u0622\u0671]/g, '\u0627')
    .replace(/\u0629/g, '\u0647')
    .replace(/\u0649/g, '\u064A')
    .replace(/\u0624/g, '\u0648')
    .replace(/\u0626/g, '\u064A')
    .trim();
}

// The one search rule of the client: the normalised query occurs in one of
// the texts. A query of digits (spaces, + and - ignored) also finds a phone
// written with spaces or dashes. Long lists prepare the query once
// (searchQuery) and each row's texts once (searchKey), then call searchMatch.
function searchQuery(query) {
  var n = ssNorm(query);
  return { n: n, digits: /^[0-9+\s-]+$/.test(n) ? n.replace(/[^0-9]/g, '') : '' };
}
function searchKey(texts) {
  return texts.map(function (x) { var n = ssNorm(x); return { n: n, digits: n.replace(/[^0-9]/g, '') }; });
}
function searchMatch(q, key) {
  if (!q.n) return true;
  for (var i = 0; i < key.length; i++) {
    if (key[i].n.indexOf(q.n) >= 0) return true;
    if (q.digits && key[i].digits.indexOf(q.digits) >= 0) return true;
  }
  return false;
}
function searchHit(query, texts) { return searchMatch(searchQuery(query), searchKey(texts)); }

// A mobile number reduced to what identifies it: ASCII digits, and of a long
// number only its last ten (so +20 100 123 4567 and 0100 123 4567 are one).
function phoneKey(s) {
  var d = toAsciiDigits(s).replace(/[^0-9]/g, '');
  return d.length > 10 ? d.slice(-10) : d;
}

function pad2(n) { return (n < 10 ? '0' : '') + n; }

// The text of a date box while typing: digits and slashes only, a slash added
// after the day's and the month's two digits (only while inserting, so
// backspace can remove it), at most DD/MM/YYYY.
function dateMask(raw, inserting) {
  var s = toAsciiDigits(raw).replace(/[^0-9/]/g, '');
  var parts = [];
  var cur = '';
  for (var i = 0; i < s.length; i++) {
    var ch = s[i];
    if (ch === '/') {
      if (parts.length < 2 && cur !== '') { parts.push(cur); cur = ''; }
      continue;
    }
    if (parts.length < 2 && cur.length === 2) { parts.push(cur); cur = ''; }
    if (parts.length === 2 && cur.length === 4) break;
    cur += ch;
  }
  var text = parts.concat([cur]).join('/');
  if (inserting && parts.length < 2 && cur.length === 2) text += '/';
  return text;
}

// "D/M/YYYY" (one or two digits for day and month) to "YYYY-MM-DD"; '' when the
// text is not a date that exists.
function parseDMY(text) {
  var m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/.exec(toAsciiDigits(text).trim());
  if (!m) return '';
  var d = +m[1], mo = +m[2], y = +m[3];
  if (y < 1000 || mo < 1 || mo > 12 || d < 1) return '';
  var last = new Date(Date.UTC(y, mo, 0)).getUTCDate();
  if (d > last) return '';
  return y + '-' + pad2(mo) + '-' + pad2(d);
}

function isIsoDate(s) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(s || ''));
  return !!m && parseDMY(m[3] + '/' + m[2] + '/' + m[1]) === s;
}

// Typed time to "HH:MM" (24-hour); '' for an empty box; null when refused.
// Accepts Arabic-Indic digits, "H:M", three or four digits ("930", "1415"),
// one or two digits (whole hour), and morning/evening marks in both languages.
function parseTime(text) {
  var s = toAsciiDigits(text).replace(/[\u200e\u200f\u2066-\u2069]/g, '').trim().toLowerCase();
  if (!s) return '';
  var pm = /مساء|p\.?\s*m\.?|م/.test(s);
  var am = !pm && /صباح|a\.?\s*m\.?|ص/.test(s);
  s = s.replace(/مساءً?|صباحاً?|p\.?\s*m\.?|a\.?\s*m\.?|[مص]/g, '').replace(/\s+/g, '');
  var h, mi, m;
  if ((m = /^(\d{1,2}):(\d{1,2})$/.exec(s))) { h = +m[1]; mi = +m[2]; }
  else if ((m = /^(\d{1,2})(\d{2})$/.exec(s))) { h = +m[1]; mi = +m[2]; }
  else if ((m = /^(\d{1,2})$/.exec(s))) { h = +m[1]; mi = 0; }
  else return null;
  if (pm && h < 12) h += 12;
  else if (am && h === 12) h = 0;
  if (h > 23 || mi > 59) return null;
  return pad2(h) + ':' + pad2(mi);
}

// "HH:MM" to "hh:mm" on a 12-hour clock with the morning/evening mark.
function fmtTime12(v, lang) {
  var m = /^(\d{1,2}):(\d{2})/.exec(String(v || ''));
  if (!m) return '';
  var h = +m[1];
  var mark = h < 12 ? (lang === 'en' ? 'AM' : 'ص') : (lang === 'en' ? 'PM' : 'م');
  var h12 = h % 12 === 0 ? 12 : h % 12;
  return pad2(h12) + ':' + m[2] + ' ' + mark;
}
// A time inside a page: isolated, so in Arabic the mark follows the digits
// (to their left) and neighbouring numbers never run into it.
function timeHtml(v, lang) {
  var s = fmtTime12(v, lang || klang());
  return s ? '<bdi class="tm">' + kesc(s) + '</bdi>' : '';
}

// Items of a suggestion list that fit the box's text. Items are texts or
// {t, s} records (s: a small subtitle). In a multi-value box the text after the
// last Arabic or Latin comma is matched and values already present are left out;
// in a single-value box an item equal to the text is left out.
function suggFilter(items, text, multi) {
  text = String(text || '');
  var part = text, present = {};
  if (multi) {
    var pieces = text.split(/[,،]/);
    part = pieces.pop();
    pieces.forEach(function (p) { var n = ssNorm(p); if (n) present[n] = true; });
  }
  var q = ssNorm(part);
  var out = [];
  for (var i = 0; i < (items || []).length && out.length < 80; i++) {
    var it = items[i];
    var rec = typeof it === 'string' ? { t: it, s: '' } : { t: String(it.t || ''), s: String(it.s || '') };
    var nt = ssNorm(rec.t);
    if (!nt) continue;
    if (multi ? present[nt] : (q && nt === q)) continue;
    if (q && nt.indexOf(q) < 0 && ssNorm(rec.s).indexOf(q) < 0) continue;
    out.push(rec);
  }
  return out;
}

// Employee shift: two times joined as "from - to"; one without the other is refused.
function shiftJoin(from, to) {
  if (!from && !to) return '';
  if (!from || !to) return null;
  return from + ' - ' + to;
}
function shiftSplit(s) {
  var m = /^\s*(\d{1,2}:\d{2})\s*-\s*(\d{1,2}:\d{2})\s*$/.exec(String(s || ''));
  return m ? [m[1].padStart(5, '0'), m[2].padStart(5, '0')] : ['', ''];
}

/* ------------------------------------------------------------- kit texts */
Object.assign(MOD_I18N.ar, {
  date_ph: 'يوم/شهر/سنة', month_ph: 'شهر/سنة', time_ph: '--:--', open_calendar: 'افتح التقويم', open_clock: 'اختار الساعة',
  tp_am: 'صباحًا', tp_pm: 'مساءً', tp_hour: 'الساعة', tp_min: 'الدقائق', tp_clear: 'مسح', tp_ok: 'تمام',
  ss_ph: 'اكتب للبحث...', ss_count: '{n} من {m}', ss_none: 'مفيش نتيجة',
  saved: 'تم الحفظ ✓', deleted: 'تم الحذف', del_confirm: 'متأكد إنك عايز تحذف ده؟ (هيروح سلة المحذوفات، والمالك يقدر يرجعه)',
  ok: 'موافق', cancel: 'إلغاء', save: 'حفظ', close: 'إغلاق', yes: 'نعم', no: 'لا',
  gender_m: 'ذكر', gender_f: 'أنثى',
  emp_time_both: 'اكتب ميعاد بداية ونهاية الشيفت الاتنين', shift_from: 'من', shift_to: 'إلى',
  name_phone_req: 'الاسم ورقم الموبايل مطلوبين',
  f_name: 'الاسم', f_phone: 'الموبايل', f_age: 'السن', f_gender: 'النوع', f_dob: 'تاريخ الميلاد', f_source: 'عرفنا منين',
  f_room: 'الغرفة', f_history: 'التاريخ المرضي', f_allergies: 'الحساسية', f_chronic: 'أمراض مزمنة', f_medications: 'أدوية',
  f_dental_history: 'تاريخ الأسنان', f_notes: 'ملاحظات', f_type: 'الإجراء', f_tooth: 'السنة', f_cost: 'التكلفة',
  f_date: 'التاريخ', f_time: 'الوقت', f_reason: 'السبب', f_doctor: 'الطبيب', f_chair: 'الكرسي', f_status: 'الحالة',
  f_kind: 'النوع', f_text: 'الكشف / الملاحظة', f_med: 'الدواء', f_dose: 'الجرعة', f_instructions: 'التعليمات',
  edit_patient: 'تعديل بيانات المريض', edit_treatments: 'تعديل العلاج', edit_appointments: 'تعديل الموعد', edit_records: 'تعديل السجل',
  src_facebook: 'فيسبوك', src_instagram: 'إنستجرام', src_whatsapp: 'واتساب', src_google: 'جوجل', src_tiktok: 'تيك توك',
  src_website: 'الموقع', src_referral: 'ترشيح', src_walkin: 'زيارة مباشرة', src_phone: 'تليفون', src_other: 'أخرى',
  tt_checkup: 'كشف', tt_filling: 'حشو عادي', tt_filling_root: 'حشو عصب', tt_root: 'علاج جذور', tt_extract: 'خلع',
  tt_crown: 'تركيبة / طربوش', tt_implant: 'زراعة', tt_clean: 'تنظيف وتلميع', tt_ortho: 'تقويم', tt_whiten: 'تبييض', tt_other: 'أخرى',
  st_upcoming: 'قادم', st_done: 'تم', st_cancelled: 'ملغي', st_no_show: 'لم يحضر',
  rk_note: 'ملاحظة', rk_diagnosis: 'تشخيص', rk_prescription: 'روشتة',
  default_clinic: 'عيادة الأسنان', dr_prefix: 'د.', rx_patient: 'اسم المريض', rx_date: 'التاريخ', rx_age: 'السن',
  rx_file: 'رقم الملف', rx_med: 'الدواء', rx_dose: 'الجرعة', rx_instr: 'التعليمات', rx_sign: 'توقيع الطبيب',
  no_record: 'السجل ده مش موجود.',
  chk_date: 'التاريخ ده مش صحيح، اكتبه يوم/شهر/سنة', chk_month: 'الشهر ده مش صحيح، اكتبه شهر/سنة', chk_time: 'الساعة دي مش صحيحة، اكتبها زي 4:30 م',
  chk_dob_future: 'تاريخ الميلاد مينفعش يكون بعد النهارده', chk_phone: 'الرقم يكون أرقام بس (مسموح + ومسافات)',
  chk_min: 'مينفعش يكون أقل من {n}', chk_max: 'مينفعش يكون أكبر من {n}', chk_number: 'اكتب رقم',
  chk_required: 'الخانة دي مطلوبة',
  del_patient: 'تحذف ملف المريض {n} (ملف رقم {f})؟', del_appt: 'تحذف موعد {n} يوم {d} الساعة {t}؟',
  del_queue: 'تشيل {n} من قائمة الانتظار النهارده؟', del_trash_note: 'هيروح سلة المحذوفات، وصاحب الصلاحية يقدر يرجعه من هناك.',
  del_no_trash: 'ده مش بيظهر في سلة المحذوفات.', act_delete_yes: 'احذف', act_remove_yes: 'شيل من القائمة'
});
Object.assign(MOD_I18N.en, {
  date_ph: 'dd/mm/yyyy', month_ph: 'mm/yyyy', time_ph: '--:--', open_calendar: 'Open calendar', open_clock: 'Pick a time',
  tp_am: 'AM', tp_pm: 'PM', tp_hour: 'Hour', tp_min: 'Minutes', tp_clear: 'Clear', tp_ok: 'OK',
  ss_ph: 'Type to search...', ss_count: '{n} of {m}', ss_none: 'No match',
  saved: 'Saved ✓', deleted: 'Deleted', del_confirm: 'Delete this? (it goes to Trash; the owner can restore it)',
  ok: 'OK', cancel: 'Cancel', save: 'Save', close: 'Close', yes: 'Yes', no: 'No',
  gender_m: 'Male', gender_f: 'Female',
  emp_time_both: 'Enter both the start and the end of the shift', shift_from: 'From', shift_to: 'To',
  name_phone_req: 'Name and mobile number are required',
  f_name: 'Name', f_phone: 'Mobile', f_age: 'Age', f_gender: 'Gender', f_dob: 'Date of birth', f_source: 'Source',
  f_room: 'Room', f_history: 'Medical history', f_allergies: 'Allergies', f_chronic: 'Chronic diseases', f_medications: 'Medications',
  f_dental_history: 'Dental history', f_notes: 'Notes', f_type: 'Procedure', f_tooth: 'Tooth', f_cost: 'Cost',
  f_date: 'Date', f_time: 'Time', f_reason: 'Reason', f_doctor: 'Doctor', f_chair: 'Chair', f_status: 'Status',
  f_kind: 'Kind', f_text: 'Exam / note', f_med: 'Medicine', f_dose: 'Dose', f_instructions: 'Instructions',
  edit_patient: 'Edit patient', edit_treatments: 'Edit treatment', edit_appointments: 'Edit appointment', edit_records: 'Edit record',
  src_facebook: 'Facebook', src_instagram: 'Instagram', src_whatsapp: 'WhatsApp', src_google: 'Google', src_tiktok: 'TikTok',
  src_website: 'Website', src_referral: 'Referral', src_walkin: 'Walk-in', src_phone: 'Phone', src_other: 'Other',
  tt_checkup: 'Checkup', tt_filling: 'Filling', tt_filling_root: 'Root filling', tt_root: 'Root canal', tt_extract: 'Extraction',
  tt_crown: 'Crown / Bridge', tt_implant: 'Implant', tt_clean: 'Cleaning & polish', tt_ortho: 'Orthodontics', tt_whiten: 'Whitening', tt_other: 'Other',
  st_upcoming: 'Upcoming', st_done: 'Done', st_cancelled: 'Cancelled', st_no_show: 'No-show',
  rk_note: 'Note', rk_diagnosis: 'Diagnosis', rk_prescription: 'Prescription',
  default_clinic: 'Dental Clinic', dr_prefix: 'Dr.', rx_patient: 'Patient', rx_date: 'Date', rx_age: 'Age',
  rx_file: 'File no.', rx_med: 'Medicine', rx_dose: 'Dose', rx_instr: 'Instructions', rx_sign: 'Doctor\u2019s signature',
  no_record: 'This record no longer exists.',
  chk_date: 'This date is not valid; write it as day/month/year', chk_month: 'This month is not valid; write it as month/year', chk_time: 'This time is not valid; write it like 4:30 PM',
  chk_dob_future: 'The date of birth cannot be after today', chk_phone: 'Digits only (a + and spaces are allowed)',
  chk_min: 'Cannot be below {n}', chk_max: 'Cannot be above {n}', chk_number: 'Enter a number',
  chk_required: 'This field is required',
  del_patient: 'Delete the file of {n} (file no. {f})?', del_appt: 'Delete the appointment of {n} on {d} at {t}?',
  del_queue: 'Remove {n} from today\u2019s waiting list?', del_trash_note: 'It goes to the trash; a user with the right can restore it from there.',
  del_no_trash: 'It does not appear in the trash.', act_delete_yes: 'Delete', act_remove_yes: 'Remove from the list'
});

var TREATMENT_TYPES = ['checkup', 'filling', 'filling_root', 'root', 'extract', 'crown', 'implant', 'clean', 'ortho', 'whiten', 'other'];
var PATIENT_SOURCES = ['facebook', 'instagram', 'whatsapp', 'google', 'tiktok', 'website', 'referral', 'walkin', 'phone', 'other'];
OPT_LISTS.gender = [['m', 'gender_m'], ['f', 'gender_f']];
OPT_LISTS.appt_status = [['upcoming', 'st_upcoming'], ['done', 'st_done'], ['cancelled', 'st_cancelled']];
OPT_LISTS.treatment_type = TREATMENT_TYPES.map(function (k) { return [k, 'tt_' + k]; });
OPT_LISTS.record_kind = [['note', 'rk_note'], ['diagnosis', 'rk_diagnosis'], ['prescription', 'rk_prescription']];
OPT_LISTS.source = PATIENT_SOURCES.map(function (k) { return [k, 'src_' + k]; });

/* ------------------------------------------------------ suggestion lists */
var VITA = ['A1', 'A2', 'A3', 'A3.5', 'A4', 'B1', 'B2', 'B3', 'B4', 'C1', 'C2', 'C3', 'C4', 'D2', 'D3', 'D4'];
var BLEACH = ['BL1', 'BL2', 'BL3', 'BL4', 'OM1', 'OM2', 'OM3'];
var MASTER3D = ['0M1', '1M1', '1M2', '2M1', '2M2', '2M3', '3M1', '3M2', '3M3', '4M1', '4M2', '4M3', '5M1', '5M2', '5M3'];
var GUM = ['لثة فاتحة', 'لثة متوسطة', 'لثة غامقة', 'Pink', 'Veined pink'];

// The shade guide that fits a lab work type.
function labShadeList(workType) {
  switch (workType) {
    case 'crown_zirconia': case 'crown_emax': case 'veneer':
      return VITA.concat(BLEACH, MASTER3D);
    case 'crown_pfm': case 'bridge': case 'implant_crown': case 'inlay_onlay': case 'crown_temp':
      return VITA.concat(MASTER3D);
    case 'denture_full': case 'denture_partial': case 'flexible_denture':
      return VITA.concat(GUM);
    case 'night_guard': case 'retainer': case 'whitening_tray': case 'surgical_guide': case 'ortho_appliance':
      return ['شفاف'];
    case 'post_core':
      return ['معدن', 'فايبر', 'زيركون'];
    default:
      return VITA.slice();
  }
}

var SUGG = {
  history: ['لا يوجد', 'سكر', 'ضغط', 'أمراض القلب', 'ربو', 'حمل', 'رضاعة', 'أنيميا', 'أمراض الكبد', 'أمراض الكلى',
    'الغدة الدرقية', 'صرع', 'أدوية سيولة', 'روماتيزم', 'عمليات جراحية سابقة', 'علاج كيماوي / إشعاعي', 'التهاب كبدي فيروسي'],
  allergies: ['لا يوجد', 'البنسلين', 'الأموكسيسيلين', 'السلفا', 'الأسبرين', 'الإيبوبروفين', 'البنج الموضعي', 'اللاتكس',
    'اليود', 'الكلورهيكسيدين', 'المكسرات', 'أدوية أخرى'],
  chronic: ['لا يوجد', 'سكر النوع الأول', 'سكر النوع الثاني', 'ضغط مرتفع', 'قصور الشريان التاجي', 'ربو مزمن', 'فشل كلوي',
    'التهاب كبدي B', 'التهاب كبدي C', 'الغدة الدرقية', 'روماتويد', 'هشاشة العظام', 'صرع'],
  medications: ['لا يوجد', 'أسبرين', 'أدوية سيولة (وارفارين)', 'كلوبيدوجريل', 'إنسولين', 'ميتفورمين', 'أدوية ضغط', 'كورتيزون',
    'بيسفوسفونات', 'مضادات اكتئاب', 'ثيروكسين', 'حبوب منع الحمل'],
  dental_history: ['أول زيارة', 'حشو سابق', 'علاج عصب سابق', 'خلع سابق', 'تركيبات ثابتة', 'طقم متحرك', 'زراعة', 'تقويم',
    'تنظيف جير', 'حساسية أسنان', 'نزيف لثة', 'صرير أسنان (طحن)', 'ألم مفصل الفك', 'رائحة فم'],
  notes: ['خوف من العلاج', 'يحتاج بنج زيادة', 'مريض طفل', 'يفضل مواعيد الصبح', 'يفضل مواعيد المسا', 'متابعة بالتليفون',
    'VIP', 'محوّل من دكتور'],
  reason: ['كشف', 'ألم في السنة', 'متابعة', 'حشو', 'علاج عصب', 'خلع', 'ضرس العقل', 'تنظيف جير', 'تبييض', 'تركيبة', 'زراعة',
    'متابعة تقويم', 'سنة مكسورة', 'خراج', 'نزيف لثة', 'استشارة', 'استلام شغل المعمل', 'فك غرز', 'طوارئ', 'كشف أطفال'],
  diagnosis: ['تسوس سطحي', 'تسوس متوسط', 'تسوس عميق', 'التهاب عصب قابل للشفاء', 'التهاب عصب غير قابل للشفاء', 'موت العصب',
    'خراج حول الجذر', 'التهاب حول قمة الجذر', 'التهاب لثة', 'التهاب دواعم السن', 'جير وترسبات', 'حساسية عاج', 'كسر في السنة',
    'تآكل المينا', 'ضرس عقل مطمور', 'التهاب حول ضرس العقل', 'سنة متحركة', 'سوء إطباق', 'حشو مكسور أو متسرب', 'التهاب السنخ الجاف'],
  rx: ['أموكسيسيلين 500 مجم — كبسولة كل 8 ساعات لمدة 5 أيام',
    'أموكسيسيلين + كلافيولانيك 1 جم — قرص كل 12 ساعة لمدة 5 أيام',
    'أزيثروميسين 500 مجم — قرص مرة يوميًا لمدة 3 أيام',
    'ميترونيدازول 500 مجم — قرص كل 8 ساعات لمدة 5 أيام',
    'كليندامايسين 300 مجم — كبسولة كل 8 ساعات لمدة 5 أيام',
    'إيبوبروفين 400 مجم — قرص كل 8 ساعات بعد الأكل عند اللزوم',
    'باراسيتامول 500 مجم — قرصين كل 6 ساعات عند اللزوم',
    'ديكلوفيناك بوتاسيوم 50 مجم — قرص كل 12 ساعة بعد الأكل',
    'كيتورولاك 10 مجم — قرص كل 8 ساعات عند اللزوم (3 أيام بحد أقصى)',
    'غسول كلورهيكسيدين 0.12% — مضمضة مرتين يوميًا لمدة أسبوع',
    'جل للثة — دهان 3 مرات يوميًا بعد الأكل',
    'أوميبرازول 20 مجم — كبسولة قبل الفطار لحماية المعدة'],
  instructions: ['عدم الأكل أو الشرب لمدة ساعة', 'الضغط على الشاش نصف ساعة', 'كمادات ثلج على الخد أول 24 ساعة',
    'عدم المضمضة أو البصق أول 24 ساعة', 'تجنب الأكل والمشروبات الساخنة يومين', 'تجنب التدخين 72 ساعة على الأقل',
    'المضغ على الناحية التانية', 'عدم الشرب بالشفاطة', 'مضمضة بماء دافئ وملح بعد 24 ساعة', 'الالتزام بمواعيد الدواء',
    'الرجوع فورًا في حالة نزيف أو تورم زائد'],
  exp_note: ['فاتورة كهرباء', 'فاتورة مياه', 'إيجار', 'إنترنت', 'صيانة أجهزة', 'أدوات نظافة', 'مستلزمات مكتبية', 'ضيافة',
    'مواصلات', 'دعاية وإعلان'],
  inv_note: ['توريد جديد', 'صرف للعيادة', 'تالف', 'منتهي الصلاحية', 'مرتجع للمورد', 'جرد'],
  // the materials catalogue belongs to the salaries and expenses screen
  inv_name: function () {
    return (typeof MATERIALS !== 'undefined' && Array.isArray(MATERIALS))
      ? MATERIALS.map(function (m) { return { t: m.name, s: m.group || '' }; }) : [];
  },
  // the shade guide of the work type chosen in the same form
  lab_shade: function (input) {
    var f = input.form || input.closest('form, .card, dialog');
    var wt = f && f.querySelector('[name="work_type"]');
    return labShadeList(wt ? wt.value : '');
  },
  role_title: function () {
    return LANG === 'en'
      ? ['Dentist', 'Orthodontist', 'Oral surgeon', 'Endodontist', 'Periodontist', 'Prosthodontist', 'Pedodontist',
        'Dental assistant', 'Nurse', 'Receptionist', 'Accountant', 'Clinic manager', 'Dental technician', 'Radiology technician',
        'Cleaner', 'Security']
      : ['طبيب أسنان', 'أخصائي تقويم', 'جراح فم', 'أخصائي علاج جذور', 'أخصائي لثة', 'أخصائي تركيبات', 'طبيب أسنان أطفال',
        'مساعد طبيب', 'تمريض', 'استقبال', 'محاسب', 'مدير العيادة', 'فني أسنان', 'فني أشعة', 'عامل نظافة', 'أمن'];
  },
  specialty: function () {
    return LANG === 'en'
      ? ['General dentistry', 'Orthodontics', 'Oral & maxillofacial surgery', 'Endodontics', 'Periodontics', 'Fixed prosthodontics',
        'Removable prosthodontics', 'Implantology', 'Pediatric dentistry', 'Cosmetic dentistry', 'Oral medicine & radiology',
        'Restorative dentistry', 'Oral pathology', 'Public health dentistry']
      : ['طب أسنان عام', 'تقويم أسنان', 'جراحة الفم والوجه والفكين', 'علاج الجذور (عصب)', 'أمراض اللثة', 'تركيبات ثابتة',
        'تركيبات متحركة', 'زراعة أسنان', 'طب أسنان الأطفال', 'تجميل الأسنان', 'طب الفم والأشعة', 'علاج تحفظي',
        'باثولوجيا الفم', 'صحة الفم العامة'];
  }
};

// Texts shown with a fallback when the shell's translator is not there yet.
function kt(key) { return typeof t === 'function' ? t(key) : key; }
function klang() { return typeof LANG === 'string' ? LANG : 'ar'; }
function kesc(s) {
  return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
  });
}
function fire(el, type) { el.dispatchEvent(new Event(type, { bubbles: true })); }

// Keeps a visible box in step with a hidden native input whose value a
// program may set directly: the instance's value property is wrapped.
function watchValue(el, onSet) {
  var proto = Object.getPrototypeOf(el);
  var desc = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value') ||
    Object.getOwnPropertyDescriptor(proto, 'value');
  Object.defineProperty(el, 'value', {
    configurable: true,
    get: function () { return desc.get.call(el); },
    set: function (v) { desc.set.call(el, v); onSet(); }
  });
  return function (v) { desc.set.call(el, v); };
}
function watchSelectValue(el, onSet) {
  var desc = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value');
  Object.defineProperty(el, 'value', {
    configurable: true,
    get: function () { return desc.get.call(el); },
    set: function (v) { desc.set.call(el, v); onSet(); }
  });
}

/* ------------------------------------------------------------ pop-ups */
var KIT_POP = null;   // the one open pop-up: {el, owner, close}

function kitClosePop() {
  if (KIT_POP) { var p = KIT_POP; KIT_POP = null; p.el.remove(); if (p.onClose) p.onClose(); }
}
function kitOpenPop(owner, el, minWidth, onClose) {
  kitClosePop();
  el.classList.add('kit-pop');
  el.dir = document.documentElement.dir;
  // inside an open modal dialog the pop-up must live in the dialog's top layer
  var host = owner.closest('dialog[open]') || document.body;
  host.appendChild(el);
  KIT_POP = { el: el, owner: owner, onClose: onClose };
  kitPlacePop(minWidth);
}
function kitPlacePop(minWidth) {
  if (!KIT_POP) return;
  var r = KIT_POP.owner.getBoundingClientRect();
  var el = KIT_POP.el;
  var w = Math.max(r.width, minWidth || 0);
  el.style.width = w + 'px';
  var h = el.offsetHeight;
  var below = window.innerHeight - r.bottom;
  var top = (below < Math.max(260, h + 8) && r.top > below) ? r.top - h - 4 : r.bottom + 4;
  var rtl = document.documentElement.dir === 'rtl';
  var left = rtl ? r.right - w : r.left;
  left = Math.max(6, Math.min(left, window.innerWidth - w - 6));
  el.style.top = Math.max(6, top) + 'px';
  el.style.left = left + 'px';
}
document.addEventListener('mousedown', function (e) {
  if (KIT_POP && !KIT_POP.el.contains(e.target) && !KIT_POP.owner.contains(e.target)) kitClosePop();
}, true);
window.addEventListener('resize', kitClosePop);
document.addEventListener('scroll', function (e) {
  if (KIT_POP && !KIT_POP.el.contains(e.target)) kitClosePop();
}, true);

/* ---------------------------------------------------------- date fields */
// How a date box and a month box ("YYYY-MM", typed as month/year) read and show.
var DATE_RULES = { kind: 'date', max: 10, ph: 'date_ph', mask: dateMask, parse: parseDMY, show: fmtDisplayDate };
var MONTH_RULES = { kind: 'month', max: 7, ph: 'month_ph', mask: function (s) { return s; }, parse: parseMonthText, show: fmtMonthText };

function enhanceDate(inp, rules) {
  if (inp._kit) return;
  rules = rules || DATE_RULES;
  inp._kit = rules.kind;
  var wrap = document.createElement('span');
  wrap.className = 'dt-wrap';
  var text = document.createElement('input');
  text.type = 'text';
  text.className = 'dt-text';
  text.inputMode = 'numeric';
  text.autocomplete = 'off';
  text.maxLength = rules.max;
  text.setAttribute('data-i18n-ph', rules.ph);
  text.placeholder = kt(rules.ph);
  if (inp.id) text.setAttribute('aria-describedby', inp.id);
  if (inp.required) { text.required = true; inp.required = false; }
  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'dt-btn';
  btn.tabIndex = -1;
  btn.setAttribute('data-i18n-title', 'open_calendar');
  btn.title = kt('open_calendar');
  btn.innerHTML = '<svg class="ic sm"><use href="#i-cal"/></svg>';
  inp.parentNode.insertBefore(wrap, inp);
  wrap.appendChild(text);
  wrap.appendChild(btn);
  wrap.appendChild(inp);
  inp.classList.add('dt-native');
  inp.tabIndex = -1;
  inp.setAttribute('aria-hidden', 'true');
  text.disabled = inp.disabled;
  text._kitNative = inp;

  var show = function () {
    var v = inp.value;
    text.value = v ? rules.show(v) : '';
    text.classList.remove('bad');
  };
  var setRaw = watchValue(inp, show);
  inp._kitSync = show;
  show();

  text.addEventListener('input', function (e) {
    var inserting = !e.inputType || e.inputType.indexOf('insert') === 0;
    var masked = rules.mask(text.value, inserting);
    if (masked !== text.value) {
      text.value = masked;
      text.setSelectionRange(masked.length, masked.length);
    }
    var iso = rules.parse(masked);
    if (iso) {
      text.classList.remove('bad');
      if (inp.value !== iso) { setRaw(iso); fire(inp, 'input'); fire(inp, 'change'); }
    } else if (masked === '') {
      if (inp.value !== '') { setRaw(''); fire(inp, 'input'); fire(inp, 'change'); }
    }
  });
  text.addEventListener('blur', function () {
    var s = text.value.trim();
    if (!s) {
      if (inp.value !== '') { setRaw(''); fire(inp, 'change'); }
      text.classList.remove('bad');
      return;
    }
    var iso = rules.parse(s);
    if (iso) {
      if (inp.value !== iso) { setRaw(iso); fire(inp, 'change'); }
      show();
    } else {
      text.classList.add('bad');
    }
  });
  text.addEventListener('keydown', function (e) {
    if ((e.altKey && e.key === 'ArrowDown') || e.key === 'F4') { e.preventDefault(); openNativePicker(inp); }
  });
  btn.addEventListener('click', function () { if (!inp.disabled) openNativePicker(inp); });
  // the browser's calendar writes the native input
  inp.addEventListener('change', function () { if (document.activeElement !== text) show(); });
}

function fmtDisplayDate(iso) {
  var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(iso || ''));
  return m ? m[3] + '/' + m[2] + '/' + m[1] : String(iso || '');
}

// "M/YYYY" (also "YYYY-MM") to "YYYY-MM"; null when it is no month.
function parseMonthText(text) {
  var s = toAsciiDigits(String(text || '')).trim();
  var m = /^(\d{1,2})\s*[\/.\-]\s*(\d{4})$/.exec(s), y, mo;
  if (m) { mo = Number(m[1]); y = Number(m[2]); } else if ((m = /^(\d{4})-(\d{1,2})$/.exec(s))) { y = Number(m[1]); mo = Number(m[2]); } else return null;
  return mo >= 1 && mo <= 12 && y >= 1900 ? y + '-' + pad2(mo) : null;
}
function fmtMonthText(v) {
  var m = /^(\d{4})-(\d{2})$/.exec(String(v || ''));
  return m ? m[2] + '/' + m[1] : String(v || '');
}

function openNativePicker(inp) {
  try { inp.showPicker(); } catch (e) { inp.focus(); }
}

/* ---------------------------------------------------------- time fields */
function enhanceTime(inp) {
  if (inp._kit) return;
  inp._kit = 'time';
  var wrap = document.createElement('span');
  wrap.className = 'dt-wrap';
  var text = document.createElement('input');
  text.type = 'text';
  text.className = 'dt-text tm-text';
  text.autocomplete = 'off';
  text.setAttribute('data-i18n-ph', 'time_ph');
  text.placeholder = kt('time_ph');
  if (inp.required) { text.required = true; inp.required = false; }
  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'dt-btn';
  btn.tabIndex = -1;
  btn.setAttribute('data-i18n-title', 'open_clock');
  btn.title = kt('open_clock');
  btn.innerHTML = '<svg class="ic sm"><use href="#i-clock"/></svg>';
  inp.parentNode.insertBefore(wrap, inp);
  wrap.appendChild(text);
  wrap.appendChild(btn);
  wrap.appendChild(inp);
  inp.classList.add('dt-native');
  inp.tabIndex = -1;
  inp.setAttribute('aria-hidden', 'true');
  text.disabled = inp.disabled;
  text._kitNative = inp;

  var show = function () {
    text.value = inp.value ? fmtTime12(inp.value, klang()) : '';
    text.classList.remove('bad');
  };
  var setRaw = watchValue(inp, show);
  inp._kitSync = show;
  inp._kitSetRaw = function (v) {
    if (inp.value !== v) { setRaw(v); fire(inp, 'input'); fire(inp, 'change'); }
    show();
  };
  show();

  var commit = function () {
    var v = parseTime(text.value);
    if (v === null) { text.classList.add('bad'); return false; }
    inp._kitSetRaw(v);
    return true;
  };
  text.addEventListener('blur', function () { commit(); });
  text.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { if (KIT_POP && KIT_POP.owner === wrap) kitClosePop(); commit(); }
    else if (e.key === 'ArrowDown' || e.key === 'F4') { e.preventDefault(); openTimePicker(inp, text, wrap); }
    else if (e.key === 'Escape' && KIT_POP && KIT_POP.owner === wrap) { e.preventDefault(); e.stopPropagation(); kitClosePop(); }
  });
  text.addEventListener('click', function () { if (!inp.disabled) openTimePicker(inp, text, wrap); });
  btn.addEventListener('click', function () { if (!inp.disabled) { text.focus(); openTimePicker(inp, text, wrap); } });
}

function openTimePicker(inp, text, wrap) {
  if (KIT_POP && KIT_POP.owner === wrap) return;
  var cur = /^(\d{2}):(\d{2})/.exec(inp.value || '');
  var st = {
    pm: cur ? +cur[1] >= 12 : new Date().getHours() >= 12,
    h12: cur ? ((+cur[1] % 12) || 12) : null,
    min: cur ? +cur[2] : null
  };
  var pop = document.createElement('div');
  pop.className = 'tp-pop';
  pop.setAttribute('role', 'dialog');
  var value = function () {
    if (st.h12 === null) return '';
    var h = (st.h12 % 12) + (st.pm ? 12 : 0);
    return pad2(h) + ':' + pad2(st.min === null ? 0 : st.min);
  };
  var draw = function () {
    var hours = [12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11];
    var html = '<div class="tp-half">' +
      '<button type="button" data-tp="am" class="' + (!st.pm ? 'on' : '') + '">' + kesc(kt('tp_am')) + '</button>' +
      '<button type="button" data-tp="pm" class="' + (st.pm ? 'on' : '') + '">' + kesc(kt('tp_pm')) + '</button></div>' +
      '<div class="tp-lbl">' + kesc(kt('tp_hour')) + '</div><div class="tp-grid">';
    hours.forEach(function (h) {
      html += '<button type="button" data-tph="' + h + '" class="' + (st.h12 === h ? 'on' : '') + '">' + h + '</button>';
    });
    html += '</div><div class="tp-lbl">' + kesc(kt('tp_min')) + '</div><div class="tp-grid">';
    for (var m = 0; m < 60; m += 5) {
      html += '<button type="button" data-tpm="' + m + '" class="' + (st.min === m ? 'on' : '') + '">' + pad2(m) + '</button>';
    }
    var v = value();
    html += '</div><div class="tp-foot"><b>' + kesc(v ? fmtTime12(v, klang()) : '--:--') + '</b>' +
      '<button type="button" data-tp="clear">' + kesc(kt('tp_clear')) + '</button>' +
      '<button type="button" data-tp="ok" class="on">' + kesc(kt('tp_ok')) + '</button></div>';
    pop.innerHTML = html;
  };
  draw();
  // keep the focus in the text box so typing still works
  pop.addEventListener('mousedown', function (e) { e.preventDefault(); });
  pop.addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    var act = b.getAttribute('data-tp');
    if (act === 'am' || act === 'pm') {
      st.pm = act === 'pm';
      if (st.h12 !== null) inp._kitSetRaw(value());
      draw();
    } else if (act === 'clear') {
      inp._kitSetRaw('');
      kitClosePop();
    } else if (act === 'ok') {
      kitClosePop();
    } else if (b.hasAttribute('data-tph')) {
      st.h12 = +b.getAttribute('data-tph');
      if (st.min === null) st.min = 0;
      inp._kitSetRaw(value());
      draw();
    } else if (b.hasAttribute('data-tpm')) {
      st.min = +b.getAttribute('data-tpm');
      if (st.h12 === null) st.h12 = 12;
      inp._kitSetRaw(value());
      kitClosePop();
    }
  });
  kitOpenPop(wrap, pop, 268);
}

/* ------------------------------------------------------ searchable selects */
function ssEligible(sel) {
  if (sel.multiple || sel.disabled || sel.hasAttribute('data-native') || (sel.size && sel.size > 1)) return false;
  if (sel.hasAttribute('data-ss')) return true;
  if (/patient/i.test((sel.id || '') + ' ' + (sel.name || ''))) return true;
  return sel.options.length >= 6;
}

function ssOpen(sel) {
  if (KIT_POP && KIT_POP.owner === sel) return;
  var opts = Array.prototype.filter.call(sel.options, function (o) {
    return !o.disabled && !o.hidden && o.style.display !== 'none';
  }).map(function (o) { return { v: o.value, t: o.textContent.trim(), n: ssNorm(o.textContent), nv: ssNorm(o.value) }; });
  var pop = document.createElement('div');
  pop.className = 'ss-pop';
  pop.innerHTML = '<input type="text" autocomplete="off" class="ss-q"><div class="ss-list" role="listbox"></div><div class="ss-count" hidden></div>';
  var q = pop.querySelector('input');
  var list = pop.querySelector('.ss-list');
  var count = pop.querySelector('.ss-count');
  q.placeholder = kt('ss_ph');
  var shown = [];
  var hi = 0;
  var draw = function () {
    var nq = ssNorm(q.value);
    shown = nq ? opts.filter(function (o) { return o.n.indexOf(nq) >= 0 || o.nv.indexOf(nq) >= 0; }) : opts.slice();
    if (hi >= shown.length) hi = shown.length - 1;
    if (hi < 0) hi = 0;
    list.innerHTML = shown.length ? shown.map(function (o, i) {
      return '<div role="option" data-i="' + i + '" class="' + (i === hi ? 'hi ' : '') + (o.v === sel.value ? 'cur' : '') + '">' +
        (kesc(o.t) || '&nbsp;') + '</div>';
    }).join('') : '<div class="none">' + kesc(kt('ss_none')) + '</div>';
    count.hidden = !nq;
    count.textContent = kt('ss_count').replace('{n}', shown.length).replace('{m}', opts.length);
    var h = list.querySelector('.hi');
    if (h) h.scrollIntoView({ block: 'nearest' });
  };
  var pick = function (i) {
    var o = shown[i];
    if (!o) return;
    kitClosePop();
    if (sel.value !== o.v) { sel.value = o.v; fire(sel, 'input'); fire(sel, 'change'); }
    sel.focus();
  };
  hi = Math.max(0, opts.findIndex(function (o) { return o.v === sel.value; }));
  q.addEventListener('input', function () { hi = 0; draw(); });
  q.addEventListener('keydown', function (e) {
    if (e.key === 'ArrowDown') { e.preventDefault(); hi = Math.min(hi + 1, shown.length - 1); draw(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); hi = Math.max(hi - 1, 0); draw(); }
    else if (e.key === 'Enter') { e.preventDefault(); pick(hi); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); kitClosePop(); sel.focus(); }
    else if (e.key === 'Tab') { kitClosePop(); }
  });
  list.addEventListener('mousedown', function (e) { e.preventDefault(); });
  list.addEventListener('click', function (e) {
    var d = e.target.closest('[data-i]');
    if (d) pick(+d.getAttribute('data-i'));
  });
  kitOpenPop(sel, pop, 260);
  draw();
  kitPlacePop(260);
  q.focus();
}

document.addEventListener('mousedown', function (e) {
  var sel = e.target.closest && e.target.closest('select');
  if (!sel || e.button !== 0 || !ssEligible(sel)) return;
  e.preventDefault();
  sel.focus();
  if (KIT_POP && KIT_POP.owner === sel) kitClosePop(); else ssOpen(sel);
});
document.addEventListener('keydown', function (e) {
  var sel = e.target;
  if (!sel || sel.tagName !== 'SELECT' || !ssEligible(sel)) return;
  if (e.key === 'Enter' || e.key === ' ' || e.key === 'F4' || (e.altKey && e.key === 'ArrowDown')) {
    e.preventDefault();
    ssOpen(sel);
  }
});

/* ------------------------------------------------------ suggestion boxes */
function sgItems(inp) {
  if (inp._sgList) return inp._sgList;
  var src = SUGG[inp.getAttribute('data-sugg')];
  if (typeof src === 'function') src = src(inp);
  return Array.isArray(src) ? src : [];
}

function enhanceSugg(inp) {
  if (inp._sg) return;
  inp._sg = true;
  var listId = inp.getAttribute('list');
  if (listId) {
    // a browser data list becomes our own suggestion box
    var dl = document.getElementById(listId);
    inp._sgList = dl ? Array.prototype.map.call(dl.options, function (o) {
      return o.label && o.label !== o.value ? { t: o.value, s: o.label } : o.value;
    }) : [];
    inp.removeAttribute('list');
    inp.setAttribute('data-sugg', inp.getAttribute('data-sugg') || '_list');
  }
  inp.setAttribute('autocomplete', 'off');
}

function sgShow(inp) {
  var multi = inp.hasAttribute('data-multi');
  var items = suggFilter(sgItems(inp), inp.value, multi);
  if (!items.length) { if (KIT_POP && KIT_POP.owner === inp) kitClosePop(); return; }
  var part = multi ? inp.value.split(/[,،]/).pop() : inp.value;
  var q = ssNorm(part);
  var pop = KIT_POP && KIT_POP.owner === inp ? KIT_POP.el : null;
  if (!pop) {
    pop = document.createElement('div');
    pop.className = 'sg-pop';
    pop.setAttribute('role', 'listbox');
    pop.addEventListener('mousedown', function (e) { e.preventDefault(); });
    pop.addEventListener('click', function (e) {
      var d = e.target.closest('[data-i]');
      if (d) sgPick(inp, pop._items[+d.getAttribute('data-i')]);
    });
    kitOpenPop(inp, pop, 220);
  }
  pop._items = items;
  pop._hi = -1;
  pop.innerHTML = items.map(function (it, i) {
    var txt = kesc(it.t);
    var nt = ssNorm(it.t);
    if (q && nt.length === it.t.length) {
      var at = nt.indexOf(q);
      if (at >= 0) {
        txt = kesc(it.t.slice(0, at)) + '<mark>' + kesc(it.t.slice(at, at + q.length)) + '</mark>' + kesc(it.t.slice(at + q.length));
      }
    }
    return '<div role="option" data-i="' + i + '">' + txt + (it.s ? '<small>' + kesc(it.s) + '</small>' : '') + '</div>';
  }).join('');
  kitPlacePop(220);
}

function sgPick(inp, it) {
  if (!it) return;
  if (inp.hasAttribute('data-multi')) {
    var pieces = inp.value.split(/[,،]/);
    pieces.pop();
    var kept = pieces.map(function (p) { return p.trim(); }).filter(Boolean);
    kept.push(it.t);
    inp.value = kept.join('، ') + '، ';
    fire(inp, 'input');
    sgShow(inp);
  } else {
    inp.value = it.t;
    fire(inp, 'input');
    fire(inp, 'change');
    kitClosePop();
  }
}

function sgMove(pop, d) {
  var n = pop._items.length;
  pop._hi = pop._hi < 0 ? (d > 0 ? 0 : n - 1) : Math.max(0, Math.min(n - 1, pop._hi + d));
  Array.prototype.forEach.call(pop.children, function (c, i) { c.classList.toggle('hi', i === pop._hi); });
  var h = pop.children[pop._hi];
  if (h) h.scrollIntoView({ block: 'nearest' });
}

function isSuggBox(el) {
  return el && el.tagName && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && el.hasAttribute('data-sugg');
}
document.addEventListener('focusin', function (e) { if (isSuggBox(e.target)) sgShow(e.target); });
document.addEventListener('input', function (e) { if (isSuggBox(e.target) && e.isTrusted) sgShow(e.target); });
document.addEventListener('click', function (e) {
  if (isSuggBox(e.target) && document.activeElement === e.target) sgShow(e.target);
});
document.addEventListener('keydown', function (e) {
  var inp = e.target;
  if (!isSuggBox(inp) || !KIT_POP || KIT_POP.owner !== inp) return;
  var pop = KIT_POP.el;
  if (e.key === 'ArrowDown') { e.preventDefault(); sgMove(pop, 1); }
  else if (e.key === 'ArrowUp') { e.preventDefault(); sgMove(pop, -1); }
  else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); kitClosePop(); }
  else if (e.key === 'Tab') { kitClosePop(); }
  else if (e.key === 'Enter') {
    var part = inp.hasAttribute('data-multi') ? inp.value.split(/[,،]/).pop() : inp.value;
    if (part.trim() && pop._hi >= 0) { e.preventDefault(); sgPick(inp, pop._items[pop._hi]); }
  }
});
document.addEventListener('focusout', function (e) {
  var inp = e.target;
  if (!isSuggBox(inp)) return;
  if (KIT_POP && KIT_POP.owner === inp) kitClosePop();
  if (inp.hasAttribute('data-multi')) {
    var v = inp.value.replace(/[\s,،]+$/, '');
    if (v !== inp.value) { inp.value = v; fire(inp, 'change'); }
  }
});

/* ------------------------------------------------------- gender radios */
function enhanceRadios(sel) {
  if (sel._kit) return;
  sel._kit = 'radios';
  var row = document.createElement('div');
  row.className = 'radio-row';
  row.setAttribute('role', 'radiogroup');
  sel.parentNode.insertBefore(row, sel);
  sel.hidden = true;
  sel.tabIndex = -1;
  var group = 'rg' + Math.random().toString(36).slice(2, 9);
  var draw = function () {
    row.innerHTML = Array.prototype.filter.call(sel.options, function (o) { return o.value !== ''; }).map(function (o) {
      return '<label class="chk"><input type="radio" name="' + group + '" value="' + kesc(o.value) + '"' +
        (o.value === sel.value ? ' checked' : '') + '> <span>' + kesc(o.textContent) + '</span></label>';
    }).join('');
  };
  sel._kitSync = draw;
  watchSelectValue(sel, draw);
  row.addEventListener('change', function (e) {
    if (e.target.name !== group) return;
    e.stopPropagation();
    sel.value = e.target.value;
    fire(sel, 'change');
  });
  draw();
}

/* --------------------------------------------------- employee shift field */
// An input[data-shift] holding "from - to" is entered as two time fields.
function enhanceShift(inp) {
  if (inp._kit) return;
  inp._kit = 'shift';
  var row = document.createElement('div');
  row.className = 'shift-row';
  row.innerHTML = '<input type="time" class="sh-from"><span class="muted">–</span><input type="time" class="sh-to">';
  inp.parentNode.insertBefore(row, inp);
  inp.hidden = true;
  var from = row.querySelector('.sh-from'), to = row.querySelector('.sh-to');
  var split = function () { var p = shiftSplit(inp.value); from.value = p[0]; to.value = p[1]; };
  inp._kitSync = split;
  watchValue(inp, split);
  var join = function () {
    var v = shiftJoin(from.value, to.value);
    inp.setCustomValidity(v === null ? kt('emp_time_both') : '');
    if (v !== null) { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(inp, v); fire(inp, 'change'); }
  };
  from.addEventListener('change', join);
  to.addEventListener('change', join);
  enhanceTime(from);
  enhanceTime(to);
  split();
}
// The reading side of a shift field: the stored text, or an error to show.
function shiftValue(inp) {
  var row = inp.previousElementSibling;
  if (!row || !row.classList.contains('shift-row')) return inp.value;
  var v = shiftJoin(row.querySelector('.sh-from').value, row.querySelector('.sh-to').value);
  if (v === null) throw new Error(kt('emp_time_both'));
  return v;
}

/* ---------------------------------------------- applying the kit to a page */
function kitApply(root) {
  if (!root || !root.querySelectorAll) return;
  var q = function (sel) {
    var list = Array.prototype.slice.call(root.querySelectorAll(sel));
    if (root.matches && root.matches(sel)) list.unshift(root);
    return list;
  };
  q('input[data-shift]').forEach(enhanceShift);
  q('input[type="date"]').forEach(function (el) { enhanceDate(el); });
  q('input[type="month"]').forEach(function (el) { enhanceDate(el, MONTH_RULES); });
  q('input[type="time"]').forEach(enhanceTime);
  q('select[data-radios], select[name="gender"]').forEach(enhanceRadios);
  q('input[data-sugg], textarea[data-sugg], input[list]').forEach(enhanceSugg);
  // autofill stays off everywhere but on the login form
  q('form, input, textarea').forEach(function (el) {
    if (el.closest('#loginForm')) return;
    var a = el.getAttribute('autocomplete');
    if (a === 'new-password' || a === 'off') return;
    el.setAttribute('autocomplete', 'off');
  });
}

function kitSync(root) {
  Array.prototype.forEach.call((root || document).querySelectorAll('input, select'), function (el) {
    if (el._kitSync) el._kitSync();
  });
}

new MutationObserver(function (recs) {
  for (var i = 0; i < recs.length; i++) {
    var r = recs[i];
    if (r.type === 'attributes') {
      var n = r.target;
      if (n._kit === 'date' || n._kit === 'month' || n._kit === 'time') {
        var wrap = n.parentNode;
        Array.prototype.forEach.call(wrap.querySelectorAll('.dt-text, .dt-btn'), function (x) { x.disabled = n.disabled; });
      }
      continue;
    }
    for (var j = 0; j < r.addedNodes.length; j++) {
      var node = r.addedNodes[j];
      if (node.nodeType === 1 && !node.classList.contains('kit-pop')) kitApply(node);
    }
  }
}).observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });

// a form reset re-shows the kit fields from their reset values
document.addEventListener('reset', function (e) {
  var f = e.target;
  setTimeout(function () { kitSync(f); }, 0);
}, true);


/* ------------------------------------------------------------ form checks
   A form never submits while a field is wrong: a capturing submit listener
   checks every form of the page (also dialogs added later) before the form's
   own handler runs; the first wrong field is marked, focused and named, and
   the submit stops there. Rules come from the markup:
     date and time boxes   the typed text must be a date / a time
     data-check="dob"      a date not after today
     data-check="phone"    digits with an optional leading + and spaces
     type=number min/max   a number within the bounds
     data-required         not empty
   A form marked data-nocheck is left alone. */
function kitFieldError(el) {
  if (!el || el.disabled) return '';
  var nat = el._kitNative || el;
  var v = String(el.value == null ? '' : el.value).trim();
  if (nat.hasAttribute('data-required') && !v) return kt('chk_required');
  if (el.classList.contains('dt-text')) {
    if (!v) return '';
    if (el.classList.contains('tm-text')) return parseTime(v) === null ? kt('chk_time') : '';
    if (nat._kit === 'month') return parseMonthText(v) ? '' : kt('chk_month');
    var iso = parseDMY(v);
    if (!iso) return kt('chk_date');
    if (nat.getAttribute('data-check') === 'dob' && iso > todayLocal()) return kt('chk_dob_future');
    return '';
  }
  if (el.type === 'number') {
    if (el.validity && el.validity.badInput) return kt('chk_number');
    if (v === '') return '';
    var n = Number(v);
    if (!isFinite(n)) return kt('chk_number');
    var min = el.getAttribute('min'), max = el.getAttribute('max');
    if (min !== null && min !== '' && n < Number(min)) return kt('chk_min').replace('{n}', min);
    if (max !== null && max !== '' && n > Number(max)) return kt('chk_max').replace('{n}', max);
    return '';
  }
  if (el.getAttribute('data-check') === 'phone' && v) {
    var d = toAsciiDigits(v);
    if (!/^\+?[0-9][0-9 ]*$/.test(d)) return kt('chk_phone');
  }
  return '';
}

function todayLocal() {
  var d = new Date();
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}

// The label text of a field, for naming it in a message.
function kitFieldLabel(el) {
  var fld = el.closest('.fld, label');
  var sp = fld && fld.querySelector('span');
  return sp ? sp.textContent.trim() : '';
}

function kitMark(el, text) {
  var fld = el.closest('.fld') || el.parentNode;
  var note = fld.querySelector(':scope > .fld-err');
  if (text) {
    el.classList.add('bad');
    el.setAttribute('aria-invalid', 'true');
    if (!note) {
      note = document.createElement('small');
      note.className = 'fld-err';
      note.setAttribute('role', 'alert');
      fld.appendChild(note);
    }
    note.textContent = text;
  } else {
    el.classList.remove('bad');
    el.removeAttribute('aria-invalid');
    if (note) note.remove();
  }
}

// Checks a form; false (with the first wrong field focused and named) when
// something is wrong.
function kitCheckForm(form) {
  var first = null, firstText = '';
  Array.prototype.forEach.call(form.querySelectorAll('input, textarea, select'), function (el) {
    if (el.classList.contains('dt-native') || el.type === 'hidden' || el.type === 'radio' || el.type === 'checkbox') return;
    if (el.closest('[hidden]')) return;
    var err = kitFieldError(el);
    kitMark(el, err);
    if (err && !first) { first = el; firstText = err; }
  });
  if (!first) return true;
  var label = kitFieldLabel(first);
  var text = (label ? label + ': ' : '') + firstText;
  var dlg = form.closest('dialog');
  var box = dlg && dlg.querySelector('.dlg-err');
  if (box) box.textContent = text;
  else if (typeof showMsg === 'function') showMsg(text, 'err');
  if (KIT_POP) kitClosePop();
  first.focus();
  return false;
}

document.addEventListener('submit', function (e) {
  var f = e.target;
  if (!f || f.tagName !== 'FORM' || f.hasAttribute('data-nocheck')) return;
  if (!kitCheckForm(f)) { e.preventDefault(); e.stopImmediatePropagation(); }
}, true);
// a marked field is cleared as soon as what is typed is right
['input', 'change'].forEach(function (type) {
  document.addEventListener(type, function (e) {
    var el = e.target;
    if (el && el.classList && el.getAttribute('aria-invalid') === 'true' && !kitFieldError(el)) kitMark(el, '');
  });
});

/* ---------------------------------------------------------------- dialogs */
function kitDialog(cls) {
  var d = document.createElement('dialog');
  d.className = 'dlg' + (cls ? ' ' + cls : '');
  d.dir = document.documentElement.dir;
  document.body.appendChild(d);
  // a click on the backdrop (outside the dialog's box) closes it
  d.addEventListener('mousedown', function (e) {
    if (e.target !== d) return;
    var r = d.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) d.close();
  });
  d.addEventListener('close', function () { kitClosePop(); setTimeout(function () { d.remove(); }, 0); });
  return d;
}

// A themed yes/no question; resolves true only for the OK button.
function odonixConfirm(text, okLabel, danger) {
  return new Promise(function (resolve) {
    var d = kitDialog('narrow-dlg');
    var done = false;
    d.innerHTML = '<p class="confirm-text"></p><div class="dlg-foot">' +
      '<button type="button" class="btn ghost" data-c="no"></button>' +
      '<button type="button" class="btn ' + (danger ? 'danger' : 'primary') + '" data-c="yes"></button></div>';
    d.querySelector('.confirm-text').textContent = text;
    d.querySelector('[data-c="no"]').textContent = kt('cancel');
    d.querySelector('[data-c="yes"]').textContent = okLabel || kt('ok');
    d.addEventListener('click', function (e) {
      var b = e.target.closest('[data-c]');
      if (!b) return;
      done = true;
      d.close();
      resolve(b.getAttribute('data-c') === 'yes');
    });
    d.addEventListener('close', function () { if (!done) resolve(false); });
    d.showModal();
    // a destructive question starts on Cancel, so Enter never deletes by accident
    d.querySelector(danger ? '[data-c="no"]' : '[data-c="yes"]').focus();
  });
}

// A question with several answers: buttons [[value, label, kind]]; resolves
// with the value of the button pressed, or null when closed.
function odonixChoice(text, buttons, focusValue) {
  return new Promise(function (resolve) {
    var d = kitDialog('narrow-dlg');
    var done = false;
    d.innerHTML = '<p class="confirm-text"></p><div class="dlg-foot"></div>';
    d.querySelector('.confirm-text').textContent = text;
    var foot = d.querySelector('.dlg-foot');
    buttons.forEach(function (b) {
      var el = document.createElement('button');
      el.type = 'button';
      el.className = 'btn ' + (b[2] || 'ghost');
      el.setAttribute('data-c', b[0]);
      el.textContent = b[1];
      foot.appendChild(el);
    });
    d.addEventListener('click', function (e) {
      var b = e.target.closest('[data-c]');
      if (!b) return;
      done = true;
      d.close();
      resolve(b.getAttribute('data-c'));
    });
    d.addEventListener('close', function () { if (!done) resolve(null); });
    d.showModal();
    var f = d.querySelector('[data-c="' + (focusValue || buttons[0][0]) + '"]');
    if (f) f.focus();
  });
}

/* ------------------------------------------------------- generic edit form */
// fields: [{key, label, type, options, sugg, multi, wide, required, min, max, check}]
// (check: "phone" or "dob", see the form checks; required fields may not be empty)
// type: text (default), number, date, time, select, radio, textarea.
// options: [[value, label], ...]. save(values) may return a reply or throw.
function odonixForm(title, fields, values, save) {
  values = values || {};
  var d = kitDialog();
  var html = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">';
  fields.forEach(function (f, i) {
    var id = 'of_' + f.key + '_' + i;
    var v = values[f.key] == null ? '' : values[f.key];
    var wide = f.wide || f.type === 'textarea' || f.type === 'radio' && (f.options || []).length > 4;
    var sg = f.sugg ? ' data-sugg="' + kesc(f.sugg) + '"' + (f.multi ? ' data-multi' : '') : '';
    html += '<label class="fld' + (wide ? ' wide' : '') + '"' + (f.type === 'radio' ? ' role="group"' : ' for="' + id + '"') + '><span>' +
      kesc(f.label) + '</span>';
    if (f.type === 'textarea') {
      html += '<textarea id="' + id + '" name="' + kesc(f.key) + '"' + sg + ' dir="auto">' + kesc(v) + '</textarea>';
    } else if (f.type === 'select') {
      html += '<select id="' + id + '" name="' + kesc(f.key) + '">' + (f.options || []).map(function (o) {
        return '<option value="' + kesc(o[0]) + '"' + (String(o[0]) === String(v) ? ' selected' : '') + '>' + kesc(o[1]) + '</option>';
      }).join('') + '</select>';
    } else if (f.type === 'radio') {
      html += '<div class="radio-row">' + (f.options || []).map(function (o) {
        return '<label class="chk"><input type="radio" name="' + kesc(f.key) + '" value="' + kesc(o[0]) + '"' +
          (String(o[0]) === String(v) ? ' checked' : '') + '> <span>' + kesc(o[1]) + '</span></label>';
      }).join('') + '</div>';
    } else {
      var type = f.type === 'number' ? 'number' : f.type === 'date' ? 'date' : f.type === 'time' ? 'time' : 'text';
      html += '<input id="' + id + '" name="' + kesc(f.key) + '" type="' + type + '"' +
        (type === 'number' ? ' min="' + (f.min == null ? 0 : f.min) + '" step="any"' + (f.max == null ? '' : ' max="' + f.max + '"') : '') +
        (f.check ? ' data-check="' + kesc(f.check) + '"' : '') + (f.required ? ' data-required' : '') +
        (type === 'text' ? ' dir="' + (f.check === 'phone' ? 'ltr' : 'auto') + '"' : '') + sg + ' value="' + kesc(v) + '">';
    }
    html += '</label>';
  });
  html += '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-of="cancel"></button>' +
    '<button type="submit" class="btn primary" data-of="save"></button></div></form>';
  d.innerHTML = html;
  d.querySelector('h2').textContent = title;
  d.querySelector('[data-of="cancel"]').textContent = kt('cancel');
  var saveBtn = d.querySelector('[data-of="save"]');
  saveBtn.textContent = kt('save');
  var err = d.querySelector('.dlg-err');
  var form = d.querySelector('form');
  kitApply(form);
  d.querySelector('[data-of="cancel"]').addEventListener('click', function () { d.close(); });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    err.textContent = '';
    var out = {};
    fields.forEach(function (f) {
      if (f.type === 'radio') {
        var c = form.querySelector('input[name="' + CSS.escape(f.key) + '"]:checked');
        out[f.key] = c ? c.value : '';
      } else {
        var el = form.elements[f.key];
        var v = el ? el.value : '';
        if (f.type === 'number') out[f.key] = v === '' ? 0 : Number(v);
        else out[f.key] = typeof v === 'string' && f.type !== 'select' ? v.trim() : v;
      }
    });
    saveBtn.disabled = true;
    try {
      var reply = await save(out);
      // false: the save step decided not to go on (it said why itself)
      if (reply === false) { saveBtn.disabled = false; return; }
      d.close();
      if (!(reply && reply.pending)) showMsg(kt('saved'), 'ok');
      await kitAfterChange();
    } catch (ex) {
      err.textContent = ex && ex.message ? ex.message : String(ex);
      saveBtn.disabled = false;
    }
  });
  d.showModal();
  var first = form.querySelector('input:not([type=hidden]):not(.dt-native), select, textarea');
  if (first) first.focus();
  return d;
}

// After an edit or a deletion: the patient list, the open patient and the screen.
async function kitAfterChange(entity) {
  try { if (typeof loadPatients === 'function') await loadPatients(); } catch (e) { /* shown elsewhere */ }
  try { if (typeof refreshCurrentPatient === 'function') await refreshCurrentPatient(); } catch (e) { /* ignore */ }
  if (entity === 'queue' && typeof loadQueue === 'function') { try { await loadQueue(); } catch (e) { /* ignore */ } }
  if (entity === 'appointments' && typeof loadAppts === 'function') { try { await loadAppts(); } catch (e) { /* ignore */ } }
  renderAll();
}

function optList(key) {
  return (OPT_LISTS[key] || []).map(function (o) { return [o[0], kt(o[1])]; });
}

async function editEntity(kind, id) {
  try {
    if (kind === 'patient' || kind === 'patients') return await editPatient(id);
    if (kind === 'treatments') {
      var tr = ((await api('/api/treatments')).treatments || []).find(function (x) { return String(x.id) === String(id); });
      if (!tr) throw new Error(kt('no_record'));
      return odonixForm(kt('edit_treatments'), [
        { key: 'type', label: kt('f_type'), type: 'select', options: optList('treatment_type') },
        { key: 'tooth', label: kt('f_tooth') },
        { key: 'cost', label: kt('f_cost'), type: 'number' },
        { key: 'date', label: kt('f_date'), type: 'date' },
        { key: 'notes', label: kt('f_notes'), type: 'textarea', sugg: 'notes', multi: true }
      ], tr, function (v) { return api('/api/treatments/' + encodeURIComponent(id), 'PUT', v); });
    }
    if (kind === 'appointments') {
      var ap = ((await api('/api/appointments')).appointments || []).find(function (x) { return String(x.id) === String(id); });
      if (!ap) throw new Error(kt('no_record'));
      var chair = { key: 'chair', label: kt('f_chair') };
      var rooms = typeof ROOMS !== 'undefined' && Array.isArray(ROOMS) ? ROOMS : [];
      if (rooms.length) {
        var ro = rooms.map(function (r) { return [String(r.id), r.name || String(r.id)]; });
        if (ap.chair && !ro.some(function (o) { return o[0] === String(ap.chair); })) ro.unshift([String(ap.chair), String(ap.chair)]);
        chair = { key: 'chair', label: kt('f_chair'), type: 'select', options: [['', '—']].concat(ro) };
      }
      var docs = (typeof DOCTORS !== 'undefined' ? DOCTORS : []).map(function (d) { return [String(d.id), d.full_name || d.username]; });
      return odonixForm(kt('edit_appointments'), [
        { key: 'date', label: kt('f_date'), type: 'date' },
        { key: 'time', label: kt('f_time'), type: 'time' },
        { key: 'reason', label: kt('f_reason'), sugg: 'reason', wide: true },
        { key: 'doctor_id', label: kt('f_doctor'), type: 'select', options: [['', '—']].concat(docs) },
        chair,
        { key: 'status', label: kt('f_status'), type: 'select', options: optList('appt_status') }
      ], ap, async function (v) {
        v.doctor_id = v.doctor_id ? Number(v.doctor_id) : null;
        var reply = await api('/api/appointments/' + encodeURIComponent(id), 'PUT', v);
        // the lists show the shell's copy of the appointments
        if (typeof loadAppts === 'function') await loadAppts();
        return reply;
      });
    }
    if (kind === 'records') {
      var pid = typeof CUR_PATIENT !== 'undefined' && CUR_PATIENT ? CUR_PATIENT.id : '';
      var rec = ((await api('/api/records?patient=' + encodeURIComponent(pid))).records || [])
        .find(function (x) { return String(x.id) === String(id); });
      if (!rec) throw new Error(kt('no_record'));
      return odonixForm(kt('edit_records'), [
        { key: 'kind', label: kt('f_kind'), type: 'select', options: optList('record_kind') },
        { key: 'text', label: kt('f_text'), type: 'textarea', sugg: 'diagnosis' },
        { key: 'med', label: kt('f_med'), sugg: 'rx', multi: true, wide: true },
        { key: 'dose', label: kt('f_dose') },
        { key: 'instructions', label: kt('f_instructions'), sugg: 'instructions', multi: true }
      ], rec, function (v) { return api('/api/records/' + encodeURIComponent(id), 'PUT', v); });
    }
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
}

async function editPatient(id) {
  var p = (await api('/api/patients/' + encodeURIComponent(id))).patient;
  var fields = [
    { key: 'name', label: kt('f_name') },
    { key: 'phone', label: kt('f_phone'), check: 'phone' },
    { key: 'age', label: kt('f_age'), type: 'number', max: 120 },
    { key: 'gender', label: kt('f_gender'), type: 'radio', options: optList('gender') },
    { key: 'dob', label: kt('f_dob'), type: 'date', check: 'dob' },
    { key: 'source', label: kt('f_source'), type: 'select', options: [['', '—']].concat(optList('source')) }
  ];
  var rooms = typeof ROOMS !== 'undefined' && Array.isArray(ROOMS) ? ROOMS : [];
  if (rooms.length) {
    fields.push({ key: 'room', label: kt('f_room'), type: 'select',
      options: [['', '—']].concat(rooms.map(function (r) { return [String(r.id), r.name || String(r.id)]; })) });
  }
  if (hasPerm('patients.medical')) {
    ['history', 'allergies', 'chronic', 'medications', 'dental_history'].forEach(function (k) {
      fields.push({ key: k, label: kt('f_' + k), sugg: k, multi: true, wide: true });
    });
    fields.push({ key: 'notes', label: kt('f_notes'), type: 'textarea', sugg: 'notes', multi: true });
  }
  return odonixForm(kt('edit_patient'), fields, p, function (v) {
    if (!v.name || !v.phone) throw new Error(kt('name_phone_req'));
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

/* ------------------------------------------------------ delegated buttons */
// "entity:id", where the entity may carry further path segments ("labs/3/payments:7").
function splitRef(ref) {
  var at = String(ref || '').lastIndexOf(':');
  return at < 0 ? null : { entity: ref.slice(0, at), id: ref.slice(at + 1) };
}

// The confirmation names what goes (DEL_NAMES of the entity) and says whether
// it can come back from the trash; without a name the general question is asked.
async function kitDelete(ref) {
  var r = splitRef(ref);
  if (!r || !r.entity || !r.id) return;
  var named = null;
  try { named = DEL_NAMES[r.entity] ? DEL_NAMES[r.entity](r.id) : null; } catch (e) { named = null; }
  var text = named ? named.text + ' ' + kt(named.trash ? 'del_trash_note' : 'del_no_trash') : kt('del_confirm');
  if (!(await odonixConfirm(text, named && named.yes ? named.yes : kt('act_delete_yes'), true))) return;
  try {
    var path = '/api/' + r.entity.split('/').map(encodeURIComponent).join('/') + '/' + encodeURIComponent(r.id);
    var reply = await api(path, 'DELETE');
    if (!(reply && reply.pending)) showMsg(kt('deleted'), 'ok');
    await kitAfterChange(r.entity);
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
}

document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-xdel], [data-xedit], [data-rx], [data-selall], [data-cancel]');
  if (!el) return;
  if (el.hasAttribute('data-xdel')) { e.preventDefault(); kitDelete(el.getAttribute('data-xdel')); }
  else if (el.hasAttribute('data-xedit')) {
    e.preventDefault();
    var r = splitRef(el.getAttribute('data-xedit'));
    if (r) editEntity(r.entity, r.id);
  } else if (el.hasAttribute('data-rx')) { e.preventDefault(); printPrescription(el.getAttribute('data-rx')); }
  else if (el.hasAttribute('data-selall')) { selectAllOf(el); }
  else if (el.hasAttribute('data-cancel')) { e.preventDefault(); cancelForm(document.getElementById(el.getAttribute('data-cancel'))); }
});

function selectAllOf(el) {
  if (el.select) { el.select(); return; }
  var range = document.createRange();
  range.selectNodeContents(el);
  var s = window.getSelection();
  s.removeAllRanges();
  s.addRange(range);
}

// Cancel: a form is reset (its date boxes marked data-today go back to today);
// another panel has its fields cleared back to their defaults.
function cancelForm(box) {
  if (!box) return;
  if (box.tagName === 'FORM') {
    box.reset();
  } else {
    Array.prototype.forEach.call(box.querySelectorAll('input, textarea, select'), function (el) {
      if (el.type === 'checkbox' || el.type === 'radio') el.checked = el.defaultChecked;
      else if (el.tagName === 'SELECT') el.selectedIndex = 0;
      else if (el.type !== 'button' && el.type !== 'submit') el.value = '';
    });
  }
  Array.prototype.forEach.call(box.querySelectorAll('input[data-today]'), function (el) { el.value = todayStr(); });
  Array.prototype.forEach.call(box.querySelectorAll('.bad, [aria-invalid]'), function (el) { kitMark(el, ''); });
  kitSync(box);
}

/* ---------------------------------------------------------------- printing */
// A doctor's name after the title of the page's language, unless the name as
// typed already begins with a title ("د. علي", "دكتور علي", "Dr Ali", ...).
var DR_TITLE = /^\s*(?:د\s*\.|د\s|ال?دكتور[ةه]?(?:\s|$)|dr\b\.?|doctor\b)/i;
function drName(name) {
  var n = String(name == null ? '' : name).trim();
  return DR_TITLE.test(n) ? n : kt('dr_prefix') + ' ' + n;
}

function printLetterhead() {
  var c = typeof CLINIC !== 'undefined' && CLINIC ? CLINIC : {};
  var name = c.clinic || kt('default_clinic');
  var h = '<header class="lh"><img src="' + location.origin + '/static/icon.svg" alt=""><div><h1>' + kesc(name) + '</h1>';
  // one line under the name: the English name, then " — " and the clinic's doctor
  var sub = [];
  if (c.clinic_en) sub.push('<bdi dir="ltr">' + kesc(c.clinic_en) + '</bdi>');
  if (c.doctor) sub.push('<bdi class="dr">' + kesc(drName(c.doctor)) + '</bdi>');
  if (sub.length) h += '<div class="en">' + sub.join(' \u2014 ') + '</div>';
  return h + '</div></header>';
}

function odonixPrint(inner) {
  var lang = klang();
  var dir = lang === 'en' ? 'ltr' : 'rtl';
  var css = 'body{font-family:"Segoe UI","Noto Sans Arabic",Tahoma,sans-serif;color:#142A45;margin:24px;font-size:14px}' +
    '.lh{display:flex;align-items:center;gap:16px;border-bottom:3px solid #08BFC5;padding-bottom:12px;margin-bottom:18px}' +
    '.lh img{width:64px;height:64px}.lh h1{margin:0;font-size:24px}.lh .en{color:#4a5d73}.lh .dr{font-weight:700;margin-top:2px}' +
    'table{border-collapse:collapse;width:100%;margin:10px 0}th,td{border:1px solid #8a9bb0;padding:6px 8px;text-align:start}' +
    'th{background:#eef3f9}.rx-sign{margin-top:60px;display:flex;justify-content:space-between}' +
    '.rx-mark{font-size:54px;font-weight:700;color:#0B2344;line-height:1;margin:10px 0}';
  var doc = '<!doctype html><html lang="' + lang + '" dir="' + dir + '"><head><meta charset="utf-8"><title>' +
    kesc(kt('default_clinic')) + '</title><style>' + css + '</style></head><body>' + printLetterhead() + inner + '</body></html>';
  var f = document.createElement('iframe');
  f.className = 'print-frame';
  f.setAttribute('aria-hidden', 'true');
  f.style.cssText = 'position:fixed;right:0;bottom:0;width:0;height:0;border:0;visibility:hidden';
  document.body.appendChild(f);
  var d = f.contentDocument;
  d.open();
  d.write(doc);
  d.close();
  setTimeout(function () {
    try { f.contentWindow.focus(); f.contentWindow.print(); } catch (e) { /* the frame is removed all the same */ }
    setTimeout(function () { f.remove(); }, 1500);
  }, 300);
  return f;
}

async function printPrescription(recId) {
  try {
    var p = typeof CUR_PATIENT !== 'undefined' ? CUR_PATIENT : null;
    var recs = typeof CUR_RECORDS !== 'undefined' && Array.isArray(CUR_RECORDS) ? CUR_RECORDS : null;
    if (!recs) recs = (await api('/api/records?patient=' + encodeURIComponent(p ? p.id : ''))).records || [];
    var r = recs.find(function (x) { return String(x.id) === String(recId); });
    if (!r) throw new Error(kt('no_record'));
    var c = typeof CLINIC !== 'undefined' && CLINIC ? CLINIC : {};
    var when = r.created_at ? new Date(r.created_at * 1000) : new Date();
    var date = pad2(when.getDate()) + '/' + pad2(when.getMonth() + 1) + '/' + when.getFullYear();
    var doctor = r.author || c.doctor || '';
    var html = '<table><tr><th>' + kesc(kt('rx_patient')) + '</th><td>' + kesc(p ? p.name : '') + '</td><th>' +
      kesc(kt('rx_date')) + '</th><td>' + date + '</td></tr><tr><th>' + kesc(kt('rx_age')) + '</th><td>' +
      kesc(p ? p.age : '') + '</td><th>' + kesc(kt('rx_file')) + '</th><td>' + kesc(p ? p.file_no : '') + '</td></tr></table>' +
      '<div class="rx-mark">&#8478;</div><table><tr><th>' + kesc(kt('rx_med')) + '</th><th>' + kesc(kt('rx_dose')) + '</th><th>' +
      kesc(kt('rx_instr')) + '</th></tr><tr><td>' + kesc(r.med) + '</td><td>' + kesc(r.dose) + '</td><td>' +
      kesc(r.instructions) + '</td></tr></table>' + (r.text ? '<p style="white-space:pre-wrap">' + kesc(r.text) + '</p>' : '') +
      '<div class="rx-sign"><div>' + kesc(drName(doctor)) + '</div><div>' + kesc(kt('rx_sign')) +
      ': ____________________</div></div>';
    odonixPrint(html);
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
}

/* ------------------------------------------------------- workbook writer
   A spreadsheet workbook (.xlsx) made in the page: the XML parts of the
   format in a ZIP container whose entries are stored, not compressed, so no
   compressor is needed. Pure: sheets in, bytes out; xlsxDownload offers them.
   sheets: [{name, rows (first row = header), widths: [number]}]; rtl: bool. */
var XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
var XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';

// Sheet names: no [ ] : * ? / \, at most 28 characters, never empty, never twice.
function xlsxSheetNames(names) {
  var seen = {};
  return names.map(function (n) {
    var base = Array.from(String(n == null ? '' : n).replace(/[\[\]:*?\/\\]/g, ' ')).slice(0, 28).join('') || 'Sheet';
    var name = base, k = 1;
    while (seen[name.toLowerCase()]) { k += 1; name = base + ' ' + k; }
    seen[name.toLowerCase()] = true;
    return name;
  });
}

// Column letters of a 0-based index: A..Z, AA..
function xlsxCol(i) {
  var s = '';
  for (i += 1; i > 0; i = Math.floor((i - 1) / 26)) s = String.fromCharCode(65 + (i - 1) % 26) + s;
  return s;
}

// Text for XML: control characters other than tab, line feed and carriage return go, the rest is escaped.
function xlsxText(v) {
  return String(v == null ? '' : v).replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, '')
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function xlsxSheetXml(sheet, rtl) {
  var rows = sheet.rows || [];
  var widths = sheet.widths || [];
  var x = XML_HEAD + '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' +
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">' +
    '<sheetViews><sheetView workbookViewId="0"' + (rtl ? ' rightToLeft="1"' : '') + '>' +
    '<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>';
  if (widths.length) {
    x += '<cols>' + widths.map(function (w, i) {
      return '<col min="' + (i + 1) + '" max="' + (i + 1) + '" width="' + (Number(w) || 12) + '" customWidth="1"/>';
    }).join('') + '</cols>';
  }
  x += '<sheetData>';
  rows.forEach(function (row, r) {
    x += '<row r="' + (r + 1) + '">';
    (row || []).forEach(function (v, c) {
      var ref = xlsxCol(c) + (r + 1);
      if (r > 0 && typeof v === 'number' && isFinite(v)) x += '<c r="' + ref + '"><v>' + v + '</v></c>';
      else x += '<c r="' + ref + '" t="inlineStr"' + (r === 0 ? ' s="1"' : '') + '><is><t xml:space="preserve">' + xlsxText(v) + '</t></is></c>';
    });
    x += '</row>';
  });
  return x + '</sheetData></worksheet>';
}

var CRC_TABLE = null;
function crc32(bytes) {
  if (!CRC_TABLE) {
    CRC_TABLE = new Uint32Array(256);
    for (var n = 0; n < 256; n++) {
      var c = n;
      for (var k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
      CRC_TABLE[n] = c >>> 0;
    }
  }
  var crc = 0xFFFFFFFF;
  for (var i = 0; i < bytes.length; i++) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xFF] ^ (crc >>> 8);
  return (crc ^ 0xFFFFFFFF) >>> 0;
}

// A ZIP archive of stored entries: [{name, data: Uint8Array}] -> Uint8Array.
function zipStored(files) {
  var enc = new TextEncoder();
  var parts = [], central = [], offset = 0;
  var head = function (size) { var b = new Uint8Array(size); return { b: b, v: new DataView(b.buffer) }; };
  files.forEach(function (f) {
    var name = enc.encode(f.name);
    var crc = crc32(f.data);
    var l = head(30);
    l.v.setUint32(0, 0x04034b50, true); l.v.setUint16(4, 20, true); l.v.setUint16(6, 0, true); l.v.setUint16(8, 0, true);
    l.v.setUint16(10, 0, true); l.v.setUint16(12, 33, true); l.v.setUint32(14, crc, true);
    l.v.setUint32(18, f.data.length, true); l.v.setUint32(22, f.data.length, true);
    l.v.setUint16(26, name.length, true); l.v.setUint16(28, 0, true);
    var c = head(46);
    c.v.setUint32(0, 0x02014b50, true); c.v.setUint16(4, 20, true); c.v.setUint16(6, 20, true); c.v.setUint16(8, 0, true);
    c.v.setUint16(10, 0, true); c.v.setUint16(12, 0, true); c.v.setUint16(14, 33, true); c.v.setUint32(16, crc, true);
    c.v.setUint32(20, f.data.length, true); c.v.setUint32(24, f.data.length, true); c.v.setUint16(28, name.length, true);
    c.v.setUint32(42, offset, true);
    parts.push(l.b, name, f.data);
    central.push(c.b, name);
    offset += 30 + name.length + f.data.length;
  });
  var cdSize = central.reduce(function (s, b) { return s + b.length; }, 0);
  var e = head(22);
  e.v.setUint32(0, 0x06054b50, true); e.v.setUint16(8, files.length, true); e.v.setUint16(10, files.length, true);
  e.v.setUint32(12, cdSize, true); e.v.setUint32(16, offset, true);
  var all = parts.concat(central, [e.b]);
  var out = new Uint8Array(offset + cdSize + 22), at = 0;
  all.forEach(function (b) { out.set(b, at); at += b.length; });
  return out;
}

function xlsxWorkbook(sheets, rtl) {
  var names = xlsxSheetNames(sheets.map(function (s) { return s.name; }));
  var n = sheets.length;
  var ct = 'application/vnd.openxmlformats-officedocument.';
  var parts = [];
  var add = function (name, xml) { parts.push({ name: name, data: new TextEncoder().encode(xml) }); };
  add('[Content_Types].xml', XML_HEAD + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    '<Override PartName="/xl/workbook.xml" ContentType="' + ct + 'spreadsheetml.sheet.main+xml"/>' +
    names.map(function (s, i) {
      return '<Override PartName="/xl/worksheets/sheet' + (i + 1) + '.xml" ContentType="' + ct + 'spreadsheetml.worksheet+xml"/>';
    }).join('') +
    '<Override PartName="/xl/styles.xml" ContentType="' + ct + 'spreadsheetml.styles+xml"/></Types>');
  add('_rels/.rels', XML_HEAD + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>' +
    '</Relationships>');
  add('xl/workbook.xml', XML_HEAD + '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' +
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>' +
    names.map(function (s, i) { return '<sheet name="' + xlsxText(s) + '" sheetId="' + (i + 1) + '" r:id="rId' + (i + 1) + '"/>'; }).join('') +
    '</sheets></workbook>');
  var rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/';
  add('xl/_rels/workbook.xml.rels', XML_HEAD + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    names.map(function (s, i) {
      return '<Relationship Id="rId' + (i + 1) + '" Type="' + rel + 'worksheet" Target="worksheets/sheet' + (i + 1) + '.xml"/>';
    }).join('') + '<Relationship Id="rId' + (n + 1) + '" Type="' + rel + 'styles" Target="styles.xml"/></Relationships>');
  add('xl/styles.xml', XML_HEAD + '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
    '<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>' +
    '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>' +
    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>' +
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
    '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>' +
    '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs>' +
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>');
  sheets.forEach(function (s, i) { add('xl/worksheets/sheet' + (i + 1) + '.xml', xlsxSheetXml(s, rtl)); });
  return zipStored(parts);
}

// Offers the bytes as a download under the file name.
function xlsxDownload(fileName, bytes) {
  var url = URL.createObjectURL(new Blob([bytes], { type: XLSX_TYPE }));
  var a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}

/* --------------------------------------------- language follows the kit too */
var kitPrevI18n = applyI18n;
var KIT_LANG = '';
applyI18n = function () {
  kitPrevI18n();
  // time boxes show the morning/evening mark of the language, radios their labels;
  // redrawn only when the language changed, so a render never overwrites what is being typed
  if (KIT_LANG !== klang()) {
    KIT_LANG = klang();
    kitClosePop();
    kitSync(document);
  }
};

kitApply(document.body);
