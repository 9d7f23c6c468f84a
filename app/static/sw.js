// Service worker: network first; the cached shell answers only when the
// network fails. API requests are never handled, so API data is never cached.
'use strict';
const CACHE = 'odonix-shell-v5.6.3';
const SHELL = [
  '/', '/static/boot.js', '/static/style.css', '/static/ops.css', '/static/ui.js', '/static/chart.js', '/static/plans.js',
  '/static/crm.js', '/static/ops.js', '/static/profile.js', '/static/money.js', '/static/online.js', '/static/wa.js',
  '/static/approvals.js', '/static/team.js', '/static/clinic.js', '/static/app.js',
  '/manifest.webmanifest', '/static/icon.svg', '/favicon.ico'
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
