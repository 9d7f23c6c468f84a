// Settings panel: online sync (its status, keys and settings) and the sync
// pill of the header.

import { selectAllOf } from '../../kit/buttons.js';
import { kitMark } from '../../kit/checks.js';
import { fmtTs, tsHtml } from '../../kit/dates.js';
import { odonixConfirm, showMsg } from '../../kit/dialogs.js';
import { $ } from '../../kit/dom.js';
import { trErr } from '../../kit/errors.js';
import { LANG, t } from '../../kit/lang.js';
import { esc, toAsciiDigits } from '../../kit/text.js';
import { api } from '../../shell/api.js';
import { showView } from '../../shell/nav.js';
import { hasPerm } from '../../shell/perms.js';
import { register } from '../../shell/registry.js';
import { CURRENT_VIEW, ME } from '../../shell/state.js';
import { openSettingsTab, SETTINGS_TAB } from '../settings.js';

var TEXTS = {
  ar: {
    sy_status: 'حالة المزامنة', sy_hub: 'الاتصال بالمركز (Hub)', sy_keys: 'مفاتيح الأجهزة اللي بتتزامن مع الجهاز ده',
    sy_hub_note: 'الجهاز ده بيبعت التغييرات اللي اتعملت عليه للمركز وبيجيب منه التغييرات الجديدة. المركز ممكن يكون سيرفر العيادة أونلاين أو الجهاز الرئيسي في العيادة.',
    sy_keys_note: 'الأجهزة التانية بتتزامن مع الجهاز ده بمفتاح بيتعمل هنا. المفتاح بيظهر مرة واحدة بس وقت ما يتعمل.',
    sy_url: 'عنوان المركز', sy_url_ph: 'https://your-server.com', sy_key: 'مفتاح المزامنة',
    sy_key_ph_new: 'المفتاح اللي اتعمل على المركز', sy_key_ph_set: 'محفوظ — اكتب مفتاح جديد بس لو عايز تغيره',
    sy_enabled: 'مزامنة تلقائية', sy_interval: 'كل كام ثانية (15 لحد 3600)', sy_save: 'حفظ إعدادات المزامنة',
    sy_saved: 'اتحفظت إعدادات المزامنة', sy_interval_bad: 'اكتب رقم ثواني من 15 لحد 3600', sy_url_bad: 'العنوان لازم يبدأ بـ https:// أو http://',
    sy_now: 'زامن دلوقتي', sy_now_unset: 'اكتب عنوان المركز والمفتاح الأول', sy_running: 'بيتزامن…', sy_done: 'المزامنة خلصت: اتبعت {p} واتجاب {q}',
    sy_done_err: 'المزامنة خلصت: اتبعت {p} واتجاب {q}، و{e} تغيير فيهم مشكلة',
    sy_st_off: 'المزامنة مقفولة', sy_st_ok: 'متزامن', sy_st_offline: 'مفيش اتصال بالمركز', sy_st_err: 'آخر مزامنة فشلت',
    sy_st_never: 'لسه متزامنش', sy_st_nourl: 'المزامنة مش متظبطة',
    sy_f_hub: 'المركز', sy_f_none: 'مش متحدد', sy_f_auto: 'التلقائي', sy_f_every: 'كل {n} ثانية', sy_f_off: 'مقفول',
    sy_f_last_ok: 'آخر مزامنة ناجحة', sy_f_last_try: 'آخر محاولة', sy_f_last_stats: 'نتيجة آخر مزامنة',
    sy_f_pending: 'تغييرات مستنية تتبعت', sy_f_hub_keys: 'مفاتيح شغالة على الجهاز ده',
    sy_stats: 'اتبعت {p} · اتجاب {q}', sy_stats_err: 'اتبعت {p} · اتجاب {q} · مشاكل {e}',
    sy_detail: 'التفاصيل:',
    sy_key_name: 'اسم الجهاز اللي هياخد المفتاح', sy_key_name_ph: 'مثلاً: جهاز الاستقبال', sy_key_create: 'عمل مفتاح جديد',
    sy_key_once: 'انسخ المفتاح ده دلوقتي واكتبه في إعدادات المزامنة على الجهاز التاني. مش هيظهر تاني.',
    sy_key_for: 'مفتاح «{n}»', sy_key_hide: 'خلاص، نسخته', sy_keys_none: 'لسه مفيش مفاتيح اتعملت على الجهاز ده.',
    sy_th_name: 'الاسم', sy_th_created: 'اتعمل', sy_th_seen: 'آخر استخدام', sy_th_state: 'الحالة',
    sy_active: 'شغال', sy_revoked: 'اتلغى {d}', sy_revoke: 'إلغاء المفتاح',
    sy_revoke_q: 'تلغي مفتاح «{n}»؟ الجهاز اللي بيستخدمه مش هيقدر يتزامن تاني غير بمفتاح جديد.', sy_revoked_ok: 'المفتاح اتلغى',
    sy_never_used: 'لسه ما اتستخدمش',
    sy_pill_ok: 'متزامن', sy_pill_ok_min: 'متزامن من {n} دقيقة', sy_pill_ok_now: 'متزامن دلوقتي', sy_pill_wait: 'مستني أول مزامنة',
    sy_pill_offline: 'مفيش إنترنت — {n} تغيير هيتزامن لما الاتصال يرجع', sy_pill_offline0: 'مفيش إنترنت — شغال على الجهاز',
    sy_pill_err: 'مشكلة في المزامنة', sy_pill_server: 'سيرفر أونلاين',
    sy_pill_down: 'مفيش اتصال بالبرنامج — بحاول تاني لوحدي',
    sy_pill_s_offline: 'مفيش إنترنت · {n}', sy_pill_s_offline0: 'مفيش إنترنت', sy_pill_s_down: 'مفيش اتصال'
  },
  en: {
    sy_status: 'Sync status', sy_hub: 'Connection to the hub', sy_keys: 'Keys of the computers that sync with this one',
    sy_hub_note: 'This computer sends the changes made on it to the hub and brings back the hub\u2019s new changes. The hub is the clinic\u2019s online server or its main computer.',
    sy_keys_note: 'Other computers sync with this one using a key made here. A key is shown only once, when it is made.',
    sy_url: 'Hub address', sy_url_ph: 'https://your-server.com', sy_key: 'Sync key',
    sy_key_ph_new: 'The key made on the hub', sy_key_ph_set: 'Stored. Type a new one only to replace it',
    sy_enabled: 'Sync automatically', sy_interval: 'Every how many seconds (15 to 3600)', sy_save: 'Save sync settings',
    sy_saved: 'Sync settings saved', sy_interval_bad: 'Enter a number of seconds from 15 to 3600', sy_url_bad: 'The address must begin with https:// or http://',
    sy_now: 'Sync now', sy_now_unset: 'Enter the hub address and the key first', sy_running: 'Syncing\u2026', sy_done: 'Sync finished: {p} sent, {q} received',
    sy_done_err: 'Sync finished: {p} sent, {q} received, {e} with problems',
    sy_st_off: 'Sync is off', sy_st_ok: 'In sync', sy_st_offline: 'Offline', sy_st_err: 'The last sync failed',
    sy_st_never: 'Not synced yet', sy_st_nourl: 'Sync is not set up',
    sy_f_hub: 'Hub', sy_f_none: 'not set', sy_f_auto: 'Automatic', sy_f_every: 'every {n} seconds', sy_f_off: 'off',
    sy_f_last_ok: 'Last successful sync', sy_f_last_try: 'Last attempt', sy_f_last_stats: 'Last result',
    sy_f_pending: 'Changes waiting to be sent', sy_f_hub_keys: 'Keys in use on this computer',
    sy_stats: '{p} sent · {q} received', sy_stats_err: '{p} sent · {q} received · {e} problems',
    sy_detail: 'Details:',
    sy_key_name: 'Name of the computer that gets the key', sy_key_name_ph: 'e.g. Reception desk', sy_key_create: 'Make a new key',
    sy_key_once: 'Copy this key now and enter it in the sync settings of the other computer. It will not be shown again.',
    sy_key_for: 'Key \u201c{n}\u201d', sy_key_hide: 'Done, I copied it', sy_keys_none: 'No keys have been made on this computer yet.',
    sy_th_name: 'Name', sy_th_created: 'Made', sy_th_seen: 'Last used', sy_th_state: 'State',
    sy_active: 'Active', sy_revoked: 'Revoked {d}', sy_revoke: 'Revoke key',
    sy_revoke_q: 'Revoke the key \u201c{n}\u201d? The computer using it cannot sync again until it gets a new key.', sy_revoked_ok: 'Key revoked',
    sy_never_used: 'not used yet',
    sy_pill_ok: 'Synced', sy_pill_ok_min: 'Synced {n} min ago', sy_pill_ok_now: 'Synced just now', sy_pill_wait: 'Waiting for the first sync',
    sy_pill_offline: 'Offline \u2014 {n} changes will sync when back online', sy_pill_offline0: 'Offline \u2014 working locally',
    sy_pill_err: 'Sync problem', sy_pill_server: 'Online server',
    sy_pill_down: 'No connection to the server \u2014 retrying automatically',
    sy_pill_s_offline: 'Offline \u00b7 {n}', sy_pill_s_offline0: 'Offline', sy_pill_s_down: 'No connection'
  }
};
// The sync texts of the server, in words a user can act on. The hub's own
// reason follows "hub replied <status>: " and is translated in turn.
var SYNC_ERRS = [
  [/^offline - /, 'مفيش اتصال بالمركز. التغييرات محفوظة على الجهاز ده وهتتزامن لوحدها لما الاتصال يرجع.',
    'Offline: the hub cannot be reached. The changes are kept on this computer and will sync by themselves when the connection is back.'],
  [/^hub replied 401: invalid or revoked sync key/, 'المركز رفض مفتاح المزامنة: المفتاح غلط أو اتلغى. اكتب مفتاح صحيح اتعمل على المركز.',
    'The hub refused the sync key: it is wrong or was revoked. Enter a valid key made on the hub.'],
  [/^hub refused (\d+) changes/, 'المركز رفض {1} تغيير: محتاجين صلاحية أو موافقة على الجهاز الرئيسي. التغييرات فاضلة على الجهاز ده وهتتبعت تاني في كل مزامنة.',
    'The hub refused {1} changes: they need a permission or an approval on the main computer. They stay on this computer and are offered again at every sync.'],
  [/^hub replied (\d+): ?(.*)$/, 'المركز رد بخطأ ({1}): {2}', 'The hub answered with an error ({1}): {2}'],
  [/^sync is not configured/, 'المزامنة مش متظبطة: اكتب عنوان المركز والمفتاح الأول.', 'Sync is not set up: enter the hub address and the key first.'],
  [/^a sync is already running/, 'فيه مزامنة شغالة دلوقتي؛ استنى لما تخلص.', 'A sync is already running; wait until it finishes.'],
  [/^sync URL must look like/, 'عنوان المركز لازم يكون زي https://your-server.com', 'The hub address must look like https://your-server.com'],
  [/^patient data must travel encrypted/, 'بيانات المرضى لازم تتبعت مشفرة: استخدم https:// (الـ http مسموح بس جوه شبكة العيادة).',
    'Patient data must travel encrypted: use https:// (http is allowed only inside the clinic LAN).'],
  [/^invalid or revoked sync key/, 'مفتاح المزامنة غلط أو اتلغى.', 'The sync key is wrong or was revoked.'],
  // the hub's reasons for a refused row
  [/^money changes need approval on the main computer/, 'تغييرات الفلوس محتاجة موافقة على الجهاز الرئيسي.', 'Money changes need approval on the main computer.'],
  [/^refund needs approval on the main computer/, 'رد الفلوس محتاج موافقة على الجهاز الرئيسي.', 'A refund needs approval on the main computer.'],
  [/^existing invoice changes need approval/, 'تعديل فاتورة موجودة محتاج موافقة على الجهاز الرئيسي.', 'Changing an existing invoice needs approval on the main computer.'],
  [/^lab-cost changes need approval/, 'تغيير تكلفة المعمل محتاج موافقة على الجهاز الرئيسي.', 'Changing a lab cost needs approval on the main computer.'],
  [/^patient deletion needs approval/, 'حذف المريض محتاج موافقة على الجهاز الرئيسي.', 'Deleting a patient needs approval on the main computer.'],
  [/^permission denied for device push: (\w+)/, 'الحساب اللي على الجهاز ده مش مسموحله يغيّر {T1}.', 'The account of this computer is not allowed to change {T1}.'],
  [/^medical-record permission required/, 'محتاج صلاحية السجل الطبي.', 'The medical-record permission is needed.'],
  [/^restore permission required/, 'محتاج صلاحية استرجاع المحذوفات.', 'The permission to restore deleted items is needed.'],
  [/^non-finite numeric value/, 'فيه رقم مش صحيح.', 'A number is not valid.'],
  [/^invalid device push value/, 'فيه قيمة مش صحيحة.', 'A value is not valid.'],
  [/^payment belongs to a different patient/, 'الدفعة مربوطة بعلاج أو فاتورة لمريض تاني.', 'The payment points at another patient\u2019s treatment or invoice.'],
  [/^salary expense does not match payroll/, 'مصروف المرتب مش مطابق لكشف المرتبات.', 'The salary expense does not match the payroll.'],
  [/^owner account cannot be created by sync push/, 'مينفعش حساب مالك يتعمل بالمزامنة.', 'An owner account cannot be made by sync.'],
  [/^owner role cannot be granted or removed/, 'وظيفة المالك مينفعش تتدي أو تتشال بالمزامنة.', 'The owner role cannot be given or taken away by sync.'],
  [/^a clinic computer can only update its own account/, 'جهاز العيادة يقدر يعدّل حسابه هو بس.', 'A clinic computer can only change its own account.'],
  [/^change dated in the future/, 'تاريخ التغيير في المستقبل؛ اتأكد من ساعة الجهاز ده.', 'The change is dated in the future; check this computer\u2019s clock.'],
  [/^the computer's user is not active/, 'حساب الجهاز ده متوقف.', 'The account of this computer is not active.']
];
// Names of the synchronised tables, for a refused row.
var SYNC_TABLES = {
  users: ['المستخدمين', 'users'], patients: ['المرضى', 'patients'], appointments: ['المواعيد', 'appointments'],
  treatments: ['العلاج', 'treatments'], invoices: ['الفواتير', 'invoices'], invoice_items: ['بنود الفواتير', 'invoice items'],
  payments: ['المدفوعات', 'payments'], queue: ['قائمة الانتظار', 'the waiting queue'], teeth: ['خريطة الأسنان', 'the dental chart'],
  records: ['السجل الطبي', 'medical records'], attachments: ['المرفقات', 'attachments'], inventory: ['المخزن', 'stock'],
  stock_moves: ['حركة المخزن', 'stock moves'], expenses: ['المصروفات', 'expenses'], employees: ['الموظفين', 'staff'],
  payroll: ['المرتبات', 'payroll'], installments: ['الأقساط', 'installments'], treatment_plans: ['خطط العلاج', 'treatment plans'],
  lab_orders: ['طلبات المعمل', 'lab orders'], lab_payments: ['مدفوعات المعمل', 'lab payments'], leads: ['العملاء المحتملين', 'leads']
};
export function syncTableName(tbl, lang) {
  var n = SYNC_TABLES[tbl];
  return n ? n[lang === 'en' ? 1 : 0] : String(tbl || '');
}
export function syncErrText(msg, lang) {
  msg = String(msg == null ? '' : msg);
  lang = (lang || LANG) === 'en' ? 'en' : 'ar';
  for (var i = 0; i < SYNC_ERRS.length; i++) {
    var m = SYNC_ERRS[i][0].exec(msg);
    if (!m) continue;
    var out = SYNC_ERRS[i][lang === 'en' ? 2 : 1];
    return out.replace(/\{(T?)(\d)\}/g, function (x, tbl, n) {
      var v = m[Number(n)] || '';
      if (tbl) return syncTableName(v, lang);
      return n === '2' ? syncErrText(v, lang) : v;
    });
  }
  return trErr(msg, lang);
}
// What follows the main words: the technical part of an offline text (the
// transfer library's words, for whoever fixes the connection), or the first
// row the hub refused with its reason in words.
export function syncErrDetail(msg, lang) {
  msg = String(msg || '');
  lang = (lang || LANG) === 'en' ? 'en' : 'ar';
  var m = /^offline - [^(]*\((.*)\)\s*$/.exec(msg);
  if (m) return m[1];
  m = /^hub refused \d+ changes.*\(first: (\w*) (\S*): (.*)\)\s*$/.exec(msg);
  if (m) {
    return (lang === 'en' ? 'first refused: ' : 'أول تغيير اترفض: ') + syncTableName(m[1], lang) +
      (m[2] ? ' (\u2068' + m[2].slice(0, 8) + '\u2069)' : '') + ' \u2014 ' + syncErrText(m[3], lang);
  }
  return '';
}
export function syT(key, vals) {
  return t(key).replace(/\{(\w)\}/g, function (x, k) { return vals && vals[k] != null ? String(vals[k]) : x; });
}
// What the pill says, from the status record and whether the server answers.
// Pure, so the states can be checked in the page: {text, short, kind, title}
// or null; the short text is what a narrow window shows.
export function syncPillState(st, serverDown, nowSec) {
  var s = syncPillFull(st, serverDown, nowSec);
  if (s && !s.short) s.short = s.text;
  return s;
}
function syncPillFull(st, serverDown, nowSec) {
  if (serverDown) return { text: t('sy_pill_down'), short: t('sy_pill_s_down'), kind: 'down', title: '' };
  if (!st) return null;
  var err = String(st.last_error || '');
  if (st.enabled) {
    if (err.indexOf('offline') === 0) {
      var n = Number(st.pending) || 0;
      return { text: n ? syT('sy_pill_offline', { n: n }) : t('sy_pill_offline0'), short: n ? syT('sy_pill_s_offline', { n: n }) : t('sy_pill_s_offline0'),
        kind: 'offline', title: syncErrText(err) };
    }
    if (err) return { text: t('sy_pill_err'), kind: 'warn', title: syncErrText(err) };
    if (!st.last_ok) return { text: t('sy_pill_wait'), kind: 'ok', title: '' };
    var min = Math.max(0, Math.floor(((nowSec || Date.now() / 1000) - Number(st.last_ok)) / 60));
    return { text: min ? syT('sy_pill_ok_min', { n: min }) : t('sy_pill_ok_now'), short: t('sy_pill_ok'), kind: 'ok', title: fmtTs(st.last_ok) };
  }
  if (Number(st.hub_keys) > 0 && st.online_ui) return { text: t('sy_pill_server'), kind: 'server', title: '' };
  return null;
}
/* ------------------------------------------------------------ the pill */
var SYNC_PILL = { st: null, down: false, timer: null };
function syncPillEl() {
  var el = $('syncPill');
  if (el) return el;
  var bar = document.querySelector('#topBar .top-actions');
  if (!bar) return null;
  el = document.createElement('button');
  el.type = 'button';
  el.id = 'syncPill';
  el.className = 'sync-pill';
  el.hidden = true;
  el.innerHTML = '<i class="sync-dot" aria-hidden="true"></i><span class="sp-long"></span><span class="sp-short"></span>';
  bar.insertBefore(el, bar.firstChild);
  return el;
}
function drawSyncPill() {
  var el = syncPillEl();
  if (!el) return;
  var s = ME ? syncPillState(SYNC_PILL.st, SYNC_PILL.down) : null;
  el.hidden = !s;
  if (!s) return;
  el.setAttribute('data-kind', s.kind);
  el.querySelector('.sp-long').textContent = s.text;
  el.querySelector('.sp-short').textContent = s.short;
  el.title = s.title ? s.text + ' \u2014 ' + s.title : s.text;
  // not disabled for the others, so the tooltip with the error still shows
  el.setAttribute('aria-disabled', String(!hasPerm('sync.admin')));
}
function schedulePill() {
  clearTimeout(SYNC_PILL.timer);
  // while the server does not answer, ask more often so the notice clears soon
  SYNC_PILL.timer = setTimeout(readSyncPill, SYNC_PILL.down ? 5000 : 30000);
}
export async function readSyncPill() {
  clearTimeout(SYNC_PILL.timer);
  if (!ME) return;
  try {
    var r = await api('/api/sync/status');
    SYNC_PILL.st = r && r.sync ? r.sync : null;
  } catch (e) { /* a network failure is recorded by the api wrapper below */ }
  drawSyncPill();
  schedulePill();
}
/* ------------------------------------------------------------ the panel */
export var SYNC = { status: null, keys: null, busy: false, fresh: null, lang: '', loadedAt: 0, loading: null };
export function syncFld(label, inner, cls) {
  return '<label class="fld' + (cls ? ' ' + cls : '') + '"><span>' + esc(t(label)) + '</span>' + inner + '</label>';
}
function buildOnlinePanel(box) {
  box.innerHTML =
    '<section class="sy-sec" id="syStatusSec"><div class="panel-head"><h3>' + esc(t('sy_status')) + '</h3>' +
    '<button type="button" class="btn primary small" id="syNow" data-sy-now><svg class="ic sm"><use href="#i-restore"/></svg><span>' + esc(t('sy_now')) + '</span></button></div>' +
    '<div id="syStatus" aria-live="polite"></div></section>' +
    '<section class="sy-sec"><h3>' + esc(t('sy_hub')) + '</h3><p class="muted sy-note">' + esc(t('sy_hub_note')) + '</p>' +
    '<form id="syConfig" class="form-grid" novalidate>' +
    syncFld('sy_url', '<input name="url" dir="ltr" autocomplete="off" spellcheck="false" placeholder="' + esc(t('sy_url_ph')) + '">', 'wide') +
    syncFld('sy_key', '<input name="key" type="password" dir="ltr" autocomplete="new-password" spellcheck="false">') +
    syncFld('sy_interval', '<input name="interval" inputmode="numeric" dir="ltr">') +
    '<label class="chk wide"><input type="checkbox" name="enabled"> <span>' + esc(t('sy_enabled')) + '</span></label>' +
    '<div class="btn-row wide"><button type="submit" class="btn primary">' + esc(t('sy_save')) + '</button></div></form></section>' +
    '<section class="sy-sec"><h3>' + esc(t('sy_keys')) + '</h3><p class="muted sy-note">' + esc(t('sy_keys_note')) + '</p>' +
    '<form id="syKeyForm" class="sy-keyform" novalidate>' +
    syncFld('sy_key_name', '<input name="name" maxlength="60" dir="auto" placeholder="' + esc(t('sy_key_name_ph')) + '">') +
    '<button type="submit" class="btn primary"><svg class="ic sm"><use href="#i-key"/></svg><span>' + esc(t('sy_key_create')) + '</span></button></form>' +
    '<div id="syFresh"></div><div class="tbl-wrap"><table class="tbl sy-keys" id="syKeys"></table></div></section>';
  box.querySelector('#syConfig').addEventListener('submit', saveSyncConfig);
  box.querySelector('#syKeyForm').addEventListener('submit', createSyncKey);
  box.querySelector('#syConfig').addEventListener('input', function (e) { kitMark(e.target, ''); });
}
function fillSyncForm() {
  var f = $('syConfig');
  var st = SYNC.status;
  if (!f || !st) return;
  f.elements.url.value = st.url || '';
  f.elements.key.value = '';
  f.elements.key.placeholder = t(st.has_key ? 'sy_key_ph_set' : 'sy_key_ph_new');
  f.elements.interval.value = st.interval != null ? String(st.interval) : '60';
  f.elements.enabled.checked = !!st.enabled;
  f.setAttribute('data-filled', '1');
}
function syncHeadline(st) {
  var err = String(st.last_error || '');
  if (!st.url) return ['off', 'sy_st_nourl'];
  if (err.indexOf('offline') === 0) return ['warn', 'sy_st_offline'];
  if (err) return ['off', 'sy_st_err'];
  if (st.last_ok) return ['ok', 'sy_st_ok'];
  return [st.enabled ? 'acc' : '', st.enabled ? 'sy_st_never' : 'sy_st_off'];
}
function syncStatsText(s) {
  if (!s || typeof s !== 'object') return '';
  var v = { p: Number(s.pushed) || 0, q: Number(s.pulled) || 0, e: Number(s.errors) || 0 };
  return syT(v.e ? 'sy_stats_err' : 'sy_stats', v);
}
function drawSyncStatus() {
  var box = $('syStatus');
  if (!box) return;
  var st = SYNC.status;
  drawSyncBusy();
  if (!st) { box.innerHTML = '<div class="list-empty">…</div>'; return; }
  var h = syncHeadline(st);
  var stats = st.last_stats;
  if (typeof stats === 'string') { try { stats = JSON.parse(stats); } catch (e) { stats = null; } }
  var rows = [
    ['sy_f_hub', st.url ? '<bdi dir="ltr" class="mono">' + esc(st.url) + '</bdi>' : '<span class="muted">' + esc(t('sy_f_none')) + '</span>'],
    ['sy_f_auto', esc(st.enabled ? syT('sy_f_every', { n: st.interval }) : t('sy_f_off'))],
    ['sy_f_last_ok', tsHtml(st.last_ok)],
    ['sy_f_last_try', tsHtml(st.last_try)],
    ['sy_f_pending', '<b>' + esc(String(Number(st.pending) || 0)) + '</b>'],
    ['sy_f_hub_keys', esc(String(Number(st.hub_keys) || 0))]
  ];
  var statsText = syncStatsText(stats);
  if (statsText) rows.splice(4, 0, ['sy_f_last_stats', esc(statsText)]);
  var err = String(st.last_error || '');
  var errHtml = '';
  if (err) {
    var offline = err.indexOf('offline') === 0;
    var detail = syncErrDetail(err);
    errHtml = '<div class="sy-err ' + (offline ? 'offline' : 'fail') + '" role="alert"><p>' + esc(syncErrText(err)) + '</p>' +
      (!detail ? '' : offline ? '<small class="muted">' + esc(t('sy_detail')) + ' <bdi dir="ltr">' + esc(detail) + '</bdi></small>'
        : '<small class="sy-first">' + esc(detail) + '</small>') + '</div>';
  }
  box.innerHTML = '<div class="sy-head"><span class="chip ' + h[0] + '" id="syState">' + esc(t(h[1])) + '</span></div>' + errHtml +
    '<dl class="sy-facts">' + rows.map(function (r) { return '<div><dt>' + esc(t(r[0])) + '</dt><dd>' + r[1] + '</dd></div>'; }).join('') + '</dl>';
}
function drawSyncKeys() {
  var tbl = $('syKeys');
  if (!tbl) return;
  var keys = SYNC.keys || [];
  var head = '<thead><tr><th>' + esc(t('sy_th_name')) + '</th><th>' + esc(t('sy_th_created')) + '</th><th>' + esc(t('sy_th_seen')) +
    '</th><th>' + esc(t('sy_th_state')) + '</th><th></th></tr></thead>';
  if (!keys.length) {
    tbl.innerHTML = head + '<tbody><tr><td colspan="5" class="empty">' + esc(t('sy_keys_none')) + '</td></tr></tbody>';
    return;
  }
  tbl.innerHTML = head + '<tbody>' + keys.map(function (k) {
    var state = k.revoked_at ? '<span class="chip off">' + esc(syT('sy_revoked', { d: fmtTs(k.revoked_at) })) + '</span>'
      : '<span class="chip ok">' + esc(t('sy_active')) + '</span>';
    return '<tr data-key-id="' + esc(k.id) + '"><td><bdi>' + esc(k.name) + '</bdi></td><td>' + tsHtml(k.created_at) + '</td><td>' +
      (k.last_seen ? tsHtml(k.last_seen) : '<span class="muted">' + esc(t('sy_never_used')) + '</span>') + '</td><td>' + state + '</td><td><div class="acts">' +
      (k.revoked_at ? '' : '<button type="button" class="btn small danger" data-sy-revoke="' + esc(k.id) + '"><svg class="ic sm"><use href="#i-trash"/></svg><span>' +
        esc(t('sy_revoke')) + '</span></button>') + '</div></td></tr>';
  }).join('') + '</tbody>';
}
// The plain key is shown once, right after it was made, until the user says
// it was copied; it is never stored by the page.
function drawSyncFresh() {
  var box = $('syFresh');
  if (!box) return;
  var k = SYNC.fresh;
  if (!k) { box.innerHTML = ''; return; }
  box.innerHTML = '<div class="sy-fresh"><b>' + esc(syT('sy_key_for', { n: k.name })) + '</b>' +
    '<div class="sy-fresh-key"><code class="mono" dir="ltr" id="syFreshKey" data-selall>' + esc(k.key) + '</code>' +
    '<button type="button" class="btn ghost small" data-sy-copy><svg class="ic sm"><use href="#i-copy"/></svg><span>' + esc(t('copy')) + '</span></button></div>' +
    '<p class="warn-note">' + esc(t('sy_key_once')) + '</p>' +
    '<button type="button" class="btn ghost small" data-sy-hide>' + esc(t('sy_key_hide')) + '</button></div>';
}
// "Sync now" waits for a hub address and a key: without them a pass can only fail.
function drawSyncBusy() {
  var b = $('syNow');
  if (!b) return;
  var ready = !!(SYNC.status && SYNC.status.url && SYNC.status.has_key);
  b.disabled = SYNC.busy || !ready;
  b.title = ready ? '' : t('sy_now_unset');
  b.classList.toggle('busy', SYNC.busy);
  b.setAttribute('aria-busy', String(SYNC.busy));
  b.querySelector('span').textContent = t(SYNC.busy ? 'sy_running' : 'sy_now');
}
async function loadSyncPanel() {
  if (SYNC.loading) return SYNC.loading;
  SYNC.loading = (async function () {
    try {
      var r = await Promise.all([api('/api/sync/status'), api('/api/sync/keys')]);
      SYNC.status = r[0] && r[0].sync ? r[0].sync : null;
      SYNC.keys = r[1] && Array.isArray(r[1].keys) ? r[1].keys : [];
      SYNC.loadedAt = Date.now();
      SYNC_PILL.st = SYNC.status;
      drawSyncPill();
    } catch (e) {
      showMsg(e.message, 'err');
    } finally {
      SYNC.loading = null;
    }
    var f = $('syConfig');
    if (f && !f.hasAttribute('data-filled')) fillSyncForm();
    drawSyncStatus();
    drawSyncKeys();
  })();
  return SYNC.loading;
}
// Called when the tab opens and on every redraw of the settings view: the
// form keeps what the user typed; the panel is built anew only when the
// language changed, and read again when it was last read a while ago.
export function renderOnlinePanel() {
  var box = $('onlinePanel');
  if (!box || !hasPerm('sync.admin')) return;
  if (SYNC.lang !== LANG || !box.firstChild) {
    var typed = null;
    var f = $('syConfig');
    if (f && f.hasAttribute('data-filled')) typed = { url: f.elements.url.value, key: f.elements.key.value, interval: f.elements.interval.value, enabled: f.elements.enabled.checked };
    SYNC.lang = LANG;
    buildOnlinePanel(box);
    if (typed && SYNC.status) {
      fillSyncForm();
      f = $('syConfig');
      f.elements.url.value = typed.url;
      f.elements.key.value = typed.key;
      f.elements.interval.value = typed.interval;
      f.elements.enabled.checked = typed.enabled;
    }
    drawSyncStatus();
    drawSyncKeys();
    drawSyncFresh();
    drawSyncBusy();
  }
  if (Date.now() - SYNC.loadedAt > 3000) loadSyncPanel();
}
async function saveSyncConfig(e) {
  e.preventDefault();
  var f = e.target;
  var url = f.elements.url.value.trim();
  var iv = toAsciiDigits(f.elements.interval.value).trim();
  var bad = false;
  if (url && !/^https?:\/\/\S/i.test(url)) { kitMark(f.elements.url, t('sy_url_bad')); bad = true; }
  if (iv && !(/^\d+$/.test(iv) && Number(iv) >= 15 && Number(iv) <= 3600)) { kitMark(f.elements.interval, t('sy_interval_bad')); bad = true; }
  if (bad) { var first = f.querySelector('.bad'); if (first) first.focus(); return; }
  var body = { url: url, enabled: f.elements.enabled.checked, interval: iv ? Number(iv) : 60 };
  var key = f.elements.key.value.trim();
  if (key) body.key = key;
  var btn = f.querySelector('[type=submit]');
  btn.disabled = true;
  try {
    var r = await api('/api/sync/config', 'PUT', body);
    if (r && r.sync) {
      SYNC.status = r.sync;
      SYNC_PILL.st = r.sync;
      fillSyncForm();
      drawSyncStatus();
      drawSyncPill();
      showMsg(t('sy_saved'), 'ok');
    }
  } catch (ex) {
    var raw = ex.data && ex.data.error ? ex.data.error : '';
    var text = raw ? syncErrText(raw) : ex.message;
    if (ex.status === 400 && /^(sync URL|patient data)/.test(raw)) kitMark(f.elements.url, text);
    showMsg(text, 'err');
  } finally {
    btn.disabled = false;
  }
}
async function syncNow() {
  if (SYNC.busy) return;
  SYNC.busy = true;
  drawSyncBusy();
  try {
    var r = await api('/api/sync/now', 'POST');
    var s = (r && r.stats) || {};
    var v = { p: Number(s.pushed) || 0, q: Number(s.pulled) || 0, e: Number(s.errors) || 0 };
    showMsg(syT(v.e ? 'sy_done_err' : 'sy_done', v), 'ok');
  } catch (ex) {
    var raw = ex.data && ex.data.error ? String(ex.data.error) : '';
    // another pass holds the lock: a notice, not a failure of this computer
    // (and an unreachable hub is a state to wait out, told as plainly)
    if (raw.indexOf('a sync is already running') === 0 || raw.indexOf('offline') === 0) showMsg(syncErrText(raw), 'pending');
    else showMsg(raw ? syncErrText(raw) : ex.message, 'err');
  } finally {
    SYNC.busy = false;
    drawSyncBusy();
    SYNC.loadedAt = 0;
    await loadSyncPanel();
  }
}
async function createSyncKey(e) {
  e.preventDefault();
  var f = e.target;
  var name = f.elements.name.value.trim();
  var btn = f.querySelector('[type=submit]');
  btn.disabled = true;
  try {
    var r = await api('/api/sync/keys', 'POST', { name: name });
    if (r && r.key) {
      SYNC.fresh = { name: name || 'clinic', key: r.key };
      f.elements.name.value = '';
      drawSyncFresh();
      SYNC.loadedAt = 0;
      await loadSyncPanel();
      var k = $('syFreshKey');
      if (k) selectAllOf(k);
    }
  } catch (ex) {
    showMsg(ex.message, 'err');
  } finally {
    btn.disabled = false;
  }
}
async function revokeSyncKey(id) {
  var k = (SYNC.keys || []).find(function (x) { return String(x.id) === String(id); });
  if (!k) return;
  if (!(await odonixConfirm(syT('sy_revoke_q', { n: k.name }), t('sy_revoke'), true))) return;
  try {
    await api('/api/sync/keys/' + encodeURIComponent(id), 'DELETE');
    showMsg(t('sy_revoked_ok'), 'ok');
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
  SYNC.loadedAt = 0;
  await loadSyncPanel();
}
async function copySyncKey(btn) {
  var el = $('syFreshKey');
  if (!el) return;
  selectAllOf(el);
  try { await navigator.clipboard.writeText(el.textContent); } catch (e) {
    try { document.execCommand('copy'); } catch (e2) { /* selected for a manual copy */ }
  }
  btn.querySelector('span').textContent = t('copied');
}
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-sy-now], [data-sy-revoke], [data-sy-copy], [data-sy-hide], #syncPill');
  if (!el) return;
  if (el.hasAttribute('data-sy-now')) syncNow();
  else if (el.hasAttribute('data-sy-revoke')) revokeSyncKey(el.getAttribute('data-sy-revoke'));
  else if (el.hasAttribute('data-sy-copy')) copySyncKey(el);
  else if (el.hasAttribute('data-sy-hide')) { SYNC.fresh = null; drawSyncFresh(); }
  else if (el.id === 'syncPill' && hasPerm('sync.admin')) {
    showView('settings');
    openSettingsTab('online');
  }
});
/* ------------------------------------------------------------ events and registration */

