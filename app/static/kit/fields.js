// The field kit: day/month/year date boxes, 12-hour time boxes, searchable
// selects, suggestion boxes, gender radios and the shift field. Applied to every
// matching element, also to elements added later, once installFields() ran.

import { dateMask, pad2, parseDMY } from './dates.js';
import { fire, watchSelectValue, watchValue } from './dom.js';
import { host } from './host.js';
import { LANG, t } from './lang.js';
import { SUGG } from './suggest.js';
import { esc, ssNorm, suggFilter, toAsciiDigits } from './text.js';
import { fmtTime12, parseTime, shiftJoin, shiftSplit } from './times.js';

export var KIT_POP = null;
   // the one open pop-up: {el, owner, close}

export function kitClosePop() {
  if (KIT_POP) { var p = KIT_POP; KIT_POP = null; p.el.remove(); if (p.onClose) p.onClose(); }
}
export function kitOpenPop(owner, el, minWidth, onClose) {
  kitClosePop();
  el.classList.add('kit-pop');
  el.dir = document.documentElement.dir;
  // inside an open modal dialog the pop-up must live in the dialog's top layer
  var host = owner.closest('dialog[open]') || document.body;
  host.appendChild(el);
  KIT_POP = { el: el, owner: owner, onClose: onClose };
  kitPlacePop(minWidth);
}
export function kitPlacePop(minWidth) {
  if (!KIT_POP) return;
  var r = KIT_POP.owner.getBoundingClientRect();
  var el = KIT_POP.el;
  var w = Math.max(r.width, minWidth || 0);
  el.style.width = w + 'px';
  var h = el.offsetHeight;
  var below = window.innerHeight - r.bottom;
  var top = (below < Math.max(260, h + 8) && r.top > below) ? r.top - h - 4 : r.bottom + 4;
  var rtl = document.documentElement.dir === 'rtl';
  var left = rtl ? r.right - w : r.left;
  left = Math.max(6, Math.min(left, window.innerWidth - w - 6));
  el.style.top = Math.max(6, top) + 'px';
  el.style.left = left + 'px';
}
/* ---------------------------------------------------------- date fields */
// Puts the typed box and its picker button in front of a native date or time
// input, which stays in the form (hidden) and keeps the value the form sends.
function kitPickerBox(inp, wrap, text, titleKey, icon) {
  if (inp.required) { text.required = true; inp.required = false; }
  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'dt-btn';
  btn.tabIndex = -1;
  btn.setAttribute('data-i18n-title', titleKey);
  btn.title = t(titleKey);
  btn.innerHTML = '<svg class="ic sm"><use href="#i-' + icon + '"/></svg>';
  inp.parentNode.insertBefore(wrap, inp);
  wrap.appendChild(text);
  wrap.appendChild(btn);
  wrap.appendChild(inp);
  inp.classList.add('dt-native');
  inp.tabIndex = -1;
  inp.setAttribute('aria-hidden', 'true');
  text.disabled = inp.disabled;
  text._kitNative = inp;
  return btn;
}
var DATE_RULES = { kind: 'date', max: 10, ph: 'date_ph', mask: dateMask, parse: parseDMY, show: fmtDisplayDate };
var MONTH_RULES = { kind: 'month', max: 7, ph: 'month_ph', mask: function (s) { return s; }, parse: parseMonthText, show: fmtMonthText };

