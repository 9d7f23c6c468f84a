// Online sync between the clinic's computers, and the offline shell.
// Hooks for the shell: onlineBoot (once after login), onlineRefresh (after a
// "sync" event), renderOnlinePanel (the settings panel, with sync.admin).
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});

// The service worker keeps the shell available while the server is down.
// Browsers allow it only on secure origins, which loopback addresses count as.
function onlineBoot() {
  var h = location.hostname;
  var ok = location.protocol === 'https:' || h === 'localhost' || h === '127.0.0.1';
  if (ok && 'serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js').catch(function (e) { console.warn('service worker', e); });
  }
}

function onlineRefresh() { /* the sync screen refreshes itself once it exists */ }
