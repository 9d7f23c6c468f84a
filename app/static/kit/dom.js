// Small page helpers: an element by id, firing an event, watching a value a
// program sets, and markup pieces every screen uses.

import { t } from './lang.js';
import { esc } from './text.js';

export function fire(el, type) { el.dispatchEvent(new Event(type, { bubbles: true })); }
// Keeps a visible box in step with a hidden native input whose value a
// program may set directly: the instance's value property is wrapped.
export function watchValue(el, onSet) {
  var proto = Object.getPrototypeOf(el);
  var desc = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value') ||
    Object.getOwnPropertyDescriptor(proto, 'value');
  Object.defineProperty(el, 'value', {
    configurable: true,
    get: function () { return desc.get.call(el); },
    set: function (v) { desc.set.call(el, v); onSet(); }
  });
  return function (v) { desc.set.call(el, v); };
}
export function watchSelectValue(el, onSet) {
  var desc = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value');
  Object.defineProperty(el, 'value', {
    configurable: true,
    get: function () { return desc.get.call(el); },
    set: function (v) { desc.set.call(el, v); onSet(); }
  });
}
export function $(id) { return document.getElementById(id); }
export function smallIcon(name) { return '<svg class="ic sm"><use href="#' + name + '"/></svg>'; }
export function formField(label, inner) {
  return '<label class="fld"><span data-i18n="' + label + '">' + esc(t(label)) + '</span>' + inner + '</label>';
}