export function enhanceDate(inp, rules) {
  if (inp._kit) return;
  rules = rules || DATE_RULES;
  inp._kit = rules.kind;
  var wrap = document.createElement('span');
  wrap.className = 'dt-wrap';
  var text = document.createElement('input');
  text.type = 'text';
  text.className = 'dt-text';
  text.inputMode = 'numeric';
  text.autocomplete = 'off';
  text.maxLength = rules.max;
  text.setAttribute('data-i18n-ph', rules.ph);
  text.placeholder = t(rules.ph);
  if (inp.id) text.setAttribute('aria-describedby', inp.id);
  var btn = kitPickerBox(inp, wrap, text, 'open_calendar', 'cal');

  var show = function () {
    var v = inp.value;
    text.value = v ? rules.show(v) : '';
    text.classList.remove('bad');
  };
  var setRaw = watchValue(inp, show);
  inp._kitSync = show;
  show();

  text.addEventListener('input', function (e) {
    var inserting = !e.inputType || e.inputType.indexOf('insert') === 0;
    var masked = rules.mask(text.value, inserting);
    if (masked !== text.value) {
      text.value = masked;
      text.setSelectionRange(masked.length, masked.length);
    }
    var iso = rules.parse(masked);
    if (iso) {
      text.classList.remove('bad');
      if (inp.value !== iso) { setRaw(iso); fire(inp, 'input'); fire(inp, 'change'); }
    } else if (masked === '') {
      if (inp.value !== '') { setRaw(''); fire(inp, 'input'); fire(inp, 'change'); }
    }
  });
  text.addEventListener('blur', function () {
    var s = text.value.trim();
    if (!s) {
      if (inp.value !== '') { setRaw(''); fire(inp, 'change'); }
      text.classList.remove('bad');
      return;
    }
    var iso = rules.parse(s);
    if (iso) {
      if (inp.value !== iso) { setRaw(iso); fire(inp, 'change'); }
      show();
    } else {
      text.classList.add('bad');
    }
  });
  text.addEventListener('keydown', function (e) {
    if ((e.altKey && e.key === 'ArrowDown') || e.key === 'F4') { e.preventDefault(); openNativePicker(inp); }
  });
  btn.addEventListener('click', function () { if (!inp.disabled) openNativePicker(inp); });
  // the browser's calendar writes the native input
  inp.addEventListener('change', function () { if (document.activeElement !== text) show(); });
}
export function fmtDisplayDate(iso) {
  var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(iso || ''));
  return m ? m[3] + '/' + m[2] + '/' + m[1] : String(iso || '');
}
// "M/YYYY" (also "YYYY-MM") to "YYYY-MM"; null when it is no month.
export function parseMonthText(text) {
  var s = toAsciiDigits(String(text || '')).trim();
  var m = /^(\d{1,2})\s*[\/.\-]\s*(\d{4})$/.exec(s), y, mo;
  if (m) { mo = Number(m[1]); y = Number(m[2]); } else if ((m = /^(\d{4})-(\d{1,2})$/.exec(s))) { y = Number(m[1]); mo = Number(m[2]); } else return null;
  return mo >= 1 && mo <= 12 && y >= 1900 ? y + '-' + pad2(mo) : null;
}
export function fmtMonthText(v) {
  var m = /^(\d{4})-(\d{2})$/.exec(String(v || ''));
  return m ? m[2] + '/' + m[1] : String(v || '');
}
export function openNativePicker(inp) {
  try { inp.showPicker(); } catch (e) { inp.focus(); }
}
/* ---------------------------------------------------------- time fields */
export function enhanceTime(inp) {
  if (inp._kit) return;
  inp._kit = 'time';
  var wrap = document.createElement('span');
  wrap.className = 'dt-wrap';
  var text = document.createElement('input');
  text.type = 'text';
  text.className = 'dt-text tm-text';
  text.autocomplete = 'off';
  text.setAttribute('data-i18n-ph', 'time_ph');
  text.placeholder = t('time_ph');
  var btn = kitPickerBox(inp, wrap, text, 'open_clock', 'clock');

  var show = function () {
    text.value = inp.value ? fmtTime12(inp.value, LANG) : '';
    text.classList.remove('bad');
  };
  var setRaw = watchValue(inp, show);
  inp._kitSync = show;
  inp._kitSetRaw = function (v) {
    if (inp.value !== v) { setRaw(v); fire(inp, 'input'); fire(inp, 'change'); }
    show();
  };
  show();

  var commit = function () {
    var v = parseTime(text.value);
    if (v === null) { text.classList.add('bad'); return false; }
    inp._kitSetRaw(v);
    return true;
  };
  text.addEventListener('blur', function () { commit(); });
  text.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { if (KIT_POP && KIT_POP.owner === wrap) kitClosePop(); commit(); }
    else if (e.key === 'ArrowDown' || e.key === 'F4') { e.preventDefault(); openTimePicker(inp, text, wrap); }
    else if (e.key === 'Escape' && KIT_POP && KIT_POP.owner === wrap) { e.preventDefault(); e.stopPropagation(); kitClosePop(); }
  });
  text.addEventListener('click', function () { if (!inp.disabled) openTimePicker(inp, text, wrap); });
  btn.addEventListener('click', function () { if (!inp.disabled) { text.focus(); openTimePicker(inp, text, wrap); } });
}
export function openTimePicker(inp, text, wrap) {
  if (KIT_POP && KIT_POP.owner === wrap) return;
  var cur = /^(\d{2}):(\d{2})/.exec(inp.value || '');
  var st = {
    pm: cur ? +cur[1] >= 12 : new Date().getHours() >= 12,
    h12: cur ? ((+cur[1] % 12) || 12) : null,
    min: cur ? +cur[2] : null
  };
  var pop = document.createElement('div');
  pop.className = 'tp-pop';
  pop.setAttribute('role', 'dialog');
  var value = function () {
    if (st.h12 === null) return '';
    var h = (st.h12 % 12) + (st.pm ? 12 : 0);
    return pad2(h) + ':' + pad2(st.min === null ? 0 : st.min);
  };
  var draw = function () {
    var hours = [12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11];
    var html = '<div class="tp-half">' +
      '<button type="button" data-tp="am" class="' + (!st.pm ? 'on' : '') + '">' + esc(t('tp_am')) + '</button>' +
      '<button type="button" data-tp="pm" class="' + (st.pm ? 'on' : '') + '">' + esc(t('tp_pm')) + '</button></div>' +
      '<div class="tp-lbl">' + esc(t('tp_hour')) + '</div><div class="tp-grid">';
    hours.forEach(function (h) {
      html += '<button type="button" data-tph="' + h + '" class="' + (st.h12 === h ? 'on' : '') + '">' + h + '</button>';
    });
    html += '</div><div class="tp-lbl">' + esc(t('tp_min')) + '</div><div class="tp-grid">';
    for (var m = 0; m < 60; m += 5) {
      html += '<button type="button" data-tpm="' + m + '" class="' + (st.min === m ? 'on' : '') + '">' + pad2(m) + '</button>';
    }
    var v = value();
    html += '</div><div class="tp-foot"><b>' + esc(v ? fmtTime12(v, LANG) : '--:--') + '</b>' +
      '<button type="button" data-tp="clear">' + esc(t('tp_clear')) + '</button>' +
      '<button type="button" data-tp="ok" class="on">' + esc(t('tp_ok')) + '</button></div>';
    pop.innerHTML = html;
  };
  draw();
  // keep the focus in the text box so typing still works
  pop.addEventListener('mousedown', function (e) { e.preventDefault(); });
  pop.addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    var act = b.getAttribute('data-tp');
    if (act === 'am' || act === 'pm') {
      st.pm = act === 'pm';
      if (st.h12 !== null) inp._kitSetRaw(value());
      draw();
    } else if (act === 'clear') {
      inp._kitSetRaw('');
      kitClosePop();
    } else if (act === 'ok') {
      kitClosePop();
    } else if (b.hasAttribute('data-tph')) {
      st.h12 = +b.getAttribute('data-tph');
      if (st.min === null) st.min = 0;
      inp._kitSetRaw(value());
      draw();
    } else if (b.hasAttribute('data-tpm')) {
      st.min = +b.getAttribute('data-tpm');
      if (st.h12 === null) st.h12 = 12;
      inp._kitSetRaw(value());
      kitClosePop();
    }
  });
  kitOpenPop(wrap, pop, 268);
}
/* ------------------------------------------------------ searchable selects */
export function ssEligible(sel) {
  if (sel.multiple || sel.disabled || sel.hasAttribute('data-native') || (sel.size && sel.size > 1)) return false;
  if (sel.hasAttribute('data-ss')) return true;
  if (/patient/i.test((sel.id || '') + ' ' + (sel.name || ''))) return true;
  return sel.options.length >= 6;
}
export function ssOpen(sel) {
  if (KIT_POP && KIT_POP.owner === sel) return;
  var opts = Array.prototype.filter.call(sel.options, function (o) {
    return !o.disabled && !o.hidden && o.style.display !== 'none';
  }).map(function (o) { return { v: o.value, t: o.textContent.trim(), n: ssNorm(o.textContent), nv: ssNorm(o.value) }; });
  var pop = document.createElement('div');
  pop.className = 'ss-pop';
  pop.innerHTML = '<input type="text" autocomplete="off" class="ss-q"><div class="ss-list" role="listbox"></div><div class="ss-count" hidden></div>';
  var q = pop.querySelector('input');
  var list = pop.querySelector('.ss-list');
  var count = pop.querySelector('.ss-count');
  q.placeholder = t('ss_ph');
  var shown = [];
  var hi = 0;
  var draw = function () {
    var nq = ssNorm(q.value);
    shown = nq ? opts.filter(function (o) { return o.n.indexOf(nq) >= 0 || o.nv.indexOf(nq) >= 0; }) : opts.slice();
    if (hi >= shown.length) hi = shown.length - 1;
    if (hi < 0) hi = 0;
    list.innerHTML = shown.length ? shown.map(function (o, i) {
      return '<div role="option" data-i="' + i + '" class="' + (i === hi ? 'hi ' : '') + (o.v === sel.value ? 'cur' : '') + '">' +
        (esc(o.t) || '&nbsp;') + '</div>';
    }).join('') : '<div class="none">' + esc(t('ss_none')) + '</div>';
    count.hidden = !nq;
    count.textContent = t('ss_count').replace('{n}', shown.length).replace('{m}', opts.length);
    var h = list.querySelector('.hi');
    if (h) h.scrollIntoView({ block: 'nearest' });
  };
  var pick = function (i) {
    var o = shown[i];
    if (!o) return;
    kitClosePop();
    if (sel.value !== o.v) { sel.value = o.v; fire(sel, 'input'); fire(sel, 'change'); }
    sel.focus();
  };
  hi = Math.max(0, opts.findIndex(function (o) { return o.v === sel.value; }));
  q.addEventListener('input', function () { hi = 0; draw(); });
  q.addEventListener('keydown', function (e) {
    if (e.key === 'ArrowDown') { e.preventDefault(); hi = Math.min(hi + 1, shown.length - 1); draw(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); hi = Math.max(hi - 1, 0); draw(); }
    else if (e.key === 'Enter') { e.preventDefault(); pick(hi); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); kitClosePop(); sel.focus(); }
    else if (e.key === 'Tab') { kitClosePop(); }
  });
  list.addEventListener('mousedown', function (e) { e.preventDefault(); });
  list.addEventListener('click', function (e) {
    var d = e.target.closest('[data-i]');
    if (d) pick(+d.getAttribute('data-i'));
  });
  kitOpenPop(sel, pop, 260);
  draw();
  kitPlacePop(260);
  q.focus();
}
/* ------------------------------------------------------ suggestion boxes */
export function sgItems(inp) {
  if (inp._sgList) return inp._sgList;
  var key = inp.getAttribute('data-sugg');
  var src = Object.prototype.hasOwnProperty.call(SUGG, key) ? SUGG[key] : host.suggestions(key);
  if (typeof src === 'function') src = src(inp);
  return Array.isArray(src) ? src : [];
}
export function enhanceSugg(inp) {
  if (inp._sg) return;
  inp._sg = true;
  var listId = inp.getAttribute('list');
  if (listId) {
    // a browser data list becomes our own suggestion box
    var dl = document.getElementById(listId);
    inp._sgList = dl ? Array.prototype.map.call(dl.options, function (o) {
      return o.label && o.label !== o.value ? { t: o.value, s: o.label } : o.value;
    }) : [];
    inp.removeAttribute('list');
    inp.setAttribute('data-sugg', inp.getAttribute('data-sugg') || '_list');
  }
  inp.setAttribute('autocomplete', 'off');
}
export function sgShow(inp) {
  var multi = inp.hasAttribute('data-multi');
  var items = suggFilter(sgItems(inp), inp.value, multi);
  if (!items.length) { if (KIT_POP && KIT_POP.owner === inp) kitClosePop(); return; }
  var part = multi ? inp.value.split(/[,،]/).pop() : inp.value;
  var q = ssNorm(part);
  var pop = KIT_POP && KIT_POP.owner === inp ? KIT_POP.el : null;
  if (!pop) {
    pop = document.createElement('div');
    pop.className = 'sg-pop';
    pop.setAttribute('role', 'listbox');
    pop.addEventListener('mousedown', function (e) { e.preventDefault(); });
    pop.addEventListener('click', function (e) {
      var d = e.target.closest('[data-i]');
      if (d) sgPick(inp, pop._items[+d.getAttribute('data-i')]);
    });
    kitOpenPop(inp, pop, 220);
  }
  pop._items = items;
  pop._hi = -1;
  pop.innerHTML = items.map(function (it, i) {
    var txt = esc(it.t);
    var nt = ssNorm(it.t);
    if (q && nt.length === it.t.length) {
      var at = nt.indexOf(q);
      if (at >= 0) {
        txt = esc(it.t.slice(0, at)) + '<mark>' + esc(it.t.slice(at, at + q.length)) + '</mark>' + esc(it.t.slice(at + q.length));
      }
    }
    return '<div role="option" data-i="' + i + '">' + txt + (it.s ? '<small>' + esc(it.s) + '</small>' : '') + '</div>';
  }).join('');
  kitPlacePop(220);
}
export function sgPick(inp, it) {
  if (!it) return;
  if (inp.hasAttribute('data-multi')) {
    var pieces = inp.value.split(/[,،]/);
    pieces.pop();
    var kept = pieces.map(function (p) { return p.trim(); }).filter(Boolean);
    kept.push(it.t);
    inp.value = kept.join('، ') + '، ';
    fire(inp, 'input');
    sgShow(inp);
  } else {
    inp.value = it.t;
    fire(inp, 'input');
    fire(inp, 'change');
    kitClosePop();
  }
}
export function sgMove(pop, d) {
  var n = pop._items.length;
  pop._hi = pop._hi < 0 ? (d > 0 ? 0 : n - 1) : Math.max(0, Math.min(n - 1, pop._hi + d));
  Array.prototype.forEach.call(pop.children, function (c, i) { c.classList.toggle('hi', i === pop._hi); });
  var h = pop.children[pop._hi];
  if (h) h.scrollIntoView({ block: 'nearest' });
}
export function isSuggBox(el) {
  return el && el.tagName && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && el.hasAttribute('data-sugg');
}
/* ------------------------------------------------------- gender radios */
export function enhanceRadios(sel) {
  if (sel._kit) return;
  sel._kit = 'radios';
  var row = document.createElement('div');
  row.className = 'radio-row';
  row.setAttribute('role', 'radiogroup');
  sel.parentNode.insertBefore(row, sel);
  sel.hidden = true;
  sel.tabIndex = -1;
  var group = 'rg' + Math.random().toString(36).slice(2, 9);
  var draw = function () {
    row.innerHTML = Array.prototype.filter.call(sel.options, function (o) { return o.value !== ''; }).map(function (o) {
      return '<label class="chk"><input type="radio" name="' + group + '" value="' + esc(o.value) + '"' +
        (o.value === sel.value ? ' checked' : '') + '> <span>' + esc(o.textContent) + '</span></label>';
    }).join('');
  };
  sel._kitSync = draw;
  watchSelectValue(sel, draw);
  row.addEventListener('change', function (e) {
    if (e.target.name !== group) return;
    e.stopPropagation();
    sel.value = e.target.value;
    fire(sel, 'change');
  });
  draw();
}
/* --------------------------------------------------- employee shift field */
// An input[data-shift] holding "from - to" is entered as two time fields.
export function enhanceShift(inp) {
  if (inp._kit) return;
  inp._kit = 'shift';
  var row = document.createElement('div');
  row.className = 'shift-row';
  row.innerHTML = '<input type="time" class="sh-from"><span class="muted">–</span><input type="time" class="sh-to">';
  inp.parentNode.insertBefore(row, inp);
  inp.hidden = true;
  var from = row.querySelector('.sh-from'), to = row.querySelector('.sh-to');
  var split = function () { var p = shiftSplit(inp.value); from.value = p[0]; to.value = p[1]; };
  inp._kitSync = split;
  watchValue(inp, split);
  var join = function () {
    var v = shiftJoin(from.value, to.value);
    inp.setCustomValidity(v === null ? t('emp_time_both') : '');
    if (v !== null) { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(inp, v); fire(inp, 'change'); }
  };
  from.addEventListener('change', join);
  to.addEventListener('change', join);
  enhanceTime(from);
  enhanceTime(to);
  split();
}
// The reading side of a shift field: the stored text, or an error to show.
export function shiftValue(inp) {
  var row = inp.previousElementSibling;
  if (!row || !row.classList.contains('shift-row')) return inp.value;
  var v = shiftJoin(row.querySelector('.sh-from').value, row.querySelector('.sh-to').value);
  if (v === null) throw new Error(t('emp_time_both'));
  return v;
}
/* ---------------------------------------------- applying the kit to a page */
export function kitApply(root) {
  if (!root || !root.querySelectorAll) return;
  var q = function (sel) {
    var list = Array.prototype.slice.call(root.querySelectorAll(sel));
    if (root.matches && root.matches(sel)) list.unshift(root);
    return list;
  };
  q('input[data-shift]').forEach(enhanceShift);
  q('input[type="date"]').forEach(function (el) { enhanceDate(el); });
  q('input[type="month"]').forEach(function (el) { enhanceDate(el, MONTH_RULES); });
  q('input[type="time"]').forEach(enhanceTime);
  q('select[data-radios], select[name="gender"]').forEach(enhanceRadios);
  q('input[data-sugg], textarea[data-sugg], input[list]').forEach(enhanceSugg);
  // autofill stays off everywhere but on the login form
  q('form, input, textarea').forEach(function (el) {
    if (el.closest('#loginForm')) return;
    var a = el.getAttribute('autocomplete');
    if (a === 'new-password' || a === 'off') return;
    el.setAttribute('autocomplete', 'off');
  });
}
export function kitSync(root) {
  Array.prototype.forEach.call((root || document).querySelectorAll('input, select'), function (el) {
    if (el._kitSync) el._kitSync();
  });
}
// Time boxes show the morning/evening mark of the language, radios their
// labels: redrawn only when the language changed, so a drawing never
// overwrites what is being typed.
var KIT_LANG = '';
export function kitFollowLanguage() {
  if (KIT_LANG === LANG) return;
  KIT_LANG = LANG;
  kitClosePop();
  kitSync(document);
}

