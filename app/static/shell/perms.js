// Roles and permissions, and which views a user may open.

import { t } from '../kit/lang.js';
import { isScreen } from './registry.js';
import { ME } from './state.js';

export function roleName(r) { return t('role_' + r) === 'role_' + r ? r : t('role_' + r); }
/* ------------------------------------------------------------ permissions */
export var ROLES = ['owner', 'doctor', 'receptionist', 'accountant', 'assistant', 'branch_manager'];
// Display-only names the server never checks; they follow the role alone.
var PERM_MAP = {
  approve: ['owner', 'branch_manager'],
  'patients.delete.final': ['owner', 'doctor', 'branch_manager']
};
// Role defaults, used only when the server sent no permission list.
var ROLE_DEFAULTS = {
  'users.admin': [], 'patients.write': ['branch_manager', 'receptionist', 'doctor'],
  'patients.medical': ['branch_manager', 'doctor'], 'patients.delete': ['branch_manager', 'receptionist', 'doctor'],
  'appointments.write': ['branch_manager', 'receptionist', 'doctor'],
  'queue.write': ['assistant', 'branch_manager', 'receptionist', 'doctor'], 'treatments.write': ['branch_manager', 'doctor'],
  'payments.write': ['accountant', 'receptionist', 'branch_manager'], 'finance.read': ['accountant', 'receptionist', 'branch_manager'],
  'reports.read': ['accountant', 'branch_manager'], 'attachments.write': ['branch_manager', 'receptionist', 'doctor'],
  'audit.read': ['branch_manager'], 'settings.write': ['branch_manager'], 'backup.admin': [], 'updates.admin': [],
  'trash.restore': ['branch_manager'], 'inventory.write': ['accountant', 'assistant', 'branch_manager', 'receptionist', 'doctor'],
  'employees.read': ['accountant', 'branch_manager'], 'payroll.read': ['accountant', 'branch_manager'],
  'payroll.write': ['accountant', 'branch_manager'], 'clinical.read': ['branch_manager', 'doctor'],
  'employees.write': ['branch_manager'], 'expenses.write': ['accountant', 'receptionist', 'branch_manager'],
  'whatsapp.send': ['branch_manager', 'receptionist', 'doctor'], 'whatsapp.admin': ['branch_manager'],
  'sync.admin': ['branch_manager'], crm: ['branch_manager'], lab: ['assistant', 'branch_manager', 'receptionist', 'doctor'],
  'profit.read': ['accountant', 'branch_manager']
};
// The owner's tick-list groups.
export var PERM_GROUPS = [
  ['pg_patients', ['patients.write', 'patients.medical', 'patients.delete', 'attachments.write', 'trash.restore']],
  ['pg_appts', ['appointments.write', 'queue.write']],
  ['pg_treat', ['treatments.write', 'clinical.read', 'lab']],
  ['pg_money', ['payments.write', 'finance.read', 'expenses.write', 'reports.read', 'profit.read']],
  ['pg_staff', ['employees.read', 'employees.write', 'payroll.read', 'payroll.write']],
  ['pg_clinic', ['settings.write', 'inventory.write', 'audit.read', 'crm']],
  ['pg_msg', ['whatsapp.send', 'whatsapp.admin', 'sync.admin']],
  ['pg_sensitive', ['users.admin', 'updates.admin', 'backup.admin']]
];
export function permLabel(p) { return t('perm_' + p.replace(/\./g, '_')); }
export function hasPerm(p) {
  if (!ME) return false;
  if (PERM_MAP[p]) return PERM_MAP[p].indexOf(ME.role) >= 0;
  if (ME.role === 'owner') return true;
  if (Array.isArray(ME.perms)) return ME.perms.indexOf(p) >= 0;
  return (ROLE_DEFAULTS[p] || []).indexOf(ME.role) >= 0;
}
var NAV_PERM = {
  dashboard: null, board: 'appointments.write', appointments: 'appointments.write', patients: 'patients.write',
  clinical: 'queue.write', finance: 'finance.read', expenses: 'finance.read', inventory: 'inventory.write', lab: 'lab',
  employees: 'employees.read', salaries: 'payroll.read', reports: 'reports.read', whatsapp: 'whatsapp.send', crm: 'crm',
  auto: 'whatsapp.admin', settings: ['settings.write', 'users.admin', 'backup.admin', 'audit.read', 'trash.restore', 'sync.admin'],
  cases: ['reports.read', 'clinical.read'], navWaBot: 'whatsapp.admin'
};
export function navAllowed(key) {
  if (key === 'detail' || key === 'about') return true;
  if (!isScreen(key === 'navWaBot' ? 'wabot' : key)) return false;
  var p = NAV_PERM[key];
  if (p === undefined || p === null) return true;
  if (Array.isArray(p)) return p.some(hasPerm);
  return hasPerm(p);
}
