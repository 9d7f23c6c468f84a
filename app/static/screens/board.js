// The patient-flow board: the day's appointments by room, as a list or a
// timeline, with their stage, lateness and flags, and actions on each.

import { money } from '../kit/amounts.js';
import { fmtD, todayStr } from '../kit/dates.js';
import { kitDialog, odonixConfirm, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { kitApply } from '../kit/fields.js';
import { LANG, t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { timeHtml } from '../kit/times.js';
import { api } from '../shell/api.js';
import { loadAppts, loadQueue } from '../shell/data.js';
import { applyI18n } from '../shell/i18n.js';
import { viewOpened } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CURRENT_VIEW, ME, storeGet } from '../shell/state.js';
import { labStatusLabel, opsDlgFoot, opsDlgRefuse, opsDlgWire, opsField, opsIcon, workLabel } from './lab.js';
import { openPatient } from './patient-file.js';
import { roomLabel, ROOMS, ROOMS_STATE, setRooms, upgradeRoomPickers } from './rooms.js';

var TEXTS = {
  ar: {
    nav_board: 'لوحة العيادة', bd_booked: 'محجوز', bd_confirmed: 'مؤكد', bd_waiting: 'منتظر', bd_in_chair: 'على الكرسي',
    bd_done: 'خلص', bd_no_show: 'مجاش', bd_cancelled: 'ملغي', bd_late: 'متأخر', bd_free: 'أماكن فاضية',
    bd_occupancy: 'الإشغال', bd_late_n: 'متأخر {n}', bd_wait_n: 'منتظر {n}', bd_min: '{n} د', bd_h: '{h} س',
    bd_hm: '{h} س {m} د', bd_closed: 'العيادة قافلة اليوم ده', bd_all_doctors: 'كل الأطباء', bd_rooms: 'الغرف',
    bd_list: 'قائمة', bd_grid: 'جدول زمني', bd_prev: 'اليوم اللي قبله', bd_next: 'اليوم اللي بعده', bd_today: 'النهارده',
    bd_no_room: 'من غير غرفة', bd_count_n: '{n} موعد', bd_count_one: 'موعد واحد', bd_empty: 'مفيش مواعيد في اليوم ده.',
    bd_col_empty: 'فاضية', bd_act_confirm: 'تأكيد الموعد', bd_act_arrive: 'وصل', bd_act_in_chair: 'دخل الكرسي',
    bd_act_done: 'خلص', bd_act_no_show: 'مجاش', bd_act_cancel: 'إلغاء الموعد', bd_act_reset: 'رجّعه محجوز',
    bd_move: 'نقل لغرفة تانية', bd_open_file: 'فتح ملف المريض', bd_reminder: 'تذكير واتساب',
    bd_q_cancel: 'تلغي موعد {n}؟', bd_q_no_show: 'تسجّل إن {n} مجاش؟', bd_done_ok: 'اتسجل', bd_flag_new: 'مريض جديد',
    bd_flag_money: 'عليه فلوس: {x}', bd_flag_lab: 'شغل معمل مفتوح', bd_quick: 'حجز سريع — {r}',
    bd_duration: 'المدة (دقايق)', bd_booked_ok: 'اتحجز الموعد', bd_need: 'اختار المريض والوقت',
    bd_time_range: '{a} – {b}', bd_legend: 'ألوان المراحل', bd_alert: 'تنبيه طبي'
  },
  en: {
    nav_board: 'Clinic board', bd_booked: 'Booked', bd_confirmed: 'Confirmed', bd_waiting: 'Waiting',
    bd_in_chair: 'In chair', bd_done: 'Done', bd_no_show: 'No-show', bd_cancelled: 'Cancelled', bd_late: 'Late',
    bd_free: 'Free slots', bd_occupancy: 'Occupancy', bd_late_n: 'Late {n}', bd_wait_n: 'Waiting {n}', bd_min: '{n} min',
    bd_h: '{h} h', bd_hm: '{h} h {m} min', bd_closed: 'The clinic is closed on this day', bd_all_doctors: 'All doctors',
    bd_rooms: 'Rooms', bd_list: 'List', bd_grid: 'Timeline', bd_prev: 'Previous day', bd_next: 'Next day',
    bd_today: 'Today', bd_no_room: 'No room', bd_count_n: '{n} appointments', bd_count_one: '1 appointment',
    bd_empty: 'No appointments on this day.', bd_col_empty: 'Free', bd_act_confirm: 'Confirm', bd_act_arrive: 'Arrived',
    bd_act_in_chair: 'Into the chair', bd_act_done: 'Done', bd_act_no_show: 'No-show',
    bd_act_cancel: 'Cancel appointment', bd_act_reset: 'Back to booked', bd_move: 'Move to another room',
    bd_open_file: 'Open patient file', bd_reminder: 'WhatsApp reminder', bd_q_cancel: 'Cancel the appointment of {n}?',
    bd_q_no_show: 'Mark {n} as a no-show?', bd_done_ok: 'Done', bd_flag_new: 'New patient', bd_flag_money: 'Owes {x}',
    bd_flag_lab: 'Open lab work', bd_quick: 'Quick booking — {r}', bd_duration: 'Duration (minutes)',
    bd_booked_ok: 'Appointment booked', bd_need: 'Choose the patient and the time', bd_time_range: '{a} – {b}',
    bd_legend: 'Stage colours', bd_alert: 'Medical alert'
  }
};

var BOARD_STAGES = ['booked', 'confirmed', 'waiting', 'in_chair', 'done', 'no_show', 'cancelled'];
var STAGE_COLOR = { booked: '#F5A623', confirmed: '#16A66A', waiting: '#2D7FF9', in_chair: '#8B5CF6', done: '#64748B',
  no_show: '#E55353', cancelled: '#94A3B8' };
export var BOARD_PX = 1.7;
       // pixels per minute in the grid
var BOARD_MIN_H = 26;
// The actions a stage allows, given the user's rights.
export function boardActions(stage, canAppt, canQueue) {
  var by = { booked: ['confirm', 'arrive', 'no_show', 'cancel'], confirmed: ['arrive', 'no_show', 'cancel'],
    waiting: ['in_chair', 'reset'], in_chair: ['done', 'reset'], done: ['reset'], no_show: ['reset'], cancelled: ['reset'] };
  return (by[stage] || []).filter(function (a) {
    if (a === 'arrive' || a === 'in_chair' || a === 'done') return canQueue;
    if (a === 'reset') return canAppt || canQueue;
    return canAppt;
  });
}
function hm(min) {
  var m = ((Math.round(min) % 1440) + 1440) % 1440;
  var h = Math.floor(m / 60), mm = m % 60;
  return (h < 10 ? '0' : '') + h + ':' + (mm < 10 ? '0' : '') + mm;
}
// Side-by-side lanes of overlapping blocks in one column: each block takes the
// first lane whose last block has ended; its width is the column divided by the
// lanes of the group of blocks it overlaps. Blocks are {start, end}; returns
// [{lane, lanes}] in the order given.
export function boardLanes(blocks) {
  var idx = blocks.map(function (b, i) { return i; }).sort(function (a, b) {
    return blocks[a].start - blocks[b].start || blocks[a].end - blocks[b].end || a - b;
  });
  var out = new Array(blocks.length);
  var group = [], laneEnd = [], groupEnd = -Infinity;
  var close = function () {
    group.forEach(function (i) { out[i].lanes = laneEnd.length; });
    group = []; laneEnd = [];
  };
  idx.forEach(function (i) {
    var b = blocks[i];
    if (b.start >= groupEnd) { close(); groupEnd = -Infinity; }
    var lane = laneEnd.findIndex(function (e) { return e <= b.start; });
    if (lane < 0) { lane = laneEnd.length; laneEnd.push(b.end); } else laneEnd[lane] = b.end;
    out[i] = { lane: lane, lanes: 0 };
    group.push(i);
    groupEnd = Math.max(groupEnd, b.end);
  });
  close();
  return out;
}
// The minutes the grid shows: the working hours (08:00-22:00 for a clinic open
// all day), widened to whole hours around appointments outside them and the
// current time.
export function boardRange(workStart, workEnd, appts, nowMin) {
  var a = Number(workStart), b = Number(workEnd);
  if (!isFinite(a) || !isFinite(b) || b <= a) { a = 540; b = 1260; }
  if (b - a >= 1380) { a = 480; b = 1320; }
  (appts || []).forEach(function (x) {
    if (typeof x.start !== 'number') return;
    var end = x.start + (Number(x.duration) || 30);
    if (x.start < a) a = Math.floor(x.start / 60) * 60;
    if (end > b) b = Math.min(1440, Math.ceil(end / 60) * 60);
  });
  if (typeof nowMin === 'number') {
    if (nowMin < a) a = Math.floor(nowMin / 60) * 60;
    if (nowMin >= b) b = Math.min(1440, Math.ceil((nowMin + 1) / 60) * 60);
  }
  return { start: a, end: b };
}
/* ------------------------------------------------------------ the board */
export var BOARD = { date: '', doctor: '', data: null, loading: null, scrolled: '', timer: null, dirty: false, menuId: '' };
function boardMode() {
  var m = storeGet(localStorage, 'odonix_board_mode');
  return m === 'grid' ? 'grid' : 'list';
}
// The board's menu button follows Appointments; its view follows theirs.
(function addBoardView() {
  var after = document.querySelector('#navItems [data-view="appointments"]');
  if (after && !document.querySelector('#navItems [data-view="board"]')) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'nav-item';
    b.setAttribute('data-view', 'board');
    b.innerHTML = '<svg class="ic"><use href="#i-board"/></svg><span data-i18n="nav_board">' + esc(TEXTS.ar.nav_board) + '</span>';
    after.parentNode.insertBefore(b, after.nextSibling);
  }
  var sec = document.getElementById('view-appointments');
  if (sec && !document.getElementById('view-board')) {
    var s = document.createElement('section');
    s.id = 'view-board';
    s.className = 'view';
    s.innerHTML = '<h1 class="view-title" data-i18n="nav_board">' + esc(TEXTS.ar.nav_board) + '</h1><div class="view-body" id="boardBody"></div>';
    sec.parentNode.insertBefore(s, sec.nextSibling);
  }
})();
export function shiftDay(iso, n) {
  var p = iso.split('-').map(Number);
  var d = new Date(Date.UTC(p[0], p[1] - 1, p[2] + n));
  return d.toISOString().slice(0, 10);
}
function longDate(iso) {
  var p = iso.split('-').map(Number);
  var d = new Date(Date.UTC(p[0], p[1] - 1, p[2]));
  try {
    return d.toLocaleDateString(LANG === 'en' ? 'en-GB' : 'ar-EG-u-nu-latn', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' });
  } catch (e) { return fmtD(iso); }
}
async function loadBoard() {
  if (!BOARD.date) BOARD.date = todayStr();
  var q = '?date=' + encodeURIComponent(BOARD.date) + (BOARD.doctor ? '&doctor=' + encodeURIComponent(BOARD.doctor) : '');
  var want = BOARD.date + '|' + BOARD.doctor;
  var r = await api('/api/board' + q);
  if (want !== BOARD.date + '|' + BOARD.doctor) return;
  BOARD.data = r;
  if (Array.isArray(r.rooms)) {
    var changed = JSON.stringify(r.rooms) !== JSON.stringify(ROOMS);
    setRooms(r.rooms);
    ROOMS_STATE.loaded = true;
    if (changed) upgradeRoomPickers(true);
  }
}
export function reloadBoard() {
  if (BOARD.loading) { BOARD.again = true; return BOARD.loading; }
  BOARD.loading = loadBoard().then(function () {
    BOARD.loading = null;
    if (CURRENT_VIEW === 'board') drawBoard();
    if (BOARD.again) { BOARD.again = false; return reloadBoard(); }
  }, function (e) {
    BOARD.loading = null;
    BOARD.again = false;
    showMsg(e.message, 'err');
  });
  return BOARD.loading;
}
function renderBoard() {
  if (!$('boardBody')) return;
  startBoardClock();
  if (!BOARD.data) { if (!BOARD.loading) reloadBoard(); return; }
  drawBoard();
}
// Every 60 seconds while the board is shown and nothing is open over it.
function startBoardClock() {
  if (BOARD.timer) return;
  BOARD.timer = setInterval(function () {
    if (CURRENT_VIEW !== 'board' || !ME) { clearInterval(BOARD.timer); BOARD.timer = null; return; }
    if (document.querySelector('dialog[open]')) { BOARD.dirty = true; return; }
    reloadBoard();
  }, 60000);
}
function chairInfo(id) {
  if (id === '') return { id: '', name: t('bd_no_room'), doctor: '', specialty: '' };
  var r = (BOARD.data && BOARD.data.rooms || []).find(function (x) { return String(x.id) === String(id); });
  return r ? { id: String(r.id), name: roomLabel(r), doctor: r.doctor_name || '', specialty: r.specialty || '', doctor_id: r.doctor_id } :
    { id: String(id), name: String(id), doctor: '', specialty: '' };
}
function stageLabel(s) { return t('bd_' + s); }
// Minutes as a card says them: "45 min", and past an hour "2 h 15 min".
function boardMinutes(n) {
  var h = Math.floor(n / 60), m = n % 60;
  return h ? t(m ? 'bd_hm' : 'bd_h').replace('{h}', h).replace('{m}', m) : t('bd_min').replace('{n}', m);
}
function badgeText(a) {
  if (a.late > 0) return t('bd_late_n').replace('{n}', boardMinutes(a.late));
  if (a.stage === 'waiting' && a.wait > 0) return t('bd_wait_n').replace('{n}', boardMinutes(a.wait));
  return stageLabel(a.stage);
}
function flagsHtml(a) {
  var h = '';
  if (a.new_patient) h += '<span class="bd-flag f-new" title="' + esc(t('bd_flag_new')) + '">N</span>';
  if (a.alert) h += '<span class="bd-flag f-alert" title="' + esc(a.alert) + '">!</span>';
  if (typeof a.balance === 'number' && a.balance > 0) h += '<span class="bd-flag f-money" title="' + esc(t('bd_flag_money').replace('{x}', money(a.balance))) + '">$</span>';
  if (Array.isArray(a.lab) && a.lab.length) {
    var tip = a.lab.map(function (x) { return workLabel(x.work_type) + ' \u2014 ' + labStatusLabel(x.status) + (x.due ? ' \u2014 ' + fmtD(x.due) : ''); }).join('\n');
    h += '<span class="bd-flag f-lab" title="' + esc(tip) + '">L</span>';
  }
  return h ? '<span class="bd-flags">' + h + '</span>' : '';
}
function apptEnd(a) { return typeof a.start === 'number' ? a.start + (Number(a.duration) || 30) : null; }
function timeSpan(a) {
  if (typeof a.start !== 'number') return esc(a.time || '');
  return '<span class="bd-time">' + timeHtml(hm(a.start), LANG) + ' \u2013 ' + timeHtml(hm(apptEnd(a)), LANG) + '</span>';
}
function isLive(a) { return a.stage !== 'cancelled' && a.stage !== 'no_show'; }
function boardCard(a, grid) {
  var late = a.late > 0;
  return '<button type="button" class="bd-card st-' + esc(a.stage) + (late ? ' is-late' : '') + '" data-bd-appt="' + esc(a.id) + '" data-stage="' + esc(a.stage) +
    '" style="--st:' + (STAGE_COLOR[a.stage] || '#94A3B8') + '">' +
    '<span class="bd-top"><b class="bd-name" dir="auto">' + esc(a.name || '') + '</b>' + flagsHtml(a) + '</span>' +
    '<span class="bd-line">' + timeSpan(a) + '<span class="bd-badge">' + esc(badgeText(a)) + '</span></span>' +
    (a.reason ? '<span class="bd-reason" dir="auto">' + esc(a.reason) + '</span>' : '') +
    (a.doctor && !grid ? '<span class="bd-doc muted" dir="auto">' + esc(a.doctor) + '</span>' : '') + '</button>';
}
export function drawBoard() {
  var box = $('boardBody');
  var r = BOARD.data;
  if (!box || !r) return;
  BOARD.dirty = false;
  var k = r.kpis || {};
  var mode = boardMode();
  var tile = function (key, val, cls) {
    return '<div class="bd-tile ' + (cls || '') + '" data-kpi="' + key + '"><b class="ltr">' + esc(val) + '</b><small>' + esc(t(key === 'occupancy' ? 'bd_occupancy' : 'bd_' + key)) + '</small></div>';
  };
  var doctors = r.doctors || [];
  var isDoc = ME && ME.role === 'doctor';
  var prevArrow = LANG === 'en' ? '\u2190' : '\u2192', nextArrow = LANG === 'en' ? '\u2192' : '\u2190';
  var h = '<div class="bd-tiles">' + tile('booked', k.booked || 0, 'st-booked') + tile('confirmed', k.confirmed || 0, 'st-confirmed') +
    tile('waiting', k.waiting || 0, 'st-waiting') + tile('in_chair', k.in_chair || 0, 'st-in_chair') + tile('done', k.done || 0, 'st-done') +
    tile('late', k.late || 0, 'st-late') + tile('no_show', k.no_show || 0, 'st-no_show') + tile('free', k.free || 0) +
    tile('occupancy', (k.occupancy || 0) + '%') + '</div>';
  h += '<div class="card bd-bar"><div class="bd-date"><h3 id="boardDate">' + esc(longDate(r.date)) + '</h3>' +
    (r.open_day === false ? '<span class="chip off bd-closed">' + esc(t('bd_closed')) + '</span>' : '') + '</div>' +
    '<div class="bd-nav"><button type="button" class="btn small ghost" data-bd-day="-1" title="' + esc(t('bd_prev')) + '" aria-label="' + esc(t('bd_prev')) + '">' + prevArrow + '</button>' +
    '<button type="button" class="btn small ghost" data-bd-day="0">' + esc(t('bd_today')) + '</button>' +
    '<button type="button" class="btn small ghost" data-bd-day="1" title="' + esc(t('bd_next')) + '" aria-label="' + esc(t('bd_next')) + '">' + nextArrow + '</button>' +
    '<input type="date" id="boardDay" value="' + esc(r.date) + '">' +
    (doctors.length > 1 && !isDoc ? '<select id="boardDoctor" data-native aria-label="' + esc(t('f_doctor')) + '"><option value="">' + esc(t('bd_all_doctors')) + '</option>' +
      doctors.map(function (d) { return '<option value="' + esc(d.id) + '">' + esc(d.name) + '</option>'; }).join('') + '</select>' : '') +
    '<span class="seg" role="group"><button type="button" class="btn small ghost" data-bd-mode="list" aria-pressed="' + (mode === 'list') + '">' +
    esc(t('bd_list')) + '</button><button type="button" class="btn small ghost" data-bd-mode="grid" aria-pressed="' + (mode === 'grid') + '">' +
    esc(t('bd_grid')) + '</button></span>' +
    (hasPerm('settings.write') ? '<button type="button" class="btn small ghost" data-bd-rooms>' + opsIcon('i-sliders') + '<span>' + esc(t('bd_rooms')) + '</span></button>' : '') +
    '</div><div class="bd-legend" aria-label="' + esc(t('bd_legend')) + '">' + BOARD_STAGES.map(function (s) {
      return '<span class="bd-leg"><i style="background:' + STAGE_COLOR[s] + '"></i>' + esc(stageLabel(s)) + '</span>';
    }).join('') + '</div></div>';
  var chairs = r.chairs || [];
  var appts = r.appointments || [];
  var byChair = {};
  chairs.forEach(function (c) { byChair[c] = []; });
  appts.forEach(function (a) {
    var c = a.chair || '';
    if (!byChair[c]) { byChair[c] = []; chairs = chairs.concat([c]); }
    byChair[c].push(a);
  });
  h += mode === 'grid' ? boardGrid(r, chairs, byChair) : boardList(chairs, byChair);
  // a redraw keeps where the timeline was scrolled to
  var old = box.querySelector('.bd-grid-wrap');
  var keep = old ? { top: old.scrollTop, left: old.scrollLeft } : null;
  box.innerHTML = h;
  if ($('boardDoctor')) $('boardDoctor').value = BOARD.doctor;
  kitApply(box);
  var sc = box.querySelector('.bd-grid-wrap');
  if (!sc) return;
  if (keep && BOARD.scrolled === r.date) { sc.scrollTop = keep.top; sc.scrollLeft = keep.left; }
  else if (r.today && typeof r.now_min === 'number') {
    // the current time once, a third of the way down
    var range = boardRange(r.work_start, r.work_end, r.appointments, r.now_min);
    sc.scrollTop = Math.max(0, (r.now_min - range.start) * BOARD_PX - sc.clientHeight / 3);
    BOARD.scrolled = r.date;
  }
}
function colHead(c, list) {
  var info = chairInfo(c);
  var n = list.filter(isLive).length;
  return '<div class="bd-col-head"><b><bdi>' + esc(info.name) + '</bdi></b>' +
    ((info.doctor || info.specialty) ? '<small><bdi>' + esc([info.doctor, info.specialty].filter(Boolean).join(' \u00b7 ')) + '</bdi></small>' : '') +
    '<span class="chip">' + esc(n === 1 ? t('bd_count_one') : t('bd_count_n').replace('{n}', n)) + '</span></div>';
}
function boardList(chairs, byChair) {
  if (!chairs.length) return '<div class="card list-empty">' + esc(t('bd_empty')) + '</div>';
  return '<div class="bd-cols bd-list">' + chairs.map(function (c) {
    var list = byChair[c] || [];
    return '<div class="bd-col" data-chair="' + esc(c) + '">' + colHead(c, list) + '<div class="bd-col-body">' +
      (list.map(function (a) { return boardCard(a, false); }).join('') || '<div class="bd-col-empty muted">' + esc(t('bd_col_empty')) + '</div>') + '</div></div>';
  }).join('') + '</div>';
}
function boardGrid(r, chairs, byChair) {
  var range = boardRange(r.work_start, r.work_end, r.appointments, r.today ? r.now_min : null);
  var height = Math.round((range.end - range.start) * BOARD_PX);
  var y = function (min) { return Math.round((min - range.start) * BOARD_PX); };
  var axis = '';
  for (var m = Math.ceil(range.start / 30) * 30; m <= range.end; m += 30) {
    axis += '<span class="bd-tick' + (m % 60 ? ' half' : '') + '" style="top:' + y(m) + 'px">' + timeHtml(hm(m), LANG) + '</span>';
  }
  var canBook = hasPerm('appointments.write');
  var now = r.today && typeof r.now_min === 'number' ? '<div class="bd-now" style="top:' + y(r.now_min) + 'px"></div>' : '';
  var cols = (chairs.length ? chairs : ['']).map(function (c) {
    var list = (byChair[c] || []).filter(function (a) { return typeof a.start === 'number'; });
    var lanes = boardLanes(list.map(function (a) { return { start: a.start, end: apptEnd(a) }; }));
    var blocks = list.map(function (a, i) {
      var ln = lanes[i];
      var w = 100 / (ln.lanes || 1);
      var hgt = Math.max(BOARD_MIN_H, Math.round((apptEnd(a) - a.start) * BOARD_PX));
      return '<div class="bd-block" style="top:' + y(a.start) + 'px;height:' + hgt + 'px;inset-inline-start:' + (w * ln.lane) + '%;width:' + w + '%">' +
        boardCard(a, true) + '</div>';
    }).join('');
    return '<div class="bd-col" data-chair="' + esc(c) + '">' + colHead(c, byChair[c] || []) +
      '<div class="bd-col-body bd-lanes' + (canBook ? ' can-book' : '') + '" data-bd-slot="' + esc(c) + '" style="height:' + height + 'px">' + blocks + now + '</div></div>';
  }).join('');
  return '<div class="bd-grid-wrap"><div class="bd-grid" style="--bd-h:' + height + 'px"><div class="bd-axis"><div class="bd-col-head"></div><div class="bd-axis-body" style="height:' +
    height + 'px">' + axis + '</div></div><div class="bd-cols">' + cols + '</div></div></div>';
}
export function boardAppt(id) {
  return ((BOARD.data && BOARD.data.appointments) || []).find(function (a) { return String(a.id) === String(id); }) || null;
}
async function boardAction(a, action) {
  if (action === 'cancel' || action === 'no_show') {
    var q = t(action === 'cancel' ? 'bd_q_cancel' : 'bd_q_no_show').replace('{n}', a.name || '');
    if (!(await odonixConfirm(q, t('bd_act_' + action), true))) return;
  }
  try {
    var r = await api('/api/board/action', 'POST', { appointment_id: Number(a.id), action: action });
    if (!(r && r.pending)) showMsg(t('bd_done_ok') + ' \u2713', 'ok');
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
  await reloadBoard();
  try { await loadQueue(); } catch (e) { /* the next event brings it */ }
  try { await loadAppts(); } catch (e) { /* the next event brings it */ }
}
export function openBoardMenu(a) {
  var canAppt = hasPerm('appointments.write'), canQueue = hasPerm('queue.write');
  var acts = boardActions(a.stage, canAppt, canQueue);
  var d = kitDialog('narrow-dlg bd-menu');
  var row = function (k, v) { return v ? '<tr><th>' + esc(t(k)) + '</th><td>' + v + '</td></tr>' : ''; };
  var chairOpts = (BOARD.data.chairs || []).filter(function (c) { return c !== ''; });
  d.innerHTML = '<div class="dlg-head"><h2 dir="auto"></h2></div><div class="bd-menu-info"><span class="bd-badge" style="--st:' + STAGE_COLOR[a.stage] + '">' +
    esc(badgeText(a)) + '</span>' + flagsHtml(a) + '</div><table class="kv">' +
    row('f_time', timeSpan(a)) + row('f_chair', esc(chairInfo(a.chair || '').name)) + row('f_doctor', esc(a.doctor || '')) +
    row('f_reason', a.reason ? '<span dir="auto">' + esc(a.reason) + '</span>' : '') +
    row('th_phone', a.phone ? '<span class="ltr">' + esc(a.phone) + '</span>' : '') + row('th_file', a.file_no ? '<span class="ltr">' + esc(a.file_no) + '</span>' : '') +
    (a.alert ? row('bd_alert', '<span class="chip off" dir="auto">\u26a0 ' + esc(a.alert) + '</span>') : '') + '</table>' +
    '<div class="bd-acts">' + acts.map(function (x) {
      return '<button type="button" class="btn ' + (x === 'cancel' || x === 'no_show' ? 'danger' : x === 'reset' ? 'ghost' : 'primary') + '" data-bd-act="' + x + '">' +
        esc(t('bd_act_' + x)) + '</button>';
    }).join('') + '</div>' +
    (canAppt && chairOpts.length ? '<label class="fld bd-move"><span>' + esc(t('bd_move')) + '</span><select data-bd-move data-native>' +
      chairOpts.map(function (c) { return '<option value="' + esc(c) + '">' + esc(chairInfo(c).name) + '</option>'; }).join('') + '</select></label>' : '') +
    '<div class="dlg-foot">' + (a.patient_id ? '<button type="button" class="btn ghost" data-bd-file>' + esc(t('bd_open_file')) + '</button>' : '') +
    '<button type="button" class="btn ghost" data-dlg-cancel>' + esc(t('close')) + '</button></div>';
  d.querySelector('h2').textContent = a.name || '';
  var mv = d.querySelector('[data-bd-move]');
  if (mv) mv.value = a.chair || '';
  d.addEventListener('click', async function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    if (b.hasAttribute('data-dlg-cancel')) d.close();
    else if (b.hasAttribute('data-bd-act')) { d.close(); await boardAction(a, b.getAttribute('data-bd-act')); }
    else if (b.hasAttribute('data-bd-file')) { d.close(); openPatient(a.patient_id); }
  });
  if (mv) {
    mv.addEventListener('change', async function () {
      d.close();
      try {
        await api('/api/appointments/' + encodeURIComponent(a.id), 'PUT', { chair: mv.value });
        showMsg(t('saved'), 'ok');
      } catch (ex) { showMsg(ex.message, 'err'); }
      await reloadBoard();
    });
  }
  d.addEventListener('close', function () { if (BOARD.dirty && CURRENT_VIEW === 'board') reloadBoard(); });
  d.showModal();
  return d;
}
// Quick booking from an empty spot of a room's column in the grid.
export function openQuickBook(chair, minute) {
  var r = BOARD.data;
  var info = chairInfo(chair);
  var slot = Number(r.slot) || 30;
  var doc = BOARD.doctor || (info.doctor_id != null && info.doctor_id !== '' ? String(info.doctor_id) : '') || (ME && ME.role === 'doctor' ? String(ME.id) : '');
  var d = kitDialog('narrow-dlg bd-quick');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    opsField('f_patient', '<select name="patient_id" id="qbPatient" data-patients></select>', true) +
    opsField('f_time', '<input type="time" name="time" id="qbTime" value="' + hm(minute) + '">') +
    opsField('bd_duration', '<input type="number" name="duration" id="qbDuration" min="5" max="600" step="5" value="' + slot + '">') +
    opsField('f_reason', '<input name="reason" data-sugg="reason" dir="auto">', true) +
    opsField('f_doctor', '<select name="doctor_id" data-doctors></select>', true) +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('bd_quick').replace('{r}', info.name);
  var form = d.querySelector('form');
  kitApply(form);
  applyI18n();
  form.elements.doctor_id.value = doc;
  opsDlgWire(d, async function () {
    var el = form.elements;
    if (!el.patient_id.value || !el.time.value) return opsDlgRefuse(d, el.patient_id.value ? el.time : el.patient_id, t('bd_need'));
    var dur = Number(el.duration.value);
    var body = { patient_id: Number(el.patient_id.value), doctor_id: el.doctor_id.value ? Number(el.doctor_id.value) : null, date: r.date,
      time: el.time.value, duration: isFinite(dur) && dur > 0 ? dur : slot, reason: el.reason.value.trim(), chair: chair, status: 'upcoming' };
    var rep = await api('/api/appointments', 'POST', body);
    if (!(rep && rep.pending)) showMsg(t('bd_booked_ok'), 'ok');
    await reloadBoard();
    try { await loadAppts(); } catch (e) { /* the next event brings it */ }
  });
  d.addEventListener('close', function () { if (BOARD.dirty && CURRENT_VIEW === 'board') reloadBoard(); });
  d.showModal();
  form.elements.patient_id.focus();
  return d;
}
register({
  texts: TEXTS,
  view: 'board',
  // the board reads its day again each time it is opened
  render: function () {
    if (viewOpened()) { BOARD.data = BOARD.data && BOARD.data.date === BOARD.date ? BOARD.data : null; reloadBoard(); }
    renderBoard();
  },
  // appointments and the queue changed somewhere: the board reads its day
  // again (a menu or dialog open over it waits until it closes)
  onEvent: function (msg) {
    if (!msg || (msg.type !== 'queue' && msg.type !== 'appointments' && msg.type !== 'sync')) return;
    if (CURRENT_VIEW !== 'board') return;
    if (document.querySelector('dialog[open]')) { BOARD.dirty = true; return; }
    reloadBoard();
  }
});
