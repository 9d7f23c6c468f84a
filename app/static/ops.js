// Clinic operations: lab orders and lab accounts, rooms and the patient-flow
// board (whose menu button and view this script adds), salaries, expense
// summaries and profit-and-loss. Plugs in through MOD_I18N and renderAll wrappers.
// The server owns every rule; the screens here check what the user typed,
// fill what can be worked out (a lab price times the teeth, a room's doctor)
// and show the server's refusals.
'use strict';
API_READY.lab = API_READY.labs = API_READY.board = true;
VIEWS_READY.lab = VIEWS_READY.board = true;

var LAB_WORK = ['crown_zirconia', 'crown_emax', 'crown_pfm', 'crown_temp', 'bridge', 'veneer', 'inlay_onlay', 'implant_crown',
  'post_core', 'denture_full', 'denture_partial', 'flexible_denture', 'night_guard', 'ortho_appliance', 'retainer',
  'surgical_guide', 'whitening_tray', 'other'];
// Work priced per tooth: the price is multiplied by the number of teeth.
var LAB_PER_TOOTH = ['crown_zirconia', 'crown_emax', 'crown_pfm', 'crown_temp', 'bridge', 'veneer', 'inlay_onlay',
  'implant_crown', 'post_core'];
var LAB_STATUS = ['sent', 'in_progress', 'received', 'fitted', 'remake', 'cancelled'];
var LAB_LATE_STATUS = ['sent', 'in_progress', 'remake'];
var LAB_PAY_METHODS = ['cash', 'transfer', 'wallet', 'instapay'];
var BOARD_STAGES = ['booked', 'confirmed', 'waiting', 'in_chair', 'done', 'no_show', 'cancelled'];
var STAGE_COLOR = { booked: '#F5A623', confirmed: '#16A66A', waiting: '#2D7FF9', in_chair: '#8B5CF6', done: '#64748B',
  no_show: '#E55353', cancelled: '#94A3B8' };
var BOARD_PX = 1.7;       // pixels per minute in the grid
var BOARD_MIN_H = 26;     // smallest block height in the grid

Object.assign(MOD_I18N.ar, {
  nav_board: 'لوحة العيادة',
  lw_crown_zirconia: 'تاج زيركون', lw_crown_emax: 'تاج إي ماكس', lw_crown_pfm: 'تاج بورسلين على معدن', lw_crown_temp: 'تاج مؤقت',
  lw_bridge: 'كوبري', lw_veneer: 'فينير', lw_inlay_onlay: 'إنلاي / أونلاي', lw_implant_crown: 'تاج على زرعة', lw_post_core: 'وتد وقلب',
  lw_denture_full: 'طقم كامل', lw_denture_partial: 'طقم جزئي', lw_flexible_denture: 'طقم مرن', lw_night_guard: 'واقي ليلي',
  lw_ortho_appliance: 'جهاز تقويم', lw_retainer: 'مثبّت تقويم', lw_surgical_guide: 'دليل جراحي', lw_whitening_tray: 'قالب تبييض', lw_other: 'أخرى',
  ls_sent: 'اتبعت للمعمل', ls_in_progress: 'تحت التنفيذ', ls_received: 'وصل العيادة', ls_fitted: 'اتركّب للمريض', ls_remake: 'إعادة', ls_cancelled: 'ملغي',
  lb_new_order: 'طلب معمل جديد', lb_new_lab: 'إضافة معمل', lb_remaining_all: 'الباقي للمعامل: {x}', lb_no_labs: 'مفيش معامل متسجلة. ضيف معمل أو اعمل طلب باسم المعمل.',
  lb_orders_n: '{n} طلب', lb_orders_one: 'طلب واحد', lb_open_n: '{n} مفتوح', lb_overdue_n: '{n} متأخر', lb_total: 'الإجمالي', lb_paid: 'المدفوع', lb_remaining: 'الباقي',
  lb_pay: 'تسجيل دفعة', lb_statement: 'كشف الحساب', lb_only: 'طلباته بس', lb_edit: 'تعديل', lb_delete: 'حذف', lb_order_here: 'طلب للمعمل ده',
  lb_orders: 'طلبات المعمل', lb_all_labs: 'كل المعامل', lb_f_open: 'المفتوحة', lb_f_all: 'الكل', lb_hidden: 'فيه {n} طلب مش ظاهر بسبب الفلتر.', lb_show_all: 'اعرض الكل',
  lb_none: 'مفيش طلبات معمل.', lb_call: 'اتصال', lb_wa: 'واتساب',
  th_lab: 'المعمل', th_work: 'الشغل', th_teeth: 'الأسنان', th_sent: 'اتبعت', th_due: 'الاستلام المتوقع', th_received: 'وصل', th_status: 'الحالة',
  f_lab: 'المعمل', f_work_type: 'نوع الشغل', f_teeth: 'الأسنان', f_shade: 'اللون', f_sent_date: 'تاريخ الإرسال', f_due_date: 'ميعاد الاستلام',
  f_received_date: 'تاريخ الوصول', f_fitted_date: 'تاريخ التركيب', f_cost: 'التكلفة', f_lab_status: 'الحالة',
  f_lab_name: 'اسم المعمل', f_lab_phone: 'التليفون', f_lab_contact: 'المسؤول', f_lab_address: 'العنوان', f_lab_notes: 'ملاحظات', f_lab_prices: 'الأسعار',
  lb_order_title: 'طلب معمل', lb_order_edit: 'تعديل طلب المعمل', lb_order_for: 'طلب معمل — {p}', lb_lab_title: 'معمل جديد', lb_lab_edit: 'تعديل المعمل — {n}',
  lb_pay_title: 'دفعة للمعمل — {n}', lb_stmt_title: 'كشف حساب المعمل — {n}', lb_print: 'طباعة', lb_debit: 'مدين', lb_credit: 'دائن', lb_balance: 'الرصيد',
  lb_desc: 'البيان', lb_stmt_none: 'مفيش حركات على المعمل ده.', lb_kind_payment: 'دفعة', lb_price_hint: 'سعر المعمل', lb_need_patient: 'اختار المريض',
  lb_cost_bad: 'التكلفة لازم تكون رقم من صفر وطالع', lb_name_req: 'اكتب اسم المعمل', lb_price_bad: 'السعر لازم يكون رقم', lb_amount_bad: 'اكتب مبلغ أكبر من صفر',
  lb_saved: 'اتسجل طلب المعمل', lb_lab_saved: 'اتسجل المعمل', lb_paid_ok: 'اتسجلت دفعة {x} للمعمل', lb_overdue: 'متأخر',
  lb_del_order: 'تحذف طلب المعمل ({w}) للمريض {p}؟', lb_del_lab: 'تحذف المعمل {n}؟ طلباته ومدفوعاته هتفضل باسمه.', lb_del_pay: 'تحذف دفعة {a} بتاريخ {d}؟',
  lb_fitted_on: 'اتركّب {d}', lb_open_lab: 'شغل المعمل المفتوح', lb_patient_none: 'مفيش طلبات معمل للمريض ده.', lb_patient: 'المريض', lb_doctor: 'الطبيب',
  bd_booked: 'محجوز', bd_confirmed: 'مؤكد', bd_waiting: 'منتظر', bd_in_chair: 'على الكرسي', bd_done: 'خلص', bd_no_show: 'مجاش', bd_cancelled: 'ملغي',
  bd_late: 'متأخر', bd_free: 'أماكن فاضية', bd_occupancy: 'الإشغال', bd_late_n: 'متأخر {n}', bd_wait_n: 'منتظر {n}', bd_min: '{n} د', bd_h: '{h} س', bd_hm: '{h} س {m} د',
  bd_closed: 'العيادة قافلة اليوم ده', bd_all_doctors: 'كل الأطباء', bd_rooms: 'الغرف', bd_list: 'قائمة', bd_grid: 'جدول زمني',
  bd_prev: 'اليوم اللي قبله', bd_next: 'اليوم اللي بعده', bd_today: 'النهارده', bd_room_n: 'غرفة {n}', bd_no_room: 'من غير غرفة', bd_count_n: '{n} موعد', bd_count_one: 'موعد واحد',
  bd_empty: 'مفيش مواعيد في اليوم ده.', bd_col_empty: 'فاضية',
  bd_act_confirm: 'تأكيد الموعد', bd_act_arrive: 'وصل', bd_act_in_chair: 'دخل الكرسي', bd_act_done: 'خلص', bd_act_no_show: 'مجاش',
  bd_act_cancel: 'إلغاء الموعد', bd_act_reset: 'رجّعه محجوز', bd_move: 'نقل لغرفة تانية', bd_open_file: 'فتح ملف المريض', bd_reminder: 'تذكير واتساب',
  bd_q_cancel: 'تلغي موعد {n}؟', bd_q_no_show: 'تسجّل إن {n} مجاش؟', bd_done_ok: 'اتسجل', bd_flag_new: 'مريض جديد', bd_flag_money: 'عليه فلوس: {x}',
  bd_flag_lab: 'شغل معمل مفتوح', bd_quick: 'حجز سريع — {r}', bd_duration: 'المدة (دقايق)', bd_booked_ok: 'اتحجز الموعد', bd_need: 'اختار المريض والوقت',
  bd_time_range: '{a} – {b}', bd_legend: 'ألوان المراحل', bd_alert: 'تنبيه طبي',
  rm_title: 'غرف العيادة', rm_count: 'عدد الغرف', rm_name: 'اسم الغرفة', rm_doctor: 'الطبيب', rm_specialty: 'التخصص', rm_saved: 'اتحفظت الغرف',
  rm_count_bad: 'عدد الغرف من 1 لـ 30', rm_room: 'غرفة'
});
Object.assign(MOD_I18N.en, {
  nav_board: 'Clinic board',
  lw_crown_zirconia: 'Zirconia crown', lw_crown_emax: 'E.max crown', lw_crown_pfm: 'PFM crown', lw_crown_temp: 'Temporary crown',
  lw_bridge: 'Bridge', lw_veneer: 'Veneer', lw_inlay_onlay: 'Inlay / onlay', lw_implant_crown: 'Implant crown', lw_post_core: 'Post & core',
  lw_denture_full: 'Full denture', lw_denture_partial: 'Partial denture', lw_flexible_denture: 'Flexible denture', lw_night_guard: 'Night guard',
  lw_ortho_appliance: 'Ortho appliance', lw_retainer: 'Retainer', lw_surgical_guide: 'Surgical guide', lw_whitening_tray: 'Whitening tray', lw_other: 'Other',
  ls_sent: 'Sent to lab', ls_in_progress: 'In progress', ls_received: 'Received', ls_fitted: 'Fitted', ls_remake: 'Remake', ls_cancelled: 'Cancelled',
  lb_new_order: 'New lab order', lb_new_lab: 'Add lab', lb_remaining_all: 'Owed to labs: {x}', lb_no_labs: 'No labs yet. Add one, or name a lab in an order.',
  lb_orders_n: '{n} orders', lb_orders_one: '1 order', lb_open_n: '{n} open', lb_overdue_n: '{n} overdue', lb_total: 'Total', lb_paid: 'Paid', lb_remaining: 'Remaining',
  lb_pay: 'Record payment', lb_statement: 'Statement', lb_only: 'Only its orders', lb_edit: 'Edit', lb_delete: 'Delete', lb_order_here: 'Order from this lab',
  lb_orders: 'Lab orders', lb_all_labs: 'All labs', lb_f_open: 'Open', lb_f_all: 'All', lb_hidden: '{n} orders are hidden by the filter.', lb_show_all: 'Show all',
  lb_none: 'No lab orders.', lb_call: 'Call', lb_wa: 'WhatsApp',
  th_lab: 'Lab', th_work: 'Work', th_teeth: 'Teeth', th_sent: 'Sent', th_due: 'Due', th_received: 'Received', th_status: 'Status',
  f_lab: 'Lab', f_work_type: 'Work type', f_teeth: 'Teeth', f_shade: 'Shade', f_sent_date: 'Sent on', f_due_date: 'Due on',
  f_received_date: 'Received on', f_fitted_date: 'Fitted on', f_cost: 'Cost', f_lab_status: 'Status',
  f_lab_name: 'Lab name', f_lab_phone: 'Phone', f_lab_contact: 'Contact person', f_lab_address: 'Address', f_lab_notes: 'Notes', f_lab_prices: 'Prices',
  lb_order_title: 'Lab order', lb_order_edit: 'Edit lab order', lb_order_for: 'Lab order — {p}', lb_lab_title: 'New lab', lb_lab_edit: 'Edit lab — {n}',
  lb_pay_title: 'Payment to {n}', lb_stmt_title: 'Lab statement — {n}', lb_print: 'Print', lb_debit: 'Debit', lb_credit: 'Credit', lb_balance: 'Balance',
  lb_desc: 'Description', lb_stmt_none: 'Nothing recorded for this lab yet.', lb_kind_payment: 'Payment', lb_price_hint: 'Lab price', lb_need_patient: 'Choose the patient',
  lb_cost_bad: 'The cost must be a number, zero or more', lb_name_req: 'Enter the lab name', lb_price_bad: 'A price must be a number', lb_amount_bad: 'Enter an amount above zero',
  lb_saved: 'Lab order saved', lb_lab_saved: 'Lab saved', lb_paid_ok: 'Payment of {x} to the lab recorded', lb_overdue: 'Overdue',
  lb_del_order: 'Delete the lab order ({w}) of {p}?', lb_del_lab: 'Delete the lab {n}? Its orders and payments keep its name.', lb_del_pay: 'Delete the payment of {a} on {d}?',
  lb_fitted_on: 'fitted {d}', lb_open_lab: 'Open lab work', lb_patient_none: 'No lab orders for this patient.', lb_patient: 'Patient', lb_doctor: 'Doctor',
  bd_booked: 'Booked', bd_confirmed: 'Confirmed', bd_waiting: 'Waiting', bd_in_chair: 'In chair', bd_done: 'Done', bd_no_show: 'No-show', bd_cancelled: 'Cancelled',
  bd_late: 'Late', bd_free: 'Free slots', bd_occupancy: 'Occupancy', bd_late_n: 'Late {n}', bd_wait_n: 'Waiting {n}', bd_min: '{n} min', bd_h: '{h} h', bd_hm: '{h} h {m} min',
  bd_closed: 'The clinic is closed on this day', bd_all_doctors: 'All doctors', bd_rooms: 'Rooms', bd_list: 'List', bd_grid: 'Timeline',
  bd_prev: 'Previous day', bd_next: 'Next day', bd_today: 'Today', bd_room_n: 'Room {n}', bd_no_room: 'No room', bd_count_n: '{n} appointments', bd_count_one: '1 appointment',
  bd_empty: 'No appointments on this day.', bd_col_empty: 'Free',
  bd_act_confirm: 'Confirm', bd_act_arrive: 'Arrived', bd_act_in_chair: 'Into the chair', bd_act_done: 'Done', bd_act_no_show: 'No-show',
  bd_act_cancel: 'Cancel appointment', bd_act_reset: 'Back to booked', bd_move: 'Move to another room', bd_open_file: 'Open patient file', bd_reminder: 'WhatsApp reminder',
  bd_q_cancel: 'Cancel the appointment of {n}?', bd_q_no_show: 'Mark {n} as a no-show?', bd_done_ok: 'Done', bd_flag_new: 'New patient', bd_flag_money: 'Owes {x}',
  bd_flag_lab: 'Open lab work', bd_quick: 'Quick booking — {r}', bd_duration: 'Duration (minutes)', bd_booked_ok: 'Appointment booked', bd_need: 'Choose the patient and the time',
  bd_time_range: '{a} – {b}', bd_legend: 'Stage colours', bd_alert: 'Medical alert',
  rm_title: 'Clinic rooms', rm_count: 'Number of rooms', rm_name: 'Room name', rm_doctor: 'Doctor', rm_specialty: 'Specialty', rm_saved: 'Rooms saved',
  rm_count_bad: 'Between 1 and 30 rooms', rm_room: 'Room'
});

/* ------------------------------------------------------------ pure helpers */
function opsRound2(x) { return Number((Number(x) || 0).toFixed(2)); }

// The WhatsApp link of a lab's phone: digits only; "00" in front is dropped,
// a single leading "0" (a local number) gives way to the clinic's calling
// code (20 unless the messaging settings name another).
function labWaLink(phone, cc) {
  var d = toAsciiDigits(phone).replace(/\D/g, '');
  var code = String(cc || (typeof CLINIC !== 'undefined' && CLINIC && CLINIC.wa_country) || '20').replace(/\D/g, '') || '20';
  if (d.slice(0, 2) === '00') d = d.slice(2);
  else if (d.charAt(0) === '0') d = code + d.slice(1);
  return d ? 'whatsapp://send?phone=' + d : '';
}

// The number of tooth numbers typed (groups of digits), at least 1.
function toothCount(teeth) {
  var m = toAsciiDigits(teeth).match(/\d+/g);
  return Math.max(1, m ? m.length : 0);
}

// The cost of a work type at a lab: its price, times the teeth for work
// priced per tooth; null when the lab has no price for it.
function labCost(prices, workType, teeth) {
  if (!prices || !Object.prototype.hasOwnProperty.call(prices, workType)) return null;
  var p = Number(prices[workType]);
  if (!isFinite(p)) return null;
  return opsRound2(LAB_PER_TOOTH.indexOf(workType) >= 0 ? p * toothCount(teeth) : p);
}

// Overdue: due before today while still at the lab.
function labOverdue(o, today) {
  return !!(o && o.due_date && LAB_LATE_STATUS.indexOf(o.status) >= 0 && String(o.due_date) < today);
}
function labOpen(o) { return o.status !== 'fitted' && o.status !== 'cancelled'; }

