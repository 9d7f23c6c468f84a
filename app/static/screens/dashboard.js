// The dashboard: greeting, tiles and today's queue and appointments.

import { fmtD, todayStr } from '../kit/dates.js';
import { $ } from '../kit/dom.js';
import { LANG, t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { timeHtml } from '../kit/times.js';
import { ACTIVE_QUEUE } from '../shell/data.js';
import { navAllowed } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { APPTS, CURRENT_VIEW, ME, QUEUE } from '../shell/state.js';
import { apptChip, apptOrder, syncApptDialog } from './appointments.js';
import { arriveHtml, QUEUE_OPEN, queueChip } from './queue.js';

function renderDashboard() {
  var name = ME.full_name || ME.username;
  // the name keeps its own direction inside a greeting of the other language
  $('dashHello').innerHTML = esc(t('hello')).replace('{u}', '<bdi>' + esc(name) + '</bdi>');
  try {
    $('dashDate').textContent = new Intl.DateTimeFormat(LANG === 'en' ? 'en-GB' : 'ar-EG-u-nu-latn',
      { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }).format(new Date());
  } catch (e) { $('dashDate').textContent = fmtD(todayStr()); }
  var tiles = [['patients', 'i-users'], ['appointments', 'i-cal'], ['clinical', 'i-pulse'], ['finance', 'i-wallet'],
    ['lab', 'i-flask'], ['reports', 'i-chart'], ['whatsapp', 'i-msg'], ['settings', 'i-sliders']];
  $('dashTiles').innerHTML = tiles.filter(function (x) { return navAllowed(x[0]); }).map(function (x) {
    return '<button type="button" class="tile" data-view="' + x[0] + '"><svg class="ic"><use href="#' + x[1] + '"/></svg><span>' +
      esc(t('nav_' + x[0])) + '</span></button>';
  }).join('');
  renderDashboardPanels();
}
/* dashboard */
export function renderDashboardPanels() {
  var open = QUEUE.filter(function (q) { return QUEUE_OPEN.indexOf(q.status) >= 0; });
  $('dashQueue').innerHTML = open.length ? '<ul class="mini-list">' + open.map(function (q) {
    return '<li data-qid="' + esc(q.id) + '"><span dir="auto">' + esc(q.patient_name || '') + '</span>' + queueChip(q.status) + '</li>';
  }).join('') + '</ul>' : '<div class="list-empty">' + esc(t('no_waiting')) + '</div>';
  var today = todayStr();
  var appts = APPTS.filter(function (a) { return a.date === today; }).sort(apptOrder);
  $('dashAppts').innerHTML = appts.length ? '<ul class="mini-list">' + appts.map(function (a) {
    return '<li data-aid="' + esc(a.id) + '"><button type="button" class="link mini-name" data-appt-open="' + esc(a.id) + '" dir="auto">' +
      esc(a.patient_name || '') + '</button><span class="mini-end">' + timeHtml(a.time, LANG) +
      apptChip(a) + arriveHtml(a) + '</span></li>';
  }).join('') + '</ul>' : '<div class="list-empty">' + esc(t('no_appts_today')) + '</div>';
  var mine = ME && ME.role === 'doctor';
  $('dashDoctorCard').hidden = !mine;
  if (mine) {
    var my = QUEUE.filter(function (q) { return ACTIVE_QUEUE.indexOf(q.status) >= 0 && String(q.doctor_id) === String(ME.id); });
    $('dashDoctor').innerHTML = my.length ? '<ul class="mini-list">' + my.map(function (q) {
      return '<li><span dir="auto">' + esc(q.patient_name || '') + '</span>' + queueChip(q.status) + '</li>';
    }).join('') + '</ul>' : '<div class="list-empty">' + esc(t('no_waiting')) + '</div>';
  }
  syncApptDialog();
}

register({
  view: 'dashboard',
  render: renderDashboard,
  onEvent: function (msg) {
    if (msg && msg.type === 'appointments' && CURRENT_VIEW === 'dashboard') renderDashboardPanels();
  }
});
