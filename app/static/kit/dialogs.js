// Dialogs and the message line: the page's dialogs, questions, choices and the
// generic edit form.

import { $ } from './dom.js';
import { kitApply, kitClosePop } from './fields.js';
import { host } from './host.js';
import { t } from './lang.js';
import { esc } from './text.js';

export function kitDialog(cls) {
  var d = document.createElement('dialog');
  d.className = 'dlg' + (cls ? ' ' + cls : '');
  d.dir = document.documentElement.dir;
  document.body.appendChild(d);
  // a click on the backdrop (outside the dialog's box) closes it
  d.addEventListener('mousedown', function (e) {
    if (e.target !== d) return;
    var r = d.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) d.close();
  });
  d.addEventListener('close', function () { kitClosePop(); setTimeout(function () { d.remove(); }, 0); });
  return d;
}
// A themed yes/no question; resolves true only for the OK button. text is one
// paragraph or a list of them; opts.title heads the question, opts.cls adds a
// class to the dialog, opts.cancelFirst starts on Cancel also when not danger.
export function odonixConfirm(text, okLabel, danger, opts) {
  opts = opts || {};
  var paras = Array.isArray(text) ? text : [text];
  return new Promise(function (resolve) {
    var d = kitDialog('narrow-dlg' + (opts.cls ? ' ' + opts.cls : ''));
    var done = false;
    d.innerHTML = (opts.title ? '<h3></h3>' : '') +
      paras.map(function () { return '<p class="confirm-text"></p>'; }).join('') + '<div class="dlg-foot">' +
      '<button type="button" class="btn ghost" data-c="no"></button>' +
      '<button type="button" class="btn ' + (danger ? 'danger' : 'primary') + '" data-c="yes"></button></div>';
    if (opts.title) d.querySelector('h3').textContent = opts.title;
    d.querySelectorAll('.confirm-text').forEach(function (p, i) { p.textContent = paras[i]; });
    d.querySelector('[data-c="no"]').textContent = t('cancel');
    d.querySelector('[data-c="yes"]').textContent = okLabel || t('ok');
    d.addEventListener('click', function (e) {
      var b = e.target.closest('[data-c]');
      if (!b) return;
      done = true;
      d.close();
      resolve(b.getAttribute('data-c') === 'yes');
    });
    d.addEventListener('close', function () { if (!done) resolve(false); });
    d.showModal();
    // a destructive question starts on Cancel, so Enter never deletes by accident
    d.querySelector(danger || opts.cancelFirst ? '[data-c="no"]' : '[data-c="yes"]').focus();
  });
}
// A question with several answers: buttons [[value, label, kind]]; resolves
// with the value of the button pressed, or null when closed.
export function odonixChoice(text, buttons, focusValue) {
  return new Promise(function (resolve) {
    var d = kitDialog('narrow-dlg');
    var done = false;
    d.innerHTML = '<p class="confirm-text"></p><div class="dlg-foot"></div>';
    d.querySelector('.confirm-text').textContent = text;
    var foot = d.querySelector('.dlg-foot');
    buttons.forEach(function (b) {
      var el = document.createElement('button');
      el.type = 'button';
      el.className = 'btn ' + (b[2] || 'ghost');
      el.setAttribute('data-c', b[0]);
      el.textContent = b[1];
      foot.appendChild(el);
    });
    d.addEventListener('click', function (e) {
      var b = e.target.closest('[data-c]');
      if (!b) return;
      done = true;
      d.close();
      resolve(b.getAttribute('data-c'));
    });
    d.addEventListener('close', function () { if (!done) resolve(null); });
    d.showModal();
    var f = d.querySelector('[data-c="' + (focusValue || buttons[0][0]) + '"]');
    if (f) f.focus();
  });
}
/* ------------------------------------------------------- generic edit form */
// fields: [{key, label, type, options, sugg, multi, wide, required, min, max, check}]
// (check: "phone" or "dob", see the form checks; required fields may not be empty)
// type: text (default), number, date, time, select, radio, textarea.
// options: [[value, label], ...]. save(values) may return a reply or throw.
export function odonixForm(title, fields, values, save) {
  values = values || {};
  var d = kitDialog();
  var html = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">';
  fields.forEach(function (f, i) {
    var id = 'of_' + f.key + '_' + i;
    var v = values[f.key] == null ? '' : values[f.key];
    var wide = f.wide || f.type === 'textarea' || f.type === 'radio' && (f.options || []).length > 4;
    var sg = f.sugg ? ' data-sugg="' + esc(f.sugg) + '"' + (f.multi ? ' data-multi' : '') : '';
    html += '<label class="fld' + (wide ? ' wide' : '') + '"' + (f.type === 'radio' ? ' role="group"' : ' for="' + id + '"') + '><span>' +
      esc(f.label) + '</span>';
    if (f.type === 'textarea') {
      html += '<textarea id="' + id + '" name="' + esc(f.key) + '"' + sg + ' dir="auto">' + esc(v) + '</textarea>';
    } else if (f.type === 'select') {
      html += '<select id="' + id + '" name="' + esc(f.key) + '">' + (f.options || []).map(function (o) {
        return '<option value="' + esc(o[0]) + '"' + (String(o[0]) === String(v) ? ' selected' : '') + '>' + esc(o[1]) + '</option>';
      }).join('') + '</select>';
    } else if (f.type === 'radio') {
      html += '<div class="radio-row">' + (f.options || []).map(function (o) {
        return '<label class="chk"><input type="radio" name="' + esc(f.key) + '" value="' + esc(o[0]) + '"' +
          (String(o[0]) === String(v) ? ' checked' : '') + '> <span>' + esc(o[1]) + '</span></label>';
      }).join('') + '</div>';
    } else {
      var type = f.type === 'number' ? 'number' : f.type === 'date' ? 'date' : f.type === 'time' ? 'time' : 'text';
      html += '<input id="' + id + '" name="' + esc(f.key) + '" type="' + type + '"' +
        (type === 'number' ? ' min="' + (f.min == null ? 0 : f.min) + '" step="any"' + (f.max == null ? '' : ' max="' + f.max + '"') : '') +
        (f.check ? ' data-check="' + esc(f.check) + '"' : '') + (f.required ? ' data-required' : '') +
        (type === 'text' ? ' dir="' + (f.check === 'phone' ? 'ltr' : 'auto') + '"' : '') + sg + ' value="' + esc(v) + '">';
    }
    html += '</label>';
  });
  html += '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-of="cancel"></button>' +
    '<button type="submit" class="btn primary" data-of="save"></button></div></form>';
  d.innerHTML = html;
  d.querySelector('h2').textContent = title;
  d.querySelector('[data-of="cancel"]').textContent = t('cancel');
  var saveBtn = d.querySelector('[data-of="save"]');
  saveBtn.textContent = t('save');
  var err = d.querySelector('.dlg-err');
  var form = d.querySelector('form');
  kitApply(form);
  d.querySelector('[data-of="cancel"]').addEventListener('click', function () { d.close(); });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    err.textContent = '';
    var out = {};
    fields.forEach(function (f) {
      if (f.type === 'radio') {
        var c = form.querySelector('input[name="' + CSS.escape(f.key) + '"]:checked');
        out[f.key] = c ? c.value : '';
      } else {
        var el = form.elements[f.key];
        var v = el ? el.value : '';
        if (f.type === 'number') out[f.key] = v === '' ? 0 : Number(v);
        else out[f.key] = typeof v === 'string' && f.type !== 'select' ? v.trim() : v;
      }
    });
    saveBtn.disabled = true;
    try {
      var reply = await save(out);
      // false: the save step decided not to go on (it said why itself)
      if (reply === false) { saveBtn.disabled = false; return; }
      d.close();
      if (!(reply && reply.pending)) showMsg(t('saved'), 'ok');
      await host.afterChange();
    } catch (ex) {
      err.textContent = ex && ex.message ? ex.message : String(ex);
      saveBtn.disabled = false;
    }
  });
  d.showModal();
  var first = form.querySelector('input:not([type=hidden]):not(.dt-native), select, textarea');
  if (first) first.focus();
  return d;
}
export var MSG_TIMER = null;
export function showMsg(text, kind) {
  var el = $('msg');
  el.textContent = text;
  el.className = kind || '';
  el.hidden = false;
  clearTimeout(MSG_TIMER);
  MSG_TIMER = setTimeout(function () { el.hidden = true; }, 4000);
}