// The orders shown under the lab filter ('' for every lab) and "open" or "all".
function labOrdersShown(orders, labFilter, which) {
  return (orders || []).filter(function (o) {
    if (labFilter && String(o.lab_id || '') !== String(labFilter)) return false;
    return which === 'all' || labOpen(o);
  });
}

// The actions a stage allows, given the user's rights.
function boardActions(stage, canAppt, canQueue) {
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
function boardLanes(blocks) {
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
function boardRange(workStart, workEnd, appts, nowMin) {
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

/* ------------------------------------------------------------ rooms */
var ROOMS = [];
var ROOMS_STATE = { loaded: false, loading: null };
function roomLabel(r) {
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
function upgradeRoomPickers(force) {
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

/* ------------------------------------------------------------ lab data */
var LAB = { labs: [], orders: [], loaded: false, stale: true, lab: '', which: 'open' };

async function loadLab() {
  var r = await Promise.all([api('/api/labs'), api('/api/lab')]);
  LAB.labs = r[0].labs || [];
  LAB.orders = r[1].orders || [];
  LAB.loaded = true;
  LAB.stale = false;
  if (LAB.lab && !LAB.labs.some(function (l) { return String(l.id) === String(LAB.lab); })) LAB.lab = '';
}
function labById(id) { return LAB.labs.find(function (l) { return String(l.id) === String(id); }) || null; }
function workLabel(w) { var k = 'lw_' + w; return t(k) === k ? String(w || '') : t(k); }
function labStatusLabel(s) { var k = 'ls_' + s; return t(k) === k ? String(s || '') : t(k); }
var LAB_CHIP = { sent: 'warn', in_progress: 'acc', received: 'ok', fitted: 'ok', remake: 'off', cancelled: '' };
function labStatusChip(s) {
  return '<span class="chip ' + (LAB_CHIP[s] || '') + '" data-lab-status="' + esc(s) + '">' + esc(labStatusLabel(s)) + '</span>';
}
function opsIcon(name) { return '<svg class="ic sm"><use href="#' + name + '"/></svg>'; }
function dateCell(d) { return d ? '<span class="ltr">' + esc(fmtD(d)) + '</span>' : '\u2014'; }

async function labChanged() {
  LAB.stale = true;
  var jobs = [];
  if (CURRENT_VIEW === 'lab') jobs.push(loadLab().catch(function (e) { showMsg(e.message, 'err'); }));
  if (CUR_PATIENT_ID) jobs.push(refreshCurrentPatient().catch(function () {}));
  await Promise.all(jobs);
  renderAll();
}

/* ------------------------------------------------------------ lab view */
function renderLab() {
  var box = $('labBody');
  if (!box) return;
  if (!LAB.loaded || LAB.stale) {
    if (!LAB.loading) {
      LAB.loading = loadLab().then(function () { LAB.loading = null; if (CURRENT_VIEW === 'lab') drawLab(); },
        function (e) { LAB.loading = null; LAB.stale = false; showMsg(e.message, 'err'); });
    }
    if (!LAB.loaded) return;
  }
  drawLab();
}

function labCard(l, today) {
  var prices = l.prices && typeof l.prices === 'object' ? l.prices : {};
  var chips = LAB_WORK.filter(function (w) { return Object.prototype.hasOwnProperty.call(prices, w); }).map(function (w) {
    return '<span class="chip lab-price">' + esc(workLabel(w)) + ' <b class="ltr">' + esc(money(prices[w])) + '</b></span>';
  }).join('');
  var wa = labWaLink(l.phone);
  var canPay = hasPerm('payments.write');
  var rem = Number(l.remaining) || 0;
  var id = esc(l.id);
  return '<div class="card lab-card" data-lab="' + id + '"><div class="lab-card-head"><h3><bdi>' + esc(l.name) + '</bdi></h3>' +
    (Number(l.overdue) > 0 ? '<span class="chip off lab-overdue">\u26a0 ' + esc(t('lb_overdue_n').replace('{n}', l.overdue)) + '</span>' : '') + '</div>' +
    '<div class="lab-contact muted">' +
    (l.phone ? '<a class="ltr" href="tel:' + esc(String(l.phone).replace(/[^\d+]/g, '')) + '" title="' + esc(t('lb_call')) + '">' + esc(l.phone) + '</a>' : '') +
    (wa ? ' <a class="lab-wa" href="' + esc(wa) + '">' + esc(t('lb_wa')) + '</a>' : '') +
    (l.contact ? ' <span dir="auto">\u00b7 ' + esc(l.contact) + '</span>' : '') + '</div>' +
    (chips ? '<div class="lab-prices">' + chips + '</div>' : '') +
    '<div class="lab-figs"><span>' + esc(Number(l.orders) === 1 ? t('lb_orders_one') : t('lb_orders_n').replace('{n}', l.orders || 0)) + ' \u00b7 ' + esc(t('lb_open_n').replace('{n}', l.open || 0)) + '</span>' +
    '<span>' + esc(t('lb_total')) + ' <b class="ltr">' + esc(money(l.total || 0)) + '</b></span>' +
    '<span>' + esc(t('lb_paid')) + ' <b class="ltr">' + esc(money(l.paid || 0)) + '</b></span>' +
    '<span>' + esc(t('lb_remaining')) + ' <b class="ltr lab-rem' + (rem > 0.001 ? ' neg' : '') + '">' + esc(money(rem)) + '</b></span></div>' +
    '<div class="acts lab-acts">' +
    '<button type="button" class="btn small primary" data-lb-order="' + id + '">' + opsIcon('i-plus') + '<span>' + esc(t('lb_order_here')) + '</span></button>' +
    (canPay ? '<button type="button" class="btn small ghost" data-lb-pay="' + id + '">' + opsIcon('i-cash') + '<span>' + esc(t('lb_pay')) + '</span></button>' : '') +
    '<button type="button" class="btn small ghost" data-lb-stmt="' + id + '">' + opsIcon('i-receipt') + '<span>' + esc(t('lb_statement')) + '</span></button>' +
    '<button type="button" class="btn small ghost" data-lb-only="' + id + '" aria-pressed="' + (String(LAB.lab) === String(l.id)) + '">' + esc(t('lb_only')) + '</button>' +
    '<button type="button" class="btn small ghost" data-lb-edit="' + id + '" title="' + esc(t('lb_edit')) + '" aria-label="' + esc(t('lb_edit')) + '">' + opsIcon('i-edit') + '</button>' +
    '<button type="button" class="btn small danger" data-xdel="labs:' + id + '" title="' + esc(t('lb_delete')) + '" aria-label="' + esc(t('lb_delete')) + '">' + opsIcon('i-trash') + '</button>' +
    '</div></div>';
}

function labOrderRow(o, today, withPatient) {
  var late = labOverdue(o, today);
  return '<tr data-order="' + esc(o.id) + '"' + (late ? ' class="lab-late"' : '') + '>' +
    (withPatient ? '<td><bdi>' + esc(o.patient_name || '') + '</bdi></td>' : '') +
    '<td>' + esc(workLabel(o.work_type)) + (o.shade ? ' <span class="muted ltr">' + esc(o.shade) + '</span>' : '') + '</td>' +
    '<td><span class="ltr">' + esc(o.teeth || '') + '</span></td>' +
    '<td><bdi>' + esc(o.lab_name || '') + '</bdi></td>' +
    '<td>' + dateCell(o.sent_date) + '</td>' +
    '<td' + (late ? ' class="lab-due-late" title="' + esc(t('lb_overdue')) + '"' : '') + '>' + (late ? '\u26a0 ' : '') + dateCell(o.due_date) + '</td>' +
    '<td>' + dateCell(o.received_date) + (o.fitted_date ? '<div class="muted small">' + esc(t('lb_fitted_on').replace('{d}', fmtD(o.fitted_date))) + '</div>' : '') + '</td>' +
    '<td><span class="ltr">' + esc(money(o.cost || 0)) + '</span></td>' +
    '<td>' + labStatusChip(o.status) + '</td>' +
    '<td><div class="acts"><button type="button" class="btn small ghost" data-lb-edit-order="' + esc(o.id) + '" title="' + esc(t('lb_edit')) + '" aria-label="' +
    esc(t('lb_edit')) + '">' + opsIcon('i-edit') + '</button><button type="button" class="btn small danger" data-xdel="lab:' + esc(o.id) + '" title="' +
    esc(t('lb_delete')) + '" aria-label="' + esc(t('lb_delete')) + '">' + opsIcon('i-trash') + '</button></div></td></tr>';
}
function labOrderHead(withPatient) {
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  return '<thead><tr>' + (withPatient ? th('th_patient') : '') + th('th_work') + th('th_teeth') + th('th_lab') + th('th_sent') + th('th_due') +
    th('th_received') + th('th_cost') + th('th_status') + th('') + '</tr></thead>';
}

function drawLab() {
  var box = $('labBody');
  if (!box) return;
  var today = todayStr();
  var owed = opsRound2(LAB.labs.reduce(function (s, l) { return s + (Number(l.remaining) || 0); }, 0));
  var shown = labOrdersShown(LAB.orders, LAB.lab, LAB.which);
  var hidden = LAB.orders.length - shown.length;
  var h = '<div class="panel-head lab-head"><span class="chip ' + (owed > 0.001 ? 'off' : 'ok') + ' lab-owed">' +
    esc(t('lb_remaining_all').replace('{x}', money(owed))) + '</span><span class="grow"></span>' +
    '<button type="button" class="btn primary" data-lb-order="">' + opsIcon('i-plus') + '<span>' + esc(t('lb_new_order')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-lb-newlab>' + opsIcon('i-flask') + '<span>' + esc(t('lb_new_lab')) + '</span></button></div>';
  h += LAB.labs.length ? '<div class="lab-cards">' + LAB.labs.map(function (l) { return labCard(l, today); }).join('') + '</div>'
    : '<div class="card list-empty lab-empty">' + esc(t('lb_no_labs')) + '</div>';
  h += '<div class="card lab-orders"><div class="panel-head"><h3><span>' + esc(t('lb_orders')) + '</span> <span class="chip" id="labCount">' + shown.length + '</span></h3>' +
    '<select id="labFilterLab" data-native aria-label="' + esc(t('th_lab')) + '"><option value="">' + esc(t('lb_all_labs')) + '</option>' +
    LAB.labs.map(function (l) { return '<option value="' + esc(l.id) + '">' + esc(l.name) + '</option>'; }).join('') + '</select>' +
    '<select id="labFilterWhich" data-native aria-label="' + esc(t('th_status')) + '"><option value="open">' + esc(t('lb_f_open')) + '</option><option value="all">' +
    esc(t('lb_f_all')) + '</option></select></div>' +
    (hidden > 0 ? '<p class="lab-hidden muted">' + esc(t('lb_hidden').replace('{n}', hidden)) + ' <button type="button" class="link" data-lb-showall>' + esc(t('lb_show_all')) + '</button></p>' : '') +
    '<div class="tbl-wrap"><table class="tbl lab-tbl" id="labTable">' + labOrderHead(true) + '<tbody>' +
    (shown.map(function (o) { return labOrderRow(o, today, true); }).join('') || '<tr><td colspan="10" class="empty">' + esc(t('lb_none')) + '</td></tr>') +
    '</tbody></table></div></div>';
  box.innerHTML = h;
  $('labFilterLab').value = LAB.lab;
  $('labFilterWhich').value = LAB.which;
}

document.addEventListener('change', function (e) {
  if (e.target.id === 'labFilterLab') { LAB.lab = e.target.value; drawLab(); }
  else if (e.target.id === 'labFilterWhich') { LAB.which = e.target.value; drawLab(); }
});

/* ------------------------------------------------------------ lab dialogs */
function opsField(label, inner, wide, cls) {
  return '<label class="fld' + (wide ? ' wide' : '') + (cls ? ' ' + cls : '') + '"><span>' + esc(t(label)) + '</span>' + inner + '</label>';
}
function opsDlgRefuse(d, el, text) {
  if (el) { kitMark(el, text); el.focus(); }
  d.querySelector('.dlg-err').textContent = text;
  return false;
}
function opsDlgFoot(key) {
  return '<div class="dlg-err" role="alert"></div><div class="dlg-foot"><button type="button" class="btn ghost" data-dlg-cancel>' + esc(t('cancel')) +
    '</button><button type="submit" class="btn primary" data-dlg-save>' + esc(t(key || 'save')) + '</button></div>';
}
function opsDlgWire(d, submit) {
  var form = d.querySelector('form');
  d.querySelector('[data-dlg-cancel]').addEventListener('click', function () { d.close(); });
  form.addEventListener('input', function () { d.querySelector('.dlg-err').textContent = ''; });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    d.querySelector('.dlg-err').textContent = '';
    var btn = d.querySelector('[data-dlg-save]');
    btn.disabled = true;
    try {
      var ok = await submit(form);
      if (ok === false) { btn.disabled = false; return; }
      d.close();
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
      btn.disabled = false;
    }
  });
}
function readCost(text) {
  if (typeof readAmount === 'function') return readAmount(text);
  var s = toAsciiDigits(text).trim();
  return s === '' ? null : /^\d+(\.\d+)?$/.test(s) ? Number(s) : NaN;
}

// The order form. opts: {order} to edit, {patientId} from a patient's file,
// {labId} to start with that lab.
async function openLabOrder(opts) {
  opts = opts || {};
  if (!LAB.loaded || LAB.stale) { try { await loadLab(); } catch (e) { showMsg(e.message, 'err'); return null; } }
  var o = opts.order || null;
  var fromFile = !!opts.patientId || !!o;
  var me = ME && ME.role === 'doctor' ? String(ME.id) : '';
  var startLab = o ? labById(o.lab_id) : opts.labId ? labById(opts.labId) : LAB.lab ? labById(LAB.lab) : LAB.labs.length === 1 ? LAB.labs[0] : null;
  var v = o ? Object.assign({}, o) : { work_type: 'crown_zirconia', status: 'sent', sent_date: todayStr(), doctor_id: me, cost: '' };
  var d = kitDialog('lab-dlg');
  var pt = opts.patientId ? PATIENTS.find(function (x) { return String(x.id) === String(opts.patientId); }) : null;
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    (fromFile ? '' : opsField('lb_patient', '<select name="patient_id" id="loPatient" data-patients></select>', true)) +
    opsField('f_lab', '<input name="lab" id="loLab" list="loLabs" dir="auto" autocomplete="off"><datalist id="loLabs">' +
      LAB.labs.map(function (l) { return '<option value="' + esc(l.name) + '"></option>'; }).join('') + '</datalist>') +
    opsField('f_work_type', '<select name="work_type" id="loWork" data-native></select>') +
    opsField('f_teeth', '<input name="teeth" id="loTeeth" dir="ltr">') +
    opsField('f_shade', '<input name="shade" id="loShade" dir="ltr" data-sugg="lab_shade">') +
    opsField('lb_doctor', '<select name="doctor_id" id="loDoctor" data-doctors></select>') +
    opsField('f_lab_status', '<select name="status" id="loStatus" data-native>' + LAB_STATUS.map(function (s) {
      return '<option value="' + s + '">' + esc(labStatusLabel(s)) + '</option>'; }).join('') + '</select>') +
    opsField('f_sent_date', '<input type="date" name="sent_date">') +
    opsField('f_due_date', '<input type="date" name="due_date">') +
    opsField('f_received_date', '<input type="date" name="received_date">') +
    opsField('f_fitted_date', '<input type="date" name="fitted_date">') +
    opsField('f_cost', '<input name="cost" id="loCost" inputmode="decimal" dir="ltr">') +
    opsField('f_lab_notes', '<textarea name="notes" dir="auto"></textarea>', true) +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = o ? t('lb_order_edit') : pt ? t('lb_order_for').replace('{p}', pt.name) : t('lb_order_title');
  var form = d.querySelector('form');
  var el = form.elements;
  var curLab = function () {
    var name = el.lab.value.trim();
    return LAB.labs.find(function (l) { return l.name === name; }) || null;
  };
  // the chosen lab's priced work comes first, starred with its price
  var fillWork = function () {
    var keep = el.work_type.value || v.work_type || 'crown_zirconia';
    var lab = curLab();
    var prices = lab && lab.prices ? lab.prices : {};
    var priced = LAB_WORK.filter(function (w) { return Object.prototype.hasOwnProperty.call(prices, w); });
    var rest = LAB_WORK.filter(function (w) { return priced.indexOf(w) < 0; });
    el.work_type.innerHTML = priced.map(function (w) {
      return '<option value="' + w + '">\u2605 ' + esc(workLabel(w)) + ' \u2014 ' + esc(money(prices[w])) + '</option>';
    }).concat(rest.map(function (w) { return '<option value="' + w + '">' + esc(workLabel(w)) + '</option>'; })).join('');
    el.work_type.value = LAB_WORK.indexOf(keep) >= 0 ? keep : 'other';
  };
  var autoCost = null;
  var fillCost = function () {
    var lab = curLab();
    var c = lab ? labCost(lab.prices, el.work_type.value, el.teeth.value) : null;
    if (c === null) return;
    el.cost.value = String(c);
    autoCost = el.cost.value;
  };
  el.lab.value = startLab ? startLab.name : o ? o.lab_name || '' : '';
  fillWork();
  ['teeth', 'shade', 'status', 'sent_date', 'due_date', 'received_date', 'fitted_date', 'notes'].forEach(function (k) {
    if (v[k] != null) el[k].value = String(v[k]);
  });
  el.cost.value = v.cost === '' || v.cost == null ? '' : String(v.cost);
  kitApply(form);
  applyI18n();   // fills the patient and doctor pickers
  el.doctor_id.value = v.doctor_id == null ? '' : String(v.doctor_id);
  if (!o && !el.cost.value) fillCost();
  el.lab.addEventListener('input', function () { fillWork(); if (!el.cost.value || el.cost.value === autoCost) fillCost(); });
  el.work_type.addEventListener('change', fillCost);
  el.teeth.addEventListener('input', function () { if (!el.cost.value || el.cost.value === autoCost) fillCost(); });
  opsDlgWire(d, async function () {
    var pid = fromFile ? (o ? o.patient_id : opts.patientId) : el.patient_id.value;
    if (!pid) return opsDlgRefuse(d, el.patient_id, t('lb_need_patient'));
    var cost = readCost(el.cost.value);
    if (cost === null) cost = 0;
    if (isNaN(cost) || cost < 0) return opsDlgRefuse(d, el.cost, t('lb_cost_bad'));
    kitMark(el.cost, '');
    var body = {
      doctor_id: el.doctor_id.value ? Number(el.doctor_id.value) : null,
      work_type: el.work_type.value, teeth: el.teeth.value.trim(), shade: el.shade.value.trim(), status: el.status.value,
      sent_date: el.sent_date.value, due_date: el.due_date.value, cost: cost, notes: el.notes.value.trim()
    };
    // an empty date is left to the server, which fills it on receiving and fitting
    if (el.received_date.value) body.received_date = el.received_date.value;
    if (el.fitted_date.value) body.fitted_date = el.fitted_date.value;
    var lab = curLab();
    if (lab) body.lab_id = lab.id; else body.lab_name = el.lab.value.trim();
    var r;
    if (o) r = await api('/api/lab/' + encodeURIComponent(o.id), 'PUT', body);
    else { body.patient_id = Number(pid); r = await api('/api/lab', 'POST', body); }
    if (!(r && r.pending)) showMsg(t('lb_saved'), 'ok');
    await labChanged();
  });
  d.showModal();
  (fromFile ? el.lab : el.patient_id).focus();
  return d;
}

// The lab form; prices, a tick and a box per work type, when editing.
function openLabForm(lab) {
  var d = kitDialog('lab-dlg');
  var prices = lab && lab.prices ? lab.prices : {};
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    opsField('f_lab_name', '<input name="name" id="lfName" dir="auto">') +
    opsField('f_lab_phone', '<input name="phone" id="lfPhone" dir="ltr" inputmode="tel">') +
    opsField('f_lab_contact', '<input name="contact" dir="auto">') +
    opsField('f_lab_address', '<input name="address" dir="auto">') +
    opsField('f_lab_notes', '<textarea name="notes" dir="auto"></textarea>', true) +
    (lab ? '<fieldset class="wide lab-price-grid"><legend>' + esc(t('f_lab_prices')) + '</legend>' + LAB_WORK.map(function (w) {
      var has = Object.prototype.hasOwnProperty.call(prices, w);
      return '<label class="lab-price-row"><input type="checkbox" data-price-on="' + w + '"' + (has ? ' checked' : '') + '>' +
        '<span>' + esc(workLabel(w)) + '</span><input class="lab-price-box" data-price="' + w + '" inputmode="decimal" dir="ltr" value="' +
        (has ? esc(prices[w]) : '') + '" aria-label="' + esc(workLabel(w)) + '"></label>';
    }).join('') + '</fieldset>' : '') +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = lab ? t('lb_lab_edit').replace('{n}', lab.name) : t('lb_lab_title');
  var form = d.querySelector('form');
  var el = form.elements;
  if (lab) ['name', 'phone', 'contact', 'address', 'notes'].forEach(function (k) { el[k].value = lab[k] == null ? '' : String(lab[k]); });
  kitApply(form);
  // typing a price ticks its work type
  form.addEventListener('input', function (e) {
    var w = e.target.getAttribute && e.target.getAttribute('data-price');
    if (w && e.target.value.trim()) form.querySelector('[data-price-on="' + w + '"]').checked = true;
  });
  opsDlgWire(d, async function () {
    var name = el.name.value.trim();
    if (!name) return opsDlgRefuse(d, el.name, t('lb_name_req'));
    var body = { name: name, phone: el.phone.value.trim(), contact: el.contact.value.trim(), address: el.address.value.trim(), notes: el.notes.value.trim() };
    if (lab) {
      var out = {};
      var bad = null;
      LAB_WORK.forEach(function (w) {
        if (!form.querySelector('[data-price-on="' + w + '"]').checked) return;
        var box = form.querySelector('[data-price="' + w + '"]');
        var p = readCost(box.value);
        if (p === null) p = 0;
        if (isNaN(p) && !bad) bad = box;
        out[w] = p;
      });
      if (bad) return opsDlgRefuse(d, bad, t('lb_price_bad'));
      body.prices = out;
    }
    var r = lab ? await api('/api/labs/' + encodeURIComponent(lab.id), 'PUT', body) : await api('/api/labs', 'POST', body);
    if (!(r && r.pending)) showMsg(t('lb_lab_saved'), 'ok');
    await labChanged();
  });
  d.showModal();
  el.name.focus();
  return d;
}

function openLabPay(lab) {
  var d = kitDialog('narrow-dlg lab-dlg');
  var rem = Number(lab.remaining) || 0;
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    opsField('lb_paid', '<input name="amount" id="lpAmount" inputmode="decimal" dir="ltr" value="' + (rem > 0 ? esc(opsRound2(rem)) : '') + '">') +
    opsField('th_date', '<input type="date" name="date" value="' + todayStr() + '">') +
    opsField('th_method', '<select name="method" data-native>' + LAB_PAY_METHODS.map(function (m) {
      return '<option value="' + m + '">' + esc(t('pm_' + m)) + '</option>'; }).join('') + '</select>') +
    opsField('th_note', '<input name="note" dir="auto">') +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('lb_pay_title').replace('{n}', lab.name);
  var form = d.querySelector('form');
  kitApply(form);
  opsDlgWire(d, async function () {
    var el = form.elements;
    var a = readCost(el.amount.value);
    if (a === null || isNaN(a) || a <= 0) return opsDlgRefuse(d, el.amount, t('lb_amount_bad'));
    var r = await api('/api/labs/' + encodeURIComponent(lab.id) + '/pay', 'POST',
      { amount: a, date: el.date.value, method: el.method.value, note: el.note.value.trim() });
    if (!(r && r.pending)) showMsg(t('lb_paid_ok').replace('{x}', money(a)), 'ok');
    await labChanged();
    if (LAB_STMT.id === String(lab.id)) await drawLabStatement();
  });
  d.showModal();
  form.elements.amount.focus();
  return d;
}

// The statement dialog stays open while payments are added or removed.
var LAB_STMT = { id: '', dlg: null, data: null };
function stmtDesc(e) {
  if (e.kind === 'payment') {
    var m = LAB_PAY_METHODS.indexOf(e.method) >= 0 ? t('pm_' + e.method) : String(e.method || '');
    return t('lb_kind_payment') + ' \u2014 ' + m + (e.note ? ' \u2014 ' + e.note : '');
  }
  return [workLabel(e.work_type), e.teeth, e.patient].filter(Boolean).join(' \u2014 ');
}
function stmtTable(s, withDelete) {
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var rows = s.statement || [];
  var lab = s.lab || {};
  return '<table class="tbl lab-stmt"><thead><tr>' + th('th_date') + th('lb_desc') + th('lb_debit') + th('lb_credit') + th('lb_balance') +
    (withDelete ? th('') : '') + '</tr></thead><tbody>' + (rows.map(function (e) {
    return '<tr data-entry="' + esc(e.kind + ':' + e.id) + '"><td>' + dateCell(e.date) + '</td><td dir="auto">' + esc(stmtDesc(e)) + '</td>' +
      '<td><span class="ltr">' + (Number(e.debit) ? esc(money(e.debit)) : '') + '</span></td><td><span class="ltr">' + (Number(e.credit) ? esc(money(e.credit)) : '') + '</span></td>' +
      '<td><b class="ltr">' + esc(money(e.balance)) + '</b></td>' +
      (withDelete ? '<td>' + (e.kind === 'payment' ? '<button type="button" class="btn small danger" data-xdel="labs/' + esc(lab.id) + '/payments:' + esc(e.id) +
        '" title="' + esc(t('lb_delete')) + '" aria-label="' + esc(t('lb_delete')) + '">' + opsIcon('i-trash') + '</button>' : '') + '</td>' : '') + '</tr>';
  }).join('') || '<tr><td colspan="' + (withDelete ? 6 : 5) + '" class="empty">' + esc(t('lb_stmt_none')) + '</td></tr>') + '</tbody>' +
    '<tfoot><tr><th colspan="2">' + esc(t('lb_total')) + ' <span class="ltr">' + esc(money(lab.total || 0)) + '</span> \u00b7 ' + esc(t('lb_paid')) +
    ' <span class="ltr">' + esc(money(lab.paid || 0)) + '</span></th><th colspan="' + (withDelete ? 4 : 3) + '">' + esc(t('lb_remaining')) +
    ' <b class="ltr lab-stmt-rem">' + esc(money(lab.remaining || 0)) + '</b></th></tr></tfoot></table>';
}
function stmtLabInfo(lab) {
  return '<div class="lab-stmt-info"><b dir="auto">' + esc(lab.name || '') + '</b>' +
    (lab.phone ? ' \u00b7 <span class="ltr">' + esc(lab.phone) + '</span>' : '') + (lab.contact ? ' \u00b7 <span dir="auto">' + esc(lab.contact) + '</span>' : '') +
    (lab.address ? ' \u00b7 <span dir="auto">' + esc(lab.address) + '</span>' : '') + '</div>';
}
async function drawLabStatement() {
  var d = LAB_STMT.dlg;
  if (!d || !d.open) return;
  var s = await api('/api/labs/' + encodeURIComponent(LAB_STMT.id) + '/statement');
  LAB_STMT.data = s;
  // the delete buttons' confirmation names the payment
  DEL_NAMES['labs/' + LAB_STMT.id + '/payments'] = delPayName;
  d.querySelector('h2').textContent = t('lb_stmt_title').replace('{n}', (s.lab && s.lab.name) || '');
  d.querySelector('.lab-stmt-body').innerHTML = stmtLabInfo(s.lab || {}) + '<div class="tbl-wrap">' + stmtTable(s, hasPerm('payments.write')) + '</div>';
}
async function openLabStatement(id) {
  var d = kitDialog('wide-dlg lab-dlg');
  d.innerHTML = '<div class="dlg-head"><h2></h2></div><div class="lab-stmt-body"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-dlg-cancel>' + esc(t('close')) + '</button>' +
    '<button type="button" class="btn primary" data-lb-print>' + opsIcon('i-print') + '<span>' + esc(t('lb_print')) + '</span></button></div>';
  d.querySelector('[data-dlg-cancel]').addEventListener('click', function () { d.close(); });
  d.querySelector('[data-lb-print]').addEventListener('click', function () {
    var s = LAB_STMT.data;
    if (!s) return;
    odonixPrint('<h2>' + esc(t('lb_stmt_title').replace('{n}', (s.lab && s.lab.name) || '')) + '</h2>' + stmtLabInfo(s.lab || {}) + stmtTable(s, false));
  });
  d.addEventListener('close', function () { if (LAB_STMT.dlg === d) LAB_STMT.dlg = null; });
  LAB_STMT.id = String(id);
  LAB_STMT.dlg = d;
  LAB_STMT.data = null;
  d.showModal();
  try { await drawLabStatement(); } catch (e) { showMsg(e.message, 'err'); d.close(); }
  return d;
}

DEL_NAMES.lab = function (id) {
  var all = LAB.orders.concat(typeof CUR_DATA !== 'undefined' && CUR_DATA.lab ? CUR_DATA.lab : []);
  var o = all.find(function (x) { return String(x.id) === String(id); });
  if (!o) return null;
  return { text: t('lb_del_order').replace('{w}', workLabel(o.work_type)).replace('{p}', o.patient_name || ''), trash: false };
};
DEL_NAMES.labs = function (id) {
  var l = labById(id);
  return l ? { text: t('lb_del_lab').replace('{n}', l.name), trash: false } : null;
};
function delPayName(id) {
  var e = LAB_STMT.data && (LAB_STMT.data.statement || []).find(function (x) { return x.kind === 'payment' && String(x.id) === String(id); });
  return e ? { text: t('lb_del_pay').replace('{a}', money(e.credit)).replace('{d}', fmtD(e.date)), trash: false } : null;
}

// Deletions through the form kit's buttons: lab orders, labs and lab payments.
var opsPrevAfter = kitAfterChange;
kitAfterChange = async function (entity) {
  var e = String(entity || '');
  if (e === 'lab' || e === 'labs' || /^labs\/\d+\/payments$/.test(e)) {
    LAB.stale = true;
    if (CURRENT_VIEW === 'lab') { try { await loadLab(); } catch (ex) { /* the next render says it */ } }
    if (LAB_STMT.dlg) { try { await drawLabStatement(); } catch (ex) { /* kept as it was */ } }
  }
  return opsPrevAfter(entity);
};
/* ------------------------------------------------------------ patient file */
function drawLabPanel(box, p, d) {
  var list = d.lab || [];
  var today = todayStr();
  box.innerHTML = '<div class="panel-head"><h3>' + esc(t('tab_lab')) + '</h3><span class="grow"></span>' +
    (hasPerm('lab') ? '<button type="button" class="btn small primary" data-lb-order-pt="' + esc(p.id) + '">' + opsIcon('i-plus') + '<span>' +
      esc(t('lb_new_order')) + '</span></button>' : '') + '</div>' +
    (list.length ? '<div class="tbl-wrap"><table class="tbl lab-tbl pf-lab">' + labOrderHead(false) + '<tbody>' +
      list.map(function (o) { return labOrderRow(o, today, false); }).join('') + '</tbody></table></div>'
      : '<div class="list-empty pf-empty">' + esc(t('lb_patient_none')) + '</div>');
}

document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-lb-order], [data-lb-newlab], [data-lb-pay], [data-lb-stmt], [data-lb-only], [data-lb-edit], ' +
    '[data-lb-edit-order], [data-lb-showall], [data-lb-order-pt]');
  if (!el || el.disabled) return;
  var a = function (n) { return el.getAttribute(n); };
  if (el.hasAttribute('data-lb-order')) openLabOrder({ labId: a('data-lb-order') });
  else if (el.hasAttribute('data-lb-order-pt')) openLabOrder({ patientId: a('data-lb-order-pt') });
  else if (el.hasAttribute('data-lb-newlab')) openLabForm(null);
  else if (el.hasAttribute('data-lb-pay')) { var l = labById(a('data-lb-pay')); if (l) openLabPay(l); }
  else if (el.hasAttribute('data-lb-stmt')) openLabStatement(a('data-lb-stmt'));
  else if (el.hasAttribute('data-lb-only')) {
    LAB.lab = LAB.lab === a('data-lb-only') ? '' : a('data-lb-only');
    drawLab();
  } else if (el.hasAttribute('data-lb-edit')) { var m = labById(a('data-lb-edit')); if (m) openLabForm(m); }
  else if (el.hasAttribute('data-lb-edit-order')) {
    var id = a('data-lb-edit-order');
    var all = LAB.orders.concat(typeof CUR_DATA !== 'undefined' && CUR_DATA.lab ? CUR_DATA.lab : []);
    var o = all.find(function (x) { return String(x.id) === String(id); });
    if (o) openLabOrder({ order: o });
  } else if (el.hasAttribute('data-lb-showall')) { LAB.which = 'all'; LAB.lab = ''; drawLab(); }
});

