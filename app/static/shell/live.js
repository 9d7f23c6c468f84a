// Live events: the server's event stream, read again after a break, handed to
// every screen.

import { api } from './api.js';
import { computeNotifs } from './bell.js';
import { loadAppts, loadDoctors, loadPatients, loadQueue, refreshData } from './data.js';
import { renderAll } from './nav.js';
import { each } from './registry.js';
import { ME, TOKEN } from './state.js';

export var SSE = null;
var SSE_TIMER = null;
var SSE_DOWN = false;
export function closeSSE() {
  if (SSE) { SSE.close(); SSE = null; }
  clearTimeout(SSE_TIMER);
}
export async function connectSSE() {
  clearTimeout(SSE_TIMER);
  if (SSE) { SSE.close(); SSE = null; }
  if (!ME || !TOKEN) return;
  var ticket;
  try {
    ticket = (await api('/api/events/ticket', 'POST')).ticket;
  } catch (e) {
    SSE_DOWN = true;
    if (e.status !== 401) retrySSE();
    return;
  }
  if (!ME) return;
  var es = new EventSource('/api/events?ticket=' + encodeURIComponent(ticket));
  SSE = es;
  es.onmessage = function (ev) {
    var msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    handleEvent(msg);
  };
  es.onerror = function () {
    es.close();
    if (SSE === es) SSE = null;
    SSE_DOWN = true;
    retrySSE();
  };
}
function retrySSE() {
  clearTimeout(SSE_TIMER);
  if (ME && TOKEN) SSE_TIMER = setTimeout(connectSSE, 4000);
}
async function handleEvent(msg) {
  try {
    if (msg.type === 'hello' && SSE_DOWN) {
      // back after a break: what changed meanwhile was not announced
      SSE_DOWN = false;
      await refreshData();
    } else if (msg.type === 'queue') {
      await loadQueue();
    } else if (msg.type === 'appointments') {
      await loadAppts();
      computeNotifs();
    } else if (msg.type === 'sync') {
      await Promise.all([loadPatients(), loadDoctors()]);
      renderAll();
    }
  } catch (e) { /* a failed refresh waits for the next event */ }
  // each screen redraws what the event touched; one that throws does not stop the stream
  each('onEvent', msg);
}
