// Server messages are English. The first matching pattern of this table gives
// the text in the current language: Arabic, and plain English words for the
// English client. A refusal of a booking names the other booking by its
// patient, doctor and time, never by its id. Screens put their own rows in
// front (addErrors).

import { host } from './host.js';
import { LANG } from './lang.js';
import { fmtTime12 } from './times.js';

var TR_ERR = [
  [/^appointment outside working hours \(([^)-]*)-([^)]*)\)/, function (m, lang) {
    var a = fmtTime12(m[1], lang) || m[1], b = fmtTime12(m[2] === '24:00' ? '00:00' : m[2], lang) || m[2];
    return lang === 'en'
      ? 'The appointment is outside working hours (' + a + ' \u2013 ' + b + '). Change the time, or change the working hours in the clinic settings.'
      : 'الموعد خارج مواعيد العمل (' + a + ' – ' + b + '). غيّر الساعة، أو عدّل مواعيد العمل من إعدادات العيادة.';
  }],
  [/^appointment conflict: doctor already booked/, function (m, lang, msg) {
    return (lang === 'en' ? 'The doctor already has another appointment at that time' : 'الدكتور عنده موعد تاني في نفس الوقت') +
      otherBooking(msg, lang) + '.';
  }],
  [/^appointment conflict: chair already booked/, function (m, lang, msg) {
    return (lang === 'en' ? 'The chair is already booked at that time' : 'الكرسي محجوز في نفس الوقت') + otherBooking(msg, lang) + '.';
  }],
  ['clinic holiday', 'اليوم ده إجازة للعيادة.', 'That day is a clinic holiday; nothing can be booked.'],
  ['invalid appointment duration', 'مدة الموعد غير صحيحة.', 'The length of the appointment is not valid.'],
  ['patient not found', 'المريض غير موجود.', 'This patient was not found; the file may have been deleted.'],
  ['cost cannot be negative', 'التكلفة مينفعش تكون بالسالب.', 'The cost cannot be negative.'],
  ['cost cannot be less than what was already paid', 'التكلفة مينفعش تبقى أقل من اللي المريض دفعه.', 'The cost cannot be less than what the patient already paid.'],
  ['payment exceeds treatment cost', 'المبلغ أكبر من تكلفة العلاج.', 'The amount is more than the cost of the treatment.'],
  ['amount must be positive', 'المبلغ لازم يكون أكبر من صفر.', 'The amount must be more than zero.'],
  ['permission denied', 'حسابك مش مسموحله بالعملية دي.', 'Your account is not allowed to do this.'],
  ['name required', 'اكتب الاسم/البيان والمبلغ.', 'Enter the name (and the amount).'],
  ['title and positive amount required', 'اكتب الاسم/البيان والمبلغ.', 'Enter the description and the amount.'],
  ['username exists', 'اسم المستخدم ده مستخدم قبل كده.', 'This username is already taken.'],
  ['username already exists', 'اسم المستخدم ده مستخدم قبل كده.', 'This username is already taken.'],
  ['this month is already paid', 'مرتب الشهر ده اتصرف قبل كده.', 'This month\u2019s salary was already paid.'],
  ['already paid', 'القسط ده مدفوع.', 'This installment is already paid.'],
  ['file type not allowed', 'نوع الملف غير مسموح (صور، PDF، أشعة DICOM فقط).', 'This kind of file is not allowed (images, PDF and DICOM X-rays only).'],
  ['file too large', 'الملف كبير (الحد الأقصى 15 ميجا).', 'The file is too large (15 MB at most).'],
  ['server error', 'حصل خطأ في البرنامج، جرّب تاني.', 'Something went wrong in the program; please try again.'],
  // messages of the sign-in, recovery and user screens
  ['invalid credentials', 'اسم المستخدم أو كلمة المرور غلط', 'Invalid credentials'],
  [/^too many failed login attempts - try again in (\d+) seconds/, function (m, lang) {
    return lang === 'en' ? 'Too many failed sign-ins. Try again in ' + m[1] + ' seconds.' : 'محاولات دخول غلط كتير. جرّب تاني بعد ' + m[1] + ' ثانية.';
  }],
  ['too many recovery attempts', 'محاولات استرجاع كتير. جرّب تاني بعد شوية.', 'Too many recovery attempts. Try again later.'],
  ['too many registration attempts', 'محاولات كتير. جرّب تاني بعد شوية.', 'Too many attempts. Try again later.'],
  ['invalid recovery code', 'كود الاسترجاع غلط.', 'This recovery code is not right.'],
  ['recovery session expired', 'انتهى وقت الاسترجاع — ابدأ من الأول.', 'The recovery took too long; start again.'],
  ['recovery already in progress', 'الاسترجاع شغال من شاشة تانية.', 'A recovery is already running on another screen.'],
  ['account not available', 'الحساب ده مش متاح.', 'This account is not available.'],
  ['passwords do not match', 'كلمتين المرور مش متطابقين', 'Passwords do not match'],
  ['password must be at least 6 characters', 'كلمة المرور لازم تكون 6 حروف على الأقل.', 'The password needs at least 6 characters.'],
  ['username at least 3 characters', 'اسم المستخدم لازم يكون 3 حروف على الأقل.', 'The username needs at least 3 characters.'],
  ['all fields are required', 'املأ كل الخانات.', 'Fill in every field.'],
  ['invalid user data', 'بيانات المستخدم مش صحيحة.', 'The user\u2019s details are not valid.'],
  ['current password is wrong', 'كلمة المرور الحالية غلط.', 'The current password is wrong.'],
  ['only the owner can manage owner accounts', 'حسابات المالك يديرها المالك بس.', 'Only the owner manages owner accounts.'],
  ['only the owner can change permissions', 'المالك بس هو اللي يغير الصلاحيات.', 'Only the owner changes permissions.'],
  ['cannot demote or deactivate your own owner account', 'مينفعش توقف حسابك أو تغير وظيفتك وأنت المالك.', 'As the owner you cannot deactivate your own account or change its role.'],
  ['cannot delete yourself', 'مينفعش تحذف حسابك.', 'You cannot delete your own account.'],
  ['the owner always has every permission', 'المالك معاه كل الصلاحيات دايمًا.', 'The owner always has every permission.'],
  ['registration is disabled', 'إنشاء الحسابات من هنا مقفول — صاحب العيادة بيعمل الحسابات من الإعدادات.', 'Accounts are not created here; the clinic owner creates them in Settings.'],
  ['this online server needs the setup link', 'السيرفر ده محتاج رابط الإعداد (?setup=...) علشان تعمل حساب المالك.', 'This server needs its setup link (?setup=...) to create the owner\u2019s account.'],
  ['working hours must look like 09:00', 'مواعيد العمل لازم تكون زي 09:00.', 'Working hours must look like 09:00.'],
  ['lang must be ar or en', 'اللغة لازم تكون عربي أو إنجليزي.', 'The language must be Arabic or English.'],
  ['login required', 'لازم تسجل دخول.', 'Please sign in.'],
  ['user not found', 'المستخدم مش موجود.', 'This user was not found.'],
  // appointments and the waiting queue
  ['invalid doctor', 'اختيار الدكتور مش صحيح.', 'The chosen doctor is not valid.'],
  ['bad status', 'الحالة دي مش صحيحة.', 'This status is not valid.'],
  ['not found', 'الحاجة دي مش موجودة، ممكن تكون اتحذفت.', 'This no longer exists; it may have been deleted.'],
  ['invalid date', 'التاريخ مش صحيح.', 'The date is not valid.'],
  ['invalid time', 'الساعة مش صحيحة.', 'The time is not valid.']
];
// ": <patient> with <doctor> at <time>" of the booking a message names, or ''.
export function otherBooking(msg, lang) {
  var m = /\(appointment #(\d+)\)/.exec(msg);
  return m ? host.booking(m[1], lang) || '' : '';
}

// Rows of a screen, tried before those already here.
export function addErrors(rows) {
  if (Array.isArray(rows) && rows.length) TR_ERR.unshift.apply(TR_ERR, rows);
}

export function trErr(msg, lang) {
  msg = String(msg == null ? '' : msg);
  lang = (lang || LANG) === 'en' ? 'en' : 'ar';
  for (var i = 0; i < TR_ERR.length; i++) {
    var p = TR_ERR[i][0], out = TR_ERR[i][1];
    if (p instanceof RegExp) {
      var m = p.exec(msg);
      if (m) return out(m, lang, msg);
    } else if (msg.indexOf(p) === 0) {
      return lang === 'en' ? TR_ERR[i][2] || msg : out;
    }
  }
  return msg;
}
