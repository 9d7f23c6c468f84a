// Printing: a document laid out on the clinic's letterhead and printed
// through a frame of its own.

import { host } from './host.js';
import { LANG, t } from './lang.js';
import { drName, esc } from './text.js';

export function printLetterhead() {
  var c = host.clinic() || {};
  var name = c.clinic || t('default_clinic');
  var h = '<header class="lh"><img src="' + location.origin + '/static/icon.svg" alt=""><div><h1>' + esc(name) + '</h1>';
  // one line under the name: the English name, then " — " and the clinic's doctor
  var sub = [];
  if (c.clinic_en) sub.push('<bdi dir="ltr">' + esc(c.clinic_en) + '</bdi>');
  if (c.doctor) sub.push('<bdi class="dr">' + esc(drName(c.doctor)) + '</bdi>');
  if (sub.length) h += '<div class="en">' + sub.join(' \u2014 ') + '</div>';
  return h + '</div></header>';
}
export function odonixPrint(inner) {
  var lang = LANG;
  var dir = lang === 'en' ? 'ltr' : 'rtl';
  var css = 'body{font-family:"Segoe UI","Noto Sans Arabic",Tahoma,sans-serif;color:#142A45;margin:24px;font-size:14px}' +
    '.lh{display:flex;align-items:center;gap:16px;border-bottom:3px solid #08BFC5;padding-bottom:12px;margin-bottom:18px}' +
    '.lh img{width:64px;height:64px}.lh h1{margin:0;font-size:24px}.lh .en{color:#4a5d73}.lh .dr{font-weight:700;margin-top:2px}' +
    'table{border-collapse:collapse;width:100%;margin:10px 0}th,td{border:1px solid #8a9bb0;padding:6px 8px;text-align:start}' +
    'th{background:#eef3f9}.rx-sign{margin-top:60px;display:flex;justify-content:space-between}' +
    '.rx-mark{font-size:54px;font-weight:700;color:#0B2344;line-height:1;margin:10px 0}';
  var doc = '<!doctype html><html lang="' + lang + '" dir="' + dir + '"><head><meta charset="utf-8"><title>' +
    esc(t('default_clinic')) + '</title><style>' + css + '</style></head><body>' + printLetterhead() + inner + '</body></html>';
  var f = document.createElement('iframe');
  f.className = 'print-frame';
  f.setAttribute('aria-hidden', 'true');
  f.style.cssText = 'position:fixed;right:0;bottom:0;width:0;height:0;border:0;visibility:hidden';
  document.body.appendChild(f);
  var d = f.contentDocument;
  d.open();
  d.write(doc);
  d.close();
  setTimeout(function () {
    try { f.contentWindow.focus(); f.contentWindow.print(); } catch (e) { /* the frame is removed all the same */ }
    setTimeout(function () { f.remove(); }, 1500);
  }, 300);
  return f;
}
