// Settings panel: backups (export, restore and merge, automatic backups).

import { kitMark, todayLocal } from '../../kit/checks.js';
import { tsHtml } from '../../kit/dates.js';
import { odonixConfirm, showMsg } from '../../kit/dialogs.js';
import { $ } from '../../kit/dom.js';
import { trErr } from '../../kit/errors.js';
import { LANG, t } from '../../kit/lang.js';
import { esc } from '../../kit/text.js';
import { api } from '../../shell/api.js';
import { sessionEnded } from '../../shell/auth.js';
import { loadSettings, refreshData } from '../../shell/data.js';
import { hasPerm } from '../../shell/perms.js';
import { register } from '../../shell/registry.js';
import { CLINIC, ME, TOKEN } from '../../shell/state.js';
import { syncFld, syncTableName, syT } from './sync.js';

/* ====================================================================
   Backups: export, restore or merge from a file, the old program's file,
   and the automatic backups (settings panel "backup", backup.admin).
   Every file that leaves here is encrypted by the server with a password
   the user chooses; the page never sees clinic data in plain form. Large
   files are streamed both ways: the export is saved as it arrives and a
   restore file is sent as it is on disk, with the password appended to
   the object without reading the file into the page.
   ==================================================================== */
var TEXTS = {
  ar: {
    bk_exp_h: 'نسخة احتياطية جديدة',
    bk_exp_note: 'النسخة بتتشفر دايماً بكلمة سر إنت بتختارها. احتفظ بيها في مكان أمين: من غيرها الملف مش هيتفتح أبداً.',
    bk_pw: 'كلمة سر النسخة (6 حروف على الأقل)', bk_pw2: 'اكتب كلمة السر تاني',
    bk_scope_all: 'كل البيانات', bk_scope_range: 'التغييرات بين تاريخين بس',
    bk_from: 'من يوم', bk_to: 'لحد يوم', bk_exp_btn: 'تحميل النسخة المشفرة',
    bk_last_full: 'آخر نسخة كاملة', bk_pw_short: 'كلمة السر لازم تكون 6 حروف على الأقل', bk_pw_mismatch: 'كلمتين السر مش زي بعض',
    bk_range_need: 'اختار يوم واحد على الأقل', bk_range_bad: 'يوم البداية بعد يوم النهاية',
    bk_exp_prep: 'بيجهز النسخة ويشفرها…', bk_exp_down: 'بيحمّل النسخة: {a} من {b}', bk_exp_down_n: 'بيحمّل النسخة: {a}',
    bk_exp_done: 'النسخة اتحفظت باسم {f} ({s}). احتفظ بكلمة السر مع الملف.',
    bk_res_h: 'استرجاع أو دمج من ملف',
    bk_res_warn: 'الاسترجاع من نسخة كاملة بيشيل كل البيانات الطبية والمالية اللي على الجهاز دلوقتي ويحط مكانها بيانات الملف: المرضى والمواعيد والعلاج والمدفوعات والفواتير وقائمة الانتظار وخريطة الأسنان والسجل الطبي والمرفقات والمخزن والموظفين والمصروفات والمرتبات وخطط العلاج والأقساط والعملاء المحتملين والمعامل ورسائل واتساب، وكمان بيانات العيادة (الاسم والدكتور والعملة والعنوان والتليفون والإيميل والضريبة).',
    bk_res_keep: 'مش هيتغير: المستخدمين وكلمات السر والصلاحيات وسجل العمليات وباقي الإعدادات. النسخة اللي بتواريخ بتدمج التغييرات اللي فيها بس ومبتمسحش حاجة. قبل أي تغيير البرنامج بيحفظ نسخة أمان من البيانات الحالية في فولدر backups.',
    bk_file: 'ملف النسخة', bk_leg_file: 'ملف البرنامج القديم', bk_choose: 'اختار ملف…', bk_nofile: 'لسه ما اخترتش ملف', bk_res_pw: 'كلمة سر النسخة', bk_res_btn: 'استرجاع من الملف…',
    bk_file_need: 'اختار ملف الأول', bk_file_bad: 'الملف ده مش نسخة احتياطية من البرنامج',
    bk_res_pw_need: 'اكتب كلمة السر اللي اتعملت بيها النسخة',
    bk_res_q_t: 'استرجاع «{f}»', bk_res_q_full: 'لو الملف نسخة كاملة، البيانات اللي على الجهاز دلوقتي هتتشال ويتحط مكانها اللي في الملف.',
    bk_res_q_dated: 'لو الملف نسخة بتواريخ، التغييرات اللي فيه هتتدمج ومفيش حاجة هتتمسح.',
    bk_res_q_safe: 'البرنامج هيحفظ نسخة أمان من البيانات الحالية الأول.', bk_res_ok_btn: 'استرجع البيانات من الملف',
    bk_up: 'بيرفع الملف: {p}% ({a} من {b})', bk_res_work: 'الملف وصل؛ بيفك التشفير ويراجع البيانات ويسترجعها…',
    bk_res_done: 'البيانات اترجعت من النسخة. نسخة الأمان: {f}', bk_merge_done: 'التغييرات اتدمجت: {n} صف و{m} ملف. نسخة الأمان: {f}',
    bk_msg_restored: 'البيانات اترجعت من النسخة', bk_msg_merged: 'التغييرات اتدمجت', bk_msg_imported: 'الاستيراد خلص',
    bk_th_table: 'الجدول', bk_th_before: 'قبل', bk_th_after: 'بعد', bk_th_file: 'في الملف',
    bk_mismatch: 'البيانات اترجعت بس فيه جداول عددها مختلف عن الملف. ممكن ترجع للبيانات القديمة من نسخة الأمان {f}.',
    bk_leg_h: 'استيراد ملف البرنامج القديم',
    bk_leg_note: 'ملف JSON من النسخة القديمة (ملف واحد فيه المرضى والمواعيد والعلاج). المرضى بيتضافوا على البيانات الموجودة ومفيش حاجة بتتمسح، عشان كده استورد الملف مرة واحدة بس. الملف الأصلي مش بيتمسح.',
    bk_leg_btn: 'استيراد الملف…', bk_leg_q: 'استيراد «{f}»؟ المرضى والمواعيد والعلاج اللي فيه هيتضافوا للبيانات الحالية. لو استوردته قبل كده هيتكرروا.',
    bk_leg_ok_btn: 'استيراد', bk_leg_work: 'الملف وصل؛ بيراجعه ويضيف البيانات…',
    bk_leg_done: 'الاستيراد خلص: {p} مريض، {a} موعد، {t} علاج، {y} دفعة. نسخة الأمان: {f}',
    bk_leg_unverified: 'الاستيراد خلص بس الأعداد مش مطابقة؛ راجع البيانات. نسخة الأمان: {f}',
    bk_th_src: 'في الملف', bk_th_added: 'اتضاف',
    bk_auto_h: 'النسخ التلقائي',
    bk_auto_note: 'البرنامج بياخد نسخة مشفرة كل فترة، ويتأكد إنها بتتفتح قبل ما يحتفظ بيها، ويشيل القديم ويسيب آخر كام نسخة. ممكن كمان ينسخها لفولدر جوجل درايف أو OneDrive أو Dropbox اللي على الجهاز.',
    bk_a_enabled: 'خد نسخة تلقائي', bk_a_interval: 'كل كام ساعة (1 لحد 168)', bk_a_keep: 'عدد النسخ اللي تفضل (1 لحد 365)',
    bk_a_dir: 'فولدر النسخ', bk_a_dir_ph: 'الفولدر الافتراضي (auto-backups جنب البيانات)', bk_a_dir_bad: 'اكتب المسار كامل، مثلاً D:\\Odonix-backups',
    bk_a_pw: 'كلمة سر النسخ التلقائي (8 حروف على الأقل)', bk_a_pw_set: 'محفوظة — اكتب واحدة جديدة بس لو عايز تغيرها', bk_a_pw_new: 'لسه مفيش كلمة سر',
    bk_a_pw_short: 'كلمة السر لازم تكون 8 حروف على الأقل',
    bk_a_cloud: 'انسخ النسخ كمان لفولدر', bk_a_cloud_none: 'لأ، على الجهاز بس', bk_a_cloud_missing: '{n} (مش موجود على الجهاز ده)',
    bk_a_save: 'حفظ إعدادات النسخ التلقائي', bk_a_saved: 'اتحفظت إعدادات النسخ التلقائي', bk_a_now: 'خد نسخة دلوقتي', bk_a_running: 'بياخد النسخة ويتأكد منها…',
    bk_a_run_ok: 'النسخة اتعملت واتأكدنا إنها سليمة: {f}',
    bk_st_off: 'النسخ التلقائي مقفول', bk_st_on: 'النسخ التلقائي شغال', bk_st_nopw: 'شغال بس محتاج كلمة سر', bk_st_err: 'آخر نسخة تلقائية فشلت',
    bk_f_last: 'آخر نسخة ناجحة', bk_f_file: 'الملف', bk_f_check: 'المراجعة', bk_f_next: 'النسخة الجاية', bk_f_retry: 'المحاولة الجاية',
    bk_f_dir: 'الفولدر', bk_f_cloud: 'النسخ للسحابة', bk_f_cloud_at: 'آخر نسخ للسحابة',
    bk_check_txt: '{p} مريض · {a} مرفق بملفه · {s} ثانية', bk_next_soon: 'خلال 10 دقايق', bk_none: '—',
    bk_cloud_off: 'مش مفعّل',
    bk_exp_unread: '{n} ملف مرفق ما اتقراش من الجهاز، فمش موجود في النسخة دي.',
    bk_res_unmoved: '{n} ملف مرفق اترجع بس ما اتحطش في مكانه: {f}',
    bk_res_skipped: 'صفوف ما اترجعتش لأن جدولها مش موجود في البرنامج ده لسه: {x}',
    bk_busy_other: 'فيه عملية نسخ أو استرجاع شغالة؛ استنى لما تخلص.'
  },
  en: {
    bk_exp_h: 'New backup',
    bk_exp_note: 'A backup is always encrypted with a password you choose. Keep it somewhere safe: without it the file can never be opened.',
    bk_pw: 'Backup password (at least 6 characters)', bk_pw2: 'Type the password again',
    bk_scope_all: 'All the data', bk_scope_range: 'Only the changes between two days',
    bk_from: 'From', bk_to: 'To', bk_exp_btn: 'Download the encrypted backup',
    bk_last_full: 'Last full backup', bk_pw_short: 'The password must have at least 6 characters', bk_pw_mismatch: 'The two passwords differ',
    bk_range_need: 'Choose at least one day', bk_range_bad: 'The start day is after the end day',
    bk_exp_prep: 'Preparing and encrypting the backup\u2026', bk_exp_down: 'Downloading the backup: {a} of {b}', bk_exp_down_n: 'Downloading the backup: {a}',
    bk_exp_done: 'The backup was saved as {f} ({s}). Keep the password with the file.',
    bk_res_h: 'Restore or merge from a file',
    bk_res_warn: 'Restoring a full backup removes all the medical and financial data on this computer and puts the file\u2019s data in its place: patients, appointments, treatments, payments, invoices, the waiting queue, dental charts, medical records, attachments, stock, staff, expenses, payroll, treatment plans, installments, leads, labs and WhatsApp messages, and also the clinic details (name, doctor, currency, address, phone, email, tax).',
    bk_res_keep: 'Left as they are: users, passwords, permissions, the audit log and all other settings. A dated backup only merges the changes it holds and deletes nothing. Before any change the program saves a safety copy of the current data in the backups folder.',
    bk_file: 'Backup file', bk_leg_file: 'The old program\u2019s file', bk_choose: 'Choose a file\u2026', bk_nofile: 'No file chosen yet', bk_res_pw: 'Backup password', bk_res_btn: 'Restore from the file\u2026',
    bk_file_need: 'Choose a file first', bk_file_bad: 'This file is not a backup of this program',
    bk_res_pw_need: 'Enter the password the backup was made with',
    bk_res_q_t: 'Restore \u201c{f}\u201d', bk_res_q_full: 'If the file is a full backup, the data on this computer is removed and replaced by the file\u2019s.',
    bk_res_q_dated: 'If the file is a dated backup, its changes are merged and nothing is deleted.',
    bk_res_q_safe: 'The program first saves a safety copy of the current data.', bk_res_ok_btn: 'Restore the data from the file',
    bk_up: 'Uploading the file: {p}% ({a} of {b})', bk_res_work: 'The file arrived; decrypting, checking and restoring\u2026',
    bk_res_done: 'The data was restored from the backup. Safety copy: {f}', bk_merge_done: 'The changes were merged: {n} rows and {m} files. Safety copy: {f}',
    bk_msg_restored: 'The data was restored from the backup', bk_msg_merged: 'The changes were merged', bk_msg_imported: 'The import finished',
    bk_th_table: 'Table', bk_th_before: 'Before', bk_th_after: 'After', bk_th_file: 'In the file',
    bk_mismatch: 'The data was restored but some tables hold a different number of rows than the file. The previous data can be restored from the safety copy {f}.',
    bk_leg_h: 'Import the old program\u2019s file',
    bk_leg_note: 'The JSON file of the old single-file version (patients, appointments and treatments). Patients are added to the existing data and nothing is deleted, so import a file once only. The original file is not deleted.',
    bk_leg_btn: 'Import the file\u2026', bk_leg_q: 'Import \u201c{f}\u201d? Its patients, appointments and treatments are added to the current data. Imported before, they would be doubled.',
    bk_leg_ok_btn: 'Import', bk_leg_work: 'The file arrived; checking it and adding the data\u2026',
    bk_leg_done: 'Import finished: {p} patients, {a} appointments, {t} treatments, {y} payments. Safety copy: {f}',
    bk_leg_unverified: 'The import finished but the numbers do not add up; check the data. Safety copy: {f}',
    bk_th_src: 'In the file', bk_th_added: 'Added',
    bk_auto_h: 'Automatic backups',
    bk_auto_note: 'The program takes an encrypted backup at regular times, checks that it opens before keeping it, and removes the old ones keeping the newest few. It can also copy them into the Google Drive, OneDrive or Dropbox folder of this computer.',
    bk_a_enabled: 'Back up automatically', bk_a_interval: 'Every how many hours (1 to 168)', bk_a_keep: 'Backups to keep (1 to 365)',
    bk_a_dir: 'Backup folder', bk_a_dir_ph: 'The default folder (auto-backups beside the data)', bk_a_dir_bad: 'Enter the full path, e.g. D:\\Odonix-backups',
    bk_a_pw: 'Automatic backup password (at least 8 characters)', bk_a_pw_set: 'Stored. Type a new one only to replace it', bk_a_pw_new: 'No password yet',
    bk_a_pw_short: 'The password must have at least 8 characters',
    bk_a_cloud: 'Also copy the backups into', bk_a_cloud_none: 'No, this computer only', bk_a_cloud_missing: '{n} (not found on this computer)',
    bk_a_save: 'Save automatic backup settings', bk_a_saved: 'Automatic backup settings saved', bk_a_now: 'Back up now', bk_a_running: 'Taking the backup and checking it\u2026',
    bk_a_run_ok: 'The backup was made and checked: {f}',
    bk_st_off: 'Automatic backups are off', bk_st_on: 'Automatic backups are on', bk_st_nopw: 'On, but a password is needed', bk_st_err: 'The last automatic backup failed',
    bk_f_last: 'Last successful backup', bk_f_file: 'File', bk_f_check: 'Check', bk_f_next: 'Next backup', bk_f_retry: 'Next attempt',
    bk_f_dir: 'Folder', bk_f_cloud: 'Cloud copy', bk_f_cloud_at: 'Last cloud copy',
    bk_check_txt: '{p} patients · {a} attachments with their file · {s} s', bk_next_soon: 'within 10 minutes', bk_none: '\u2014',
    bk_cloud_off: 'off',
    bk_exp_unread: '{n} attachment files could not be read on this computer, so this backup does not hold them.',
    bk_res_unmoved: '{n} attachment files were restored but could not be put in place: {f}',
    bk_res_skipped: 'Rows not restored because this program has no such table yet: {x}',
    bk_busy_other: 'A backup or restore is running; wait until it finishes.'
  }
};
var BK_CLOUDS = [['gdrive', 'Google Drive'], ['onedrive', 'OneDrive'], ['dropbox', 'Dropbox']];
// The server's backup texts in words a user can act on: [pattern, Arabic,
// English]; an English text of null keeps the server's own words. What
// follows a colon is the technical reason and is shown apart (bkErrDetail).
var BK_ERRS = [
  [/^a backup password of at least 6/, 'كلمة سر النسخة لازم تكون 6 حروف على الأقل (النسخ دايماً مشفرة).', null],
  [/^dates must look like/, 'التاريخ مش مكتوب صح.', 'A date is not written correctly.'],
  [/^the start date is after the end date/, 'يوم البداية بعد يوم النهاية.', null],
  [/^decryption failed: wrong password or corrupted file/, 'مش قادر أفك تشفير الملف: كلمة السر غلط أو الملف بايظ. البيانات زي ما هي.',
    'Decryption failed: wrong password or corrupted file. The data is as it was.'],
  [/^pre-import backup decryption failed/, 'نسخة الأمان دي اتعملت على جهاز تاني؛ بتتفتح بس على الجهاز اللي عملها.',
    'This safety copy was made on another installation; it opens only on the computer that made it.'],
  [/^backup rejected: bad dated backup file/, 'ملف النسخة اللي بتواريخ مش سليم.', 'The dated backup file is not valid.'],
  [/^backup rejected: unknown table in dated backup/, 'ملف النسخة اللي بتواريخ فيه جدول البرنامج مايعرفوش.', 'The dated backup holds a table this program does not know.'],
  [/^backup rejected: /, 'الملف اترفض ومفيش حاجة اتغيرت: البيانات اللي فيه مش سليمة.', 'The file was refused and nothing changed: its data is not valid.'],
  [/^pre-import backup (round-trip )?verification failed/, 'مش قادر أعمل نسخة أمان سليمة من البيانات الحالية، عشان كده ما استرجعتش حاجة.',
    'A sound safety copy of the current data could not be made, so nothing was restored.'],
  [/^import failed, rolled back/, 'الاسترجاع فشل في النص واترجع كل حاجة زي ما كانت.', 'The restore failed midway and everything was put back as it was.'],
  [/^merge failed, nothing changed/, 'الدمج فشل ومفيش حاجة اتغيرت.', 'The merge failed and nothing changed.'],
  [/^count mismatch after import/, 'البيانات اترجعت بس فيه جداول عددها مختلف عن الملف.', 'The data was restored but some tables differ in number from the file.'],
  [/^legacy file rejected: /, 'الملف ده مش ملف البرنامج القديم أو فيه بيانات ناقصة؛ مفيش حاجة اتضافت.',
    'This is not the old program\u2019s file, or its data is incomplete; nothing was added.'],
  [/^migration failed, rolled back/, 'الاستيراد فشل واترجع كل حاجة زي ما كانت.', 'The import failed and everything was put back as it was.'],
  [/^set a backup password first/, 'احفظ كلمة سر للنسخ التلقائي الأول.', 'Save a password for the automatic backups first.'],
  [/^backup verification failed/, 'النسخة اتعملت بس ما اتفتحتش سليمة، فاتمسحت. النسخ القديمة زي ما هي.',
    'The backup was made but did not open soundly, so it was removed. The earlier backups are untouched.'],
  [/^folder must be a full path/, 'اكتب مسار الفولدر كامل، مثلاً D:\\Odonix-backups', null],
  [/^backup password must be at least 8/, 'كلمة سر النسخ التلقائي لازم تكون 8 حروف على الأقل.', 'The automatic backup password must have at least 8 characters.'],
  [/^cloud_folder_not_found/, 'الفولدر ده مش موجود على الجهاز. نزّل برنامج السحابة وسجّل دخول الأول.',
    'That cloud folder is not on this computer. Install the cloud program and sign in first.'],
  [/^cannot use that folder/, 'مش قادر أستخدم الفولدر ده.', 'That folder cannot be used.'],
  [/^Google Drive folder unavailable/, 'فولدر السحابة مش متاح دلوقتي؛ النسخ اللي على الجهاز سليمة ومستنية.',
    'The cloud folder is not available now; the backups on this computer are safe and waiting.'],
  [/^cloud copy verification failed/, 'النسخة اللي اتنقلت للسحابة ما اتفتحتش سليمة.', 'The copy in the cloud folder did not open soundly.'],
  [/^request body too large/, 'الملف أكبر من الحجم اللي البرنامج بيقبله.', 'The file is larger than the program accepts.']
];
function bkErrText(msg, lang) {
  msg = String(msg == null ? '' : msg);
  lang = (lang || LANG) === 'en' ? 'en' : 'ar';
  for (var i = 0; i < BK_ERRS.length; i++) {
    if (!BK_ERRS[i][0].test(msg)) continue;
    if (lang === 'ar') return BK_ERRS[i][1];
    return BK_ERRS[i][2] === null ? msg : BK_ERRS[i][2];
  }
  return trErr(msg, lang);
}
// The server's own words after the first colon, when the words above replaced them.
function bkErrDetail(msg, lang) {
  msg = String(msg || '');
  var shown = bkErrText(msg, lang);
  if (shown === msg) return '';
  var i = msg.indexOf(': ');
  return i > 0 ? msg.slice(i + 2) : (lang || LANG) === 'en' ? '' : msg;
}
function bkSize(n) {
  n = Number(n) || 0;
  var mb = LANG === 'en' ? ' MB' : ' ميجا', kb = LANG === 'en' ? ' KB' : ' كيلو';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + mb;
  return (n ? Math.max(1, Math.round(n / 1024)) : 0) + kb;
}
// The name the clinic's backups are saved under: one day's changes carry
// the day, a range both ends, a whole backup "full-" and today's date.
function bkExportName(from, to, today) {
  var pre = 'marvek-odonix-backup-encrypted-';
  if (!from && !to) return pre + 'full-' + today + '.json';
  var d0 = from || to, d1 = to || from;
  return pre + (d0 === d1 ? d0 : d0 + '_to_' + d1) + '.json';
}
// The request body of a restore, built from the file without reading it:
// the object in the file with a "password" member added before its closing
// brace. Null when the file is not one JSON object.
export async function bkRestoreBody(file, password) {
  var head = await file.slice(0, Math.min(file.size, 4096)).text();
  if (head.replace(/^\uFEFF/, '').trimStart()[0] !== '{') return null;
  // found in bytes: a character cut at the slice's start cannot shift it
  var tailStart = Math.max(0, file.size - 4096);
  var tail = new Uint8Array(await file.slice(tailStart).arrayBuffer());
  var ws = function (c) { return c === 0x20 || c === 0x09 || c === 0x0A || c === 0x0D; };
  var i = tail.length - 1;
  while (i >= 0 && ws(tail[i])) i--;
  if (i < 0 || tail[i] !== 0x7D) return null;
  var brace = i;
  i--;
  while (i >= 0 && ws(tail[i])) i--;
  var empty = i >= 0 && tail[i] === 0x7B;
  var fmt = /"format"\s*:\s*"([^"]*)"/.exec(head);
  return {
    format: fmt ? fmt[1] : '',
    blob: new Blob([file.slice(0, tailStart + brace), (empty ? '' : ',') + '"password":' + JSON.stringify(password || '') + '}'],
      { type: 'application/json' })
  };
}
// Sends a body with upload progress; answers {status, data} for any HTTP
// answer and throws only when the server cannot be reached.
function bkSend(path, body, onUp, onSent) {
  return new Promise(function (resolve, reject) {
    var x = new XMLHttpRequest();
    x.open('POST', path);
    x.setRequestHeader('Content-Type', 'application/json');
    if (TOKEN) x.setRequestHeader('Authorization', 'Bearer ' + TOKEN);
    x.upload.onprogress = function (e) { if (e.lengthComputable) onUp(e.loaded, e.total); };
    x.upload.onload = function () { onSent(); };
    x.onload = function () {
      var data = null;
      try { data = JSON.parse(x.responseText); } catch (e) { data = null; }
      if (x.status === 401 && ME) sessionEnded();
      resolve({ status: x.status, data: data });
    };
    x.onerror = function () { reject(new Error(t('net_fail'))); };
    x.send(body);
  });
}
var BK = { lang: '', auto: null, busy: '', prog: {}, res: {}, loading: null };
function bkFacts(rows) {
  return '<dl class="sy-facts">' + rows.map(function (r) { return '<div><dt>' + esc(t(r[0])) + '</dt><dd>' + r[1] + '</dd></div>'; }).join('') + '</dl>';
}
function bkProgHtml(id) {
  return '<div class="bk-prog" id="' + id + '" hidden aria-live="polite"><span class="bk-prog-t"></span><progress max="100"></progress></div>' +
    '<div class="bk-res" id="' + id + 'Res"></div>';
}
// A file box in the page's language (the browser's own one speaks the
// browser's): a button that opens the picker and the chosen file's name.
function bkFilePick(label) {
  return '<div class="fld bk-pick-fld"><span>' + esc(t(label)) + '</span><div class="bk-pick-row">' +
    '<label class="btn ghost bk-pick"><input name="file" type="file" accept=".json,application/json" class="bk-file-in">' +
    '<svg class="ic sm"><use href="#i-clip"/></svg><span>' + esc(t('bk_choose')) + '</span></label>' +
    '<bdi class="bk-fname muted">' + esc(t('bk_nofile')) + '</bdi></div></div>';
}
function bkShowFile(inp) {
  var f = inp.files && inp.files[0];
  var name = inp.closest('.bk-pick-fld').querySelector('.bk-fname');
  name.textContent = f ? bkIso(f.name) + ' \u00b7 ' + bkIso(bkSize(f.size)) : t('bk_nofile');
  name.classList.toggle('muted', !f);
  // a new file starts afresh: what was said about the last one no longer holds
  if (f) inp.form.querySelectorAll('[aria-invalid="true"]').forEach(function (el) { kitMark(el, ''); });
}
function buildBackupPanel(box) {
  var fld = syncFld;
  box.innerHTML =
    '<section class="sy-sec" id="bkExpSec"><h3>' + esc(t('bk_exp_h')) + '</h3><p class="muted sy-note">' + esc(t('bk_exp_note')) + '</p>' +
    '<form id="bkExport" class="form-grid" novalidate>' +
    fld('bk_pw', '<input name="password" type="password" autocomplete="new-password" dir="ltr">') +
    fld('bk_pw2', '<input name="password2" type="password" autocomplete="new-password" dir="ltr">') +
    '<div class="wide bk-scope" role="radiogroup">' +
    '<label class="chk"><input type="radio" name="scope" value="all" checked> <span>' + esc(t('bk_scope_all')) + '</span></label>' +
    '<label class="chk"><input type="radio" name="scope" value="range"> <span>' + esc(t('bk_scope_range')) + '</span></label></div>' +
    '<div class="wide form-grid bk-range" id="bkRange" hidden>' +
    fld('bk_from', '<input name="from" type="date">') + fld('bk_to', '<input name="to" type="date">') + '</div>' +
    '<div class="btn-row wide"><button type="submit" class="btn primary" id="bkExpBtn"><svg class="ic sm"><use href="#i-lock"/></svg><span>' +
    esc(t('bk_exp_btn')) + '</span></button><span class="muted bk-last" id="bkLast"></span></div></form>' +
    bkProgHtml('bkExpProg') + '</section>' +

    '<section class="sy-sec" id="bkResSec"><h3>' + esc(t('bk_res_h')) + '</h3>' +
    '<div class="warn-note bk-warn" id="bkResWarn"><p>' + esc(t('bk_res_warn')) + '</p><p>' + esc(t('bk_res_keep')) + '</p></div>' +
    '<form id="bkRestore" class="form-grid" novalidate>' +
    bkFilePick('bk_file') +
    fld('bk_res_pw', '<input name="password" type="password" autocomplete="off" dir="ltr">') +
    '<div class="btn-row wide"><button type="submit" class="btn danger" id="bkResBtn"><svg class="ic sm"><use href="#i-restore"/></svg><span>' +
    esc(t('bk_res_btn')) + '</span></button></div></form>' + bkProgHtml('bkResProg') + '</section>' +

    '<section class="sy-sec" id="bkLegSec"><h3>' + esc(t('bk_leg_h')) + '</h3><p class="muted sy-note">' + esc(t('bk_leg_note')) + '</p>' +
    '<form id="bkLegacy" class="form-grid" novalidate>' +
    bkFilePick('bk_leg_file') +
    '<div class="btn-row"><button type="submit" class="btn primary" id="bkLegBtn"><span>' + esc(t('bk_leg_btn')) + '</span></button></div></form>' +
    bkProgHtml('bkLegProg') + '</section>' +

    '<section class="sy-sec" id="bkAutoSec"><div class="panel-head"><h3>' + esc(t('bk_auto_h')) + '</h3>' +
    '<button type="button" class="btn primary small" id="bkNow"><svg class="ic sm"><use href="#i-restore"/></svg><span>' + esc(t('bk_a_now')) + '</span></button></div>' +
    '<p class="muted sy-note">' + esc(t('bk_auto_note')) + '</p>' +
    '<div id="bkAutoStatus" aria-live="polite"></div>' + bkProgHtml('bkRunProg') +
    '<form id="bkAuto" class="form-grid" novalidate>' +
    '<label class="chk wide"><input type="checkbox" name="enabled"> <span>' + esc(t('bk_a_enabled')) + '</span></label>' +
    fld('bk_a_interval', '<input name="interval_h" type="number" min="1" max="168" step="1" dir="ltr">') +
    fld('bk_a_keep', '<input name="keep" type="number" min="1" max="365" step="1" dir="ltr">') +
    fld('bk_a_dir', '<input name="dir" dir="ltr" spellcheck="false" placeholder="' + esc(t('bk_a_dir_ph')) + '">', 'wide') +
    fld('bk_a_pw', '<input name="password" type="password" autocomplete="new-password" dir="ltr">') +
    fld('bk_a_cloud', '<select name="cloud" data-native></select>') +
    '<div class="btn-row wide"><button type="submit" class="btn primary">' + esc(t('bk_a_save')) + '</button></div></form></section>';

  var ex = box.querySelector('#bkExport');
  ex.addEventListener('submit', bkExport);
  ex.addEventListener('change', function (e) {
    if (e.target.name === 'scope') $('bkRange').hidden = ex.elements.scope.value !== 'range';
  });
  box.querySelector('#bkRestore').addEventListener('submit', bkRestore);
  box.querySelector('#bkLegacy').addEventListener('submit', bkLegacy);
  box.querySelector('#bkAuto').addEventListener('submit', bkSaveAuto);
  box.querySelector('#bkNow').addEventListener('click', bkRunNow);
  box.addEventListener('change', function (e) { if (e.target.classList.contains('bk-file-in')) bkShowFile(e.target); });
  box.addEventListener('input', function (e) { if (e.target.classList && e.target.classList.contains('bad')) kitMark(e.target, ''); });
}
/* ------------------------------------------------ progress and results */
// A long operation shows one line of what happens with a bar: a number
// from 0 to 100, or null while the length is unknown (the bar then moves
// on its own). The result stays under it until the next run.
function bkProgress(id, label, pct) {
  BK.prog[id] = label === null ? null : { label: label, pct: pct };
  bkDrawProgress(id);
}
function bkDrawProgress(id) {
  var el = $(id);
  if (!el) return;
  var p = BK.prog[id];
  el.hidden = !p;
  if (!p) return;
  el.querySelector('.bk-prog-t').textContent = p.label;
  var bar = el.querySelector('progress');
  if (p.pct === null || p.pct === undefined) bar.removeAttribute('value');
  else bar.value = p.pct;
}
// r: {ok, text, detail, table: [[head...], rows...]}
function bkResult(id, r) {
  BK.res[id] = r;
  bkDrawResult(id);
}
function bkDrawResult(id) {
  var el = $(id + 'Res');
  if (!el) return;
  var r = BK.res[id];
  if (!r) { el.innerHTML = ''; return; }
  var tbl = '';
  if (r.table && r.table.length > 1) {
    tbl = '<div class="tbl-wrap"><table class="tbl bk-counts"><thead><tr>' + r.table[0].map(function (h) { return '<th>' + esc(h) + '</th>'; }).join('') +
      '</tr></thead><tbody>' + r.table.slice(1).map(function (row) {
      return '<tr' + (row.bad ? ' class="bk-bad"' : '') + '>' + row.map(function (c) { return '<td>' + esc(c) + '</td>'; }).join('') + '</tr>';
    }).join('') + '</tbody></table></div>';
  }
  var warn = (r.warn || []).map(function (w) { return '<p class="warn-note bk-warn-line" role="alert">' + esc(w) + '</p>'; }).join('');
  el.innerHTML = '<div class="' + (r.ok ? 'bk-done' : 'sy-err') + '" role="' + (r.ok ? 'status' : 'alert') + '"><p>' + esc(r.text) + '</p>' +
    (r.detail ? '<small class="muted"><bdi dir="ltr">' + esc(r.detail) + '</bdi></small>' : '') + '</div>' + warn + tbl;
}
function bkFail(id, msg) {
  bkResult(id, { ok: false, text: bkErrText(msg), detail: bkErrDetail(msg) });
  showMsg(bkErrText(msg), 'err');
}
// Values go into the sentence isolated, so a file name or a size keeps its
// own direction inside text of the other one.
function bkIso(v) { return '\u2068' + v + '\u2069'; }
function bkFmt(key, vals) {
  var iso = {};
  Object.keys(vals || {}).forEach(function (k) { iso[k] = /^\d*$/.test(String(vals[k])) ? vals[k] : bkIso(vals[k]); });
  return syT(key, iso);
}
// Only one long operation at a time: they all compete for the same data.
function bkStart(kind) {
  if (BK.busy) { showMsg(t('bk_busy_other'), 'pending'); return false; }
  BK.busy = kind;
  bkDrawBusy();
  return true;
}
function bkEnd() {
  BK.busy = '';
  bkDrawBusy();
}
function bkDrawBusy() {
  [['bkExpBtn', 'export'], ['bkResBtn', 'restore'], ['bkLegBtn', 'legacy'], ['bkNow', 'run']].forEach(function (b) {
    var el = $(b[0]);
    if (!el) return;
    el.disabled = !!BK.busy;
    el.classList.toggle('busy', BK.busy === b[1]);
    el.setAttribute('aria-busy', String(BK.busy === b[1]));
  });
  var now = $('bkNow');
  if (now) now.querySelector('span').textContent = t(BK.busy === 'run' ? 'bk_a_running' : 'bk_a_now');
}
/* ------------------------------------------------------------ export */
function bkDrawLast() {
  var el = $('bkLast');
  if (!el) return;
  var at = Number(CLINIC && CLINIC.last_backup_at) || 0;
  el.innerHTML = esc(t('bk_last_full')) + ': ' + (at ? tsHtml(at) : esc(t('bk_none')));
}
async function bkExport(e) {
  e.preventDefault();
  var f = e.target;
  var pw = f.elements.password.value;
  var range = f.elements.scope.value === 'range';
  var from = range ? f.elements.from.value : '', to = range ? f.elements.to.value : '';
  var bad = false;
  if (pw.length < 6) { kitMark(f.elements.password, t('bk_pw_short')); bad = true; }
  else if (f.elements.password2.value !== pw) { kitMark(f.elements.password2, t('bk_pw_mismatch')); bad = true; }
  var fromText = f.elements.from.parentNode.querySelector('.dt-text') || f.elements.from;
  if (range && !from && !to) { kitMark(fromText, t('bk_range_need')); bad = true; }
  else if (range && from && to && from > to) { kitMark(fromText, t('bk_range_bad')); bad = true; }
  if (bad) { var first = f.querySelector('.bad'); if (first) first.focus(); return; }
  if (!bkStart('export')) return;
  bkResult('bkExpProg', null);
  bkProgress('bkExpProg', t('bk_exp_prep'), null);
  var body = { password: pw };
  if (from) body.from = from;
  if (to) body.to = to;
  try {
    var res;
    try {
      res = await fetch('/api/backup/export', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + TOKEN },
        body: JSON.stringify(body)
      });
    } catch (x) { throw new Error(t('net_fail')); }
    if (!res.ok) {
      var data = null;
      try { data = await res.json(); } catch (x) { data = null; }
      if (res.status === 401 && ME) sessionEnded();
      var err = data && data.error ? String(data.error) : 'HTTP ' + res.status;
      if (res.status === 403 && err.indexOf('permission denied') === 0) err = t('access_denied');
      if (res.status === 400 && /^a backup password/.test(err)) kitMark(f.elements.password, bkErrText(err));
      if (res.status === 400 && /^(dates|the start date)/.test(err)) kitMark(fromText, bkErrText(err));
      bkProgress('bkExpProg', null);
      bkFail('bkExpProg', err);
      return;
    }
    // saved as it arrives, so the page never holds the backup as text
    var total = Number(res.headers.get('Content-Length')) || 0;
    var got = 0, parts = [];
    var reader = res.body.getReader();
    for (;;) {
      var c = await reader.read();
      if (c.done) break;
      parts.push(c.value);
      got += c.value.length;
      bkProgress('bkExpProg', total ? bkFmt('bk_exp_down', { a: bkSize(got), b: bkSize(total) }) : bkFmt('bk_exp_down_n', { a: bkSize(got) }),
        total ? Math.round(got * 100 / total) : null);
    }
    // attachment files the server could not read are told, not left out silently
    var unread = Number(res.headers.get('X-Odonix-Unread-Files')) || 0;
    var blob = new Blob(parts, { type: 'application/json' });
    parts = null;
    var name = bkExportName(from, to, todayLocal());
    var a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(a.href); }, 60000);
    bkProgress('bkExpProg', null);
    bkResult('bkExpProg', { ok: true, text: bkFmt('bk_exp_done', { f: name, s: bkSize(blob.size) }),
      warn: unread ? [bkFmt('bk_exp_unread', { n: unread })] : [] });
    showMsg(BK.res.bkExpProg.text, 'ok');
    f.elements.password.value = '';
    f.elements.password2.value = '';
    if (!range) { try { await loadSettings(); } catch (x) { /* the date shows on the next read */ } bkDrawLast(); }
  } catch (x) {
    bkProgress('bkExpProg', null);
    bkFail('bkExpProg', x.message);
  } finally {
    bkEnd();
  }
}
/* ------------------------------------------------------- restore, merge */
function bkAsk(title, paras, okLabel, danger) {
  return odonixConfirm(paras, okLabel, danger, { title: title, cls: 'bk-ask', cancelFirst: true });
}
function bkTableName(tbl) { return syncTableName(tbl, LANG); }
// Uploads a body with the bar moving, then waits for the server's work
// with the bar running on its own. Answers {status, data}.
async function bkUpload(progId, path, body, workKey) {
  var size = body.size;
  bkProgress(progId, bkFmt('bk_up', { p: 0, a: bkSize(0), b: bkSize(size) }), 0);
  return bkSend(path, body, function (a, b) {
    bkProgress(progId, bkFmt('bk_up', { p: Math.floor(a * 100 / b), a: bkSize(a), b: bkSize(b) }), Math.floor(a * 100 / b));
  }, function () {
    bkProgress(progId, t(workKey), null);
  });
}
async function bkRestore(e) {
  e.preventDefault();
  var f = e.target;
  var file = f.elements.file.files && f.elements.file.files[0];
  var pw = f.elements.password.value;
  if (!file) { kitMark(f.elements.file, t('bk_file_need')); f.elements.file.focus(); return; }
  var built = await bkRestoreBody(file, pw);
  if (!built) { kitMark(f.elements.file, t('bk_file_bad')); return; }
  // a safety copy of this computer opens with its own key, not a password
  if (!pw && built.format !== 'marvek-odonix-preimport-encrypted') { kitMark(f.elements.password, t('bk_res_pw_need')); f.elements.password.focus(); return; }
  var ok = await bkAsk(bkFmt('bk_res_q_t', { f: file.name }), [t('bk_res_q_full'), t('bk_res_q_dated'), t('bk_res_q_safe')], t('bk_res_ok_btn'), true);
  if (!ok || !bkStart('restore')) return;
  bkResult('bkResProg', null);
  try {
    var r = await bkUpload('bkResProg', '/api/backup', built.blob, 'bk_res_work');
    bkProgress('bkResProg', null);
    var d = r.data || {};
    if (r.status === 200 && d.ok) {
      f.elements.password.value = '';
      if (d.merged) {
        var st = d.stats || {};
        var n = Number(st.applied != null ? st.applied : st.rows) || 0;
        bkResult('bkResProg', { ok: true, text: bkFmt('bk_merge_done', { n: n, m: Number(d.files) || 0, f: d.pre_import_backup || '' }), table: bkCountsTable(d.before, d.after) });
      } else {
        bkResult('bkResProg', { ok: true, text: bkFmt('bk_res_done', { f: d.pre_import_backup || '' }), table: bkCountsTable(d.before, d.after, d.declared),
          warn: bkRestoreWarnings(d) });
      }
      showMsg(t(d.merged ? 'bk_msg_merged' : 'bk_msg_restored'), 'ok');
      await refreshData();
    } else if (d.mismatch) {
      bkResult('bkResProg', { ok: false, text: bkFmt('bk_mismatch', { f: d.pre_import_backup || '' }), detail: String(d.error || ''), table: bkMismatchTable(d.mismatch),
        warn: bkRestoreWarnings(d) });
      showMsg(bkErrText(d.error), 'err');
      await refreshData();
    } else {
      var err = d.error ? String(d.error) : 'HTTP ' + r.status;
      if (r.status === 403 && err.indexOf('permission denied') === 0) err = t('access_denied');
      if (/^decryption failed/.test(err)) kitMark(f.elements.password, bkErrText(err));
      bkFail('bkResProg', err);
    }
  } catch (x) {
    bkProgress('bkResProg', null);
    bkFail('bkResProg', x.message);
  } finally {
    bkEnd();
  }
}
// What a restore that went through still has to tell: attachment files
// left under their staging names, and rows of tables this program lacks.
function bkRestoreWarnings(d) {
  var w = [];
  if (Array.isArray(d.rename_failed) && d.rename_failed.length) {
    w.push(bkFmt('bk_res_unmoved', { n: d.rename_failed.length, f: d.rename_failed.join(', ') }));
  }
  if (d.not_restored && typeof d.not_restored === 'object' && Object.keys(d.not_restored).length) {
    w.push(bkFmt('bk_res_skipped', { x: Object.keys(d.not_restored).map(function (k) { return bkTableName(k) + ' (' + d.not_restored[k] + ')'; }).join(LANG === 'en' ? ', ' : '، ') }));
  }
  return w;
}
function bkCountsTable(before, after, declared) {
  if (!after || typeof after !== 'object') return null;
  var head = [t('bk_th_table'), t('bk_th_before')].concat(declared ? [t('bk_th_file')] : []).concat([t('bk_th_after')]);
  var rows = Object.keys(after).map(function (k) {
    var row = [bkTableName(k), String(before && before[k] != null ? before[k] : '')].concat(declared ? [String(declared[k] != null ? declared[k] : '')] : []).concat([String(after[k])]);
    if (declared && declared[k] != null && Number(declared[k]) !== Number(after[k])) row.bad = true;
    return row;
  });
  return [head].concat(rows);
}
function bkMismatchTable(mm) {
  return [[t('bk_th_table'), t('bk_th_file'), t('bk_th_after')]].concat(Object.keys(mm).map(function (k) {
    var v = Array.isArray(mm[k]) ? mm[k] : [];
    var row = [bkTableName(k), String(v[0]), String(v[1])];
    row.bad = true;
    return row;
  }));
}
/* --------------------------------------------------- the old program */
async function bkLegacy(e) {
  e.preventDefault();
  var f = e.target;
  var file = f.elements.file.files && f.elements.file.files[0];
  if (!file) { kitMark(f.elements.file, t('bk_file_need')); f.elements.file.focus(); return; }
  if (!(await bkAsk(t('bk_leg_h'), [bkFmt('bk_leg_q', { f: file.name }), t('bk_res_q_safe')], t('bk_leg_ok_btn'), false))) return;
  if (!bkStart('legacy')) return;
  bkResult('bkLegProg', null);
  try {
    // the file goes as it is: the server reads and checks it
    var r = await bkUpload('bkLegProg', '/api/migrate/legacy', file, 'bk_leg_work');
    bkProgress('bkLegProg', null);
    var d = r.data || {};
    if (r.status === 200 && d.added) {
      var a = d.added || {};
      var vals = { p: a.patients || 0, a: a.appointments || 0, t: a.treatments || 0, y: a.payments || 0, f: d.pre_migration_backup || '' };
      var src = d.source_counts || {};
      var table = [[t('bk_th_table'), t('bk_th_src'), t('bk_th_added')]].concat(['patients', 'appointments', 'treatments', 'payments'].map(function (k) {
        return [bkTableName(k), src[k] != null ? String(src[k]) : '', String(a[k] || 0)];
      }));
      bkResult('bkLegProg', { ok: !!d.verified, text: bkFmt(d.verified ? 'bk_leg_done' : 'bk_leg_unverified', vals), table: table });
      showMsg(d.verified ? t('bk_msg_imported') : BK.res.bkLegProg.text, d.verified ? 'ok' : 'err');
      f.reset();
      bkShowFile(f.elements.file);
      await refreshData();
    } else {
      var err = d.error ? String(d.error) : 'HTTP ' + r.status;
      if (r.status === 403 && err.indexOf('permission denied') === 0) err = t('access_denied');
      bkFail('bkLegProg', err);
    }
  } catch (x) {
    bkProgress('bkLegProg', null);
    bkFail('bkLegProg', x.message);
  } finally {
    bkEnd();
  }
}
/* -------------------------------------------------- automatic backups */
function bkCheck(a) {
  var c = a && a.last_check;
  if (typeof c === 'string') { try { c = JSON.parse(c); } catch (e) { c = null; } }
  return c && typeof c === 'object' ? c : null;
}
// When the loop will next try: the interval after the last run (after a
// failure the server moves that mark so the retry comes sooner); the loop
// looks every ten minutes, so a moment already past means "soon".
function bkNextAt(a) {
  if (!a || !a.enabled || !a.has_password) return 0;
  if (a.next_at) return Number(a.next_at) || 0;
  return (Number(a.last_at) || 0) + (Number(a.interval_h) || 24) * 3600;
}
function bkDrawAuto() {
  var box = $('bkAutoStatus');
  if (!box) return;
  var a = BK.auto;
  if (!a) { box.innerHTML = '<div class="list-empty">…</div>'; return; }
  var err = String(a.last_error || '');
  var chip = !a.enabled ? ['', 'bk_st_off'] : !a.has_password ? ['warn', 'bk_st_nopw'] : err ? ['off', 'bk_st_err'] : ['ok', 'bk_st_on'];
  var c = bkCheck(a);
  var lastOk = c && c.ok && c.at ? Number(c.at) : err ? 0 : Number(a.last_at) || 0;
  var next = bkNextAt(a);
  var nowS = Date.now() / 1000;
  var nextHtml = !next ? esc(t('bk_none')) : next <= nowS ? esc(t('bk_next_soon')) : tsHtml(next);
  var counts = c && c.counts ? c.counts : {};
  var rows = [
    ['bk_f_last', lastOk ? tsHtml(lastOk) : esc(t('bk_none'))],
    ['bk_f_file', a.last_file ? '<bdi dir="ltr" class="bk-file">' + esc(a.last_file) + '</bdi>' : esc(t('bk_none'))],
    ['bk_f_check', c && c.ok ? esc(bkFmt('bk_check_txt', { p: counts.patients || 0, a: c.attachments_with_data || 0, s: c.seconds != null ? c.seconds : 0 })) : esc(t('bk_none'))],
    [err ? 'bk_f_retry' : 'bk_f_next', nextHtml],
    ['bk_f_dir', a.dir ? '<bdi dir="ltr" class="bk-file">' + esc(a.dir) + '</bdi>' : esc(t('bk_none'))],
    ['bk_f_cloud', a.cloud_in_use ? esc(bkCloudName(a.cloud_in_use)) : esc(t('bk_cloud_off'))]
  ];
  if (a.cloud_in_use) rows.push(['bk_f_cloud_at', a.cloud_last_at ? tsHtml(a.cloud_last_at) : esc(t('bk_none'))]);
  var errs = '';
  [err, String(a.cloud_error || '')].forEach(function (m, i) {
    if (!m) return;
    var detail = bkErrDetail(m);
    errs += '<div class="sy-err' + (i ? ' offline' : ' fail') + '" role="alert"><p>' + esc(bkErrText(m)) + '</p>' +
      (detail ? '<small class="muted"><bdi dir="ltr">' + esc(detail) + '</bdi></small>' : '') + '</div>';
  });
  box.innerHTML = '<div class="sy-head"><span class="chip ' + chip[0] + '" id="bkState">' + esc(t(chip[1])) + '</span></div>' + errs + bkFacts(rows);
}
function bkCloudName(k) {
  var c = BK_CLOUDS.find(function (x) { return x[0] === k; });
  return c ? c[1] : String(k);
}
function bkFillAuto() {
  var f = $('bkAuto');
  var a = BK.auto;
  if (!f || !a) return;
  f.elements.enabled.checked = !!a.enabled;
  f.elements.interval_h.value = a.interval_h != null ? String(a.interval_h) : '24';
  f.elements.keep.value = a.keep != null ? String(a.keep) : '14';
  f.elements.dir.value = a.dir || '';
  f.elements.password.value = '';
  f.elements.password.placeholder = t(a.has_password ? 'bk_a_pw_set' : 'bk_a_pw_new');
  var sel = f.elements.cloud;
  var found = a.cloud || {};
  var stored = a.cloud_sync || '';
  sel.innerHTML = '<option value="">' + esc(t('bk_a_cloud_none')) + '</option>' + BK_CLOUDS.map(function (c) {
    var here = !!found[c[0]];
    return '<option value="' + c[0] + '"' + (here || stored === c[0] ? '' : ' disabled') + '>' +
      esc(here ? c[1] : bkFmt('bk_a_cloud_missing', { n: c[1] })) + '</option>';
  }).join('');
  sel.value = stored;
  f.setAttribute('data-filled', '1');
}
async function bkLoadAuto() {
  if (BK.loading) return BK.loading;
  BK.loading = (async function () {
    try {
      var r = await api('/api/backup/auto');
      BK.auto = r && r.auto ? r.auto : null;
    } catch (e) {
      showMsg(e.message, 'err');
    } finally {
      BK.loading = null;
    }
    var f = $('bkAuto');
    if (f && !f.hasAttribute('data-filled')) bkFillAuto();
    bkDrawAuto();
  })();
  return BK.loading;
}
async function bkSaveAuto(e) {
  e.preventDefault();
  var f = e.target;
  var a = BK.auto || {};
  var dir = f.elements.dir.value.trim();
  var pw = f.elements.password.value;
  var bad = false;
  // a full path: a drive letter, a network share, or the root of this system
  if (dir && !/^([A-Za-z]:[\\/]|\\\\|\/)/.test(dir)) { kitMark(f.elements.dir, t('bk_a_dir_bad')); bad = true; }
  if (pw && pw.length < 8) { kitMark(f.elements.password, t('bk_a_pw_short')); bad = true; }
  if (bad) { var first = f.querySelector('.bad'); if (first) first.focus(); return; }
  var body = { enabled: f.elements.enabled.checked, interval_h: Number(f.elements.interval_h.value) || 24, keep: Number(f.elements.keep.value) || 14 };
  var cloud = f.elements.cloud.value;
  if (cloud && cloud !== (a.cloud_sync || '')) body.use_cloud = cloud;
  // choosing a cloud folder puts the backups in the default folder; a folder
  // typed here is sent only when it was changed
  if (dir !== (a.dir || '')) body.dir = dir;
  if (pw) body.password = pw;
  var btn = f.querySelector('[type=submit]');
  btn.disabled = true;
  try {
    var r = await api('/api/backup/auto', 'PUT', body);
    if (r && r.auto) BK.auto = r.auto;
    bkFillAuto();
    bkDrawAuto();
    showMsg(t('bk_a_saved'), 'ok');
  } catch (ex) {
    var raw = ex.data && ex.data.error ? String(ex.data.error) : '';
    if (ex.data && ex.data.auto) { BK.auto = ex.data.auto; bkFillAuto(); bkDrawAuto(); }
    var text = raw ? bkErrText(raw) : ex.message;
    if (/^folder must be|^cannot use that folder/.test(raw)) kitMark(f.elements.dir, text);
    else if (/^backup password must/.test(raw) || /^set a backup password/.test(raw)) kitMark(f.elements.password, text);
    else if (/^cloud_folder_not_found/.test(raw)) kitMark(f.elements.cloud, text);
    showMsg(text, 'err');
  } finally {
    btn.disabled = false;
  }
}
async function bkRunNow() {
  if (!bkStart('run')) return;
  bkResult('bkRunProg', null);
  bkProgress('bkRunProg', t('bk_a_running'), null);
  try {
    var r = await api('/api/backup/auto', 'POST');
    if (r && r.auto) BK.auto = r.auto;
    bkResult('bkRunProg', { ok: true, text: bkFmt('bk_a_run_ok', { f: (r && r.file) || '' }) });
    showMsg(bkFmt('bk_a_run_ok', { f: (r && r.file) || '' }), 'ok');
  } catch (ex) {
    var raw = ex.data && ex.data.error ? String(ex.data.error) : ex.message;
    if (ex.data && ex.data.auto) BK.auto = ex.data.auto;
    bkFail('bkRunProg', raw);
  } finally {
    bkProgress('bkRunProg', null);
    bkEnd();
    await bkLoadAuto();
  }
}
// Called when the tab opens: the panel is built anew only when the
// language changed (what was typed is kept), and the automatic-backup
// state is read again each time.
function renderBackupPanel() {
  var box = $('backupPanel');
  if (!box || !hasPerm('backup.admin')) return;
  if (BK.lang !== LANG || !box.firstChild) {
    var typed = null;
    var f = $('bkAuto');
    if (f && f.hasAttribute('data-filled')) {
      typed = { enabled: f.elements.enabled.checked, interval_h: f.elements.interval_h.value, keep: f.elements.keep.value, dir: f.elements.dir.value, cloud: f.elements.cloud.value };
    }
    BK.lang = LANG;
    buildBackupPanel(box);
    if (BK.auto) {
      bkFillAuto();
      if (typed) {
        f = $('bkAuto');
        f.elements.enabled.checked = typed.enabled;
        f.elements.interval_h.value = typed.interval_h;
        f.elements.keep.value = typed.keep;
        f.elements.dir.value = typed.dir;
        f.elements.cloud.value = typed.cloud;
      }
    }
    ['bkExpProg', 'bkResProg', 'bkLegProg', 'bkRunProg'].forEach(function (id) { bkDrawProgress(id); bkDrawResult(id); });
    bkDrawBusy();
    bkDrawAuto();
  }
  bkDrawLast();
  if (!BK.loading && BK.busy !== 'run') bkLoadAuto();
}
register({
  texts: TEXTS,
  settingsPanel: {
    tab: 'backup',
    allowed: function () { return hasPerm('backup.admin'); },
    open: renderBackupPanel,
    // a language switch redraws the open panel in the new language
    render: function () { if (BK.lang && BK.lang !== LANG) renderBackupPanel(); }
  }
});
