// Option lists of select[data-opts]: the kit's own, then those screens add.
// The list of a key: the kit's own, else a screen's; null when none has it.

import { host } from './host.js';
import { t } from './lang.js';
import { KIT_OPTIONS } from './words.js';

export function optionList(key) {
  if (Object.prototype.hasOwnProperty.call(KIT_OPTIONS, key)) return KIT_OPTIONS[key];
  return host.options(key) || null;
}
// The list with its texts in the current language.
export function optList(key) {
  return (optionList(key) || []).map(function (o) { return [o[0], t(o[1])]; });
}
