// The language of the page and the one dictionary every text is looked up in.
// The kit's own words are here from the start; the shell adds its own and each
// screen's texts when the screen is registered.

import { KIT_TEXTS } from './words.js';

export var LANG = readLang();
var DICT = { ar: Object.assign({}, KIT_TEXTS.ar), en: Object.assign({}, KIT_TEXTS.en) };

export function readLang() {
  try { return globalThis.localStorage && localStorage.getItem('odonix_lang') === 'en' ? 'en' : 'ar'; } catch (e) { return 'ar'; }
}

export function setLanguage(lang) { LANG = lang === 'en' ? 'en' : 'ar'; }

// Adds {ar: {...}, en: {...}} to the dictionary.
export function addTexts(texts) {
  if (!texts) return;
  ['ar', 'en'].forEach(function (l) { Object.assign(DICT[l], texts[l] || {}); });
}

// The text of a key in the given language, else the fallback (the key).
export function textIn(lang, key, fallback) {
  var d = DICT[lang === 'en' ? 'en' : 'ar'];
  return Object.prototype.hasOwnProperty.call(d, key) ? d[key] : fallback === undefined ? key : fallback;
}

// The text of a key in the current language, else Arabic, else the key.
export function t(key) {
  var d = DICT[LANG];
  if (d && Object.prototype.hasOwnProperty.call(d, key)) return d[key];
  if (Object.prototype.hasOwnProperty.call(DICT.ar, key)) return DICT.ar[key];
  return key;
}
