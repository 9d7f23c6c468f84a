// Settings panel: the audit trail in plain words.

import { fmtD, tsHtml } from '../../kit/dates.js';
import { showMsg } from '../../kit/dialogs.js';
import { $ } from '../../kit/dom.js';
import { LANG, t } from '../../kit/lang.js';
import { clipHtml, esc, searchHit } from '../../kit/text.js';
import { fmtTime12 } from '../../kit/times.js';
import { api, quietGet } from '../../shell/api.js';
import { hasPerm } from '../../shell/perms.js';
import { register } from '../../shell/registry.js';
import { APPTS, DOCTORS, PATIENTS, QUEUE } from '../../shell/state.js';
import { statusLabel } from '../appointments.js';
import { setTrash, TRASH } from './trash.js';
import { setUsers, USERS } from './users.js';

var AUDIT = null;
async function loadAudit() {
  try {
    AUDIT = (await api('/api/audit')).audit || [];
    // full names of the staff, and the names of trashed patients, for the plain-words view
    if (!USERS && hasPerm('users.admin')) { try { setUsers(await api('/api/users')); } catch (e) { /* user names stay */ } }
    if (!TRASH && hasPerm('trash.restore')) {
      var gone = await quietGet('/api/patients?include_deleted=1', 'patients');
      setTrash((gone || []).filter(function (p) { return p.deleted_at; }));
    }
    drawAudit();
  } catch (e) {
    showMsg(e.message, 'err');
  }
}
// The audit trail in plain words: who (full name), what was done, to what
// (the patient, appointment or account by name) and what changed.
var AUDIT_WORDS = {
  ar: {
    create: 'إضافة', update: 'تعديل', soft_delete: 'حذف', restore: 'استرجاع من سلة المحذوفات', login: 'تسجيل دخول',
    login_failed: 'محاولة دخول غلط', permissions: 'تغيير الصلاحيات', setup: 'إنشاء حساب المالك', register: 'إنشاء حساب',
    recovery_verify: 'تحقق بكود الاسترجاع', recovery_complete_change: 'تغيير كلمة المرور بكود الاسترجاع',
    recovery_complete_keep: 'استرجاع الحساب', recovery_code_set: 'كود استرجاع جديد', password_change: 'تغيير كلمة المرور',
    queue_add: 'إضافة لقائمة الانتظار', queue_status: 'حالة الانتظار: {s}',
    e_patients: 'ملف المريض', e_appointments: 'موعد', e_queue: 'قائمة الانتظار', e_users: 'حساب', e_settings: 'إعدادات العيادة',
    e_treatments: 'علاج', e_payments: 'دفع', e_records: 'سجل إكلينيكي', e_attachments: 'مرفق', e_invoices: 'فاتورة',
    changed: 'اتغير: {x}', status_to: 'الحالة بقت: {x}', at: '{d} الساعة {t}'
  },
  en: {
    create: 'Added', update: 'Changed', soft_delete: 'Deleted', restore: 'Restored from the trash', login: 'Signed in',
    login_failed: 'Failed sign-in', permissions: 'Permissions changed', setup: 'Owner account created', register: 'Account created',
    recovery_verify: 'Recovery code checked', recovery_complete_change: 'Password changed with the recovery code',
    recovery_complete_keep: 'Account recovered', recovery_code_set: 'New recovery code', password_change: 'Password changed',
    queue_add: 'Added to the waiting list', queue_status: 'Waiting list: {s}',
    e_patients: 'Patient file', e_appointments: 'Appointment', e_queue: 'Waiting list', e_users: 'Account', e_settings: 'Clinic settings',
    e_treatments: 'Treatment', e_payments: 'Payment', e_records: 'Clinical record', e_attachments: 'Attachment', e_invoices: 'Invoice',
    changed: 'Changed: {x}', status_to: 'Status now: {x}', at: '{d} at {t}'
  }
};
function auditWord(k) { var d = AUDIT_WORDS[LANG === 'en' ? 'en' : 'ar']; return Object.prototype.hasOwnProperty.call(d, k) ? d[k] : null; }
export function auditAction(a) {
  var act = String(a.action || '');
  if (act.indexOf('queue_') === 0 && act !== 'queue_add') return auditWord('queue_status').replace('{s}', statusLabel('q_', act.slice(6)));
  return auditWord(act) || act;
}
export function auditWho(a) {
  var u = ((USERS && USERS.users) || []).concat(DOCTORS).find(function (x) { return String(x.id) === String(a.user_id); });
  return u ? u.full_name || u.username : a.username || '';
}
export function auditObject(a) {
  var kind = auditWord('e_' + a.entity) || a.entity || '';
  var id = String(a.entity_id == null ? '' : a.entity_id);
  var same = function (x) { return String(x.id) === id; };
  var name = '';
  if (a.entity === 'patients') { var p = PATIENTS.find(same) || (TRASH || []).find(same); name = p ? p.name : ''; }
  else if (a.entity === 'appointments') { var ap = APPTS.find(same); name = ap ? ap.patient_name + ' \u00b7 ' + fmtD(ap.date) + ' ' + fmtTime12(ap.time, LANG) : ''; }
  else if (a.entity === 'queue') { var q = QUEUE.find(same); name = q ? q.patient_name : ''; }
  else if (a.entity === 'users') { var u = ((USERS && USERS.users) || []).find(same); name = u ? u.full_name || u.username : ''; }
  return kind + (name ? ': ' + name : id ? ' #' + id : '');
}
export function auditDetail(a) {
  var d = String(a.detail == null ? '' : a.detail);
  if (!d) return '';
  if (a.entity === 'patients' && a.action === 'update' && /^[a-z_,]+$/.test(d)) {
    return auditWord('changed').replace('{x}', d.split(',').map(function (k) { return t('f_' + k) === 'f_' + k ? k : t('f_' + k); })
      .join(LANG === 'en' ? ', ' : '، '));
  }
  if (a.entity === 'appointments' && a.action === 'update' && /^[a-z_]+$/.test(d)) return auditWord('status_to').replace('{x}', statusLabel('st_', d));
  if (a.action === 'queue_add') return statusLabel('q_', d);
  if (a.entity === 'patients' && a.action === 'create') return '';  // the name, already in the object column
  var m = /^(\d{4}-\d{2}-\d{2}) (\d{1,2}:\d{2})$/.exec(d);
  if (m) return auditWord('at').replace('{d}', fmtD(m[1])).replace('{t}', fmtTime12(m[2], LANG));
  return d;
}
function drawAudit() {
  AUDIT_LANG = LANG;
  var q = $('auditFilter').value;
  var rows = (AUDIT || []).map(function (a) {
    return { at: a.at, who: auditWho(a), what: auditAction(a), on: auditObject(a), detail: auditDetail(a) };
  }).filter(function (r) { return searchHit(q, [r.who, r.what, r.on, r.detail]); });
  $('auditTable').innerHTML = '<thead><tr><th>' + esc(t('audit_when')) + '</th><th>' + esc(t('audit_user')) + '</th><th>' +
    esc(t('audit_action')) + '</th><th>' + esc(t('audit_entity')) + '</th><th>' + esc(t('audit_detail')) + '</th></tr></thead><tbody>' +
    (rows.map(function (r) {
      return '<tr><td style="white-space:nowrap">' + tsHtml(r.at) + '</td><td><bdi>' + esc(r.who) + '</bdi></td>' +
        '<td><span class="chip">' + esc(r.what) + '</span></td><td>' + clipHtml(r.on) + '</td><td>' + clipHtml(r.detail) + '</td></tr>';
    }).join('') || '<tr><td colspan="5" class="empty">' + esc(t('audit_empty')) + '</td></tr>') + '</tbody>';
}
$('auditFilter').addEventListener('input', drawAudit);

document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('button[data-act="audit-reload"]');
  if (el && !el.disabled) loadAudit();
});

var AUDIT_LANG = '';
register({
  settingsPanel: {
    tab: 'audit',
    allowed: function () { return hasPerm('audit.read'); },
    open: loadAudit,
    render: function () { if (AUDIT && AUDIT_LANG !== LANG) drawAudit(); }
  }
});
