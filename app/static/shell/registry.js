// The screen registry. Every screen module registers one descriptor, and the
// shell reaches screens only through it. Each field is optional; the shell
// calls or reads a field only when the descriptor has it:
//   view           the id of its section (#view-<view>); a registered view is offered by the menu
//   texts          {ar: {...}, en: {...}} added to the one dictionary
//   render()       on every drawing of the page while its view is shown
//                  (a descriptor without a view: on every drawing)
//   onLanguage()   after the page's texts changed language
//   onEvent(msg)   every live event, and {type: 'network', down} when the server's reachability changes
//   boot()         once per sign-in, before the first drawing
//   settingsPanel  {tab, allowed(), open(), render()}: a panel of the settings view
//   patientTab     {<tab>: draw(box, patient, data)}: tabs of the patient file
//   errors         [[match, ar, en] | [RegExp, fn(m, lang, msg)]]: its translations of server messages
//   deleteNames    {<entity>: fn(id) -> {text, trash}}: the question before a delete
//   options        {<key>: [[value, textKey], ...]}: lists of select[data-opts="<key>"]
//   suggestions    {<key>: list | fn(input)}: suggestion boxes input[data-sugg="<key>"]
//   afterChange(entity)  after the kit's buttons changed something
// Registration order is the order the shell calls them in.
var SCREENS = [];
var LISTENERS = [];

export function register(descriptor) {
  if (!descriptor || typeof descriptor !== 'object') throw new TypeError('a screen is an object');
  if (descriptor.view && screenOf(descriptor.view)) throw new Error('view registered twice: ' + descriptor.view);
  SCREENS.push(descriptor);
  LISTENERS.forEach(function (fn) { fn(descriptor); });
  return descriptor;
}

// fn(descriptor) for every screen registered so far and from now on.
export function onRegister(fn) {
  LISTENERS.push(fn);
  SCREENS.forEach(function (s) { fn(s); });
}

export function screens() { return SCREENS.slice(); }

export function screenOf(view) {
  if (!view) return null;   // screens without a view are not found by one
  for (var i = 0; i < SCREENS.length; i++) if (SCREENS[i].view === view) return SCREENS[i];
  return null;
}

export function isScreen(view) { return !!screenOf(view); }

// Calls a function field on every screen that has it; a screen that throws
// does not stop the others. Returns the results of those that answered.
export function each(field) {
  var args = Array.prototype.slice.call(arguments, 1);
  var out = [];
  SCREENS.forEach(function (s) {
    if (typeof s[field] !== 'function') return;
    try { out.push(s[field].apply(s, args)); } catch (e) { reportFault(field, s, e); }
  });
  return out;
}

// Like each, for fields that may answer with a promise: waits for all of them.
export async function eachAsync(field) {
  var args = Array.prototype.slice.call(arguments, 1);
  for (var i = 0; i < SCREENS.length; i++) {
    var s = SCREENS[i];
    if (typeof s[field] !== 'function') continue;
    try { await s[field].apply(s, args); } catch (e) { reportFault(field, s, e); }
  }
}

// The first screen's entry for a key of a table field (deleteNames, options,
// suggestions, patientTab), or undefined.
export function entry(field, key) {
  for (var i = 0; i < SCREENS.length; i++) {
    var table = SCREENS[i][field];
    if (table && Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  }
  return undefined;
}

function reportFault(field, s, e) {
  if (globalThis.console) console.warn(field + ' of ' + (s.view || 'a screen'), e);
}
