// The bell: what needs attention today, for who may open it.

import { todayStr } from '../kit/dates.js';
import { $ } from '../kit/dom.js';
import { t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { quietGet } from './api.js';
import { ACTIVE_QUEUE } from './data.js';
import { navAllowed } from './perms.js';
import { APPTS, INVENTORY, ME, NOTIFS, QUEUE, setInventory, setNotifs } from './state.js';

var NOTIF_TIMER = null;
export function computeNotifs() {
  clearTimeout(NOTIF_TIMER);
  NOTIF_TIMER = setTimeout(async function () {
    if (!ME) return;
    // only who may open the inventory hears of low stock: nobody else asks
    var inv = navAllowed('inventory') ? await quietGet('/api/inventory', 'inventory') : null;
    if (Array.isArray(inv)) setInventory(inv);
    var n = [];
    var w = QUEUE.filter(function (q) { return ACTIVE_QUEUE.indexOf(q.status) >= 0; }).length;
    if (w) n.push({ n: w, text: t('notif_waiting'), view: 'clinical' });
    var today = todayStr();
    var a = APPTS.filter(function (x) { return x.date === today && x.status === 'upcoming'; }).length;
    if (a) n.push({ n: a, text: t('notif_appts'), view: 'appointments' });
    var low = INVENTORY.filter(function (x) { return x.low; }).length;
    if (low) n.push({ n: low, text: t('notif_low'), view: 'inventory' });
    setNotifs(n.filter(function (x) { return navAllowed(x.view); }));
    n = NOTIFS;
    var badge = $('bellBadge');
    badge.hidden = !n.length;
    badge.textContent = String(n.length);
    if (!$('bellMenu').hidden) drawBell();
  }, 120);
}
export function drawBell() {
  $('bellMenu').innerHTML = NOTIFS.length ? NOTIFS.map(function (x) {
    return '<button type="button" class="notif" data-view="' + x.view + '"><b>' + x.n + '</b><span>' + esc(x.text) + '</span></button>';
  }).join('') : '<div class="empty">' + esc(t('no_notifs')) + '</div>';
}
