// The lists every screen shares, read from the server.

import { api, quietGet } from './api.js';
import { applyDark } from './look.js';
import { renderAll } from './nav.js';
import { CLINIC, DOCTORS, ME, setAppts, setClinic, setDoctors, setPatients, setQueue, storeSet } from './state.js';

export function doctorName(id) {
  if (id == null || id === '') return '\u2014';
  var d = DOCTORS.find(function (x) { return String(x.id) === String(id); });
  return d ? d.full_name || d.username : '#' + id;
}
/* ---------------------------------------------------------- data loading */
export async function loadPatients() {
  if (!ME) return;  // a signed-out page has no list to load (the form kit reloads after any deletion)
  var list = await quietGet('/api/patients', 'patients');
  if (Array.isArray(list)) setPatients(list);
}
export async function loadDoctors() {
  var list = await quietGet('/api/doctors', 'doctors');
  if (Array.isArray(list)) setDoctors(list);
}
export async function loadQueue() {
  var list = await quietGet('/api/queue', 'queue');
  if (Array.isArray(list)) setQueue(list);
}
export async function loadAppts() {
  var list = await quietGet('/api/appointments', 'appointments');
  if (Array.isArray(list)) setAppts(list);
}
export async function loadSettings() {
  var r = await api('/api/settings');
  setClinic((r && r.settings) || {});
  if (!CLINIC.lang) CLINIC.lang = 'ar';
  if (CLINIC.ui_theme === 'dark' || CLINIC.ui_theme === 'light') {
    storeSet(sessionStorage, 'odonix_theme', CLINIC.ui_theme);
    applyDark(CLINIC.ui_theme === 'dark');
  }
}
export async function refreshData() {
  try { await loadSettings(); } catch (e) { /* keep what we have */ }
  await Promise.all([loadPatients(), loadDoctors(), loadQueue(), loadAppts()]);
  renderAll();
}
// The bell counts only the patients still waiting to be seen.
export var ACTIVE_QUEUE = ['waiting', 'called', 'checked_in'];
