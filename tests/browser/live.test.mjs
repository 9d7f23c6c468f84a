// Live events across a server restart, and the offline shell of the service
// worker while the server is down.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, signedIn, realErrors, dismissSplash, eventually } from './harness.mjs';

let server, browser, owner;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
});
after(async () => { await browser?.close(); await server?.stop(); });

test('the event stream reconnects with a fresh ticket after the server restarts', async () => {
  const { context, page, errors } = await signedIn(browser, server, owner.token);
  const ticketReplies = [];
  const opened = [];
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/events' && r.status() === 200) opened.push(u.searchParams.get('ticket'));
    if (u.pathname === '/api/events/ticket' && r.status() === 200) ticketReplies.push(r.json().then((j) => j.ticket));
  });
  // every live event passes the hooks; the new stream announces itself with "hello"
  await page.evaluate(() => {
    window.__events = [];
    const prev = onSseEvent;
    onSseEvent = function (m) { prev(m); window.__events.push(m.type); };
  });
  assert.deepEqual(await realErrors(server, errors), [], 'a clean start');

  await server.kill();
  await page.waitForFunction(() => SSE === null, null, { timeout: 15000 });
  await server.start();
  await page.waitForFunction(() => window.__events.includes('hello'), null, { timeout: 20000 });
  // the browser's report of the stream's reply may trail the page's own event
  await eventually(() => opened.length, 1, 'one new stream after the restart');
  const tickets = await Promise.all(ticketReplies);
  assert.equal(tickets.length, 1);
  assert.equal(opened[0], tickets[0], 'opened with the ticket just drawn');
  assert.match(opened[0], /^[0-9a-f]{48}$/);
  assert.equal(await page.isVisible('#app'), true, 'still signed in: the session lives in the database');
  await context.close();
});

test('the shell loads from the service worker while the server is down, and API data is never cached', async () => {
  const { context, page } = await signedIn(browser, server, owner.token);
  await page.waitForFunction(async () => {
    const reg = await navigator.serviceWorker.getRegistration();
    return !!(reg && reg.active && navigator.serviceWorker.controller);
  }, null, { timeout: 15000 });
  // a reload through the worker fills the cache from the network
  await page.reload();
  await dismissSplash(page);
  await page.locator('#app').waitFor({ state: 'visible' });
  const scripts = await page.evaluate(() => [...document.scripts].map((s) => new URL(s.src).pathname));
  // the worker stores each reply after handing it to the page
  const cached = await eventually(() => page.evaluate(async () => {
    const c = await caches.open('odonix-shell-v5.6.3');
    return (await c.keys()).map((r) => new URL(r.url).pathname).sort();
  }), (got) => {
    for (const p of ['/', '/manifest.webmanifest', '/favicon.ico', '/static/icon.svg', '/static/style.css', ...scripts]) {
      assert.ok(got.includes(p), 'cached: ' + p);
    }
  });
  assert.ok(!cached.some((p) => p.startsWith('/api/')), 'no API reply in the cache');
  assert.deepEqual(await page.evaluate(() => caches.keys()), ['odonix-shell-v5.6.3']);

  await server.kill();
  await page.reload();
  await dismissSplash(page);
  assert.equal(await page.title(), 'MARVEK Odonix');
  assert.equal(await page.evaluate(() => [typeof showView, typeof odonixForm, typeof ssNorm].join()), 'function,function,function',
    'every script came from the cache');
  await page.locator('#loginErr', { hasText: 'مش قادر أوصل للبرنامج' }).waitFor();
  const offline = await page.evaluate(async () => {
    const out = {};
    const js = await fetch('/static/app.js');
    out.script = js.headers.get('content-type');
    try { await fetch('/static/not-there.js'); out.missing = 'answered'; } catch (e) { out.missing = 'failed'; }
    try { await fetch('/api/health'); out.api = 'answered'; } catch (e) { out.api = 'failed'; }
    return out;
  });
  assert.deepEqual(offline, { script: 'text/javascript', missing: 'failed', api: 'failed' },
    'only a page load falls back to the shell; a script is never answered with HTML');
  await page.goto(server.url + '/some/deep/link');
  assert.equal(await page.locator('#loginOverlay').count(), 1, 'a navigation gets the cached shell');

  // when the server is back the page finds it by itself and the kept token signs in
  await page.goto(server.url + '/');
  await dismissSplash(page);
  await server.start();
  await page.locator('#app').waitFor({ state: 'visible', timeout: 15000 });
  await context.close();
});
