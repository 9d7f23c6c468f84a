// Delegated buttons of every screen and cancelling a form.
// "entity:id", where the entity may carry further path segments ("labs/3/payments:7").

import { kitMark } from './checks.js';
import { todayStr } from './dates.js';
import { kitSync } from './fields.js';

export function splitRef(ref) {
  var at = String(ref || '').lastIndexOf(':');
  return at < 0 ? null : { entity: ref.slice(0, at), id: ref.slice(at + 1) };
}
// The page's delegated buttons: data-xdel="entity:id" deletes, data-xedit
// edits, data-rx prints a prescription (through the given actions), data-selall
// selects the element's text and data-cancel="<form id>" cancels a form.
export function installButtons(actions) {
  document.addEventListener('click', function (e) {
    var el = e.target.closest && e.target.closest('[data-xdel], [data-xedit], [data-rx], [data-selall], [data-cancel]');
    if (!el) return;
    if (el.hasAttribute('data-xdel')) { e.preventDefault(); actions.remove(el.getAttribute('data-xdel')); }
    else if (el.hasAttribute('data-xedit')) {
      e.preventDefault();
      var r = splitRef(el.getAttribute('data-xedit'));
      if (r) actions.edit(r.entity, r.id);
    } else if (el.hasAttribute('data-rx')) { e.preventDefault(); actions.prescription(el.getAttribute('data-rx')); }
    else if (el.hasAttribute('data-selall')) { selectAllOf(el); }
    else if (el.hasAttribute('data-cancel')) { e.preventDefault(); cancelForm(document.getElementById(el.getAttribute('data-cancel'))); }
  });
}
export function selectAllOf(el) {
  if (el.select) { el.select(); return; }
  var range = document.createRange();
  range.selectNodeContents(el);
  var s = window.getSelection();
  s.removeAllRanges();
  s.addRange(range);
}
// Cancel: a form is reset (its date boxes marked data-today go back to today);
// another panel has its fields cleared back to their defaults.
export function cancelForm(box) {
  if (!box) return;
  if (box.tagName === 'FORM') {
    box.reset();
  } else {
    Array.prototype.forEach.call(box.querySelectorAll('input, textarea, select'), function (el) {
      if (el.type === 'checkbox' || el.type === 'radio') el.checked = el.defaultChecked;
      else if (el.tagName === 'SELECT') el.selectedIndex = 0;
      else if (el.type !== 'button' && el.type !== 'submit') el.value = '';
    });
  }
  Array.prototype.forEach.call(box.querySelectorAll('input[data-today]'), function (el) { el.value = todayStr(); });
  Array.prototype.forEach.call(box.querySelectorAll('.bad, [aria-invalid]'), function (el) { kitMark(el, ''); });
  kitSync(box);
}
