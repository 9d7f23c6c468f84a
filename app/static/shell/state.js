// What the signed-in page holds: the session, the clinic's settings, the lists
// every screen shares and the view on screen. Other modules read these names
// and change them through the setters below.
export var TOKEN = '';
export var ME = null;
export var CLINIC = {};
export var DOCTORS = [];
export var PATIENTS = [];
export var QUEUE = [];
export var APPTS = [];
export var INVENTORY = [];
export var NOTIFS = [];
export var CURRENT_VIEW = 'dashboard';
// how many times a view was shown: tells whether staff moved on during start-up
export var VIEW_PICKS = 0;
export var SETUP_STATE = null;
export var APP_VERSION_TXT = '5.6';
// what the patients list is searched for (the header search hands its text over)
export var PATIENT_QUERY = '';

export function setToken(v) { TOKEN = v; }
export function setMe(v) { ME = v; }
export function setClinic(v) { CLINIC = v; }
export function setDoctors(v) { DOCTORS = v; }
export function setPatients(v) { PATIENTS = v; }
export function setQueue(v) { QUEUE = v; }
export function setAppts(v) { APPTS = v; }
export function setInventory(v) { INVENTORY = v; }
export function setNotifs(v) { NOTIFS = v; }
export function setSetupState(v) { SETUP_STATE = v; }
export function setAppVersion(v) { APP_VERSION_TXT = v; }
export function setPatientQuery(v) { PATIENT_QUERY = v; }
// A view is shown: it becomes the current one and the picks are counted.
export function pickView(v) { CURRENT_VIEW = v; VIEW_PICKS++; }

export function storeGet(store, key) { try { return store.getItem(key); } catch (e) { return null; } }
export function storeSet(store, key, v) { try { store.setItem(key, v); } catch (e) { /* private mode */ } }
export function storeDel(store, key) { try { store.removeItem(key); } catch (e) { /* private mode */ } }
