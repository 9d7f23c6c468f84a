// Times: typed times read as 24-hour "HH:MM", shown in 12 hours with the
// morning/evening mark of the language, and employees' shifts.

import { pad2 } from './dates.js';
import { LANG } from './lang.js';
import { esc, toAsciiDigits } from './text.js';

// Typed time to "HH:MM" (24-hour); '' for an empty box; null when refused.
// Accepts Arabic-Indic digits, "H:M", three or four digits ("930", "1415"),
// one or two digits (whole hour), and morning/evening marks in both languages.

export function parseTime(text) {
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
export function fmtTime12(v, lang) {
  var m = /^(\d{1,2}):(\d{2})/.exec(String(v || ''));
  if (!m) return '';
  var h = +m[1];
  var mark = h < 12 ? (lang === 'en' ? 'AM' : 'ص') : (lang === 'en' ? 'PM' : 'م');
  var h12 = h % 12 === 0 ? 12 : h % 12;
  return pad2(h12) + ':' + m[2] + ' ' + mark;
}
// A time inside a page: isolated, so in Arabic the mark follows the digits
// (to their left) and neighbouring numbers never run into it.
export function timeHtml(v, lang) {
  var s = fmtTime12(v, lang || LANG);
  return s ? '<bdi class="tm">' + esc(s) + '</bdi>' : '';
}
// Employee shift: two times joined as "from - to"; one without the other is refused.
export function shiftJoin(from, to) {
  if (!from && !to) return '';
  if (!from || !to) return null;
  return from + ' - ' + to;
}
export function shiftSplit(s) {
  var m = /^\s*(\d{1,2}:\d{2})\s*-\s*(\d{1,2}:\d{2})\s*$/.exec(String(s || ''));
  return m ? [m[1].padStart(5, '0'), m[2].padStart(5, '0')] : ['', ''];
}