/* ------------------------------------------------------------ the board */
var BOARD = { date: '', doctor: '', data: null, loading: null, scrolled: '', timer: null, dirty: false, menuId: '' };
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
    b.innerHTML = '<svg class="ic"><use href="#i-board"/></svg><span data-i18n="nav_board">' + kesc(MOD_I18N.ar.nav_board) + '</span>';
    after.parentNode.insertBefore(b, after.nextSibling);
  }
  var sec = document.getElementById('view-appointments');
  if (sec && !document.getElementById('view-board')) {
    var s = document.createElement('section');
    s.id = 'view-board';
    s.className = 'view';
    s.innerHTML = '<h1 class="view-title" data-i18n="nav_board">' + kesc(MOD_I18N.ar.nav_board) + '</h1><div class="view-body" id="boardBody"></div>';
    sec.parentNode.insertBefore(s, sec.nextSibling);
  }
})();

function shiftDay(iso, n) {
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
    ROOMS = r.rooms;
    ROOMS_STATE.loaded = true;
    if (changed) upgradeRoomPickers(true);
  }
}
function reloadBoard() {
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

function drawBoard() {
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

function boardAppt(id) {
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
  if (typeof loadQueue === 'function') { try { await loadQueue(); } catch (e) { /* the next event brings it */ } }
  if (typeof loadAppts === 'function') { try { await loadAppts(); } catch (e) { /* the next event brings it */ } }
}

function openBoardMenu(a) {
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
    (typeof waSendReminder === 'function' && hasPerm('whatsapp.send') ? '<button type="button" class="btn ghost" data-bd-wa>' + esc(t('bd_reminder')) + '</button>' : '') +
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
    else if (b.hasAttribute('data-bd-wa')) { d.close(); waSendReminder(a.id); }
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
function openQuickBook(chair, minute) {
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
    if (typeof loadAppts === 'function') { try { await loadAppts(); } catch (e) { /* the next event brings it */ } }
  });
  d.addEventListener('close', function () { if (BOARD.dirty && CURRENT_VIEW === 'board') reloadBoard(); });
  d.showModal();
  form.elements.patient_id.focus();
  return d;
}

/* ------------------------------------------------------------ rooms dialog */
var ROOM_KINDS = {
  ar: ['كشف', 'جراحة', 'أشعة', 'تعقيم', 'أطفال', 'تجميل', 'زراعة', 'تقويم', 'تنظيف وتلميع'],
  en: ['Examination', 'Surgery', 'X-ray', 'Sterilisation', 'Children', 'Cosmetic', 'Implants', 'Orthodontics', 'Cleaning & polishing']
};
function specialtyList(doctors) {
  var base = (typeof SUGG !== 'undefined' && typeof SUGG.specialty === 'function') ? SUGG.specialty() : [];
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

/* ------------------------------------------------------------ hooks */
var opsPrevRender = renderAll;
renderAll = function () {
  opsPrevRender();
  if (typeof ME === 'undefined' || !ME) return;
  ensureRooms();
  upgradeRoomPickers(false);
  if (CURRENT_VIEW === 'lab') renderLab();
  else LAB.stale = true;
  // the board reads its day again each time it is opened
  if (CURRENT_VIEW === 'board') { if (!BOARD.shown) { BOARD.shown = true; BOARD.data = BOARD.data && BOARD.data.date === BOARD.date ? BOARD.data : null; reloadBoard(); } renderBoard(); }
  else BOARD.shown = false;
};

// Appointments and the queue changed somewhere: the board reads its day
// again (a menu or dialog open over it waits until it closes).
var opsPrevSse = onSseEvent;
onSseEvent = function (msg) {
  opsPrevSse(msg);
  if (!msg || (msg.type !== 'queue' && msg.type !== 'appointments' && msg.type !== 'sync')) return;
  if (CURRENT_VIEW !== 'board') return;
  if (document.querySelector('dialog[open]')) { BOARD.dirty = true; return; }
  reloadBoard();
};

document.addEventListener('DOMContentLoaded', function () {
  if (typeof PROFILE_PANELS !== 'undefined') PROFILE_PANELS.lab = drawLabPanel;
  if (typeof TR_ERR !== 'undefined') {
    TR_ERR.unshift(
      ['lab not found', 'المعمل ده مش موجود، ممكن يكون اتحذف.', 'This lab was not found; it may have been deleted.'],
      ['lab order not found', 'طلب المعمل ده مش موجود، ممكن يكون اتحذف.', 'This lab order was not found; it may have been deleted.'],
      ['cost must be a positive number', 'التكلفة لازم تكون رقم من صفر وطالع.', 'The cost must be a number, zero or more.'],
      ['prices must be numbers', 'الأسعار لازم تكون أرقام.', 'Prices must be numbers.'],
      ['between 1 and 30 rooms', 'عدد الغرف من 1 لـ 30.', 'The clinic has between 1 and 30 rooms.'],
      ['unknown action', 'الإجراء ده مش معروف.', 'This action is not known.'],
      ['appointment not found', 'الموعد ده مش موجود، ممكن يكون اتحذف.', 'This appointment was not found; it may have been deleted.'],
      ['bad date', 'التاريخ مش صحيح.', 'The date is not valid.'],
      ['amount is too large', 'المبلغ كبير أوي.', 'The amount is too large.']
    );
  }
});

/* ============================================================ back office
   Inventory, staff, expenses and materials purchases, salaries, and the
   profit-and-loss panel at the top of the reports view. Each view is built
   once per language and its lists redrawn from what the server last said. */
API_READY.inventory = API_READY.employees = API_READY.expenses = API_READY.payroll = API_READY.salaries = API_READY.pnl = true;
VIEWS_READY.inventory = VIEWS_READY.employees = VIEWS_READY.expenses = VIEWS_READY.salaries = VIEWS_READY.reports = true;

var EXPENSE_CATS = ['rent', 'salaries', 'utilities', 'supplies', 'lab', 'equipment', 'maintenance', 'marketing', 'sterilization',
  'software', 'taxes', 'transport', 'other'];

// Usual expense descriptions per category [Arabic, English]; suggestions only.
var EXP_SUGG = {
  rent: [['إيجار العيادة الشهري', 'Monthly clinic rent'], ['إيجار مخزن', 'Storage rent']],
  salaries: [['مرتب', 'Salary'], ['مكافأة', 'Bonus']],
  utilities: [['كهرباء', 'Electricity'], ['مياه', 'Water'], ['إنترنت', 'Internet'], ['تليفون أرضي', 'Landline'],
    ['شحن موبايل العيادة', 'Clinic mobile top-up'], ['فاتورة غاز', 'Gas bill']],
  supplies: [['خامات حشو', 'Filling materials'], ['بنج وسرنجات', 'Anaesthesia and needles'], ['جوانتي وماسكات', 'Gloves and masks'],
    ['قطن وشاش', 'Cotton and gauze'], ['فريزات', 'Burs']],
  lab: [['حساب المعمل', 'Lab account'], ['توصيل المعمل', 'Lab delivery']],
  equipment: [['جهاز جديد', 'New device'], ['قطع غيار', 'Spare parts']],
  maintenance: [['صيانة الكرسي', 'Chair maintenance'], ['صيانة الكمبروسر', 'Compressor maintenance'], ['صيانة جهاز الأشعة', 'X-ray maintenance'],
    ['صيانة التكييف', 'Air-conditioning maintenance'], ['صيانة الأوتوكلاف', 'Autoclave maintenance'], ['سباكة وكهرباء', 'Plumbing and electrics']],
  marketing: [['إعلانات فيسبوك', 'Facebook ads'], ['مطبوعات', 'Printed flyers']],
  sterilization: [['أكياس تعقيم', 'Sterilization pouches'], ['مطهرات', 'Disinfectants']],
  software: [['اشتراك برنامج', 'Software subscription'], ['استضافة وموقع', 'Hosting and website']],
  taxes: [['ضرائب', 'Taxes'], ['رسوم ترخيص', 'Licence fees']],
  transport: [['مواصلات', 'Transport'], ['توصيل', 'Delivery']],
  other: [['ضيافة', 'Hospitality'], ['أدوات نظافة', 'Cleaning supplies'], ['مستلزمات مكتبية', 'Office supplies']]
};

// Dental materials in groups: [group key, Arabic, English, [[Arabic, English, unit ar, unit en], ...]].
var MAT_GROUPS = [
  ['fill', 'حشو', 'Fillings', [['كومبوزيت', 'Composite', 'سرنجة', 'syringe'], ['بوند', 'Bonding agent', 'زجاجة', 'bottle'],
    ['إتشنج', 'Etching gel', 'سرنجة', 'syringe'], ['جلاس أيونومر', 'Glass ionomer', 'علبة', 'kit'], ['حشو مؤقت', 'Temporary filling', 'علبة', 'jar']]],
  ['endo', 'علاج جذور', 'Root canal', [['فايلات يدوي', 'Hand files', 'علبة', 'box'], ['فايلات روتاري', 'Rotary files', 'علبة', 'box'],
    ['جوتا بيركا', 'Gutta-percha points', 'علبة', 'box'], ['بيبر بوينت', 'Paper points', 'علبة', 'box'], ['سيلر', 'Root canal sealer', 'أنبوبة', 'tube'],
    ['هيبوكلوريت', 'Sodium hypochlorite', 'زجاجة', 'bottle']]],
  ['anest', 'تخدير', 'Anaesthesia', [['كاربول بنج', 'Anaesthetic cartridges', 'علبة', 'box'], ['إبر بنج', 'Dental needles', 'علبة', 'box'],
    ['بنج موضعي جل', 'Topical anaesthetic gel', 'علبة', 'jar']]],
  ['prosth', 'تركيبات وطبعات', 'Prosthetics & impressions', [['ألجينات', 'Alginate', 'كيس', 'bag'], ['سيليكون طبعات', 'Silicone impression', 'علبة', 'kit'],
    ['أسمنت لصق', 'Luting cement', 'علبة', 'kit'], ['تيجان مؤقتة', 'Temporary crowns', 'علبة', 'box']]],
  ['surg', 'جراحة وزراعة', 'Surgery & implants', [['خيط جراحي', 'Sutures', 'علبة', 'box'], ['مشرط', 'Scalpel blades', 'علبة', 'box'],
    ['زرعة', 'Implant fixture', 'قطعة', 'piece'], ['عظم صناعي', 'Bone graft', 'عبوة', 'vial'], ['إسفنج مرقئ', 'Haemostatic sponge', 'علبة', 'box']]],
  ['protect', 'حماية وتعقيم', 'Protection & sterilization', [['جوانتي', 'Gloves', 'علبة', 'box'], ['ماسكات', 'Masks', 'علبة', 'box'],
    ['أكياس تعقيم', 'Sterilization pouches', 'علبة', 'box'], ['مطهر أسطح', 'Surface disinfectant', 'لتر', 'litre']]],
  ['daily', 'مستهلكات يومية', 'Daily consumables', [['قطن', 'Cotton rolls', 'كيس', 'bag'], ['شاش', 'Gauze', 'كيس', 'bag'],
    ['مريلة مريض', 'Patient bibs', 'علبة', 'box'], ['ساكشن', 'Saliva ejectors', 'كيس', 'bag'], ['أكواب', 'Cups', 'كيس', 'bag']]],
  ['burs', 'فريزات', 'Burs', [['فريزة ماسية', 'Diamond bur', 'قطعة', 'piece'], ['فريزة كاربايد', 'Carbide bur', 'قطعة', 'piece'],
    ['فريزات تلميع', 'Polishing burs', 'طقم', 'set']]],
  ['xray', 'أشعة', 'X-ray', [['أفلام أشعة', 'X-ray films', 'علبة', 'box'], ['حماية حساس', 'Sensor sleeves', 'علبة', 'box'],
    ['محلول تحميض', 'Developer solution', 'زجاجة', 'bottle']]],
  ['ortho', 'تقويم', 'Orthodontics', [['براكتات', 'Brackets', 'طقم', 'set'], ['سلك تقويم', 'Archwire', 'عبوة', 'pack'],
    ['أستك تقويم', 'Elastic ligatures', 'عبوة', 'pack'], ['بوند تقويم', 'Orthodontic adhesive', 'سرنجة', 'syringe']]]
];
// The catalogue in the interface language, for the suggestion boxes.
var MATERIALS = [];
var MATERIALS_LANG = '';
function materialsFor(lang) {
  var en = lang === 'en';
  var out = [];
  MAT_GROUPS.forEach(function (g) {
    g[3].forEach(function (m) { out.push({ name: en ? m[1] : m[0], unit: en ? m[3] : m[2], group: en ? g[2] : g[1], key: g[0] }); });
  });
  return out;
}
function syncMaterials() {
  if (MATERIALS_LANG === LANG) return;
  MATERIALS_LANG = LANG;
  MATERIALS = materialsFor(LANG);
}

// Expense descriptions: the chosen category's, or every category's with its name beside.
SUGG.exp_title = function (input) {
  var f = input.form;
  var cat = f && f.elements.category ? f.elements.category.value : '';
  var en = LANG === 'en';
  var cats = cat && cat !== 'other' ? [cat] : EXPENSE_CATS;
  var out = [];
  cats.forEach(function (c) { (EXP_SUGG[c] || []).forEach(function (x) { out.push({ t: en ? x[1] : x[0], s: t('ec_' + c) }); }); });
  return out;
};
// Materials of the group chosen in the same form.
SUGG.mat_item = function (input) {
  syncMaterials();
  var f = input.form;
  var g = f && f.elements.group ? f.elements.group.value : '';
  return MATERIALS.filter(function (m) { return !g || m.key === g; }).map(function (m) { return { t: m.name, s: m.group }; });
};

Object.assign(MOD_I18N.ar, {
  ec_rent: 'إيجار', ec_salaries: 'مرتبات', ec_utilities: 'كهرباء ومياه وإنترنت', ec_supplies: 'خامات وأدوات', ec_lab: 'معمل',
  ec_equipment: 'أجهزة', ec_maintenance: 'صيانة', ec_marketing: 'تسويق وإعلانات', ec_sterilization: 'تعقيم', ec_software: 'برامج واشتراكات',
  ec_taxes: 'ضرائب ورسوم', ec_transport: 'مواصلات', ec_other: 'أخرى',
  bo_add: 'إضافة', bo_edit: 'تعديل', bo_delete: 'حذف', bo_none: 'مفيش حاجة لسه.', bo_month: 'الشهر', bo_total: 'الإجمالي',
  bo_num_bad: 'اكتب رقم صحيح من صفر وطالع', bo_name_req: 'اكتب الاسم',
  inv_low: 'مخزون منخفض', inv_name: 'الصنف', inv_category: 'التصنيف', inv_qty: 'الكمية', inv_unit: 'الوحدة', inv_supplier: 'المورد',
  inv_buy: 'سعر الشراء', inv_sell: 'سعر البيع', inv_expiry: 'تاريخ الصلاحية', inv_batch: 'رقم التشغيلة', inv_reorder: 'حد الطلب',
  inv_notes: 'ملاحظات', inv_new: 'صنف جديد', inv_items: 'الأصناف', inv_plus: 'زوّد واحد', inv_minus: 'قلّل واحد', inv_saved: 'اتسجل الصنف',
  inv_empty: 'المخزن فاضي. ضيف أول صنف.', inv_edit: 'تعديل الصنف', inv_low_n: '{n} صنف منخفض', inv_del: 'تحذف الصنف {n}؟',
  emp_name: 'الاسم', emp_role: 'الوظيفة', emp_specialty: 'التخصص', emp_phone: 'الموبايل', emp_shift: 'الشيفت', emp_salary: 'المرتب الشهري',
  emp_commission: 'نسبة العمولة %', emp_user: 'حساب البرنامج', emp_no_user: 'من غير حساب', emp_active: 'شغال', emp_inactive: 'موقوف',
  emp_new: 'موظف جديد', emp_list: 'فريق العيادة', emp_saved: 'اتسجل الموظف', emp_empty: 'مفيش موظفين متسجلين.', emp_edit: 'تعديل بيانات {n}',
  emp_del: 'تحذف الموظف {n}؟', emp_pct_bad: 'النسبة من 0 لـ 100', emp_status: 'الحالة',
  ex_title: 'البيان', ex_amount: 'المبلغ', ex_category: 'البند', ex_date: 'التاريخ', ex_note: 'ملاحظة', ex_new: 'تسجيل مصروف',
  ex_saved: 'اتسجل المصروف', ex_list: 'مصروفات الشهر', ex_by_cat: 'المصروفات حسب البند', ex_empty: 'مفيش مصروفات في الشهر ده.',
  ex_amount_bad: 'اكتب مبلغ أكبر من صفر', ex_title_req: 'اكتب بيان المصروف', ex_edit: 'تعديل المصروف', ex_del: 'تحذف المصروف ({n}) بمبلغ {a}؟',
  su_title: 'شراء خامات', su_group: 'المجموعة', su_item: 'الصنف', su_unit: 'الوحدة', su_qty: 'الكمية', su_price: 'سعر الوحدة',
  su_supplier: 'المورد', su_to_inv: 'زوّد الكمية على المخزن', su_total: 'الإجمالي: {x}', su_saved: 'اتسجل الشراء بـ {x}',
  su_bad: 'اكتب الصنف وكمية أكبر من صفر وسعر من صفر وطالع', su_default_cat: 'خامات',
  sl_gross: 'إجمالي المستحق', sl_commissions: 'العمولات', sl_deductions: 'الخصومات', sl_net: 'الصافي', sl_add: 'إضافة مرتب',
  sl_base: 'الأساسي', sl_produced: 'شغل الطبيب', sl_lab_minus: 'ناقص معمل {x}', sl_commission: 'العمولة', sl_additions: 'إضافات',
  sl_paid: 'اتصرف ✓', sl_pay: 'صرف', sl_edit: 'خصم وإضافة', sl_empty: 'مفيش موظفين شغالين. ضيف مرتب أو موظف.',
  sl_pay_q: 'تصرف مرتب {n} عن شهر {m}؟ الصافي {x}.', sl_paid_ok: 'اتصرف مرتب {n}: {x}', sl_saved: 'اتحفظ',
  sl_zero: 'الصافي {x}، مفيش مبلغ يتصرف.', sl_edit_title: 'خصومات وإضافات {n} — {m}', sl_note: 'ملاحظة', sl_link: 'حساب الطبيب المربوط',
  sl_ded_bad: 'الخصم رقم من صفر وطالع', sl_adj_bad: 'الإضافة لازم تكون رقم', sl_emp: 'الموظف',
  as_title: 'إضافة مرتب', as_type: 'نوع المرتب', as_fixed: 'مرتب ثابت شهري', as_pct: 'نسبة شهرية من شغله', as_person: 'الشخص',
  as_existing: 'موظفين', as_users: 'مستخدمين البرنامج', as_new: 'اسم جديد…', as_new_name: 'الاسم', as_job: 'الوظيفة', as_amount: 'المبلغ',
  as_pct_v: 'النسبة %', as_deduction: 'خصم', as_paydate: 'تاريخ الصرف', as_note: 'ملاحظة', as_need_person: 'اختار الشخص أو اكتب اسم جديد',
  as_need_account: 'النسبة محتاجة شخص له حساب على البرنامج', as_amount_bad: 'اكتب مبلغ أكبر من صفر', as_pct_bad: 'النسبة من 1 لـ 100',
  as_paid: 'اتسجل واتصرف المرتب', as_saved_later: 'اتسجل المرتب، وهيتصرف يوم {d}', as_saved: 'اتسجل المرتب', as_pay_on: 'صرف {d}',
  pnl_title: 'الأرباح والخسائر', pnl_prev: 'الشهر اللي فات', pnl_next: 'الشهر الجاي', pnl_income: 'الإيرادات', pnl_expenses: 'المصروفات',
  pnl_net: 'صافي الربح', pnl_ytd: 'صافي السنة لحد دلوقتي', pnl_payments_n: '{n} دفعة', pnl_margin: 'هامش {x}', pnl_ytd_sub: 'إيرادات {i} · مصروفات {e}',
  pnl_by_cat: 'المصروفات حسب البند', pnl_by_method: 'الإيرادات حسب طريقة الدفع', pnl_trend: 'آخر ٦ شهور', pnl_info: 'معلومات (مش داخلة في الصافي)',
  pnl_production: 'قيمة الشغل اللي اتعمل الشهر ده', pnl_receivable: 'باقي على المرضى (كل الوقت)', pnl_unpaid: 'مرتبات لسه متصرفتش',
  pnl_unpaid_v: '{x} ({n} موظف)', pnl_print: 'طباعة', pnl_export: 'تصدير Excel', pnl_none: 'مفيش', pnl_vs_prev: 'مقارنة بالشهر اللي فات',
  pnl_item: 'البند', pnl_count: 'العدد', pnl_amount: 'المبلغ', pnl_sheet_items: 'البنود', pnl_sheet_trend: 'آخر ٦ شهور', pnl_month_col: 'الشهر',
  pnl_income_of: 'إيرادات — {x}', pnl_expense_of: 'مصروفات — {x}', pnl_exported: 'اتعمل ملف Excel (في فولدر التنزيلات)'
});
Object.assign(MOD_I18N.en, {
  ec_rent: 'Rent', ec_salaries: 'Salaries', ec_utilities: 'Utilities & internet', ec_supplies: 'Materials & instruments', ec_lab: 'Lab',
  ec_equipment: 'Equipment', ec_maintenance: 'Maintenance', ec_marketing: 'Marketing', ec_sterilization: 'Sterilization', ec_software: 'Software',
  ec_taxes: 'Taxes & fees', ec_transport: 'Transport', ec_other: 'Other',
  bo_add: 'Add', bo_edit: 'Edit', bo_delete: 'Delete', bo_none: 'Nothing yet.', bo_month: 'Month', bo_total: 'Total',
  bo_num_bad: 'Enter a number, zero or more', bo_name_req: 'Enter the name',
  inv_low: 'Low stock', inv_name: 'Item', inv_category: 'Category', inv_qty: 'Quantity', inv_unit: 'Unit', inv_supplier: 'Supplier',
  inv_buy: 'Buy price', inv_sell: 'Sell price', inv_expiry: 'Expiry date', inv_batch: 'Batch', inv_reorder: 'Reorder level',
  inv_notes: 'Notes', inv_new: 'New item', inv_items: 'Items', inv_plus: 'One more', inv_minus: 'One less', inv_saved: 'Item saved',
  inv_empty: 'The stock list is empty. Add the first item.', inv_edit: 'Edit item', inv_low_n: '{n} items low', inv_del: 'Delete the item {n}?',
  emp_name: 'Name', emp_role: 'Job title', emp_specialty: 'Specialty', emp_phone: 'Mobile', emp_shift: 'Shift', emp_salary: 'Monthly salary',
  emp_commission: 'Commission %', emp_user: 'Program account', emp_no_user: 'No account', emp_active: 'Active', emp_inactive: 'Inactive',
  emp_new: 'New staff member', emp_list: 'Clinic staff', emp_saved: 'Staff member saved', emp_empty: 'No staff recorded yet.', emp_edit: 'Edit {n}',
  emp_del: 'Delete the staff member {n}?', emp_pct_bad: 'Between 0 and 100', emp_status: 'Status',
  ex_title: 'Description', ex_amount: 'Amount', ex_category: 'Category', ex_date: 'Date', ex_note: 'Note', ex_new: 'Record an expense',
  ex_saved: 'Expense saved', ex_list: 'This month\u2019s expenses', ex_by_cat: 'Expenses by category', ex_empty: 'No expenses in this month.',
  ex_amount_bad: 'Enter an amount above zero', ex_title_req: 'Enter a description', ex_edit: 'Edit expense', ex_del: 'Delete the expense ({n}) of {a}?',
  su_title: 'Buy materials', su_group: 'Group', su_item: 'Item', su_unit: 'Unit', su_qty: 'Quantity', su_price: 'Unit price',
  su_supplier: 'Supplier', su_to_inv: 'Add the quantity to inventory', su_total: 'Total: {x}', su_saved: 'Purchase of {x} recorded',
  su_bad: 'Enter the item, a quantity above zero and a price of zero or more', su_default_cat: 'Materials',
  sl_gross: 'Gross payable', sl_commissions: 'Commissions', sl_deductions: 'Deductions', sl_net: 'Net', sl_add: 'Add salary',
  sl_base: 'Base', sl_produced: 'Production', sl_lab_minus: 'minus lab {x}', sl_commission: 'Commission', sl_additions: 'Additions',
  sl_paid: 'Paid ✓', sl_pay: 'Pay', sl_edit: 'Deductions & additions', sl_empty: 'No active staff. Add a salary or a staff member.',
  sl_pay_q: 'Pay {n}\u2019s salary for {m}? Net {x}.', sl_paid_ok: '{n} paid: {x}', sl_saved: 'Saved',
  sl_zero: 'The net is {x}; there is nothing to pay.', sl_edit_title: 'Deductions and additions of {n} — {m}', sl_note: 'Note', sl_link: 'Linked doctor account',
  sl_ded_bad: 'A deduction is a number, zero or more', sl_adj_bad: 'An addition must be a number', sl_emp: 'Staff member',
  as_title: 'Add salary', as_type: 'Salary type', as_fixed: 'Fixed monthly', as_pct: 'Monthly percentage of own treatments', as_person: 'Person',
  as_existing: 'Staff', as_users: 'Program users', as_new: 'New name…', as_new_name: 'Name', as_job: 'Job title', as_amount: 'Amount',
  as_pct_v: 'Percentage %', as_deduction: 'Deduction', as_paydate: 'Pay date', as_note: 'Note', as_need_person: 'Choose the person or type a new name',
  as_need_account: 'A percentage needs a person with a program account', as_amount_bad: 'Enter an amount above zero', as_pct_bad: 'Between 1 and 100',
  as_paid: 'Salary recorded and paid', as_saved_later: 'Salary recorded; it is paid on {d}', as_saved: 'Salary recorded', as_pay_on: 'pay {d}',
  pnl_title: 'Profit and loss', pnl_prev: 'Previous month', pnl_next: 'Next month', pnl_income: 'Income', pnl_expenses: 'Expenses',
  pnl_net: 'Net profit', pnl_ytd: 'Year-to-date net', pnl_payments_n: '{n} payments', pnl_margin: 'margin {x}', pnl_ytd_sub: 'income {i} · expenses {e}',
  pnl_by_cat: 'Expenses by category', pnl_by_method: 'Income by payment method', pnl_trend: 'Last six months', pnl_info: 'For information (not in the net)',
  pnl_production: 'Value of work done this month', pnl_receivable: 'Still owed by patients (all time)', pnl_unpaid: 'Salaries not paid yet',
  pnl_unpaid_v: '{x} ({n} staff)', pnl_print: 'Print', pnl_export: 'Export to Excel', pnl_none: 'None', pnl_vs_prev: 'against the previous month',
  pnl_item: 'Item', pnl_count: 'Count', pnl_amount: 'Amount', pnl_sheet_items: 'Items', pnl_sheet_trend: 'Six months', pnl_month_col: 'Month',
  pnl_income_of: 'Income — {x}', pnl_expense_of: 'Expenses — {x}', pnl_exported: 'Excel file saved (Downloads folder)'
});

/* ------------------------------------------------------------ pure rules */
function thisMonth() { return todayStr().slice(0, 7); }
// Months forward or back, carrying into the year.
function shiftMonth(m, n) {
  var p = /^(\d{4})-(\d{2})$/.exec(String(m || ''));
  if (!p) return '';
  var idx = Number(p[1]) * 12 + Number(p[2]) - 1 + n;
  var y = Math.floor(idx / 12), mo = idx - y * 12 + 1;
  return String(y).padStart(4, '0') + '-' + pad2(mo);
}
function monthName(m, lang) {
  var p = /^(\d{4})-(\d{2})$/.exec(String(m || ''));
  if (!p) return String(m || '');
  var d = new Date(Number(p[1]), Number(p[2]) - 1, 1);
  return new Intl.DateTimeFormat(lang === 'en' ? 'en-GB' : 'ar-EG-u-nu-latn', { month: 'long', year: 'numeric' }).format(d);
}
// Change against the previous value as a whole percent; none when the previous is 0.
function pctChange(cur, prev) {
  var c = Number(cur) || 0, p = Number(prev) || 0;
  if (!p) return null;
  return Math.round((c - p) / Math.abs(p) * 100);
}
// The quantity after a +1 / -1 click: never below zero.
function invStep(qty, d) {
  var q = (Number(qty) || 0) + d;
  return Math.max(0, Math.round(q * 1e6) / 1e6);
}
function expCatOf(c) { return EXPENSE_CATS.indexOf(c) >= 0 ? c : 'other'; }
function expCatLabel(c) { return t('ec_' + expCatOf(c)); }
function payMethodName(m) {
  var k = 'pm_' + (m || 'cash');
  return t(k) === k ? String(m || '') : t(k);
}
// The category whose usual descriptions include the text, else ''.
function expCatOfTitle(text) {
  var s = String(text || '').trim();
  if (!s) return '';
  for (var i = 0; i < EXPENSE_CATS.length; i++) {
    var c = EXPENSE_CATS[i];
    if ((EXP_SUGG[c] || []).some(function (x) { return x[0] === s || x[1] === s; })) return c;
  }
  return '';
}
// A number typed in a form: null when empty, NaN when not a number.
function boNum(text) {
  // Arabic decimal and thousands marks are read as the Latin ones
  var s = toAsciiDigits(String(text == null ? '' : text)).trim().replace(/\u066B/g, '.').replace(/[,\u066C]/g, '');
  if (s === '') return null;
  return /^-?\d+(\.\d+)?$/.test(s) || /^-?\.\d+$/.test(s) ? Number(s) : NaN;
}

// The profit-and-loss workbook: the month's items (income positive, expenses
// negative, then the net) and the six-month trend.
function pnlSheets(p, lang) {
  var L = function (k) { return MOD_I18N[lang === 'en' ? 'en' : 'ar'][k] || k; };
  var items = [[L('pnl_item'), L('pnl_count'), L('pnl_amount')]];
  (p.by_method || []).forEach(function (r) {
    var m = 'pm_' + (r.method || 'cash');
    var name = MOD_I18N[lang === 'en' ? 'en' : 'ar'][m] || r.method;
    items.push([L('pnl_income_of').replace('{x}', name), Number(r.n) || 0, opsRound2(r.s)]);
  });
  items.push([L('pnl_income'), Number(p.payments) || 0, opsRound2(p.income)]);
  (p.by_category || []).forEach(function (r) {
    items.push([L('pnl_expense_of').replace('{x}', L('ec_' + expCatOf(r.category))), Number(r.n) || 0, -opsRound2(r.s)]);
  });
  items.push([L('pnl_expenses'), '', -opsRound2(p.expenses)]);
  items.push([L('pnl_net'), '', opsRound2(p.net)]);
  var trend = [[L('pnl_month_col'), L('pnl_income'), L('pnl_expenses'), L('pnl_net')]];
  (p.trend || []).forEach(function (r) { trend.push([r.month, opsRound2(r.income), opsRound2(r.expenses), opsRound2(r.net)]); });
  return [
    { name: L('pnl_sheet_items') + ' ' + p.month, rows: items, widths: [34, 10, 16] },
    { name: L('pnl_sheet_trend'), rows: trend, widths: [12, 16, 16, 16] }
  ];
}

/* ------------------------------------------------------------ back-office data */
var BO = {
  inv: null, emp: null, exp: null, users: null, sal: null, sum: null, pnl: null,
  salMonth: '', expMonth: '', pnlMonth: '', loading: {}
};
// Loads one list once at a time; draw() runs when it arrives.
function boLoad(key, fn, draw) {
  if (BO.loading[key]) return BO.loading[key];
  BO.loading[key] = fn().then(function (v) { BO[key] = v; BO.loading[key] = null; draw(); },
    function (e) { BO.loading[key] = null; showMsg(e.message, 'err'); });
  return BO.loading[key];
}
var BO_LOADERS = {
  inv: function () { return api('/api/inventory').then(function (r) { INVENTORY = r.inventory || []; return INVENTORY; }); },
  emp: function () { return api('/api/employees').then(function (r) { return r.employees || []; }); },
  exp: function () { return api('/api/expenses').then(function (r) { return r.expenses || []; }); },
  sal: function () { return api('/api/salaries?month=' + encodeURIComponent(BO.salMonth)).then(function (r) { return r.salaries; }); },
  sum: function () { return api('/api/expense-summary?month=' + encodeURIComponent(BO.expMonth)); },
  pnl: function () { return api('/api/pnl?month=' + encodeURIComponent(BO.pnlMonth)); },
  // program users for linking: the full list for user admins, else the doctors
  users: function () {
    var fromDoctors = function () {
      return (typeof DOCTORS !== 'undefined' ? DOCTORS : []).map(function (d) { return { id: d.id, name: d.full_name || d.username, role: 'doctor' }; });
    };
    if (!hasPerm('users.admin')) return Promise.resolve(fromDoctors());
    return api('/api/users').then(function (r) {
      return (r.users || []).filter(function (u) { return u.active !== 0 && u.active !== false; })
        .map(function (u) { return { id: u.id, name: u.full_name || u.username, role: u.role }; });
    }, fromDoctors);
  }
};
function boReload(keys) {
  return Promise.all(keys.map(function (k) {
    BO.loading[k] = null;
    return BO_LOADERS[k]().then(function (v) { BO[k] = v; });
  }));
}
function boUserName(id) {
  if (id == null || id === '') return '';
  var u = (BO.users || []).find(function (x) { return String(x.id) === String(id); });
  return u ? u.name : '#' + id;
}
function boBtn(attr, kind, icon, label, iconOnly) {
  var l = esc(t(label));
  return '<button type="button" class="btn small ' + kind + '" ' + attr + (iconOnly ? ' title="' + l + '" aria-label="' + l + '"' : '') + '>' +
    (icon ? opsIcon(icon) : '') + (iconOnly ? '' : '<span>' + l + '</span>') + '</button>';
}
function moneyCell(v) { return '<span class="ltr">' + esc(money(v)) + '</span>'; }
// A view whose form is built once per language: true when (re)built now.
function boSkeleton(box, html) {
  if (box.getAttribute('data-lang') === LANG && box.firstChild) return false;
  box.setAttribute('data-lang', LANG);
  box.innerHTML = html;
  kitApply(box);
  return true;
}
// The form's own check of a number field: the value, or a marked refusal.
function boField(el, opts) {
  var v = boNum(el.value);
  if (v === null) v = opts.empty === undefined ? 0 : opts.empty;
  if (v === null && opts.empty === null) return null;
  var bad = isNaN(v) || (opts.min != null && v < opts.min) || (opts.above != null && v <= opts.above) || (opts.max != null && v > opts.max);
  if (bad) { kitMark(el, t(opts.msg || 'bo_num_bad')); el.focus(); throw new Error(t(opts.msg || 'bo_num_bad')); }
  kitMark(el, '');
  return v;
}
function boFld(label, inner, cls) {
  return '<label class="fld' + (cls ? ' ' + cls : '') + '"><span>' + esc(t(label)) + '</span>' + inner + '</label>';
}
function numInput(name, extra) { return '<input name="' + name + '" inputmode="decimal" dir="ltr"' + (extra || '') + '>'; }

/* ------------------------------------------------------------ inventory */
function renderInventory() {
  var box = $('inventoryBody');
  if (!box) return;
  syncMaterials();
  boSkeleton(box, '<form class="card bo-form" id="invForm" novalidate><h3>' + esc(t('inv_new')) + '</h3><div class="form-grid four">' +
    boFld('inv_name', '<input name="name" dir="auto" data-sugg="inv_name" data-required>') +
    boFld('inv_category', '<input name="category" dir="auto">') +
    boFld('inv_qty', numInput('qty')) +
    boFld('inv_unit', '<input name="unit" dir="auto">') +
    boFld('inv_supplier', '<input name="supplier" dir="auto">') +
    boFld('inv_buy', numInput('buy_price')) +
    boFld('inv_sell', numInput('sell_price')) +
    boFld('inv_reorder', numInput('reorder_level')) +
    boFld('inv_expiry', '<input type="date" name="expiry">') +
    boFld('inv_batch', '<input name="batch" dir="ltr">') +
    boFld('inv_notes', '<input name="notes" dir="auto" data-sugg="inv_note">', 'wide') +
    '</div><div class="btn-row"><button type="submit" class="btn primary">' + opsIcon('i-plus') + '<span>' + esc(t('bo_add')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-cancel="invForm">' + esc(t('cancel')) + '</button></div></form>' +
    '<div class="card"><div class="panel-head"><h3><span>' + esc(t('inv_items')) + '</span> <span class="chip" id="invCount"></span>' +
    '<span class="chip off" id="invLowCount" hidden></span></h3></div><div class="tbl-wrap"><table class="tbl inv-tbl" id="invTable"></table></div></div>');
  if (!hasPerm('inventory.write')) $('invForm').hidden = true;
  if (!BO.inv) { boLoad('inv', BO_LOADERS.inv, drawInventory); return; }
  drawInventory();
}

function drawInventory() {
  var table = $('invTable');
  if (!table || CURRENT_VIEW !== 'inventory') return;
  var list = BO.inv || [];
  var low = list.filter(function (x) { return x.low; }).length;
  $('invCount').textContent = String(list.length);
  $('invLowCount').hidden = !low;
  $('invLowCount').textContent = t('inv_low_n').replace('{n}', low);
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var can = hasPerm('inventory.write');
  table.innerHTML = '<thead><tr>' + th('inv_name') + th('inv_category') + th('inv_qty') + th('inv_buy') + th('inv_sell') + th('inv_expiry') +
    th('inv_supplier') + th('') + '</tr></thead><tbody>' + (list.length ? list.map(function (x) {
    var id = esc(x.id);
    var q = Number(x.qty) || 0;
    return '<tr data-inv="' + id + '"' + (x.low ? ' class="inv-low"' : '') + '><td><bdi>' + esc(x.name) + '</bdi>' +
      (x.low ? ' <span class="chip off inv-low-chip">' + esc(t('inv_low')) + '</span>' : '') +
      (x.batch ? '<div class="muted small ltr">' + esc(x.batch) + '</div>' : '') + '</td>' +
      '<td dir="auto">' + esc(x.category || '') + '</td>' +
      '<td><div class="inv-qty">' + (can ? '<button type="button" class="btn small ghost inv-step" data-inv-step="-1" data-id="' + id + '"' +
        (q <= 0 ? ' disabled' : '') + ' title="' + esc(t('inv_minus')) + '" aria-label="' + esc(t('inv_minus')) + '">−</button>' : '') +
      '<b class="inv-q"><span class="ltr">' + esc(money(q)) + '</span> <span dir="auto">' + esc(x.unit || '') + '</span></b>' +
      (can ? '<button type="button" class="btn small ghost inv-step" data-inv-step="1" data-id="' + id + '" title="' + esc(t('inv_plus')) +
        '" aria-label="' + esc(t('inv_plus')) + '">+</button>' : '') + '</div>' +
      (Number(x.reorder_level) ? '<div class="muted small">' + esc(t('inv_reorder')) + ' <span class="ltr">' + esc(money(x.reorder_level)) + '</span></div>' : '') + '</td>' +
      '<td>' + moneyCell(x.buy_price || 0) + '</td><td>' + moneyCell(x.sell_price || 0) + '</td><td>' + dateCell(x.expiry) + '</td>' +
      '<td dir="auto">' + esc(x.supplier || '') + '</td><td>' + (can ? '<div class="acts">' +
        boBtn('data-inv-edit="' + id + '"', 'ghost', 'i-edit', 'bo_edit', true) + boBtn('data-xdel="inventory:' + id + '"', 'danger', 'i-trash', 'bo_delete', true) +
        '</div>' : '') + '</td></tr>';
  }).join('') : '<tr><td colspan="8" class="empty">' + esc(t('inv_empty')) + '</td></tr>') + '</tbody>';
}

function invBody(el) {
  var body = { name: el.name.value.trim(), category: el.category.value.trim(), unit: el.unit.value.trim(), supplier: el.supplier.value.trim(),
    expiry: el.expiry.value, batch: el.batch.value.trim(), notes: el.notes.value.trim() };
  body.qty = boField(el.qty, { min: 0 });
  body.buy_price = boField(el.buy_price, { min: 0 });
  body.sell_price = boField(el.sell_price, { min: 0 });
  body.reorder_level = boField(el.reorder_level, { min: 0 });
  return body;
}

async function invChanged() {
  await boReload(['inv']);
  if (typeof computeNotifs === 'function') computeNotifs();
  drawInventory();
}

async function invStepClick(id, d) {
  var x = (BO.inv || []).find(function (i) { return String(i.id) === String(id); });
  if (!x) return;
  var q = invStep(x.qty, d);
  if (q === (Number(x.qty) || 0)) return;
  try {
    await api('/api/inventory/' + encodeURIComponent(id), 'PUT', { qty: q, move_note: d > 0 ? '+1' : '-1' });
    await invChanged();
  } catch (e) { showMsg(e.message, 'err'); }
}

function openInvEdit(id) {
  var x = (BO.inv || []).find(function (i) { return String(i.id) === String(id); });
  if (!x) return;
  var d = kitDialog('inv-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    boFld('inv_name', '<input name="name" dir="auto" data-sugg="inv_name">') + boFld('inv_category', '<input name="category" dir="auto">') +
    boFld('inv_qty', numInput('qty')) + boFld('inv_unit', '<input name="unit" dir="auto">') +
    boFld('inv_supplier', '<input name="supplier" dir="auto">') + boFld('inv_reorder', numInput('reorder_level')) +
    boFld('inv_buy', numInput('buy_price')) + boFld('inv_sell', numInput('sell_price')) +
    boFld('inv_expiry', '<input type="date" name="expiry">') + boFld('inv_batch', '<input name="batch" dir="ltr">') +
    boFld('inv_notes', '<input name="notes" dir="auto" data-sugg="inv_note">', 'wide') +
    '<label class="fld wide"><span>' + esc(t('ex_note')) + ' (' + esc(t('inv_qty')) + ')</span><input name="move_note" dir="auto" data-sugg="inv_note"></label>' +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('inv_edit') + ' — ' + x.name;
  var form = d.querySelector('form');
  var el = form.elements;
  ['name', 'category', 'qty', 'unit', 'supplier', 'reorder_level', 'buy_price', 'sell_price', 'expiry', 'batch', 'notes'].forEach(function (k) {
    el[k].value = x[k] == null ? '' : String(x[k]);
  });
  kitApply(form);
  opsDlgWire(d, async function () {
    var body;
    try { body = invBody(el); } catch (e) { return opsDlgRefuse(d, null, e.message); }
    if (!body.name) return opsDlgRefuse(d, el.name, t('bo_name_req'));
    body.move_note = el.move_note.value.trim();
    await api('/api/inventory/' + encodeURIComponent(id), 'PUT', body);
    showMsg(t('saved'), 'ok');
    await invChanged();
  });
  d.showModal();
  el.name.focus();
  return d;
}

document.addEventListener('submit', async function (e) {
  if (e.target.id !== 'invForm') return;
  e.preventDefault();
  var form = e.target, el = form.elements;
  var body;
  try { body = invBody(el); } catch (ex) { showMsg(ex.message, 'err'); return; }
  if (!body.name) { kitMark(el.name, t('bo_name_req')); el.name.focus(); return; }
  try {
    await api('/api/inventory', 'POST', body);
    showMsg(t('inv_saved'), 'ok');
    cancelForm(form);
    await invChanged();
  } catch (ex) { showMsg(ex.message, 'err'); }
});
DEL_NAMES.inventory = function (id) {
  var x = (BO.inv || []).find(function (i) { return String(i.id) === String(id); });
  return x ? { text: t('inv_del').replace('{n}', x.name), trash: true } : null;
};

/* ------------------------------------------------------------ staff */
function userOptions(keep, exceptLinked) {
  var linked = {};
  if (exceptLinked) (BO.emp || []).forEach(function (e) { if (e.user_id != null && e.user_id !== '') linked[String(e.user_id)] = true; });
  return '<option value="">' + esc(t('emp_no_user')) + '</option>' + (BO.users || []).filter(function (u) {
    return !linked[String(u.id)] || String(u.id) === String(keep);
  }).map(function (u) {
    return '<option value="' + esc(u.id) + '"' + (String(u.id) === String(keep) ? ' selected' : '') + '>' + esc(u.name) + ' — ' + esc(roleName(u.role)) + '</option>';
  }).join('');
}
function empFields(withActive) {
  return boFld('emp_name', '<input name="name" dir="auto" data-required>') +
    boFld('emp_role', '<input name="role_title" dir="auto" data-sugg="role_title">') +
    boFld('emp_specialty', '<input name="specialty" dir="auto" data-sugg="specialty">') +
    boFld('emp_phone', '<input name="phone" dir="ltr" inputmode="tel" data-check="phone">') +
    boFld('emp_shift', '<input name="schedule" data-shift>') +
    boFld('emp_salary', numInput('salary')) +
    boFld('emp_commission', numInput('commission_pct')) +
    boFld('emp_user', '<select name="user_id" data-native></select>') +
    (withActive ? boFld('emp_status', '<select name="active" data-native><option value="1">' + esc(t('emp_active')) + '</option><option value="0">' +
      esc(t('emp_inactive')) + '</option></select>') : '');
}
function empBody(el) {
  var body = { name: el.name.value.trim(), role_title: el.role_title.value.trim(), specialty: el.specialty.value.trim(), phone: el.phone.value.trim() };
  body.schedule = shiftValue(el.schedule);
  body.salary = boField(el.salary, { min: 0 });
  body.commission_pct = boField(el.commission_pct, { min: 0, max: 100, msg: 'emp_pct_bad' });
  body.user_id = el.user_id.value ? Number(el.user_id.value) : null;
  if (el.active) body.active = Number(el.active.value);
  return body;
}
function renderEmployees() {
  var box = $('employeesBody');
  if (!box) return;
  var built = boSkeleton(box, '<form class="card bo-form" id="empForm" novalidate><h3>' + esc(t('emp_new')) + '</h3><div class="form-grid four">' +
    empFields(false) + '</div><div class="btn-row"><button type="submit" class="btn primary">' + opsIcon('i-plus') + '<span>' + esc(t('bo_add')) +
    '</span></button><button type="button" class="btn ghost" data-cancel="empForm">' + esc(t('cancel')) + '</button></div></form>' +
    '<div class="card"><div class="panel-head"><h3><span>' + esc(t('emp_list')) + '</span> <span class="chip" id="empCount"></span></h3></div>' +
    '<div class="tbl-wrap"><table class="tbl emp-tbl" id="empTable"></table></div></div>');
  if (built) $('empForm').hidden = !hasPerm('employees.write');
  if (!BO.emp || !BO.users) {
    if (!BO.users) boLoad('users', BO_LOADERS.users, drawEmployees);
    if (!BO.emp) boLoad('emp', BO_LOADERS.emp, drawEmployees);
    return;
  }
  drawEmployees();
}
function drawEmployees() {
  var table = $('empTable');
  if (!table || CURRENT_VIEW !== 'employees' || !BO.emp) return;
  var sel = $('empForm').elements.user_id;
  var keep = sel.value;
  sel.innerHTML = userOptions(keep, true);
  var list = BO.emp;
  $('empCount').textContent = String(list.length);
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var can = hasPerm('employees.write');
  table.innerHTML = '<thead><tr>' + th('emp_name') + th('emp_role') + th('emp_phone') + th('emp_shift') + th('emp_salary') + th('emp_commission') +
    th('emp_user') + th('emp_status') + th('') + '</tr></thead><tbody>' + (list.length ? list.map(function (x) {
    var id = esc(x.id);
    var off = x.active === 0 || x.active === '0';
    return '<tr data-emp="' + id + '"' + (off ? ' class="emp-off"' : '') + '><td><bdi>' + esc(x.name) + '</bdi></td>' +
      '<td dir="auto">' + esc(x.role_title || '') + (x.specialty ? '<div class="muted small">' + esc(x.specialty) + '</div>' : '') + '</td>' +
      '<td>' + (x.phone ? '<a class="ltr" href="tel:' + esc(String(x.phone).replace(/[^\d+]/g, '')) + '">' + esc(x.phone) + '</a>' : '') + '</td>' +
      '<td><span class="ltr">' + esc(x.schedule || '') + '</span></td><td>' + moneyCell(x.salary || 0) + '</td>' +
      '<td><span class="ltr">' + esc(Number(x.commission_pct) || 0) + '%</span></td><td><bdi>' + esc(boUserName(x.user_id)) + '</bdi></td>' +
      '<td><span class="chip ' + (off ? '' : 'ok') + '">' + esc(t(off ? 'emp_inactive' : 'emp_active')) + '</span></td>' +
      '<td>' + (can ? '<div class="acts">' + boBtn('data-emp-edit="' + id + '"', 'ghost', 'i-edit', 'bo_edit', true) +
        boBtn('data-xdel="employees:' + id + '"', 'danger', 'i-trash', 'bo_delete', true) + '</div>' : '') + '</td></tr>';
  }).join('') : '<tr><td colspan="9" class="empty">' + esc(t('emp_empty')) + '</td></tr>') + '</tbody>';
}
async function empChanged() {
  await boReload(['emp']);
  BO.sal = null;
  drawEmployees();
}
document.addEventListener('submit', async function (e) {
  if (e.target.id !== 'empForm') return;
  e.preventDefault();
  var form = e.target, el = form.elements;
  var body;
  try { body = empBody(el); } catch (ex) { showMsg(ex.message, 'err'); return; }
  if (!body.name) { kitMark(el.name, t('bo_name_req')); el.name.focus(); return; }
  try {
    await api('/api/employees', 'POST', body);
    showMsg(t('emp_saved'), 'ok');
    cancelForm(form);
    await empChanged();
  } catch (ex) { showMsg(ex.message, 'err'); }
});
function openEmpEdit(id) {
  var x = (BO.emp || []).find(function (i) { return String(i.id) === String(id); });
  if (!x) return;
  var d = kitDialog('emp-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' + empFields(true) + '</div>' +
    opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('emp_edit').replace('{n}', x.name);
  var form = d.querySelector('form');
  var el = form.elements;
  ['name', 'role_title', 'specialty', 'phone', 'schedule', 'salary', 'commission_pct'].forEach(function (k) { el[k].value = x[k] == null ? '' : String(x[k]); });
  el.user_id.innerHTML = userOptions(x.user_id, true);
  el.active.value = x.active === 0 || x.active === '0' ? '0' : '1';
  kitApply(form);
  opsDlgWire(d, async function () {
    var body;
    try { body = empBody(el); } catch (e) { return opsDlgRefuse(d, null, e.message); }
    if (!body.name) return opsDlgRefuse(d, el.name, t('bo_name_req'));
    await api('/api/employees/' + encodeURIComponent(id), 'PUT', body);
    showMsg(t('saved'), 'ok');
    await empChanged();
  });
  d.showModal();
  el.name.focus();
  return d;
}
DEL_NAMES.employees = function (id) {
  var x = (BO.emp || []).find(function (i) { return String(i.id) === String(id); });
  return x ? { text: t('emp_del').replace('{n}', x.name), trash: true } : null;
};

/* ------------------------------------------------------------ expenses */
function catOptions(sel) {
  return EXPENSE_CATS.map(function (c) { return '<option value="' + c + '"' + (c === sel ? ' selected' : '') + '>' + esc(t('ec_' + c)) + '</option>'; }).join('');
}
function monthPicker(id, value) {
  return '<div class="bo-month"><button type="button" class="btn small ghost" data-bo-month="' + id + '" data-step="-1" title="' + esc(t('pnl_prev')) +
    '" aria-label="' + esc(t('pnl_prev')) + '">' + (LANG === 'en' ? '‹' : '›') + '</button>' +
    '<input type="month" id="' + id + '" value="' + esc(value) + '" aria-label="' + esc(t('bo_month')) + '">' +
    '<button type="button" class="btn small ghost" data-bo-month="' + id + '" data-step="1" title="' + esc(t('pnl_next')) + '" aria-label="' +
    esc(t('pnl_next')) + '">' + (LANG === 'en' ? '›' : '‹') + '</button></div>';
}
// Horizontal bars: [{label, value}] against the largest value.
function barsHtml(rows, cls) {
  var max = rows.reduce(function (m, r) { return Math.max(m, Math.abs(Number(r.value) || 0)); }, 0) || 1;
  return '<div class="bo-bars ' + (cls || '') + '">' + rows.map(function (r) {
    var w = Math.max(2, Math.round(Math.abs(Number(r.value) || 0) / max * 100));
    return '<div class="bo-bar"><span class="bo-bar-l" dir="auto">' + esc(r.label) + (r.n != null ? ' <small class="muted">(' + esc(r.n) + ')</small>' : '') +
      '</span><span class="bo-bar-t"><i style="width:' + w + '%"></i></span><b class="ltr">' + esc(money(r.value)) + '</b></div>';
  }).join('') + '</div>';
}
function renderExpenses() {
  var box = $('expensesBody');
  if (!box) return;
  if (!BO.expMonth) BO.expMonth = thisMonth();
  var can = hasPerm('expenses.write');
  var built = boSkeleton(box, '<div class="panel-head bo-head">' + monthPicker('expMonth', BO.expMonth) + '<span class="grow"></span></div>' +
    '<div class="card" id="expSummary"></div>' +
    '<div class="bo-forms"><form class="card bo-form" id="expForm" novalidate><h3>' + esc(t('ex_new')) + '</h3><div class="form-grid">' +
    boFld('ex_category', '<select name="category" data-native>' + catOptions('other') + '</select>') +
    boFld('ex_title', '<input name="title" dir="auto" data-sugg="exp_title" data-required>') +
    boFld('ex_amount', numInput('amount')) +
    boFld('ex_date', '<input type="date" name="date" data-today>') +
    boFld('ex_note', '<input name="note" dir="auto" data-sugg="exp_note">', 'wide') +
    '</div><div class="btn-row"><button type="submit" class="btn primary">' + opsIcon('i-plus') + '<span>' + esc(t('bo_add')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-cancel="expForm">' + esc(t('cancel')) + '</button></div></form>' +
    '<form class="card bo-form" id="supForm" novalidate><h3>' + esc(t('su_title')) + '</h3><div class="form-grid">' +
    boFld('su_group', '<select name="group" data-native>' + MAT_GROUPS.map(function (g) {
      return '<option value="' + g[0] + '">' + esc(LANG === 'en' ? g[2] : g[1]) + '</option>'; }).join('') + '</select>') +
    boFld('su_item', '<input name="sup_item" dir="auto" data-sugg="mat_item" data-required>') +
    boFld('su_unit', '<input name="unit" dir="auto">') + boFld('su_qty', numInput('qty')) +
    boFld('su_price', numInput('unit_price')) + boFld('su_supplier', '<input name="supplier" dir="auto">') +
    boFld('ex_date', '<input type="date" name="date" data-today>') + boFld('ex_note', '<input name="note" dir="auto">') +
    '<label class="chk wide"><input type="checkbox" name="add_to_inventory" checked> <span>' + esc(t('su_to_inv')) + '</span></label>' +
    '</div><div class="btn-row"><b class="su-total" id="supTotal"></b><span class="grow"></span><button type="submit" class="btn primary">' +
    opsIcon('i-plus') + '<span>' + esc(t('bo_add')) + '</span></button><button type="button" class="btn ghost" data-cancel="supForm">' +
    esc(t('cancel')) + '</button></div></form></div>' +
    '<div class="card"><div class="panel-head"><h3><span>' + esc(t('ex_list')) + '</span> <span class="chip" id="expCount"></span></h3></div>' +
    '<div class="tbl-wrap"><table class="tbl exp-tbl" id="expTable"></table></div></div>');
  if (built) {
    $('expForm').elements.date.value = todayStr();
    $('supForm').elements.date.value = todayStr();
    $('expForm').hidden = $('supForm').hidden = !can;
    supTotal();
  }
  $('expMonth').value = BO.expMonth;
  if (!BO.exp) boLoad('exp', BO_LOADERS.exp, drawExpenses);
  if (!BO.sum || BO.sum.month !== BO.expMonth) boLoad('sum', BO_LOADERS.sum, drawExpenses);
  drawExpenses();
}
function drawExpenses() {
  var table = $('expTable');
  if (!table || CURRENT_VIEW !== 'expenses') return;
  var s = BO.sum && BO.sum.month === BO.expMonth ? BO.sum : null;
  if (BO.sum && !s && !BO.loading.sum) boLoad('sum', BO_LOADERS.sum, drawExpenses);
  $('expSummary').innerHTML = '<div class="panel-head"><h3>' + esc(t('ex_by_cat')) + ' — ' + esc(monthName(BO.expMonth, LANG)) + '</h3><span class="grow"></span>' +
    '<b class="bo-total">' + esc(t('bo_total')) + ' <span class="ltr" id="expTotal">' + esc(money(s ? s.total : 0)) + '</span></b></div>' +
    (s && (s.by_category || []).length ? barsHtml(s.by_category.map(function (r) { return { label: expCatLabel(r.c), value: r.s, n: r.n }; }))
      : '<div class="list-empty">' + esc(t('ex_empty')) + '</div>');
  var list = (BO.exp || []).filter(function (x) { return String(x.date || '').slice(0, 7) === BO.expMonth; });
  $('expCount').textContent = String(list.length);
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var can = hasPerm('expenses.write');
  table.innerHTML = '<thead><tr>' + th('ex_date') + th('ex_title') + th('ex_category') + th('ex_amount') + th('ex_note') + th('') + '</tr></thead><tbody>' +
    (list.length ? list.map(function (x) {
      var id = esc(x.id);
      return '<tr data-exp="' + id + '"><td>' + dateCell(x.date) + '</td><td dir="auto">' + esc(x.title) + '</td><td>' + esc(expCatLabel(x.category)) + '</td>' +
        '<td>' + moneyCell(x.amount) + '</td><td dir="auto">' + esc(x.note || '') + '</td><td>' + (can ? '<div class="acts">' +
          boBtn('data-exp-edit="' + id + '"', 'ghost', 'i-edit', 'bo_edit', true) + boBtn('data-xdel="expenses:' + id + '"', 'danger', 'i-trash', 'bo_delete', true) +
          '</div>' : '') + '</td></tr>';
    }).join('') : '<tr><td colspan="6" class="empty">' + esc(t('ex_empty')) + '</td></tr>') + '</tbody>';
}
async function expChanged() {
  await boReload(['exp', 'sum']);
  BO.pnl = null;
  drawExpenses();
}
function supTotal() {
  var f = $('supForm');
  if (!f) return;
  var q = boNum(f.elements.qty.value), p = boNum(f.elements.unit_price.value);
  var tot = q && p != null && !isNaN(q) && !isNaN(p) ? opsRound2(q * p) : 0;
  $('supTotal').textContent = t('su_total').replace('{x}', money(tot));
}
document.addEventListener('input', function (e) {
  var f = e.target.form;
  if (!f) return;
  if (f.id === 'supForm') {
    if (e.target.name === 'sup_item') {
      syncMaterials();
      var m = MATERIALS.find(function (x) { return x.name === e.target.value.trim(); });
      if (m) { f.elements.unit.value = m.unit; f.elements.group.value = m.key; }
    }
    supTotal();
  } else if (f.id === 'expForm' && e.target.name === 'title') {
    var c = expCatOfTitle(e.target.value);
    if (c) f.elements.category.value = c;
  }
});
document.addEventListener('change', function (e) {
  if (e.target.id === 'expMonth' && /^\d{4}-\d{2}$/.test(e.target.value)) { BO.expMonth = e.target.value; renderExpenses(); }
  else if (e.target.id === 'salMonth' && /^\d{4}-\d{2}$/.test(e.target.value)) { BO.salMonth = e.target.value; BO.sal = null; renderSalaries(); }
  else if (e.target.id === 'pnlMonth' && /^\d{4}-\d{2}$/.test(e.target.value)) { BO.pnlMonth = e.target.value; BO.pnl = null; renderPnl(); }
});
document.addEventListener('submit', async function (e) {
  var f = e.target;
  if (f.id !== 'expForm' && f.id !== 'supForm') return;
  e.preventDefault();
  var el = f.elements, r;
  try {
    if (f.id === 'expForm') {
      var title = el.title.value.trim();
      if (!title) { kitMark(el.title, t('ex_title_req')); el.title.focus(); return; }
      var amount = boField(el.amount, { above: 0, empty: 0, msg: 'ex_amount_bad' });
      r = await api('/api/expenses', 'POST', { title: title, amount: amount, category: el.category.value, date: el.date.value || todayStr(),
        note: el.note.value.trim() });
      if (!(r && r.pending)) showMsg(t('ex_saved'), 'ok');
    } else {
      var item = el.sup_item.value.trim();
      var qty = boNum(el.qty.value), price = boNum(el.unit_price.value);
      if (price === null) price = 0;
      if (!item || qty === null || isNaN(qty) || qty <= 0 || isNaN(price) || price < 0) { showMsg(t('su_bad'), 'err'); (item ? el.qty : el.sup_item).focus(); return; }
      var g = MAT_GROUPS.find(function (x) { return x[0] === el.group.value; });
      r = await api('/api/supplies', 'POST', { item: item, qty: qty, unit_price: price, unit: el.unit.value.trim(),
        category: g ? (LANG === 'en' ? g[2] : g[1]) : t('su_default_cat'), supplier: el.supplier.value.trim(), date: el.date.value || todayStr(),
        note: el.note.value.trim(), add_to_inventory: el.add_to_inventory.checked });
      if (!(r && r.pending)) showMsg(t('su_saved').replace('{x}', money(r.total)), 'ok');
      BO.inv = null;
    }
    cancelForm(f);
    if (f.id === 'supForm') supTotal();
    await expChanged();
  } catch (ex) { showMsg(ex.message, 'err'); }
});
function openExpEdit(id) {
  var x = (BO.exp || []).find(function (i) { return String(i.id) === String(id); });
  if (!x) return;
  return odonixForm(t('ex_edit'), [
    { key: 'title', label: t('ex_title'), sugg: 'exp_title', wide: true, required: true },
    { key: 'amount', label: t('ex_amount'), type: 'number' },
    { key: 'category', label: t('ex_category'), type: 'select', options: EXPENSE_CATS.map(function (c) { return [c, t('ec_' + c)]; }) },
    { key: 'date', label: t('ex_date'), type: 'date' },
    { key: 'note', label: t('ex_note'), sugg: 'exp_note', wide: true }
  ], Object.assign({}, x, { category: expCatOf(x.category) }), async function (v) {
    if (!(Number(v.amount) > 0)) throw new Error(t('ex_amount_bad'));
    var r = await api('/api/expenses/' + encodeURIComponent(id), 'PUT', v);
    await expChanged();
    return r;
  });
}
DEL_NAMES.expenses = function (id) {
  var x = (BO.exp || []).find(function (i) { return String(i.id) === String(id); });
  return x ? { text: t('ex_del').replace('{n}', x.title).replace('{a}', money(x.amount)), trash: true } : null;
};

/* ------------------------------------------------------------ salaries */
function renderSalaries() {
  var box = $('salariesBody');
  if (!box) return;
  if (!BO.salMonth) BO.salMonth = thisMonth();
  boSkeleton(box, '<div class="panel-head bo-head">' + monthPicker('salMonth', BO.salMonth) + '<span class="grow"></span>' +
    (hasPerm('payroll.write') ? '<button type="button" class="btn primary" data-sl-add>' + opsIcon('i-plus') + '<span>' + esc(t('sl_add')) + '</span></button>' : '') +
    '</div><div class="tiles bo-tiles" id="salTiles"></div><div class="card"><div class="tbl-wrap"><table class="tbl sal-tbl" id="salTable"></table></div></div>');
  $('salMonth').value = BO.salMonth;
  if (!BO.users) boLoad('users', BO_LOADERS.users, drawSalaries);
  if (!BO.sal || BO.sal.month !== BO.salMonth) { boLoad('sal', BO_LOADERS.sal, drawSalaries); if (!BO.sal) return; }
  drawSalaries();
}
function tileHtml(key, value, cls, sub) {
  return '<div class="tile bo-tile ' + (cls || '') + '" data-tile="' + key + '"><div><small>' + esc(t(key)) + '</small><b class="ltr">' + esc(money(value)) + '</b>' +
    (sub ? '<span class="muted small">' + sub + '</span>' : '') + '</div></div>';
}
function drawSalaries() {
  var table = $('salTable');
  if (!table || CURRENT_VIEW !== 'salaries' || !BO.sal) return;
  // a month picked while the previous one was loading is read once that load is done
  if (BO.sal.month !== BO.salMonth) { if (!BO.loading.sal) boLoad('sal', BO_LOADERS.sal, drawSalaries); return; }
  var s = BO.sal;
  $('salTiles').innerHTML = tileHtml('sl_gross', s.gross) + tileHtml('sl_commissions', s.commissions) + tileHtml('sl_deductions', s.deductions, 'neg') +
    tileHtml('sl_net', s.net, 'pos');
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  var can = hasPerm('payroll.write');
  var rows = s.rows || [];
  table.innerHTML = '<thead><tr>' + th('sl_emp') + th('sl_base') + th('sl_produced') + th('sl_commission') + th('sl_deductions') + th('sl_additions') +
    th('sl_net') + th('') + '</tr></thead><tbody>' + (rows.length ? rows.map(function (r) {
    var id = esc(r.employee_id);
    var pct = Number(r.commission_pct) || 0;
    return '<tr data-sal="' + id + '"><td><b><bdi>' + esc(r.name) + '</bdi></b><div class="muted small"><span dir="auto">' + esc(r.role_title || '') + '</span>' +
      (pct ? ' · <span class="ltr">' + esc(pct) + '%</span>' : '') + '</div>' + (r.note ? '<div class="muted small" dir="auto">' + esc(r.note) + '</div>' : '') + '</td>' +
      '<td>' + moneyCell(r.base) + '</td><td>' + (r.user_id != null && r.user_id !== '' ? moneyCell(r.produced) +
        (Number(r.lab) ? '<div class="muted small">' + esc(t('sl_lab_minus').replace('{x}', money(r.lab))) + '</div>' : '') : '\u2014') + '</td>' +
      '<td>' + moneyCell(r.commission) + '</td><td class="neg">' + moneyCell(r.deductions) + '</td><td>' + moneyCell(r.adjustments) + '</td>' +
      '<td><b>' + moneyCell(r.paid ? r.paid_net : r.net) + '</b></td><td>' +
      (r.paid ? '<span class="chip ok sal-paid">' + esc(t('sl_paid')) + '</span>' : can ? '<div class="acts">' +
        boBtn('data-sl-edit="' + id + '"', 'ghost', 'i-edit', 'sl_edit', true) + boBtn('data-sl-pay="' + id + '"', 'primary', 'i-cash', 'sl_pay') + '</div>' : '') +
      '</td></tr>';
  }).join('') : '<tr><td colspan="8" class="empty">' + esc(t('sl_empty')) + '</td></tr>') + '</tbody>';
}
async function salChanged() {
  await boReload(['sal']);
  BO.pnl = null;
  BO.exp = null;
  drawSalaries();
}
function salRow(id) { return ((BO.sal && BO.sal.rows) || []).find(function (r) { return String(r.employee_id) === String(id); }) || null; }

async function paySalary(id) {
  var r = salRow(id);
  if (!r) return;
  if (!(Number(r.net) > 0)) { showMsg(t('sl_zero').replace('{x}', money(r.net)), 'err'); return; }
  var q = t('sl_pay_q').replace('{n}', r.name).replace('{m}', monthName(BO.salMonth, LANG)).replace('{x}', money(r.net));
  if (!(await odonixConfirm(q, t('sl_pay')))) return;
  try {
    var out = await api('/api/salaries/' + encodeURIComponent(id) + '/pay', 'POST', { month: BO.salMonth, date: todayStr() });
    if (!(out && out.pending)) showMsg(t('sl_paid_ok').replace('{n}', r.name).replace('{x}', money(out.net)), 'ok');
    await salChanged();
  } catch (e) { showMsg(e.message, 'err'); }
}

function openSalEdit(id) {
  var r = salRow(id);
  if (!r) return;
  var d = kitDialog('narrow-dlg sal-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    boFld('sl_deductions', numInput('deductions')) + boFld('sl_additions', numInput('adjustments')) +
    boFld('sl_note', '<input name="note" dir="auto" maxlength="200">', 'wide') +
    boFld('sl_link', '<select name="user_id" data-native>' + userOptions(r.user_id, true) + '</select>', 'wide') +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('sl_edit_title').replace('{n}', r.name).replace('{m}', monthName(BO.salMonth, LANG));
  var form = d.querySelector('form');
  var el = form.elements;
  el.deductions.value = Number(r.deductions) ? String(r.deductions) : '';
  el.adjustments.value = Number(r.adjustments) ? String(r.adjustments) : '';
  el.note.value = r.note || '';
  kitApply(form);
  opsDlgWire(d, async function () {
    var ded, adj;
    try {
      ded = boField(el.deductions, { min: 0, msg: 'sl_ded_bad' });
      adj = boField(el.adjustments, { msg: 'sl_adj_bad' });
    } catch (e) { return opsDlgRefuse(d, null, e.message); }
    var link = el.user_id.value ? Number(el.user_id.value) : null;
    if (String(link == null ? '' : link) !== String(r.user_id == null ? '' : r.user_id)) {
      await api('/api/employees/' + encodeURIComponent(id), 'PUT', { user_id: link });
      BO.emp = null;
    }
    await api('/api/salaries/' + encodeURIComponent(id), 'PUT', { month: BO.salMonth, deductions: ded, adjustments: adj, note: el.note.value.trim() });
    showMsg(t('sl_saved'), 'ok');
    await salChanged();
  });
  d.showModal();
  el.deductions.focus();
  return d;
}

// "Add salary": a fixed monthly salary or a percentage of the person's own
// treatments, for an existing staff member, a program user not linked yet
// (who becomes a staff member linked to the account) or a new name.
async function openAddSalary() {
  try {
    var jobs = [];
    if (!BO.emp) jobs.push(boReload(['emp']));
    if (!BO.users) jobs.push(BO_LOADERS.users().then(function (v) { BO.users = v; }));
    await Promise.all(jobs);
  } catch (e) { showMsg(e.message, 'err'); return null; }
  var linked = {};
  BO.emp.forEach(function (e) { if (e.user_id != null && e.user_id !== '') linked[String(e.user_id)] = true; });
  var freeUsers = (BO.users || []).filter(function (u) { return !linked[String(u.id)]; });
  var d = kitDialog('sal-dlg');
  d.innerHTML = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><div class="of-grid">' +
    '<div class="fld wide" role="group"><span>' + esc(t('as_type')) + '</span><div class="radio-row">' +
    '<label class="chk"><input type="radio" name="kind" value="fixed" checked> <span>' + esc(t('as_fixed')) + '</span></label>' +
    '<label class="chk"><input type="radio" name="kind" value="pct"> <span>' + esc(t('as_pct')) + '</span></label></div></div>' +
    boFld('as_person', '<select name="person" id="asPerson" data-native><option value="">—</option>' +
      (BO.emp.length ? '<optgroup label="' + esc(t('as_existing')) + '">' + BO.emp.map(function (e) {
        return '<option value="e:' + esc(e.id) + '">' + esc(e.name) + (e.role_title ? ' — ' + esc(e.role_title) : '') + '</option>'; }).join('') + '</optgroup>' : '') +
      (freeUsers.length ? '<optgroup label="' + esc(t('as_users')) + '">' + freeUsers.map(function (u) {
        return '<option value="u:' + esc(u.id) + '">' + esc(u.name) + ' — ' + esc(roleName(u.role)) + '</option>'; }).join('') + '</optgroup>' : '') +
      '<option value="new">' + esc(t('as_new')) + '</option></select>', 'wide') +
    boFld('as_new_name', '<input name="new_name" dir="auto">', 'as-new') + boFld('as_job', '<input name="job" dir="auto" data-sugg="role_title">', 'as-new') +
    boFld('as_amount', numInput('amount'), 'as-fixed') + boFld('as_pct_v', numInput('pct'), 'as-pct') +
    boFld('as_deduction', numInput('deduction')) + boFld('as_paydate', '<input type="date" name="pay_date">') +
    boFld('as_note', '<input name="note" dir="auto">', 'wide') +
    '</div>' + opsDlgFoot() + '</form>';
  d.querySelector('h2').textContent = t('as_title') + ' — ' + monthName(BO.salMonth, LANG);
  var form = d.querySelector('form');
  var el = form.elements;
  el.pay_date.value = todayStr();
  var kind = function () { return form.querySelector('input[name="kind"]:checked').value; };
  var sync = function () {
    var isNew = el.person.value === 'new';
    form.querySelectorAll('.as-new').forEach(function (x) { x.hidden = !isNew; });
    form.querySelectorAll('.as-fixed').forEach(function (x) { x.hidden = kind() !== 'fixed'; });
    form.querySelectorAll('.as-pct').forEach(function (x) { x.hidden = kind() !== 'pct'; });
  };
  form.addEventListener('change', sync);
  sync();
  kitApply(form);
  opsDlgWire(d, async function () {
    var who = el.person.value;
    var k = kind();
    if (!who) return opsDlgRefuse(d, el.person, t('as_need_person'));
    var newName = el.new_name.value.trim();
    if (who === 'new' && !newName) return opsDlgRefuse(d, el.new_name, t('as_need_person'));
    var emp = who.slice(0, 2) === 'e:' ? BO.emp.find(function (e) { return 'e:' + e.id === who; }) : null;
    var user = who.slice(0, 2) === 'u:' ? freeUsers.find(function (u) { return 'u:' + u.id === who; }) : null;
    if (k === 'pct' && !(user || (emp && emp.user_id != null && emp.user_id !== ''))) return opsDlgRefuse(d, el.person, t('as_need_account'));
    var amount, pct, ded;
    try {
      if (k === 'fixed') amount = boField(el.amount, { above: 0, msg: 'as_amount_bad' });
      else pct = boField(el.pct, { min: 1, max: 100, msg: 'as_pct_bad' });
      ded = boField(el.deduction, { min: 0, msg: 'sl_ded_bad' });
    } catch (e) { return opsDlgRefuse(d, null, e.message); }
    var payDate = el.pay_date.value || todayStr();
    var pay = k === 'fixed' ? { salary: amount } : { commission_pct: pct };
    var id;
    if (emp) {
      id = emp.id;
      await api('/api/employees/' + encodeURIComponent(id), 'PUT', pay);
    } else if (user) {
      id = (await api('/api/employees', 'POST', Object.assign({ name: user.name, role_title: roleName(user.role), user_id: Number(user.id) },
        k === 'fixed' ? { salary: amount } : { salary: 0, commission_pct: pct }))).id;
    } else {
      id = (await api('/api/employees', 'POST', Object.assign({ name: newName, role_title: el.job.value.trim() },
        k === 'fixed' ? { salary: amount } : { salary: 0, commission_pct: pct }))).id;
    }
    BO.emp = null;
    var cur = salRow(id);
    var note = [el.note.value.trim(), t('as_pay_on').replace('{d}', fmtD(payDate))].filter(Boolean).join(' — ');
    await api('/api/salaries/' + encodeURIComponent(id), 'PUT', { month: BO.salMonth, deductions: ded,
      adjustments: cur ? Number(cur.adjustments) || 0 : 0, note: note });
    var done = 'as_saved';
    if (payDate <= todayStr() && !(cur && cur.paid)) {
      await boReload(['sal']);
      var row = salRow(id);
      if (row && !row.paid && Number(row.net) > 0) {
        await api('/api/salaries/' + encodeURIComponent(id) + '/pay', 'POST', { month: BO.salMonth, date: payDate });
        done = 'as_paid';
      }
    } else if (payDate > todayStr()) done = 'as_saved_later';
    showMsg(t(done).replace('{d}', fmtD(payDate)), 'ok');
    await salChanged();
  });
  d.showModal();
  el.person.focus();
  return d;
}

/* ------------------------------------------------------------ profit and loss */
function renderPnl() {
  var host = $('reportsBody');
  if (!host) return;
  var box = $('pnlPanel');
  // the panel's figures come from a route that also needs profit.read
  if (!hasPerm('finance.read') || !hasPerm('profit.read')) { if (box) box.remove(); return; }
  if (!box) {
    box = document.createElement('div');
    box.id = 'pnlPanel';
    box.className = 'card pnl';
    host.insertBefore(box, host.firstChild);
  }
  if (!BO.pnlMonth) BO.pnlMonth = thisMonth();
  if (!BO.pnl || BO.pnl.month !== BO.pnlMonth) {
    boLoad('pnl', BO_LOADERS.pnl, drawPnl).then(function () { if (!BO.pnl) drawPnl(); });
    if (!BO.pnl) { drawPnl(); return; }
  }
  drawPnl();
}
function changeHtml(cur, prev, upIsGood) {
  var c = pctChange(cur, prev);
  if (c === null) return '';
  var up = c > 0, flat = c === 0;
  var good = flat ? '' : (up === upIsGood ? ' good' : ' bad');
  return '<span class="pnl-chg' + good + '" title="' + esc(t('pnl_vs_prev')) + '"><span aria-hidden="true">' + (flat ? '→' : up ? '▲' : '▼') + '</span> ' +
    '<span class="ltr">' + Math.abs(c) + '%</span></span>';
}
// A figure inside a sentence keeps its own left-to-right order (a minus sign
// in Arabic text would otherwise jump to the other end).
function ltrIso(x) { return '\u2066' + x + '\u2069'; }
function pnlCard(key, value, sub, chg, cls) {
  return '<div class="pnl-card ' + (cls || '') + '" data-card="' + key + '"><small>' + esc(t(key)) + '</small><b class="ltr">' + esc(money(value)) + '</b>' +
    '<div class="pnl-sub">' + (sub ? '<span class="muted">' + esc(sub) + '</span>' : '') + (chg || '') + '</div></div>';
}
function trendHtml(trend) {
  var max = trend.reduce(function (m, r) { return Math.max(m, Number(r.income) || 0, Number(r.expenses) || 0); }, 0) || 1;
  var h = function (v) { return Math.max(1, Math.round((Number(v) || 0) / max * 100)); };
  return '<div class="pnl-trend">' + trend.map(function (r) {
    var net = Number(r.net) || 0;
    return '<div class="pnl-tm" data-month="' + esc(r.month) + '"><div class="pnl-tbars"><i class="inc" style="height:' + h(r.income) + '%" title="' +
      esc(t('pnl_income') + ' ' + money(r.income)) + '"></i><i class="exp" style="height:' + h(r.expenses) + '%" title="' + esc(t('pnl_expenses') + ' ' + money(r.expenses)) +
      '"></i></div><b class="ltr ' + (net < 0 ? 'neg' : 'pos') + '">' + esc(money(net)) + '</b><small>' + esc(monthName(r.month, LANG)) + '</small></div>';
  }).join('') + '</div><div class="pnl-legend"><span><i class="inc"></i>' + esc(t('pnl_income')) + '</span><span><i class="exp"></i>' + esc(t('pnl_expenses')) + '</span></div>';
}
function drawPnl() {
  var box = $('pnlPanel');
  if (!box || CURRENT_VIEW !== 'reports') return;
  var p = BO.pnl && BO.pnl.month === BO.pnlMonth ? BO.pnl : null;
  if (BO.pnl && !p && !BO.loading.pnl) boLoad('pnl', BO_LOADERS.pnl, drawPnl);
  var head = '<div class="panel-head pnl-head"><h3>' + esc(t('pnl_title')) + ' — <span id="pnlMonthName">' + esc(monthName(BO.pnlMonth, LANG)) + '</span></h3>' +
    '<span class="grow"></span>' + monthPicker('pnlMonth', BO.pnlMonth) +
    '<button type="button" class="btn small ghost" data-pnl-print' + (p ? '' : ' disabled') + '>' + opsIcon('i-print') + '<span>' + esc(t('pnl_print')) + '</span></button>' +
    '<button type="button" class="btn small ghost" data-pnl-export' + (p ? '' : ' disabled') + '>' + opsIcon('i-receipt') + '<span>' + esc(t('pnl_export')) + '</span></button></div>';
  if (!p) { box.innerHTML = head; return; }
  var prev = p.prev || {};
  var ytd = p.ytd || {};
  var cards = '<div class="pnl-cards">' +
    pnlCard('pnl_income', p.income, t('pnl_payments_n').replace('{n}', p.payments || 0), changeHtml(p.income, prev.income, true), 'inc') +
    pnlCard('pnl_expenses', p.expenses, '', changeHtml(p.expenses, prev.expenses, false), 'exp') +
    pnlCard('pnl_net', p.net, p.margin == null ? '' : t('pnl_margin').replace('{x}', ltrIso(p.margin + '%')), changeHtml(p.net, prev.net, true), Number(p.net) < 0 ? 'neg' : 'pos') +
    pnlCard('pnl_ytd', ytd.net, t('pnl_ytd_sub').replace('{i}', ltrIso(money(ytd.income))).replace('{e}', ltrIso(money(ytd.expenses))), '', Number(ytd.net) < 0 ? 'neg' : 'pos') + '</div>';
  var cat = (p.by_category || []).map(function (r) { return { label: expCatLabel(r.category), value: r.s, n: r.n }; });
  var meth = (p.by_method || []).map(function (r) { return { label: payMethodName(r.method), value: r.s, n: r.n }; });
  var none = '<div class="list-empty">' + esc(t('pnl_none')) + '</div>';
  var u = p.unpaid_salaries;
  box.innerHTML = head + cards + '<div class="pnl-grid"><div><h4>' + esc(t('pnl_by_cat')) + '</h4>' + (cat.length ? barsHtml(cat, 'exp') : none) + '</div>' +
    '<div><h4>' + esc(t('pnl_by_method')) + '</h4>' + (meth.length ? barsHtml(meth, 'inc') : none) + '</div></div>' +
    '<h4>' + esc(t('pnl_trend')) + '</h4>' + trendHtml(p.trend || []) +
    '<div class="pnl-info"><h4>' + esc(t('pnl_info')) + '</h4><dl>' +
    '<div><dt>' + esc(t('pnl_production')) + '</dt><dd class="ltr" data-info="production">' + esc(money(p.production)) + '</dd></div>' +
    '<div><dt>' + esc(t('pnl_receivable')) + '</dt><dd class="ltr" data-info="receivable">' + esc(money(p.receivable)) + '</dd></div>' +
    (u ? '<div><dt>' + esc(t('pnl_unpaid')) + '</dt><dd data-info="unpaid">' + esc(unpaidText(u)) + '</dd></div>' : '') +
    '</dl></div>';
}
function unpaidText(u) {
  return Number(u.n) ? t('pnl_unpaid_v').replace('{x}', money(u.total)).replace('{n}', u.n) : t('pnl_none');
}
function pnlPrintHtml(p) {
  var row = function (a, b) { return '<tr><th>' + esc(a) + '</th><td>' + esc(b) + '</td></tr>'; };
  var ytd = p.ytd || {};
  var h = '<h2>' + esc(t('pnl_title')) + ' — ' + esc(monthName(p.month, LANG)) + '</h2><table>' +
    row(t('pnl_income'), money(p.income) + ' (' + t('pnl_payments_n').replace('{n}', p.payments || 0) + ')') +
    row(t('pnl_expenses'), money(p.expenses)) +
    row(t('pnl_net'), ltrIso(money(p.net)) + (p.margin == null ? '' : ' — ' + t('pnl_margin').replace('{x}', ltrIso(p.margin + '%')))) +
    row(t('pnl_ytd'), money(ytd.net) + ' — ' + t('pnl_ytd_sub').replace('{i}', money(ytd.income)).replace('{e}', money(ytd.expenses))) + '</table>';
  var list = function (title, rows) {
    return '<h3>' + esc(title) + '</h3><table><tr><th>' + esc(t('pnl_item')) + '</th><th>' + esc(t('pnl_count')) + '</th><th>' + esc(t('pnl_amount')) + '</th></tr>' +
      (rows.length ? rows.map(function (r) { return '<tr><td>' + esc(r[0]) + '</td><td>' + esc(r[1]) + '</td><td>' + esc(money(r[2])) + '</td></tr>'; }).join('')
        : '<tr><td colspan="3">' + esc(t('pnl_none')) + '</td></tr>') + '</table>';
  };
  h += list(t('pnl_by_cat'), (p.by_category || []).map(function (r) { return [expCatLabel(r.category), r.n, r.s]; }));
  h += list(t('pnl_by_method'), (p.by_method || []).map(function (r) { return [payMethodName(r.method), r.n, r.s]; }));
  h += '<h3>' + esc(t('pnl_trend')) + '</h3><table><tr><th>' + esc(t('pnl_month_col')) + '</th><th>' + esc(t('pnl_income')) + '</th><th>' + esc(t('pnl_expenses')) +
    '</th><th>' + esc(t('pnl_net')) + '</th></tr>' + (p.trend || []).map(function (r) {
    return '<tr><td>' + esc(monthName(r.month, LANG)) + '</td><td>' + esc(money(r.income)) + '</td><td>' + esc(money(r.expenses)) + '</td><td>' + esc(money(r.net)) + '</td></tr>';
  }).join('') + '</table>';
  var u = p.unpaid_salaries;
  h += '<h3>' + esc(t('pnl_info')) + '</h3><table>' + row(t('pnl_production'), money(p.production)) + row(t('pnl_receivable'), money(p.receivable)) +
    (u ? row(t('pnl_unpaid'), unpaidText(u)) : '') + '</table>';
  return h;
}
function pnlExport() {
  var p = BO.pnl;
  if (!p) return;
  xlsxDownload('profit-loss-' + p.month + '.xlsx', xlsxWorkbook(pnlSheets(p, LANG), LANG !== 'en'));
  showMsg(t('pnl_exported'), 'ok');
}

/* ------------------------------------------------------------ back-office buttons and hooks */
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-inv-step], [data-inv-edit], [data-emp-edit], [data-exp-edit], [data-sl-edit], [data-sl-pay], ' +
    '[data-sl-add], [data-bo-month], [data-pnl-print], [data-pnl-export]');
  if (!el || el.disabled) return;
  var a = function (n) { return el.getAttribute(n); };
  if (el.hasAttribute('data-inv-step')) invStepClick(a('data-id'), Number(a('data-inv-step')));
  else if (el.hasAttribute('data-inv-edit')) openInvEdit(a('data-inv-edit'));
  else if (el.hasAttribute('data-emp-edit')) openEmpEdit(a('data-emp-edit'));
  else if (el.hasAttribute('data-exp-edit')) openExpEdit(a('data-exp-edit'));
  else if (el.hasAttribute('data-sl-edit')) openSalEdit(a('data-sl-edit'));
  else if (el.hasAttribute('data-sl-pay')) paySalary(a('data-sl-pay'));
  else if (el.hasAttribute('data-sl-add')) openAddSalary();
  else if (el.hasAttribute('data-pnl-print')) { if (BO.pnl) odonixPrint(pnlPrintHtml(BO.pnl)); }
  else if (el.hasAttribute('data-pnl-export')) pnlExport();
  else if (el.hasAttribute('data-bo-month')) {
    var inp = $(a('data-bo-month'));
    var m = shiftMonth(inp.value || thisMonth(), Number(a('data-step')));
    if (m) { inp.value = m; fire(inp, 'change'); }
  }
});

// Deletions through the kit's buttons read the list again.
var boPrevAfter = kitAfterChange;
kitAfterChange = async function (entity) {
  var e = String(entity || '');
  try {
    if (e === 'inventory') await boReload(['inv']);
    else if (e === 'employees') { await boReload(['emp']); BO.sal = null; }
    else if (e === 'expenses') { await boReload(['exp']); BO.sum = null; BO.pnl = null; }
  } catch (ex) { /* the next render says it */ }
  return boPrevAfter(entity);
};

var boPrevRender = renderAll;
renderAll = function () {
  boPrevRender();
  if (typeof ME === 'undefined' || !ME) return;
  syncMaterials();
  var v = CURRENT_VIEW;
  if (v === 'inventory') renderInventory();
  else if (v === 'employees') renderEmployees();
  else if (v === 'expenses') renderExpenses();
  else if (v === 'salaries') renderSalaries();
  else if (v === 'reports') renderPnl();
  // figures are read again when a view is opened again
  if (v !== BO.view) {
    if (BO.view === 'salaries') BO.sal = null;
    if (BO.view === 'expenses') { BO.exp = null; BO.sum = null; }
    if (BO.view === 'reports') BO.pnl = null;
    if (BO.view === 'inventory') BO.inv = null;
    if (BO.view === 'employees') BO.emp = null;
    BO.view = v;
  }
};

document.addEventListener('DOMContentLoaded', function () {
  if (typeof TR_ERR !== 'undefined') {
    TR_ERR.unshift(
      ['this month is already paid for this employee', 'مرتب الشهر ده اتصرف للموظف ده قبل كده.', 'This month is already paid for this employee.'],
      ['employee not found', 'الموظف ده مش موجود، ممكن يكون اتحذف.', 'This staff member was not found; they may have been deleted.'],
      ['deductions cannot be negative', 'الخصم مينفعش يكون بالسالب.', 'Deductions cannot be negative.'],
      ['amounts must be numbers', 'المبالغ لازم تكون أرقام.', 'Amounts must be numbers.'],
      ['inventory quantity cannot be negative', 'الكمية مينفعش تكون بالسالب.', 'The quantity cannot be negative.'],
      ['inventory quantities and prices cannot be negative', 'الكمية والأسعار مينفعش تكون بالسالب.', 'Quantities and prices cannot be negative.'],
      ['salary cannot be negative and commission must be 0-100%', 'المرتب مينفعش يكون بالسالب والعمولة من 0 لـ 100%.', 'The salary cannot be negative and the commission must be 0-100%.'],
      ['salary cannot be negative', 'المرتب مينفعش يكون بالسالب.', 'The salary cannot be negative.'],
      ['commission must be 0-100%', 'العمولة من 0 لـ 100%.', 'The commission must be 0-100%.'],
      ['item, positive quantity and price are required', 'اكتب الصنف وكمية أكبر من صفر والسعر.', 'The item, a quantity above zero and the price are required.'],
      ['month must look like', 'الشهر لازم يكون زي 2026-11.', 'The month must look like 2026-11.'],
      ['month must be YYYY-MM', 'الشهر لازم يكون سنة-شهر.', 'The month must be written YYYY-MM.'],
      ['date must be YYYY-MM-DD', 'التاريخ لازم يكون سنة-شهر-يوم.', 'The date must be written YYYY-MM-DD.']
    );
  }
});
