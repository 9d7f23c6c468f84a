// Service worker: network first; the cached shell answers only when the
// network fails. API requests are never handled, so API data is never cached.
'use strict';
// The cache's name is written here only; a new name drops the old cache on activation.
const CACHE = 'odonix-shell-v5.6.4';
// Every file of the client, each by the address the page asks for it (the page
// itself at "/", the manifest and the icon at the root). A module missing here
// fails its import offline and stops the whole client; a test keeps this list
// equal to the folder.
const SHELL = [
  '/', '/favicon.ico', '/manifest.webmanifest', '/static/book.html', '/static/boot.js', '/static/icon.svg',
  '/static/main.js', '/static/ops.css', '/static/style.css', '/static/kit/amounts.js', '/static/kit/buttons.js',
  '/static/kit/checks.js', '/static/kit/dates.js', '/static/kit/dialogs.js', '/static/kit/dom.js',
  '/static/kit/errors.js', '/static/kit/fields.js', '/static/kit/host.js', '/static/kit/lang.js',
  '/static/kit/options.js', '/static/kit/print.js', '/static/kit/suggest.js', '/static/kit/text.js',
  '/static/kit/times.js', '/static/kit/words.js', '/static/kit/workbook.js', '/static/screens/about.js',
  '/static/screens/appointments.js', '/static/screens/approvals.js', '/static/screens/board.js',
  '/static/screens/chart.js', '/static/screens/dashboard.js', '/static/screens/edit.js',
  '/static/screens/expenses.js', '/static/screens/inventory.js', '/static/screens/lab.js',
  '/static/screens/money.js', '/static/screens/office.js', '/static/screens/patient-file.js',
  '/static/screens/patients.js', '/static/screens/plans.js', '/static/screens/pnl.js', '/static/screens/queue.js',
  '/static/screens/rooms.js', '/static/screens/salaries.js', '/static/screens/settings.js',
  '/static/screens/staff.js', '/static/shell/api.js', '/static/shell/auth.js', '/static/shell/bell.js',
  '/static/shell/data.js', '/static/shell/frame.js', '/static/shell/i18n.js', '/static/shell/live.js',
  '/static/shell/look.js', '/static/shell/nav.js', '/static/shell/perms.js', '/static/shell/recovery.js',
  '/static/shell/registry.js', '/static/shell/start.js', '/static/shell/state.js',
  '/static/screens/settings/audit.js', '/static/screens/settings/backups.js', '/static/screens/settings/clinic.js',
  '/static/screens/settings/look.js', '/static/screens/settings/sync.js', '/static/screens/settings/trash.js',
  '/static/screens/settings/users.js'
];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim())
  );
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  const url = new URL(req.url);
  if (req.method !== 'GET' || url.origin !== self.location.origin || url.pathname.startsWith('/api/')) return;
  event.respondWith((async () => {
    try {
      const res = await fetch(req);
      if (res.ok && SHELL.includes(url.pathname)) {
        const copy = res.clone();
        caches.open(CACHE).then((c) => c.put(url.pathname, copy)).catch(() => {});
      }
      return res;
    } catch (err) {
      const cache = await caches.open(CACHE);
      const hit = await cache.match(url.pathname);
      if (hit) return hit;
      // only a page load falls back to the shell; a script or image must not get HTML
      if (req.mode === 'navigate') {
        const shell = await cache.match('/');
        if (shell) return shell;
      }
      return Response.error();
    }
  })());
});