// Installs the field kit on the page: its listeners, and the kit applied to
// what is there and to what is added later.
export function installFields() {
  document.addEventListener('mousedown', function (e) {
    if (KIT_POP && !KIT_POP.el.contains(e.target) && !KIT_POP.owner.contains(e.target)) kitClosePop();
  }, true);
  window.addEventListener('resize', kitClosePop);
  document.addEventListener('scroll', function (e) {
    if (KIT_POP && !KIT_POP.el.contains(e.target)) kitClosePop();
  }, true);
  document.addEventListener('mousedown', function (e) {
    var sel = e.target.closest && e.target.closest('select');
    if (!sel || e.button !== 0 || !ssEligible(sel)) return;
    e.preventDefault();
    sel.focus();
    if (KIT_POP && KIT_POP.owner === sel) kitClosePop(); else ssOpen(sel);
  });
  document.addEventListener('keydown', function (e) {
    var sel = e.target;
    if (!sel || sel.tagName !== 'SELECT' || !ssEligible(sel)) return;
    if (e.key === 'Enter' || e.key === ' ' || e.key === 'F4' || (e.altKey && e.key === 'ArrowDown')) {
      e.preventDefault();
      ssOpen(sel);
    }
  });
  document.addEventListener('focusin', function (e) { if (isSuggBox(e.target)) sgShow(e.target); });
  document.addEventListener('input', function (e) { if (isSuggBox(e.target) && e.isTrusted) sgShow(e.target); });
  document.addEventListener('click', function (e) {
    if (isSuggBox(e.target) && document.activeElement === e.target) sgShow(e.target);
  });
  document.addEventListener('keydown', function (e) {
    var inp = e.target;
    if (!isSuggBox(inp) || !KIT_POP || KIT_POP.owner !== inp) return;
    var pop = KIT_POP.el;
    if (e.key === 'ArrowDown') { e.preventDefault(); sgMove(pop, 1); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); sgMove(pop, -1); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); kitClosePop(); }
    else if (e.key === 'Tab') { kitClosePop(); }
    else if (e.key === 'Enter') {
      var part = inp.hasAttribute('data-multi') ? inp.value.split(/[,،]/).pop() : inp.value;
      if (part.trim() && pop._hi >= 0) { e.preventDefault(); sgPick(inp, pop._items[pop._hi]); }
    }
  });
  document.addEventListener('focusout', function (e) {
    var inp = e.target;
    if (!isSuggBox(inp)) return;
    if (KIT_POP && KIT_POP.owner === inp) kitClosePop();
    if (inp.hasAttribute('data-multi')) {
      var v = inp.value.replace(/[\s,،]+$/, '');
      if (v !== inp.value) { inp.value = v; fire(inp, 'change'); }
    }
  });
  new MutationObserver(function (recs) {
    for (var i = 0; i < recs.length; i++) {
      var r = recs[i];
      if (r.type === 'attributes') {
        var n = r.target;
        if (n._kit === 'date' || n._kit === 'month' || n._kit === 'time') {
          var wrap = n.parentNode;
          Array.prototype.forEach.call(wrap.querySelectorAll('.dt-text, .dt-btn'), function (x) { x.disabled = n.disabled; });
        }
        continue;
      }
      for (var j = 0; j < r.addedNodes.length; j++) {
        var node = r.addedNodes[j];
        if (node.nodeType === 1 && !node.classList.contains('kit-pop')) kitApply(node);
      }
    }
  }).observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
  // a form reset re-shows the kit fields from their reset values
  document.addEventListener('reset', function (e) {
    var f = e.target;
    setTimeout(function () { kitSync(f); }, 0);
  }, true);
  kitApply(document.body);
}
