// Live events across a server restart, and the offline shell of the service
// worker while the server is down, with the worker's list of files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { startServer, launchBrowser, createOwner, signedIn, realErrors, dismissSplash, eventually } from './harness.mjs';

const STATIC = new URL('../../app/static/', import.meta.url).pathname;
const WORKER = readFileSync(join(STATIC, 'sw.js'), 'utf8');
const CACHE = /const CACHE = '([^']+)';/.exec(WORKER)[1];
const SHELL = JSON.parse(/const SHELL = (\[[^\]]*\]);/.exec(WORKER)[1].replace(/'/g, '"'));

let server, browser, owner;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
});
after(async () => { await browser?.close(); await server?.stop(); });

test('the event stream reconnects with a fresh ticket after the server restarts', async () => {
  const { context, page, errors } = await signedIn(browser, server, owner.token);
  // every live event reaches the registered screens; the new stream announces itself with "hello"
  await page.evaluate(async () => {
    const { register } = await import('/static/shell/registry.js');
    window.__events = [];
    register({ onEvent: (m) => window.__events.push(m.type) });
  });
  // the first stream is open before the streams and tickets are counted
  await page.waitForFunction(async () => {
    const { SSE } = await import('/static/shell/live.js');
    return !!SSE && SSE.readyState === EventSource.OPEN;
  }, null, { timeout: 15000 });
  assert.deepEqual(await realErrors(server, errors), [], 'a clean start');

  await server.kill();
  const ticketReplies = [];
  const opened = [];
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/events' && r.status() === 200) opened.push(u.searchParams.get('ticket'));
    if (u.pathname === '/api/events/ticket' && r.status() === 200) ticketReplies.push(r.json().then((j) => j.ticket));
  });
  await page.waitForFunction(async () => {
    const { SSE } = await import('/static/shell/live.js');
    return SSE === null;
  }, null, { timeout: 15000 });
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
  // every module the page loaded, the page and its style sheets among them
  const loaded = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name))
    .filter((u) => u.origin === location.origin && u.pathname.startsWith('/static/')).map((u) => u.pathname));
  assert.ok(loaded.includes('/static/shell/registry.js') && loaded.includes('/static/kit/text.js'), 'the modules were fetched');
  // the worker stores each reply after handing it to the page
  const cached = await eventually(() => page.evaluate(async (name) => {
    const c = await caches.open(name);
    return (await c.keys()).map((r) => new URL(r.url).pathname).sort();
  }, CACHE), (got) => {
    for (const p of new Set(['/', '/manifest.webmanifest', '/favicon.ico', ...SHELL, ...loaded])) {
      assert.ok(got.includes(p), 'cached: ' + p);
    }
  });
  assert.ok(!cached.some((p) => p.startsWith('/api/')), 'no API reply in the cache');
  assert.deepEqual(await page.evaluate(() => caches.keys()), [CACHE]);

  await server.kill();
  await page.reload();
  await dismissSplash(page);
  assert.equal(await page.title(), 'MARVEK Odonix');
  const fromCache = await page.evaluate(async () => {
    const { showView } = await import('/static/shell/nav.js');
    const { odonixForm } = await import('/static/kit/dialogs.js');
    const { ssNorm } = await import('/static/kit/text.js');
    return [typeof showView, typeof odonixForm, typeof ssNorm].join();
  });
  assert.equal(fromCache, 'function,function,function', 'every module came from the cache');
  await page.locator('#loginErr', { hasText: 'مش قادر أوصل للبرنامج' }).waitFor();
  const offline = await page.evaluate(async () => {
    const out = {};
    const js = await fetch('/static/main.js');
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

// The address the page asks for a file of the client by: the page itself at
// "/", the manifest and the icon at the root (the worker itself is not cached).
function shellPath(rel) {
  if (rel === 'index.html') return '/';
  if (rel === 'manifest.webmanifest' || rel === 'favicon.ico') return '/' + rel;
  return '/static/' + rel;
}
function filesUnder(dir) {
  return readdirSync(dir).flatMap((f) => (statSync(join(dir, f)).isDirectory() ? filesUnder(join(dir, f)) : [join(dir, f)]));
}

test('the service worker lists every file of the client, and nothing else', () => {
  const want = filesUnder(STATIC).map((p) => relative(STATIC, p)).filter((p) => p !== 'sw.js').map(shellPath).sort();
  assert.ok(want.includes('/static/shell/registry.js') && want.includes('/static/screens/settings/backups.js'), 'the folder was read');
  assert.deepEqual([...SHELL].sort(), want);
  assert.equal(new Set(SHELL).size, SHELL.length, 'no file twice');
  assert.equal(WORKER.split(CACHE).length, 2, 'the cache name is written once');
});
