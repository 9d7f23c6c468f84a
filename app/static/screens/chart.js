// The patient file's chart (teeth and surfaces), clinical records and
// attachments tabs.

import { fmtD, pad2 } from '../kit/dates.js';
import { kitDialog, showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { trErr } from '../kit/errors.js';
import { LANG, t } from '../kit/lang.js';
import { optionList } from '../kit/options.js';
import { drName, esc } from '../kit/text.js';
import { fmtTime12 } from '../kit/times.js';
import { api } from '../shell/api.js';
import { renderAll } from '../shell/nav.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { TOKEN } from '../shell/state.js';
import { toothEditorExtras } from './money.js';
import { CUR_DATA, CUR_PATIENT_ID, CUR_TAB, refreshCurrentPatient } from './patient-file.js';
import { localDay } from './patients.js';

var OPTIONS = {};
var TEXTS = {
  ar: {
    tab_records: 'السجلات الإكلينيكية',
    ts_healthy: 'سليم', ts_filling: 'حشو', ts_root: 'علاج جذور', ts_crown: 'تركيبة', ts_extracted: 'مخلوع',
    ts_needs: 'يحتاج علاج', ts_implant: 'زرعة',
    sf_occlusal: 'إطباقي', sf_lingual: 'لساني', sf_buccal: 'خدّي', sf_distal: 'وحشي', sf_mesial: 'أنسي',
    ch_upper: 'الفك العلوي', ch_lower: 'الفك السفلي', ch_pright: 'يمين المريض', ch_pleft: 'شمال المريض',
    ch_tools: 'اختار الإجراء وبعدين دوس على السنة:', ch_details: 'الأسطح والتفاصيل',
    ch_pick_hint: 'اختار إجراء من الأزرار الأول، أو افتح التفاصيل من هنا.',
    ch_set: 'تم تسجيل {s} على السنة {n}', ch_cleared: 'تم مسح {s} من السنة {n}',
    ch_tooth: 'السنة {n}', ch_status: 'الحالة', ch_surfaces: 'الأسطح', ch_surf_count: '{k} سطح',
    ch_restricted: 'خريطة الأسنان بتظهر للطبيب بس.', ch_readonly: 'للعرض بس — التعديل للطبيب.',
    ch_loading: 'جاري التحميل...',
    rc_add: 'إضافة سجل', rc_note: 'ملاحظة إضافية', rc_print: 'طباعة الروشتة', rc_none: 'مفيش سجلات لسه.',
    rc_restricted: 'السجلات الإكلينيكية بتظهر للطبيب بس.', rc_need_text: 'اكتب الكشف أو الدواء الأول.',
    rec_saved_ok: 'تم حفظ السجل ✓',
    at_drop: 'اسحب الملف هنا أو', at_pick: 'اختار ملف', at_types: 'صور، PDF، أشعة DICOM، ملفات نصية — حتى 15 ميجا',
    at_none: 'مفيش أشعة أو ملفات لسه.', at_open: 'فتح', at_download: 'تنزيل', at_restricted: 'الأشعة والملفات بتظهر للطبيب بس.',
    at_uploading: 'جاري رفع {f}...', at_reading: 'جاري قراءة {f}...', at_uploaded: 'تم رفع {f} ✓', at_too_big: 'الملف كبير (الحد الأقصى 15 ميجا).',
    at_kb: '{n} ك.ب', at_image: 'صورة', at_pdf: 'PDF', at_dicom: 'أشعة DICOM', at_text: 'ملف نصي', at_file: 'ملف',
    at_name: 'الملف', at_type: 'النوع', at_size: 'الحجم', at_date: 'التاريخ'
  },
  en: {
    tab_records: 'Clinical records',
    ts_healthy: 'Healthy', ts_filling: 'Filling', ts_root: 'Root canal', ts_crown: 'Crown', ts_extracted: 'Extracted',
    ts_needs: 'Needs treatment', ts_implant: 'Implant',
    sf_occlusal: 'Occlusal', sf_lingual: 'Lingual', sf_buccal: 'Buccal', sf_distal: 'Distal', sf_mesial: 'Mesial',
    ch_upper: 'Upper jaw', ch_lower: 'Lower jaw', ch_pright: "Patient's right", ch_pleft: "Patient's left",
    ch_tools: 'Pick a procedure, then click teeth:', ch_details: 'Surfaces & details',
    ch_pick_hint: 'Pick a procedure from the buttons first, or open the details here.',
    ch_set: '{s} recorded on tooth {n}', ch_cleared: '{s} removed from tooth {n}',
    ch_tooth: 'Tooth {n}', ch_status: 'Status', ch_surfaces: 'Surfaces', ch_surf_count: '{k} surfaces',
    ch_restricted: 'The dental chart is shown to doctors only.', ch_readonly: 'View only: doctors edit the chart.',
    ch_loading: 'Loading...',
    rc_add: 'Add record', rc_note: 'Extra note', rc_print: 'Print prescription', rc_none: 'No records yet.',
    rc_restricted: 'Clinical records are shown to doctors only.', rc_need_text: 'Write the exam or the medicine first.',
    rec_saved_ok: 'Record saved ✓',
    at_drop: 'Drop a file here or', at_pick: 'choose a file', at_types: 'Images, PDF, DICOM X-rays, text files — up to 15 MB',
    at_none: 'No X-rays or files yet.', at_open: 'Open', at_download: 'Download', at_restricted: 'X-rays and files are shown to doctors only.',
    at_uploading: 'Uploading {f}...', at_reading: 'Reading {f}...', at_uploaded: '{f} uploaded ✓', at_too_big: 'File too large (15 MB max).',
    at_kb: '{n} KB', at_image: 'Image', at_pdf: 'PDF', at_dicom: 'DICOM X-ray', at_text: 'Text file', at_file: 'File',
    at_name: 'File', at_type: 'Type', at_size: 'Size', at_date: 'Date'
  }
};
/* ------------------------------------------------------------ chart data */
// Statuses in tool order, with the colour each is drawn in.
var TOOTH_STATUSES = [
  ['healthy', '#ffffff'], ['filling', '#a8d8ea'], ['root', '#d3b8e8'], ['crown', '#ffe08a'],
  ['extracted', '#cccccc'], ['needs', '#f5a3a3'], ['implant', '#9fe3cf']
];
var TOOTH_SURFACES = ['occlusal', 'lingual', 'buccal', 'distal', 'mesial'];
// Statuses that leave no surface marked.
var SURFACELESS = ['healthy', 'extracted', 'implant'];
OPTIONS.tooth_status = TOOTH_STATUSES.map(function (s) { return [s[0], 'ts_' + s[0]]; });
OPTIONS.tooth_surface = TOOTH_SURFACES.map(function (s) { return [s, 'sf_' + s]; });
function toothColour(status) {
  var s = TOOTH_STATUSES.find(function (x) { return x[0] === status; });
  return s ? s[1] : '#ffffff';
}
// A status the chart does not know is drawn as healthy.
function drawnStatus(status) {
  return TOOTH_STATUSES.some(function (x) { return x[0] === status; }) ? status : 'healthy';
}
function toothStatusLabel(status) { return t('ts_' + drawnStatus(status)); }
function toothSurfaces(row) {
  if (!row) return [];
  var s = row.surfaces;
  if (typeof s === 'string') { try { s = JSON.parse(s || '[]'); } catch (e) { s = []; } }
  return Array.isArray(s) ? s.filter(function (x) { return TOOTH_SURFACES.indexOf(x) >= 0; }) : [];
}
// What a click with a procedure picked does to a tooth: the new status and
// surfaces, and whether it was a removal (the same procedure again).
function chartToolResult(row, tool) {
  var cur = row ? row.status || 'healthy' : 'healthy';
  var removing = cur === tool && tool !== 'healthy';
  var status = removing ? 'healthy' : tool;
  return { status: status, surfaces: SURFACELESS.indexOf(status) >= 0 ? [] : toothSurfaces(row), removed: removing };
}
/* ---------------------------------------------------------- geometry */
// Both arches on one drawing of 760 x 740 units about the centre line x 380:
// each half-arch spans 80 degrees from the midline and holds eight teeth,
// spaced by their weights. Quadrants 1 and 4 sit on the viewer's left.
var CHART_W = 760, CHART_H = 740, CHART_CX = 380, CHART_RX = 235, CHART_RY = 255;
var TOOTH_WEIGHTS = [0.78, 0.68, 0.8, 0.86, 0.86, 1.18, 1.18, 1.18];
var TOOTH_DEPTH = [30, 30, 34, 38, 38, 46, 46, 46];
function chartLayout() {
  var total = TOOTH_WEIGHTS.reduce(function (a, b) { return a + b; }, 0);
  var span = 80 * Math.PI / 180;
  var out = [];
  [[1, 330, -1, -1], [2, 330, 1, -1], [3, 410, 1, 1], [4, 410, -1, 1]].forEach(function (q) {
    var quad = q[0], cy = q[1], side = q[2], vert = q[3];
    var before = 0;
    TOOTH_WEIGHTS.forEach(function (w, i) {
      var th = span * (before + w / 2) / total;
      before += w;
      var x = CHART_CX + side * CHART_RX * Math.sin(th);
      var y = cy + vert * CHART_RY * Math.cos(th);
      var tx = side * CHART_RX * Math.cos(th), ty = -vert * CHART_RY * Math.sin(th);
      var speed = Math.sqrt(tx * tx + ty * ty);
      var nx = x - CHART_CX, ny = y - cy, nl = Math.sqrt(nx * nx + ny * ny) || 1;
      out.push({
        n: String(quad * 10 + i + 1), quad: quad, pos: i + 1, x: x, y: y,
        angle: Math.atan2(ty, tx) * 180 / Math.PI,
        w: 0.9 * speed * span * w / total, d: TOOTH_DEPTH[i],
        nx: nx / nl, ny: ny / nl, tx: tx / speed, ty: ty / speed
      });
    });
  });
  return out;
}
function f1(v) { return (Math.round(v * 10) / 10).toString(); }
function toothSvg(g, row) {
  var status = drawnStatus(row ? row.status : 'healthy');
  var surf = toothSurfaces(row);
  var w = g.w, d = g.d, r = Math.min(w, d) * (g.pos <= 3 ? 0.45 : 0.3);
  var fill = status === 'extracted' ? '#e4e7eb' : toothColour(status);
  var stroke = status === 'needs' ? '#d62f3a' : status === 'healthy' ? '#c3ccd6' : '#59636f';
  var sw = status === 'needs' ? 3.2 : status === 'healthy' ? 1.5 : 1.9;
  var inner = '<rect class="tooth-shape" x="' + f1(-w / 2) + '" y="' + f1(-d / 2) + '" width="' + f1(w) + '" height="' + f1(d) +
    '" rx="' + f1(r) + '" fill="' + fill + '" stroke="' + stroke + '" stroke-width="' + sw + '"' +
    (status === 'extracted' ? ' stroke-dasharray="5 3" opacity="0.5"' : '') + '/>';
  if (status === 'healthy' || status === 'filling') {
    // grooves: one on the front teeth, a fissure cross on the back ones
    inner += g.pos <= 3
      ? '<path class="groove" d="M' + f1(-w * 0.22) + ' 0H' + f1(w * 0.22) + '"/>'
      : '<path class="groove" d="M' + f1(-w * 0.28) + ' 0H' + f1(w * 0.28) + 'M0 ' + f1(-d * 0.22) + 'V' + f1(d * 0.22) + '"/>';
  }
  if (status === 'root') inner += '<circle cx="0" cy="0" r="5.5" fill="#7b3fb5"/>';
  if (status === 'extracted') {
    var c = Math.min(w, d) * 0.34;
    inner += '<path d="M' + f1(-c) + ' ' + f1(-c) + 'L' + f1(c) + ' ' + f1(c) + 'M' + f1(c) + ' ' + f1(-c) + 'L' + f1(-c) + ' ' + f1(c) +
      '" stroke="#d62f3a" stroke-width="3" stroke-linecap="round"/>';
  }
  var tip = t('ch_tooth').replace('{n}', g.n) + ' · ' + toothStatusLabel(row ? row.status : 'healthy') + ' · ' +
    t('ch_surf_count').replace('{k}', surf.length);
  var h = '<g class="tooth st-' + status + '" data-tooth="' + g.n + '" tabindex="0" role="button" aria-label="' + esc(tip) + '">' +
    '<title>' + esc(tip) + '</title><g transform="translate(' + f1(g.x) + ' ' + f1(g.y) + ') rotate(' + f1(g.angle) + ')">' + inner + '</g>';
  if (status === 'implant') {
    // the ring and its plus stay upright whatever the tooth's slant
    h += '<g transform="translate(' + f1(g.x) + ' ' + f1(g.y) + ')"><circle cx="0" cy="0" r="9" fill="none" stroke="#1f7a60" stroke-width="2.2"/>' +
      '<path d="M-5 0H5M0 -5V5" stroke="#1f7a60" stroke-width="2.2"/></g>';
  }
  if (surf.length) {
    var bx = g.x + g.tx * (w / 2 - 4) + g.nx * (d / 2 - 2), by = g.y + g.ty * (w / 2 - 4) + g.ny * (d / 2 - 2);
    h += '<g class="surf-badge"><circle cx="' + f1(bx) + '" cy="' + f1(by) + '" r="8.5"/><text x="' + f1(bx) + '" y="' + f1(by + 3.6) +
      '">' + surf.length + '</text></g>';
  }
  h += '<text class="tooth-no" x="' + f1(g.x + g.nx * (d / 2 + 15)) + '" y="' + f1(g.y + g.ny * (d / 2 + 15) + 4.5) + '">' + g.n + '</text>';
  return h + '</g>';
}
function chartSvg(teeth) {
  var h = '<svg class="odontogram" viewBox="0 0 ' + CHART_W + ' ' + CHART_H + '" role="group" aria-label="' + esc(t('tab_chart')) + '">';
  h += '<line class="midline" x1="380" y1="20" x2="380" y2="720"/>';
  h += '<text class="jaw-label" x="380" y="215">' + esc(t('ch_upper')) + '</text>';
  h += '<text class="jaw-label" x="380" y="540">' + esc(t('ch_lower')) + '</text>';
  h += '<text class="side-label" x="58" y="376">' + esc(t('ch_pright')) + '</text>';
  h += '<text class="side-label" x="702" y="376">' + esc(t('ch_pleft')) + '</text>';
  chartLayout().forEach(function (g) { h += toothSvg(g, teeth[g.n]); });
  return h + '</svg>';
}
/* ------------------------------------------------------------ chart panel */
var CHART_TOOL = '';
var CHART_TEETH = { pid: null, rows: null };
export function chartRows() { return CHART_TEETH.pid === String(CUR_PATIENT_ID) ? CHART_TEETH.rows : null; }
export async function loadTeeth(pid) {
  var r = await api('/api/teeth?patient=' + encodeURIComponent(pid));
  var rows = {};
  (r.teeth || []).forEach(function (x) { rows[String(x.tooth)] = x; });
  if (String(pid) === String(CUR_PATIENT_ID)) CHART_TEETH = { pid: String(pid), rows: rows };
}
function drawChartPanel(box) {
  if (!hasPerm('clinical.read')) {
    box.innerHTML = '<div class="list-empty">' + esc(t('ch_restricted')) + '</div>';
    return;
  }
  var rows = chartRows();
  if (!rows) {
    box.innerHTML = '<div class="list-empty">' + esc(t('ch_loading')) + '</div>';
    var pid = CUR_PATIENT_ID;
    loadTeeth(pid).then(function () {
      if (pid === CUR_PATIENT_ID && CUR_TAB === 'chart' && $('pfPanel')) drawChartPanel($('pfPanel'));
    }, function (e) { box.innerHTML = '<div class="list-empty">' + esc(e.message) + '</div>'; });
    return;
  }
  var edit = hasPerm('patients.medical');
  var h = '<div class="chart-panel">';
  if (edit) {
    h += '<div class="chart-tools" role="toolbar"><span class="muted">' + esc(t('ch_tools')) + '</span>' +
      TOOTH_STATUSES.map(function (s) {
        return '<button type="button" class="btn small tool' + (CHART_TOOL === s[0] ? ' on' : '') + '" data-ch-tool="' + s[0] +
          '" aria-pressed="' + (CHART_TOOL === s[0]) + '"><i class="sw" style="background:' + s[1] + '"></i>' + esc(t('ts_' + s[0])) + '</button>';
      }).join('') +
      '<button type="button" class="btn small tool' + (CHART_TOOL === 'details' ? ' on' : '') + '" data-ch-tool="details" aria-pressed="' +
      (CHART_TOOL === 'details') + '">' + esc(t('ch_details')) + '</button></div>';
  } else {
    h += '<div class="muted chart-ro">' + esc(t('ch_readonly')) + '</div>';
  }
  h += '<div class="chart-draw" dir="ltr">' + chartSvg(rows) + '</div><div class="chart-legend">' +
    TOOTH_STATUSES.map(function (s) {
      return '<span class="lg"><i class="sw' + (s[0] === 'extracted' ? ' x' : '') + '" style="background:' + s[1] + '"></i>' + esc(t('ts_' + s[0])) + '</span>';
    }).join('') + '</div></div>';
  box.innerHTML = h;
}
async function saveTooth(n, status, surfaces) {
  var pid = CUR_PATIENT_ID;
  await api('/api/teeth?patient=' + encodeURIComponent(pid), 'PUT', { tooth: n, status: status, surfaces: surfaces });
  var rows = chartRows();
  if (rows) rows[n] = { tooth: n, status: status, surfaces: JSON.stringify(surfaces) };
  if (pid === CUR_PATIENT_ID && CUR_TAB === 'chart' && $('pfPanel')) drawChartPanel($('pfPanel'));
}
async function chartClick(n) {
  var rows = chartRows() || {};
  var row = rows[n];
  if (!hasPerm('patients.medical') || !CHART_TOOL || CHART_TOOL === 'details') {
    if (hasPerm('patients.medical') && !CHART_TOOL) showMsg(t('ch_pick_hint'), 'pending');
    return openToothEditor(n, row, !hasPerm('patients.medical'));
  }
  var res = chartToolResult(row, CHART_TOOL);
  try {
    await saveTooth(n, res.status, res.surfaces);
    var label = t('ts_' + CHART_TOOL);
    showMsg(t(res.removed ? 'ch_cleared' : 'ch_set').replace('{s}', label).replace('{n}', n), 'ok');
  } catch (e) {
    showMsg(e.message || String(e), 'err');
  }
}
// The tooth editor: the status and the five surfaces; read-only without the right.
function openToothEditor(n, row, readOnly) {
  var d = kitDialog('narrow-dlg tooth-dlg');
  var cur = row ? row.status || 'healthy' : 'healthy';
  var surf = toothSurfaces(row);
  var known = TOOTH_STATUSES.some(function (s) { return s[0] === cur; });
  var dis = readOnly ? ' disabled' : '';
  var h = '<form method="dialog" novalidate><div class="dlg-head"><h2></h2></div><fieldset class="te-status"><legend>' + esc(t('ch_status')) + '</legend>' +
    (known ? '' : '<label class="chk"><input type="radio" name="status" value="' + esc(cur) + '" checked' + dis + '> <span>' + esc(cur) + '</span></label>') +
    TOOTH_STATUSES.map(function (s) {
      return '<label class="chk"><input type="radio" name="status" value="' + s[0] + '"' + (s[0] === cur ? ' checked' : '') + dis + '> ' +
        '<i class="sw" style="background:' + s[1] + '"></i><span>' + esc(t('ts_' + s[0])) + '</span></label>';
    }).join('') + '</fieldset><fieldset class="te-surf"><legend>' + esc(t('ch_surfaces')) + '</legend>' +
    TOOTH_SURFACES.map(function (s) {
      return '<label class="chk"><input type="checkbox" name="surf" value="' + s + '"' + (surf.indexOf(s) >= 0 ? ' checked' : '') + dis + '> <span>' +
        esc(t('sf_' + s)) + '</span></label>';
    }).join('') + '</fieldset><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-te="cancel">' + esc(t(readOnly ? 'close' : 'cancel')) + '</button>' +
    (readOnly ? '' : '<button type="submit" class="btn primary" data-te="save">' + esc(t('save')) + '</button>') + '</div></form>';
  d.innerHTML = h;
  d.querySelector('h2').textContent = t('ch_tooth').replace('{n}', n);
  var form = d.querySelector('form');
  var sync = function () {
    var st = (form.querySelector('input[name=status]:checked') || {}).value;
    var none = SURFACELESS.indexOf(st) >= 0;
    form.querySelectorAll('input[name=surf]').forEach(function (b) {
      b.disabled = readOnly || none;
      if (none) b.checked = false;
    });
  };
  form.addEventListener('change', sync);
  sync();
  d.querySelector('[data-te="cancel"]').addEventListener('click', function () { d.close(); });
  form.addEventListener('submit', async function (e) {
    e.preventDefault();
    if (readOnly) return;
    var st = (form.querySelector('input[name=status]:checked') || {}).value || 'healthy';
    var list = Array.prototype.map.call(form.querySelectorAll('input[name=surf]:checked'), function (b) { return b.value; });
    try {
      await saveTooth(n, st, SURFACELESS.indexOf(st) >= 0 ? [] : list);
      d.close();
      showMsg(t('ch_set').replace('{s}', toothStatusLabel(st)).replace('{n}', n), 'ok');
    } catch (ex) {
      d.querySelector('.dlg-err').textContent = ex.message || String(ex);
    }
  });
  d.showModal();
  // the money screen offers a treatment on that tooth
  toothEditorExtras(d, n);
  return d;
}
/* ---------------------------------------------------------- records panel */
function trimCommas(s) { return String(s == null ? '' : s).trim().replace(/[\s,\u060C]+$/, ''); }
// The text of a new record: the extra note joined on a new line after the notes label.
function recordText(text, note) {
  text = trimCommas(text);
  note = trimCommas(note);
  return note ? (text ? text + '\n' : '') + t('f_notes') + ': ' + note : text;
}
function fmtWhen(ts) {
  if (!ts) return '';
  var d = new Date(ts * 1000);
  return fmtD(localDay(ts)) + ' ' + fmtTime12(pad2(d.getHours()) + ':' + pad2(d.getMinutes()), LANG);
}
function drawRecordsPanel(box, p, data) {
  if (!hasPerm('clinical.read') || !hasPerm('patients.medical')) {
    box.innerHTML = '<div class="list-empty">' + esc(t('rc_restricted')) + '</div>';
    return;
  }
  var recs = (data && data.records) || [];
  var h = '<form class="rec-form" id="recForm" novalidate><div class="rec-grid">' +
    '<label class="fld"><span>' + esc(t('f_kind')) + '</span><select name="kind" data-native>' +
    optionList('record_kind').map(function (o) { return '<option value="' + o[0] + '">' + esc(t(o[1])) + '</option>'; }).join('') + '</select></label>' +
    '<label class="fld"><span>' + esc(t('f_med')) + '</span><input name="med" dir="auto" data-sugg="rx" data-multi></label>' +
    '<label class="fld"><span>' + esc(t('f_dose')) + '</span><input name="dose" dir="auto"></label>' +
    '<label class="fld"><span>' + esc(t('f_instructions')) + '</span><input name="instructions" dir="auto" data-sugg="instructions" data-multi></label>' +
    '<label class="fld wide"><span>' + esc(t('f_text')) + '</span><textarea name="text" rows="2" dir="auto" data-sugg="diagnosis"></textarea></label>' +
    '<label class="fld wide"><span>' + esc(t('rc_note')) + '</span><input name="note" dir="auto" data-sugg="notes" data-multi></label>' +
    '</div><div class="acts"><button type="button" class="btn ghost small" data-cancel="recForm">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn primary small">' + esc(t('rc_add')) + '</button></div></form>';
  if (!recs.length) {
    h += '<div class="list-empty">' + esc(t('rc_none')) + '</div>';
  } else {
    h += '<div class="rec-list">' + recs.map(function (r) {
      var rx = r.kind === 'prescription';
      var kindLabel = t('rk_' + r.kind) === 'rk_' + r.kind ? r.kind : t('rk_' + r.kind);
      var body = r.text ? '<div class="rec-text" dir="auto">' + esc(r.text) + '</div>' : '';
      if (rx && (r.med || r.dose || r.instructions)) {
        body += '<table class="tbl rec-rx"><thead><tr><th>' + esc(t('f_med')) + '</th><th>' + esc(t('f_dose')) + '</th><th>' +
          esc(t('f_instructions')) + '</th></tr></thead><tbody><tr><td dir="auto">' + esc(r.med) + '</td><td dir="auto">' + esc(r.dose) +
          '</td><td dir="auto">' + esc(r.instructions) + '</td></tr></tbody></table>';
      }
      return '<article class="rec-item rk-' + esc(r.kind) + '" data-rec="' + r.id + '"><div class="rec-head"><span class="chip">' + esc(kindLabel) +
        '</span><span class="muted">' + (r.author ? '<bdi>' + esc(drName(r.author)) + '</bdi> · ' : '') + '<bdi>' + esc(fmtWhen(r.created_at)) +
        '</bdi></span><span class="acts">' +
        (rx ? '<button type="button" class="btn small ghost" data-rx="' + r.id + '"><svg class="ic sm"><use href="#i-print"/></svg>' + esc(t('rc_print')) + '</button>' : '') +
        '<button type="button" class="btn small ghost" data-xedit="records:' + r.id + '">' + esc(t('act_edit')) + '</button>' +
        '<button type="button" class="btn small danger" data-xdel="records:' + r.id + '">' + esc(t('act_delete')) + '</button>' +
        '</span></div>' + body + '</article>';
    }).join('') + '</div>';
  }
  box.innerHTML = h;
}
async function submitRecord(form) {
  var v = function (k) { return form.elements[k] ? form.elements[k].value : ''; };
  var body = {
    patient_id: Number(CUR_PATIENT_ID), kind: v('kind'), text: recordText(v('text'), v('note')),
    med: trimCommas(v('med')), dose: String(v('dose')).trim(), instructions: trimCommas(v('instructions'))
  };
  if (!body.text && !body.med) { showMsg(t('rc_need_text'), 'err'); return; }
  var btn = form.querySelector('[type=submit]');
  btn.disabled = true;
  try {
    await api('/api/records', 'POST', body);
    showMsg(t('rec_saved_ok'), 'ok');
    await refreshCurrentPatient();
    renderAll();
  } catch (e) {
    showMsg(e.message || String(e), 'err');
    btn.disabled = false;
  }
}
/* ------------------------------------------------------ attachments panel */
var AT_MAX = 15728640;
var AT_BUSY = null;
  // {name, phase, pct} while a file goes up

function attachmentKind(mime) {
  if (/^image\//.test(mime || '')) return t('at_image') + ' ' + String(mime).slice(6).toUpperCase();
  if (mime === 'application/pdf') return t('at_pdf');
  if (mime === 'application/dicom') return t('at_dicom');
  if (mime === 'text/plain') return t('at_text');
  return t('at_file');
}
function sizeKb(n) { return t('at_kb').replace('{n}', Math.max(1, Math.round((Number(n) || 0) / 1024)).toLocaleString('en-US')); }
function drawAttachmentsPanel(box, p, data) {
  var read = hasPerm('clinical.read'), write = hasPerm('attachments.write');
  if (!read && !write) { box.innerHTML = '<div class="list-empty">' + esc(t('at_restricted')) + '</div>'; return; }
  var h = '';
  if (write) {
    h += '<div class="at-drop" id="atDrop"><svg class="ic"><use href="#i-clip"/></svg><span>' + esc(t('at_drop')) + '</span> ' +
      '<label class="btn small primary at-pick">' + esc(t('at_pick')) +
      '<input type="file" id="atFile" multiple accept=".png,.jpg,.jpeg,.gif,.webp,.bmp,.pdf,.dcm,.txt" hidden></label>' +
      '<small class="muted">' + esc(t('at_types')) + '</small>' +
      '<div class="at-progress" id="atProgress"' + (AT_BUSY ? '' : ' hidden') + '><span id="atProgText">' +
      (AT_BUSY ? esc(AT_BUSY.label) : '') + '</span><progress id="atProgBar" max="100" value="' + (AT_BUSY ? AT_BUSY.pct : 0) +
      '"></progress></div></div>';
  }
  if (!read) { box.innerHTML = h; return; }
  var list = (data && data.attachments) || [];
  if (!list.length) {
    h += '<div class="list-empty">' + esc(t('at_none')) + '</div>';
  } else {
    h += '<div class="tbl-wrap"><table class="tbl at-tbl"><thead><tr><th>' + esc(t('at_name')) + '</th><th>' + esc(t('at_type')) + '</th><th>' +
      esc(t('at_size')) + '</th><th>' + esc(t('at_date')) + '</th><th></th></tr></thead><tbody>' + list.map(function (a) {
        return '<tr data-att="' + a.id + '"><td class="at-name"><bdi>' + esc(a.filename) + '</bdi></td><td>' + esc(attachmentKind(a.mime)) +
          '</td><td>' + esc(sizeKb(a.size)) + '</td><td class="ltr">' + esc(fmtD(localDay(a.created_at))) + '</td><td><div class="acts">' +
          '<button type="button" class="btn small ghost" data-at-open="' + a.id + '">' + esc(t('at_open')) + '</button>' +
          '<button type="button" class="btn small ghost" data-at-down="' + a.id + '">' + esc(t('at_download')) + '</button>' +
          (hasPerm('patients.delete') ? '<button type="button" class="btn small danger" data-xdel="attachments:' + a.id + '">' + esc(t('act_delete')) + '</button>' : '') +
          '</div></td></tr>';
      }).join('') + '</tbody></table></div>';
  }
  box.innerHTML = h;
}
function atProgress(label, pct) {
  AT_BUSY = label === null ? null : { label: label, pct: pct };
  var wrap = $('atProgress');
  if (!wrap) return;
  wrap.hidden = !AT_BUSY;
  if (AT_BUSY) {
    $('atProgText').textContent = label;
    $('atProgBar').value = pct;
  }
}
function readDataUrl(file, onPct) {
  return new Promise(function (resolve, reject) {
    var fr = new FileReader();
    fr.onprogress = function (e) { if (e.lengthComputable) onPct(e.loaded / e.total); };
    fr.onload = function () { resolve(String(fr.result)); };
    fr.onerror = function () { reject(fr.error || new Error('read failed')); };
    fr.readAsDataURL(file);
  });
}
// Sends the JSON body with upload progress (fetch reports none).
function postWithProgress(path, json, onPct) {
  return new Promise(function (resolve, reject) {
    var x = new XMLHttpRequest();
    x.open('POST', path);
    x.setRequestHeader('Content-Type', 'application/json');
    if (TOKEN) x.setRequestHeader('Authorization', 'Bearer ' + TOKEN);
    x.upload.onprogress = function (e) { if (e.lengthComputable) onPct(e.loaded / e.total); };
    x.onload = function () {
      var data = null;
      try { data = JSON.parse(x.responseText); } catch (e) { data = null; }
      if (x.status >= 200 && x.status < 300) return resolve(data);
      var err = data && data.error ? String(data.error) : 'HTTP ' + x.status;
      if (x.status === 403 && err.indexOf('permission denied') === 0) err = t('access_denied');
      else err = trErr(err);
      reject(new Error(err));
    };
    x.onerror = function () { reject(new Error(t('net_fail'))); };
    x.send(json);
  });
}
async function uploadFiles(files) {
  var pid = CUR_PATIENT_ID;
  for (var i = 0; i < files.length; i++) {
    var f = files[i];
    if (f.size > AT_MAX) { showMsg(f.name + ': ' + t('at_too_big'), 'err'); continue; }
    try {
      atProgress(t('at_reading').replace('{f}', f.name), 0);
      var url = await readDataUrl(f, function (x) { atProgress(t('at_reading').replace('{f}', f.name), Math.round(x * 20)); });
      var body = JSON.stringify({ patient_id: Number(pid), filename: f.name, data_b64: url.slice(url.indexOf(',') + 1) });
      url = null;
      await postWithProgress('/api/attachments', body, function (x) {
        atProgress(t('at_uploading').replace('{f}', f.name), 20 + Math.round(x * 80));
      });
      showMsg(t('at_uploaded').replace('{f}', f.name), 'ok');
    } catch (e) {
      showMsg(f.name + ': ' + (e.message || String(e)), 'err');
    }
  }
  atProgress(null, 0);
  if (pid === CUR_PATIENT_ID) {
    await refreshCurrentPatient();
    renderAll();
  }
}
// The stored file with the session's token: the route is not open to a bare link.
async function fetchAttachment(id) {
  var res = await fetch('/api/attachments/' + encodeURIComponent(id), { headers: TOKEN ? { Authorization: 'Bearer ' + TOKEN } : {} });
  if (!res.ok) {
    var data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    throw new Error(trErr(data && data.error ? data.error : 'HTTP ' + res.status));
  }
  return res.blob();
}
function attachmentRow(id) {
  return ((CUR_DATA && CUR_DATA.attachments) || []).find(function (a) { return String(a.id) === String(id); }) || {};
}
async function openAttachment(id, download) {
  // the tab is opened while the click still counts as the user's
  var w = download ? null : window.open('', '_blank');
  try {
    var blob = await fetchAttachment(id);
    var url = URL.createObjectURL(blob);
    if (download) {
      var a = document.createElement('a');
      a.href = url;
      a.download = attachmentRow(id).filename || 'file';
      document.body.appendChild(a);
      a.click();
      a.remove();
    } else if (w) {
      w.location.href = url;
    } else {
      window.open(url, '_blank');
    }
    setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
  } catch (e) {
    if (w) w.close();
    showMsg(e.message || String(e), 'err');
  }
}
/* ------------------------------------------------------------- wiring */
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-ch-tool], [data-tooth], [data-at-open], [data-at-down]');
  if (!el) return;
  if (el.hasAttribute('data-ch-tool')) {
    var tool = el.getAttribute('data-ch-tool');
    CHART_TOOL = CHART_TOOL === tool ? '' : tool;
    if ($('pfPanel')) drawChartPanel($('pfPanel'));
  } else if (el.hasAttribute('data-tooth')) {
    chartClick(el.getAttribute('data-tooth'));
  } else if (el.hasAttribute('data-at-open')) {
    openAttachment(el.getAttribute('data-at-open'), false);
  } else if (el.hasAttribute('data-at-down')) {
    openAttachment(el.getAttribute('data-at-down'), true);
  }
});
document.addEventListener('keydown', function (e) {
  var el = e.target.closest && e.target.closest('[data-tooth]');
  if (el && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); chartClick(el.getAttribute('data-tooth')); }
});
document.addEventListener('submit', function (e) {
  if (e.target && e.target.id === 'recForm') { e.preventDefault(); submitRecord(e.target); }
});
document.addEventListener('change', function (e) {
  if (e.target && e.target.id === 'atFile' && e.target.files.length) {
    var files = Array.prototype.slice.call(e.target.files);
    e.target.value = '';
    uploadFiles(files);
  }
});
['dragenter', 'dragover'].forEach(function (ev) {
  document.addEventListener(ev, function (e) {
    var z = e.target.closest && e.target.closest('#atDrop');
    if (!z) return;
    e.preventDefault();
    z.classList.add('over');
  });
});
document.addEventListener('dragleave', function (e) {
  var z = e.target.closest && e.target.closest('#atDrop');
  if (z && !z.contains(e.relatedTarget)) z.classList.remove('over');
});
document.addEventListener('drop', function (e) {
  var z = e.target.closest && e.target.closest('#atDrop');
  if (!z) return;
  e.preventDefault();
  z.classList.remove('over');
  var files = e.dataTransfer && e.dataTransfer.files ? Array.prototype.slice.call(e.dataTransfer.files) : [];
  if (files.length) uploadFiles(files);
});
// A patient opened again reads the chart again.
export function forgetTeeth() { CHART_TEETH = { pid: null, rows: null }; }

register({
  texts: TEXTS,
  options: OPTIONS,
  patientTab: {
    chart: function (box) { drawChartPanel(box); },
    records: drawRecordsPanel,
    xray: drawAttachmentsPanel
  },
  errors: [
    ['bad tooth/surfaces', 'رقم السنة أو الأسطح مش صحيحة.'],
    ['bad kind', 'نوع السجل مش صحيح.'],
    ['record not found', 'السجل ده مش موجود، ممكن يكون اتحذف.'],
    ['bad file data', 'الملف وصل بشكل مش سليم، جرّب ترفعه تاني.'],
    ['empty file', 'الملف فاضي.'],
    ['file not available on this device yet', 'الملف لسه موصلش الجهاز ده — استنى المزامنة.']
  ]
});
