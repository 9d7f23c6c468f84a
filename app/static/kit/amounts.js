// Amounts: money as the clinic writes it, and reading an amount typed with
// Arabic-Indic digits or a decimal comma.

import { toAsciiDigits } from './text.js';

export function money(n) {
  var v = Number(n);
  if (!isFinite(v)) v = 0;
  return v.toLocaleString('en-US', { minimumFractionDigits: 0, maximumFractionDigits: 2 });
}
/* ------------------------------------------------------------ pure helpers */
export function mround2(x) { return Number((Number(x) || 0).toFixed(2)); }
// An amount as staff type it: ASCII or Arabic-Indic digits, the Arabic
// decimal mark or a point, thousands separated by commas; NaN when it is not
// a plain non-negative number. An empty box is null.
export function readAmount(text) {
  var s = toAsciiDigits(text).replace(/[\s\u200e\u200f\u066c]/g, '').replace(/\u066b/g, '.');
  if (s === '') return null;
  if (/^\d{1,3}(,\d{3})+(\.\d+)?$/.test(s)) s = s.replace(/,/g, '');
  if (!/^(\d+(\.\d*)?|\.\d+)$/.test(s)) return NaN;
  return Number(s);
}
