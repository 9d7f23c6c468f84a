// Dates: the day/month/year text of a date box, ISO dates, today in this
// computer's time zone, and dates and timestamps as shown.

import { LANG, t } from './lang.js';
import { esc, toAsciiDigits } from './text.js';
import { fmtTime12 } from './times.js';

export function pad2(n) { return (n < 10 ? '0' : '') + n; }
// The text of a date box while typing: digits and slashes only, a slash added
// after the day's and the month's two digits (only while inserting, so
// backspace can remove it), at most DD/MM/YYYY.
export function dateMask(raw, inserting) {
  var s = toAsciiDigits(raw).replace(/[^0-9/]/g, '');
  var parts = [];
  var cur = '';
  for (var i = 0; i < s.length; i++) {
    var ch = s[i];
    if (ch === '/') {
      if (parts.length < 2 && cur !== '') { parts.push(cur); cur = ''; }
      continue;
    }
    if (parts.length < 2 && cur.length === 2) { parts.push(cur); cur = ''; }
    if (parts.length === 2 && cur.length === 4) break;
    cur += ch;
  }
  var text = parts.concat([cur]).join('/');
  if (inserting && parts.length < 2 && cur.length === 2) text += '/';
  return text;
}
// "D/M/YYYY" (one or two digits for day and month) to "YYYY-MM-DD"; '' when the
// text is not a date that exists.
export function parseDMY(text) {
  var m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/.exec(toAsciiDigits(text).trim());
  if (!m) return '';
  var d = +m[1], mo = +m[2], y = +m[3];
  if (y < 1000 || mo < 1 || mo > 12 || d < 1) return '';
  var last = new Date(Date.UTC(y, mo, 0)).getUTCDate();
  if (d > last) return '';
  return y + '-' + pad2(mo) + '-' + pad2(d);
}
export function isIsoDate(s) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(s || ''));
  return !!m && parseDMY(m[3] + '/' + m[2] + '/' + m[1]) === s;
}
export function fmtD(s) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(s || ''));
  return m ? m[3] + '/' + m[2] + '/' + m[1] : String(s || '');
}
export function todayStr() {
  var d = new Date();
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}
export function fmtTs(ts) {
  if (!ts) return t('never');
  var d = new Date(ts * 1000);
  return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + fmtTime12(pad2(d.getHours()) + ':' + pad2(d.getMinutes()), LANG);
}
// A moment inside a page: isolated as a whole, in the page's reading order.
export function tsHtml(ts) { return '<bdi class="ts">' + esc(fmtTs(ts)) + '</bdi>'; }