// The service worker keeps the shell available while the server is down.
// Browsers allow it only on secure origins, which loopback addresses count as.
function onlineBoot() {
  var h = location.hostname;
  var ok = location.protocol === 'https:' || h === 'localhost' || h === '127.0.0.1';
  if (ok && 'serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js').catch(function (e) { console.warn('service worker', e); });
  }
  SYNC_PILL.down = false;
  readSyncPill();
}
function onlineRefresh() {
  readSyncPill();
  if (CURRENT_VIEW === 'settings' && SETTINGS_TAB === 'online' && $('syStatus')) {
    SYNC.loadedAt = 0;
    loadSyncPanel();
  }
}
window.addEventListener('online', function () { if (ME) readSyncPill(); });

// Any call that fails at the network level turns the pill into the
// "no connection" notice until a call gets through again.
function syncEvent(msg) {
  if (!msg) return;
  if (msg.type === 'network') {
    if (msg.down !== SYNC_PILL.down) { SYNC_PILL.down = msg.down; drawSyncPill(); schedulePill(); }
  } else if (msg.type === 'sync') {
    onlineRefresh();
  }
}

register({
  texts: TEXTS,
  boot: onlineBoot,
  onLanguage: drawSyncPill,
  onEvent: syncEvent,
  settingsPanel: {
    tab: 'online',
    allowed: function () { return hasPerm('sync.admin'); },
    open: renderOnlinePanel,
    render: renderOnlinePanel
  }
});
