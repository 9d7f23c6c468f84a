// The API function: every call to the server, its errors in words, and
// optional reads of resources a server may not offer.

import { showMsg } from '../kit/dialogs.js';
import { trErr } from '../kit/errors.js';
import { t } from '../kit/lang.js';
import { sessionEnded } from './auth.js';
import { each } from './registry.js';
import { ME, TOKEN } from './state.js';

export function ApiError(message, status, data) {
  var e = new Error(message);
  e.status = status;
  e.data = data;
  return e;
}
// Every screen calls the server through this. Throws a readable message.
// Whether the server could not be reached on the last call; each change is
// told to the screens as the event {type: 'network', down}.
var NET_DOWN = false;
function networkIs(down) {
  if (down === NET_DOWN) return;
  NET_DOWN = down;
  each('onEvent', { type: 'network', down: down });
}

export async function api(path, method, body) {
  try {
    var reply = await request(path, method, body);
    networkIs(false);
    return reply;
  } catch (e) {
    networkIs(!!e && e.status === 0);
    throw e;
  }
}

async function request(path, method, body) {
  method = method || 'GET';
  var headers = { 'Content-Type': 'application/json' };
  if (TOKEN) headers.Authorization = 'Bearer ' + TOKEN;
  var opts = { method: method, headers: headers };
  if (body !== undefined) opts.body = JSON.stringify(body);
  var res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    throw ApiError(t('net_fail'), 0, null);
  }
  var text = await res.text();
  var data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = text; }
  if (res.status === 202 && data && data.pending) {
    showMsg('\u231B ' + (data.message ? trErr(data.message) : t('ap_sent')), 'pending');
    // the approvals screen reads its requests again
    setTimeout(function () { each('onEvent', { type: 'approvals' }); }, 300);
    return data;
  }
  if (!res.ok) {
    var err = data && typeof data === 'object' && data.error ? String(data.error) : '';
    if (res.status === 401 && ME && path.indexOf('/api/auth/') !== 0) sessionEnded();
    // a refusal by permission reads as such; other 403s (a wrong current
    // password, owner-only actions) keep their own message
    if (res.status === 403 && (!err || err.indexOf('permission denied') === 0)) throw ApiError(t('access_denied'), 403, data);
    throw ApiError(err ? trErr(err) : 'HTTP ' + res.status, res.status, data);
  }
  return data;
}
// Optional reads: a resource this server does not offer is asked for once only.
var UNSERVED = {};
export async function quietGet(path, member) {
  var res = path.split('?')[0];
  // a resource of a screen not built yet is not asked for at all
  if (UNSERVED[res]) return null;
  try {
    var r = await api(path);
    return r ? r[member] : null;
  } catch (e) {
    if (e.status === 404 && e.data && e.data.error === 'unknown endpoint') UNSERVED[res] = true;
    return null;
  }
}
