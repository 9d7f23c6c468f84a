// Text rules: digit forms, the one search rule of the client, phone keys,
// escaping for markup, long texts kept to two lines and a doctor's title.

import { t } from './lang.js';

export function toAsciiDigits(s) {
  return String(s == null ? '' : s).replace(/[\u0660-\u0669\u06F0-\u06F9]/g, function (c) {
    var n = c.charCodeAt(0);
    return String(n >= 0x06F0 ? n - 0x06F0 : n - 0x0660);
  });
}
// Search normalisation: Arabic letter variants, diacritics and digit forms compare alike.
export function ssNorm(s) {
  return toAsciiDigits(String(s == null ? '' : s).toLowerCase())
    .replace(/[\u0610-\u061A\u064B-\u065F\u0670\u06D6-\u06ED\u0640]/g, '')
    .replace(/[\u0623\u0625\u0622\u0671]/g, '\u0627')
    .replace(/\u0629/g, '\u0647')
    .replace(/\u0649/g, '\u064A')
    .replace(/\u0624/g, '\u0648')
    .replace(/\u0626/g, '\u064A')
    .trim();
}
// The one search rule of the client: the normalised query occurs in one of
// the texts. A query of digits (spaces, + and - ignored) also finds a phone
// written with spaces or dashes. Long lists prepare the query once
// (searchQuery) and each row's texts once (searchKey), then call searchMatch.
export function searchQuery(query) {
  var n = ssNorm(query);
  return { n: n, digits: /^[0-9+\s-]+$/.test(n) ? n.replace(/[^0-9]/g, '') : '' };
}
export function searchKey(texts) {
  return texts.map(function (x) { var n = ssNorm(x); return { n: n, digits: n.replace(/[^0-9]/g, '') }; });
}
export function searchMatch(q, key) {
  if (!q.n) return true;
  for (var i = 0; i < key.length; i++) {
    if (key[i].n.indexOf(q.n) >= 0) return true;
    if (q.digits && key[i].digits.indexOf(q.digits) >= 0) return true;
  }
  return false;
}
export function searchHit(query, texts) { return searchMatch(searchQuery(query), searchKey(texts)); }
// A mobile number reduced to what identifies it: ASCII digits, and of a long
// number only its last ten (so +20 100 123 4567 and 0100 123 4567 are one).
export function phoneKey(s) {
  var d = toAsciiDigits(s).replace(/[^0-9]/g, '');
  return d.length > 10 ? d.slice(-10) : d;
}
// Items of a suggestion list that fit the box's text. Items are texts or
// {t, s} records (s: a small subtitle). In a multi-value box the text after the
// last Arabic or Latin comma is matched and values already present are left out;
// in a single-value box an item equal to the text is left out.
export function suggFilter(items, text, multi) {
  text = String(text || '');
  var part = text, present = {};
  if (multi) {
    var pieces = text.split(/[,،]/);
    part = pieces.pop();
    pieces.forEach(function (p) { var n = ssNorm(p); if (n) present[n] = true; });
  }
  var q = ssNorm(part);
  var out = [];
  for (var i = 0; i < (items || []).length && out.length < 80; i++) {
    var it = items[i];
    var rec = typeof it === 'string' ? { t: it, s: '' } : { t: String(it.t || ''), s: String(it.s || '') };
    var nt = ssNorm(rec.t);
    if (!nt) continue;
    if (multi ? present[nt] : (q && nt === q)) continue;
    if (q && nt.indexOf(q) < 0 && ssNorm(rec.s).indexOf(q) < 0) continue;
    out.push(rec);
  }
  return out;
}
/* -------------------------------------------------------------- helpers */
export function esc(s) {
  return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
  });
}
// The first letter of a name, past a doctor's title.
export function initialOf(name) {
  var n = String(name || '').trim().replace(DR_TITLE, '').trim();
  return (n[0] || '?').toUpperCase();
}
// A free text in a table cell: two lines at most, the whole text on hover.
export function clipHtml(text) {
  var v = String(text == null ? '' : text);
  return v ? '<span class="clip" dir="auto" title="' + esc(v) + '">' + esc(v) + '</span>' : '';
}
// A doctor's name after the title of the page's language, unless the name as
// typed already begins with a title ("د. علي", "دكتور علي", "Dr Ali", ...).
var DR_TITLE = /^\s*(?:د\s*\.|د\s|(?:ال)?دكتور[ةه]?(?:\s|$)|dr\b\.?|doctor\b)/i;
export function drName(name) {
  var n = String(name == null ? '' : name).trim();
  return DR_TITLE.test(n) ? n : t('dr_prefix') + ' ' + n;
}
