// Rooms: the clinic's rooms, the room pickers of every form and the rooms
// dialog.

import { todayStr } from '../kit/dates.js';
import { kitDialog, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { kitApply } from '../kit/fields.js';
import { LANG, t } from '../kit/lang.js';
import { SUGG } from '../kit/suggest.js';
import { esc, toAsciiDigits } from '../kit/text.js';
import { api, quietGet } from '../shell/api.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { ME, PATIENTS, storeSet } from '../shell/state.js';
import {
  BOARD, BOARD_PX, boardAppt, boardRange, drawBoard, openBoardMenu, openQuickBook, reloadBoard, shiftDay
} from './board.js';
import { opsDlgFoot, opsDlgRefuse, opsDlgWire } from './lab.js';

var TEXTS = {
  ar: {
    bd_room_n: 'غرفة {n}', rm_title: 'غرف العيادة', rm_count: 'عدد الغرف', rm_name: 'اسم الغرفة', rm_doctor: 'الطبيب',
    rm_specialty: 'التخصص', rm_saved: 'اتحفظت الغرف', rm_count_bad: 'عدد الغرف من 1 لـ 30', rm_room: 'غرفة'
  },
  en: {
    bd_room_n: 'Room {n}', rm_title: 'Clinic rooms', rm_count: 'Number of rooms', rm_name: 'Room name',
    rm_doctor: 'Doctor', rm_specialty: 'Specialty', rm_saved: 'Rooms saved', rm_count_bad: 'Between 1 and 30 rooms',
    rm_room: 'Room'
  }
};

// A chair as shown: its room's name once the rooms are known, else the stored text.
export function chairName(c) { return roomLabelOf(c); }
/* ------------------------------------------------------------ rooms */
export var ROOMS = [];
export function setRooms(list) { ROOMS = list; }
export var ROOMS_STATE = { loaded: false, loading: null };
export function roomLabel(r) {
  if (!r) return '';
  return r.name || t('bd_room_n').replace('{n}', r.id);
}
function roomOptionText(r) {
  return [roomLabel(r), r.specialty || '', r.doctor_name || ''].filter(Boolean).join(' · ');
}
function roomLabelOf(c) { var r = c === '' || c == null ? null : roomById(c); return r ? roomLabel(r) : String(c == null ? '' : c); }
function roomById(id) { return ROOMS.find(function (r) { return String(r.id) === String(id); }) || null; }
async function loadRooms() {
  var r = await quietGet('/api/board/rooms', 'rooms');
  if (Array.isArray(r)) ROOMS = r;
  ROOMS_STATE.loaded = true;
  upgradeRoomPickers(true);
}
function ensureRooms() {
  if (ROOMS_STATE.loaded || ROOMS_STATE.loading || !ME) return;
  ROOMS_STATE.loading = loadRooms().catch(function () { /* offered again on the next render */ ROOMS_STATE.loaded = false; })
    .then(function () { ROOMS_STATE.loading = null; });
}
function roomOptionsHtml(keep) {
  var h = '<option value="">\u2014</option>' + ROOMS.map(function (r) {
    return '<option value="' + esc(r.id) + '">' + esc(roomOptionText(r)) + '</option>';
  }).join('');
  if (keep && !roomById(keep)) h += '<option value="' + esc(keep) + '">' + esc(keep) + '</option>';
  return h;
}
// The appointment and queue forms come with a free-text chair box and the
// registration form with no room at all; once the rooms are known each gets a
// picker of them. Choosing a room fills an empty doctor with the room's
// doctor; choosing a patient fills an empty room with the patient's room.
export function upgradeRoomPickers(force) {
  // a server without rooms leaves the free-text chair boxes as they are
  if (!ROOMS_STATE.loaded || !ROOMS.length) return;
  var sig = LANG + '|' + JSON.stringify(ROOMS);
  ['apptChair', 'queueChair'].forEach(function (id) {
    var el = $(id);
    if (!el) return;
    if (el.tagName === 'INPUT') {
      var sel = document.createElement('select');
      sel.name = el.name;
      sel.id = id;
      sel.setAttribute('data-native', '');
      sel.className = 'room-pick';
      var v = el.value.trim();
      sel.innerHTML = roomOptionsHtml(v);
      sel.value = v;
      sel._sig = sig;
      el.replaceWith(sel);
      wireRoomForm(sel.form);
    } else if (force || el._sig !== sig) {
      var keep = el.value;
      el.innerHTML = roomOptionsHtml(keep);
      el.value = keep;
      el._sig = sig;
    }
  });
  var pf = $('patientForm');
  if (pf && ROOMS.length) {
    var rs = pf.querySelector('select[name="room"]');
    if (!rs) {
      var lab = document.createElement('label');
      lab.className = 'fld';
      lab.innerHTML = '<span data-i18n="f_room">' + esc(t('f_room')) + '</span><select name="room" id="patientRoom" data-native class="room-pick"></select>';
      var src = pf.querySelector('[name="source"]');
      var after = src ? src.closest('.fld') : null;
      if (after && after.nextSibling) after.parentNode.insertBefore(lab, after.nextSibling);
      else pf.insertBefore(lab, pf.querySelector('.btn-row'));
      // the grid's spacer after the source is no longer needed
      if (after && lab.nextSibling && lab.nextSibling.tagName === 'SPAN' && !lab.nextSibling.className) lab.nextSibling.remove();
      rs = lab.querySelector('select');
    }
    if (force || rs._sig !== sig) {
      var k = rs.value;
      rs.innerHTML = roomOptionsHtml(k);
      rs.value = k;
      rs._sig = sig;
    }
  }
}
function wireRoomForm(form) {
  if (!form || form._roomWired) return;
  form._roomWired = true;
  form.addEventListener('change', function (e) {
    var el = form.elements;
    if (e.target.name === 'chair' && el.doctor_id) {
      var r = roomById(e.target.value);
      if (r && r.doctor_id != null && r.doctor_id !== '' && !el.doctor_id.value) {
        el.doctor_id.value = String(r.doctor_id);
        el.doctor_id.dispatchEvent(new Event('change', { bubbles: true }));
      }
    } else if (e.target.name === 'patient_id' && el.chair && !el.chair.value) {
      var p = PATIENTS.find(function (x) { return String(x.id) === String(e.target.value); });
      if (p && p.room && roomById(p.room)) {
        el.chair.value = String(p.room);
        el.chair.dispatchEvent(new Event('change', { bubbles: true }));
      }
    }
  });
}
/* ------------------------------------------------------------ rooms dialog */
var ROOM_KINDS = {
  ar: ['كشف', 'جراحة', 'أشعة', 'تعقيم', 'أطفال', 'تجميل', 'زراعة', 'تقويم', 'تنظيف وتلميع'],
  en: ['Examination', 'Surgery', 'X-ray', 'Sterilisation', 'Children', 'Cosmetic', 'Implants', 'Orthodontics', 'Cleaning & polishing']
};
function specialtyList(doctors) {
  var base = SUGG.specialty();
  var out = base.concat(ROOM_KINDS[LANG === 'en' ? 'en' : 'ar']);
  (doctors || []).forEach(function (d) { if (d.specialty && out.indexOf(d.specialty) < 0) out.push(d.specialty); });
  return out;
}
async function openRoomsDialog() {
  var doctors = BOARD.data && BOARD.data.doctors ? BOARD.data.doctors : [];
  var rooms = BOARD.data && BOARD.data.rooms ? BOARD.data.rooms.slice() : ROOMS.slice();
  var d = kitDialog('wide-dlg rooms-dlg');
  var specialties = specialtyList(doctors);
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2>' + esc(t('rm_title')) + '</h2></div>' +
    '<label class="fld rm-count"><span>' + esc(t('rm_count')) + '</span><input type="number" name="count" id="rmCount" min="1" max="30" step="1" value="' + rooms.length + '"></label>' +
    '<datalist id="rmSpecialties">' + specialties.map(function (s) { return '<option value="' + esc(s) + '"></option>'; }).join('') + '</datalist>' +
    '<div class="tbl-wrap"><table class="tbl rm-tbl"><thead><tr><th>#</th><th>' + esc(t('rm_name')) + '</th><th>' + esc(t('rm_doctor')) + '</th><th>' +
    esc(t('rm_specialty')) + '</th></tr></thead><tbody id="rmRows"></tbody></table></div>' + opsDlgFoot() + '</form>';
  var form = d.querySelector('form');
  var body = d.querySelector('#rmRows');
  var docOpts = '<option value="">\u2014</option>' + doctors.map(function (x) { return '<option value="' + esc(x.id) + '">' + esc(x.name) + '</option>'; }).join('');
  // rows already typed are kept when the count goes down and up again
  var read = function () {
    Array.prototype.forEach.call(body.rows, function (tr, i) {
      rooms[i] = { name: tr.querySelector('[data-rm="name"]').value, doctor_id: tr.querySelector('[data-rm="doctor"]').value,
        specialty: tr.querySelector('[data-rm="specialty"]').value };
    });
  };
  var draw = function (n) {
    read();
    var h = '';
    for (var i = 0; i < n; i++) {
      var r = rooms[i] || {};
      h += '<tr data-room="' + (i + 1) + '"><td class="ltr">' + (i + 1) + '</td><td><input data-rm="name" maxlength="40" dir="auto" aria-label="' + esc(t('rm_name')) + ' ' + (i + 1) + '" value="' + esc(r.name || '') + '"></td>' +
        '<td><select data-rm="doctor" data-native aria-label="' + esc(t('rm_doctor')) + ' ' + (i + 1) + '">' + docOpts + '</select></td>' +
        '<td><input data-rm="specialty" list="rmSpecialties" maxlength="60" dir="auto" aria-label="' + esc(t('rm_specialty')) + ' ' + (i + 1) + '" value="' + esc(r.specialty || '') + '"></td></tr>';
    }
    body.innerHTML = h;
    Array.prototype.forEach.call(body.rows, function (tr, j) {
      var r = rooms[j] || {};
      tr.querySelector('[data-rm="doctor"]').value = r.doctor_id == null ? '' : String(r.doctor_id);
    });
    kitApply(body);
  };
  draw(rooms.length);
  form.elements.count.addEventListener('input', function () {
    var n = Math.floor(Number(toAsciiDigits(form.elements.count.value)));
    if (n >= 1 && n <= 30) draw(n);
  });
  // a doctor chosen for a room fills its empty specialty with the doctor's
  body.addEventListener('change', function (e) {
    if (e.target.getAttribute('data-rm') !== 'doctor') return;
    var doc = doctors.find(function (x) { return String(x.id) === e.target.value; });
    var specBox = e.target.closest('tr').querySelector('[data-rm="specialty"]');
    if (doc && doc.specialty && !specBox.value.trim()) specBox.value = doc.specialty;
  });
  opsDlgWire(d, async function () {
    var n = Math.floor(Number(toAsciiDigits(form.elements.count.value)));
    if (!(n >= 1 && n <= 30)) return opsDlgRefuse(d, form.elements.count, t('rm_count_bad'));
    read();
    var list = rooms.slice(0, n).map(function (r) {
      return { name: String(r.name || '').trim(), doctor_id: r.doctor_id ? Number(r.doctor_id) : null, specialty: String(r.specialty || '').trim() };
    });
    var rep = await api('/api/board/rooms', 'PUT', { rooms: list });
    if (rep && Array.isArray(rep.rooms)) { ROOMS = rep.rooms; ROOMS_STATE.loaded = true; }
    upgradeRoomPickers(true);
    if (!(rep && rep.pending)) showMsg(t('rm_saved'), 'ok');
    await reloadBoard();
  });
  d.showModal();
  form.elements.count.focus();
  return d;
}
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-bd-appt], [data-bd-day], [data-bd-mode], [data-bd-rooms], [data-bd-slot]');
  if (!el || !BOARD.data) return;
  if (el.hasAttribute('data-bd-appt')) { var a = boardAppt(el.getAttribute('data-bd-appt')); if (a) openBoardMenu(a); }
  else if (el.hasAttribute('data-bd-day')) {
    var n = Number(el.getAttribute('data-bd-day'));
    BOARD.date = n === 0 ? todayStr() : shiftDay(BOARD.date || todayStr(), n);
    reloadBoard();
  } else if (el.hasAttribute('data-bd-mode')) {
    storeSet(localStorage, 'odonix_board_mode', el.getAttribute('data-bd-mode'));
    BOARD.scrolled = '';
    drawBoard();
  } else if (el.hasAttribute('data-bd-rooms')) openRoomsDialog();
  else if (el.hasAttribute('data-bd-slot') && e.target === el && hasPerm('appointments.write')) {
    // the slot under the pointer, in whole slot lengths from the day's start
    var r = BOARD.data;
    var range = boardRange(r.work_start, r.work_end, r.appointments, r.today ? r.now_min : null);
    var slot = Math.max(10, Number(r.slot) || 30);
    var minute = range.start + (e.clientY - el.getBoundingClientRect().top) / BOARD_PX;
    minute = Math.floor((minute - range.start) / slot) * slot + range.start;
    openQuickBook(el.getAttribute('data-bd-slot'), Math.max(range.start, Math.min(minute, range.end - 1)));
  }
});
document.addEventListener('change', function (e) {
  if (e.target.id === 'boardDay' && e.target.value) { BOARD.date = e.target.value; reloadBoard(); }
  else if (e.target.id === 'boardDoctor') { BOARD.doctor = e.target.value; reloadBoard(); }
});

// Every drawing keeps the room pickers of the page in step with the rooms.
register({
  texts: TEXTS,
  render: function () {
    if (!ME) return;
    ensureRooms();
    upgradeRoomPickers(false);
  }
});
