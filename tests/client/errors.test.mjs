// Server messages in the user's language: the kit's own table, the rows a
// screen puts in front of it, and the booking a refusal names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { trErr, addErrors } from '../../app/static/kit/errors.js';
import { serveKit } from '../../app/static/kit/host.js';
import { setLanguage } from '../../app/static/kit/lang.js';

// [server message, Arabic, English]
const CASES = [
  ['appointment outside working hours (09:00-21:00)',
    'الموعد خارج مواعيد العمل (09:00 ص – 09:00 م). غيّر الساعة، أو عدّل مواعيد العمل من إعدادات العيادة.',
    'The appointment is outside working hours (09:00 AM \u2013 09:00 PM). Change the time, or change the working hours in the clinic settings.'],
  // a day that ends at midnight is written 24:00 by the server
  ['appointment outside working hours (00:00-24:00)',
    'الموعد خارج مواعيد العمل (12:00 ص – 12:00 ص). غيّر الساعة، أو عدّل مواعيد العمل من إعدادات العيادة.',
    'The appointment is outside working hours (12:00 AM \u2013 12:00 AM). Change the time, or change the working hours in the clinic settings.'],
  ['appointment outside working hours (12:30-13:00)',
    'الموعد خارج مواعيد العمل (12:30 م – 01:00 م). غيّر الساعة، أو عدّل مواعيد العمل من إعدادات العيادة.',
    'The appointment is outside working hours (12:30 PM \u2013 01:00 PM). Change the time, or change the working hours in the clinic settings.'],
  ['appointment conflict: doctor already booked at 10:00', 'الدكتور عنده موعد تاني في نفس الوقت.',
    'The doctor already has another appointment at that time.'],
  ['appointment conflict: chair already booked', 'الكرسي محجوز في نفس الوقت.', 'The chair is already booked at that time.'],
  ['clinic holiday', 'اليوم ده إجازة للعيادة.', 'That day is a clinic holiday; nothing can be booked.'],
  ['patient not found', 'المريض غير موجود.', 'This patient was not found; the file may have been deleted.'],
  ['invalid appointment duration', 'مدة الموعد غير صحيحة.', 'The length of the appointment is not valid.'],
  ['cost cannot be negative', 'التكلفة مينفعش تكون بالسالب.', 'The cost cannot be negative.'],
  ['cost cannot be less than what was already paid', 'التكلفة مينفعش تبقى أقل من اللي المريض دفعه.', 'The cost cannot be less than what the patient already paid.'],
  ['payment exceeds treatment cost', 'المبلغ أكبر من تكلفة العلاج.', 'The amount is more than the cost of the treatment.'],
  ['amount must be positive', 'المبلغ لازم يكون أكبر من صفر.', 'The amount must be more than zero.'],
  ['name required', 'اكتب الاسم/البيان والمبلغ.', 'Enter the name (and the amount).'],
  ['title and positive amount required', 'اكتب الاسم/البيان والمبلغ.', 'Enter the description and the amount.'],
  ['username exists', 'اسم المستخدم ده مستخدم قبل كده.', 'This username is already taken.'],
  ['file type not allowed', 'نوع الملف غير مسموح (صور، PDF، أشعة DICOM فقط).', 'This kind of file is not allowed (images, PDF and DICOM X-rays only).'],
  ['file too large', 'الملف كبير (الحد الأقصى 15 ميجا).', 'The file is too large (15 MB at most).'],
  // the general "not found" is for messages that start with it, not for any that contain it
  ['not found', 'الحاجة دي مش موجودة، ممكن تكون اتحذفت.', 'This no longer exists; it may have been deleted.'],
  ['user not found', 'المستخدم مش موجود.', 'This user was not found.'],
  ['permission denied: users.admin', 'حسابك مش مسموحله بالعملية دي.', 'Your account is not allowed to do this.'],
  ['this month is already paid', 'مرتب الشهر ده اتصرف قبل كده.', 'This month\u2019s salary was already paid.'],
  ['already paid', 'القسط ده مدفوع.', 'This installment is already paid.'],
  ['username already exists', 'اسم المستخدم ده مستخدم قبل كده.', 'This username is already taken.'],
  ['server error (incident 1a2b3c4d)', 'حصل خطأ في البرنامج، جرّب تاني.', 'Something went wrong in the program; please try again.'],
  ['too many failed login attempts - try again in 42 seconds', 'محاولات دخول غلط كتير. جرّب تاني بعد 42 ثانية.',
    'Too many failed sign-ins. Try again in 42 seconds.'],
  ['invalid credentials', 'اسم المستخدم أو كلمة المرور غلط', 'Invalid credentials'],
  ['password must be at least 6 characters', 'كلمة المرور لازم تكون 6 حروف على الأقل.', 'The password needs at least 6 characters.'],
  // what nobody translated passes as it is, in both languages
  ['something nobody translated', 'something nobody translated', 'something nobody translated'],
  ['Patient not found', 'Patient not found', 'Patient not found'],       // the match is exact in case
  ['the patient not found', 'the patient not found', 'the patient not found'],
  ['', '', ''],
];

