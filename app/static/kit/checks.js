// Form checks: rules read from the markup, a wrong field marked, named and
// focused before anything is sent.

import { pad2, parseDMY } from './dates.js';
import { showMsg } from './dialogs.js';
import { KIT_POP, kitClosePop, parseMonthText } from './fields.js';
import { t } from './lang.js';
import { toAsciiDigits } from './text.js';
import { parseTime } from './times.js';

/* ------------------------------------------------------------ form checks
   A form never submits while a field is wrong: a capturing submit listener
   checks every form of the page (also dialogs added later) before the form's
   own handler runs; the first wrong field is marked, focused and named, and
   the submit stops there. Rules come from the markup:
     date and time boxes   the typed text must be a date / a time
     data-check="dob"      a date not after today
     data-check="phone"    digits with an optional leading + and spaces
     type=number min/max   a number within the bounds
     data-required         not empty
   A form marked data-nocheck is left alone. */
export function kitFieldError(el) {
  if (!el || el.disabled) return '';
  var nat = el._kitNative || el;
  var v = String(el.value == null ? '' : el.value).trim();
  if (nat.hasAttribute('data-required') && !v) return t('chk_required');
  if (el.classList.contains('dt-text')) {
    if (!v) return '';
    if (el.classList.contains('tm-text')) return parseTime(v) === null ? t('chk_time') : '';
    if (nat._kit === 'month') return parseMonthText(v) ? '' : t('chk_month');
    var iso = parseDMY(v);
    if (!iso) return t('chk_date');
    if (nat.getAttribute('data-check') === 'dob' && iso > todayLocal()) return t('chk_dob_future');
    return '';
  }
  if (el.type === 'number') {
    if (el.validity && el.validity.badInput) return t('chk_number');
    if (v === '') return '';
    var n = Number(v);
    if (!isFinite(n)) return t('chk_number');
    var min = el.getAttribute('min'), max = el.getAttribute('max');
    if (min !== null && min !== '' && n < Number(min)) return t('chk_min').replace('{n}', min);
    if (max !== null && max !== '' && n > Number(max)) return t('chk_max').replace('{n}', max);
    return '';
  }
  if (el.getAttribute('data-check') === 'phone' && v) {
    var d = toAsciiDigits(v);
    if (!/^\+?[0-9][0-9 ]*$/.test(d)) return t('chk_phone');
  }
  return '';
}
export function todayLocal() {
  var d = new Date();
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}
// The label text of a field, for naming it in a message.
export function kitFieldLabel(el) {
  var fld = el.closest('.fld, label');
  var sp = fld && fld.querySelector('span');
  return sp ? sp.textContent.trim() : '';
}
export function kitMark(el, text) {
  var fld = el.closest('.fld') || el.parentNode;
  var note = fld.querySelector(':scope > .fld-err');
  if (text) {
    el.classList.add('bad');
    el.setAttribute('aria-invalid', 'true');
    if (!note) {
      note = document.createElement('small');
      note.className = 'fld-err';
      note.setAttribute('role', 'alert');
      fld.appendChild(note);
    }
    note.textContent = text;
  } else {
    el.classList.remove('bad');
    el.removeAttribute('aria-invalid');
    if (note) note.remove();
  }
}
// Checks a form; false (with the first wrong field focused and named) when
// something is wrong.
export function kitCheckForm(form) {
  var first = null, firstText = '';
  Array.prototype.forEach.call(form.querySelectorAll('input, textarea, select'), function (el) {
    if (el.classList.contains('dt-native') || el.type === 'hidden' || el.type === 'radio' || el.type === 'checkbox') return;
    if (el.closest('[hidden]')) return;
    var err = kitFieldError(el);
    kitMark(el, err);
    if (err && !first) { first = el; firstText = err; }
  });
  if (!first) return true;
  var label = kitFieldLabel(first);
  var text = (label ? label + ': ' : '') + firstText;
  var dlg = form.closest('dialog');
  var box = dlg && dlg.querySelector('.dlg-err');
  if (box) box.textContent = text;
  else showMsg(text, 'err');
  if (KIT_POP) kitClosePop();
  first.focus();
  return false;
}

// Installs the form checks: every form of the page is checked before its own
// submit handler runs.
export function installChecks() {
  document.addEventListener('submit', function (e) {
    var f = e.target;
    if (!f || f.tagName !== 'FORM' || f.hasAttribute('data-nocheck')) return;
    if (!kitCheckForm(f)) { e.preventDefault(); e.stopImmediatePropagation(); }
  }, true);
  // a marked field is cleared as soon as what is typed is right
  ['input', 'change'].forEach(function (type) {
    document.addEventListener(type, function (e) {
      var el = e.target;
      if (el && el.classList && el.getAttribute('aria-invalid') === 'true' && !kitFieldError(el)) kitMark(el, '');
    });
  });
}