test('the kit table: Arabic and English for each message, in the language asked for', () => {
  for (const [msg, ar, en] of CASES) {
    assert.equal(trErr(msg, 'ar'), ar, msg);
    assert.equal(trErr(msg, 'en'), en, msg);
  }
  assert.equal(trErr(null, 'ar'), '');
  assert.equal(trErr(undefined, 'en'), '');
  assert.equal(trErr('clinic holiday', 'fr'), 'اليوم ده إجازة للعيادة.', 'a language other than English reads Arabic');
});

test('without a language the one the page uses is taken', () => {
  setLanguage('en');
  assert.equal(trErr('clinic holiday'), 'That day is a clinic holiday; nothing can be booked.');
  setLanguage('ar');
  assert.equal(trErr('clinic holiday'), 'اليوم ده إجازة للعيادة.');
});

test('a refused booking names the other booking as the page describes it', () => {
  const asked = [];
  serveKit({ booking: (id, lang) => { asked.push([id, lang]); return id === '12' ? (lang === 'en' ? ': Sara at 10:00 AM' : ': سارة الساعة 10:00 ص') : ''; } });
  try {
    assert.equal(trErr('appointment conflict: doctor already booked (appointment #12)', 'ar'),
      'الدكتور عنده موعد تاني في نفس الوقت: سارة الساعة 10:00 ص.');
    assert.equal(trErr('appointment conflict: chair already booked (appointment #12)', 'en'),
      'The chair is already booked at that time: Sara at 10:00 AM.');
    assert.equal(trErr('appointment conflict: chair already booked (appointment #99)', 'en'),
      'The chair is already booked at that time.', 'a booking the page does not hold is not named');
    assert.equal(trErr('appointment conflict: chair already booked', 'en'), 'The chair is already booked at that time.');
    assert.deepEqual(asked, [['12', 'ar'], ['12', 'en'], ['99', 'en']], 'asked only when the message names a booking');
  } finally {
    serveKit({ booking: () => '' });
  }
});

test('rows a screen adds are tried first, most recently added first', () => {
  const before = trErr('this month is already paid for this employee', 'ar');
  assert.equal(before, 'مرتب الشهر ده اتصرف قبل كده.', 'the shorter kit row answers while no screen says better');
  addErrors([
    ['this month is already paid for this employee', 'مرتب الشهر ده اتصرف للموظف ده قبل كده.', 'This month is already paid for this employee.'],
    ['bad kind', 'نوع السجل مش صحيح.'],                               // Arabic only
    [/^amount must be between 0 and the remaining (.*)$/, (m, lang, msg) => (lang === 'en' ? msg : 'الباقي ' + m[1])],
  ]);
  assert.equal(trErr('this month is already paid for this employee', 'ar'), 'مرتب الشهر ده اتصرف للموظف ده قبل كده.');
  assert.equal(trErr('this month is already paid for this employee', 'en'), 'This month is already paid for this employee.');
  assert.equal(trErr('this month is already paid', 'ar'), 'مرتب الشهر ده اتصرف قبل كده.', 'the kit row still answers its own message');
  assert.equal(trErr('bad kind', 'ar'), 'نوع السجل مش صحيح.');
  assert.equal(trErr('bad kind', 'en'), 'bad kind', 'a row without English leaves the message as the server wrote it');
  assert.equal(trErr('amount must be between 0 and the remaining 150.0', 'ar'), 'الباقي 150.0');
  assert.equal(trErr('amount must be between 0 and the remaining 150.0', 'en'), 'amount must be between 0 and the remaining 150.0');
  // a later screen overrides an earlier one; adding nothing changes nothing
  addErrors([['bad kind', 'غلط']]);
  addErrors([]);
  addErrors(undefined);
  assert.equal(trErr('bad kind', 'ar'), 'غلط');
  assert.equal(trErr('clinic holiday', 'ar'), 'اليوم ده إجازة للعيادة.');
});
