// Starts the real server program on a free loopback port with a temporary
// data folder, and Debian's Chromium through playwright-core; helpers that the
// browser tests share.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const SERVER = process.env.ODONIX_SERVER_BIN || new URL('../../build/bin/odonix-server', import.meta.url).pathname;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const SHOTS = new URL('./screenshots/', import.meta.url).pathname;
export const VIEWPORT = { width: 1366, height: 768 };

function launch(srv, port) {
  const proc = spawn(srv.bin, [], {
    env: { ...process.env, ODONIX_PORT: String(port), ODONIX_DATA: join(srv.dir, 'data'), ...srv.env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  srv.proc = proc;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start: ' + out)), 15000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/running at (https?:\/\/[^ ]+) /);
      if (m) {
        clearTimeout(timer);
        srv.url = m[1].replace(/\/$/, '');
        srv.port = Number(new URL(srv.url).port);
        resolve(srv);
      }
    });
    proc.stderr.on('data', (d) => { out += d; });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited ${code}: ${out}`)); });
  });
}

async function kill(srv) {
  const p = srv.proc;
  if (!p || p.exitCode !== null || p.signalCode !== null) return;
  p.kill('SIGKILL');
  await new Promise((r) => p.on('exit', r));
}

// The server; kill() takes it down keeping its data, start() brings it back
// on the same port with the same data folder, stop() ends it and removes the data.
// `bin` runs another copy of the program (it serves the static folder beside it).
export async function startServer(env = {}, bin = SERVER) {
  const srv = { dir: mkdtempSync(join(tmpdir(), 'odonix-browser-')), env, bin, url: '', port: 0, proc: null };
  await launch(srv, 0);
  srv.kill = () => kill(srv);
  srv.start = () => launch(srv, srv.port);
  srv.stop = async () => { await kill(srv); rmSync(srv.dir, { recursive: true, force: true }); };
  return srv;
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

// A browser whose profile lives in a folder, so local storage survives a restart.
export async function launchProfile(dir) {
  return chromium.launchPersistentContext(dir, { executablePath: CHROMIUM, args: CHROMIUM_ARGS, viewport: VIEWPORT });
}

// Calls the JSON API from node, as a second client of the same server.
export async function call(server, path, { method = 'GET', body, token } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const res = await fetch(server.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let data = null;
  try { data = JSON.parse(text); } catch { data = text; }
  return { status: res.status, data };
}

// The first (owner) account and a session for it.
export async function createOwner(server, username = 'owner', password = 'owner-pass-1', fullName = 'د. منى سامي') {
  const reg = await call(server, '/api/auth/register', { method: 'POST', body: { full_name: fullName, username, password } });
  if (reg.status !== 200) throw new Error('register: ' + JSON.stringify(reg.data));
  return { ...(await login(server, username, password)), recovery_code: reg.data.recovery_code };
}

export async function login(server, username, password) {
  const r = await call(server, '/api/auth/login', { method: 'POST', body: { username, password, remember: false } });
  if (r.status !== 200) throw new Error('login: ' + JSON.stringify(r.data));
  return { token: r.data.token, user: r.data.user };
}

export async function createUser(server, ownerToken, username, role, password = 'staff-pass-1', fullName = username) {
  const r = await call(server, '/api/users', { method: 'POST', token: ownerToken, body: { username, password, role, full_name: fullName } });
  if (r.status !== 200) throw new Error('create user: ' + JSON.stringify(r.data));
  return { id: r.data.id, ...(await login(server, username, password)) };
}

// Collects console errors, page errors and content-security-policy violations.
export function watchErrors(page) {
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push({ text: m.text(), url: m.location().url || '' });
  });
  page.on('pageerror', (e) => errors.push({ text: String(e), url: '' }));
  page.on('crash', () => errors.push({ text: 'page crashed', url: '' }));
  return errors;
}

// The errors that count. A resource whose server side is not part of this
// build answers 404 "unknown endpoint" and the browser logs that load; such a
// line is dropped only after asking the server that the path really is unrouted.
// `expected` lists refusals a test provoked on purpose, as "401 /api/auth/login".
export async function realErrors(server, errors, expected = []) {
  const out = [];
  for (const e of errors) {
    const status = (/status of (\d+)/.exec(e.text) || [])[1];
    if (status && e.url && expected.includes(status + ' ' + new URL(e.url).pathname)) continue;
    if (status === '404' && e.url.startsWith(server.url + '/api/')) {
      const r = await call(server, new URL(e.url).pathname);
      if (r.status === 404 && r.data && r.data.error === 'unknown endpoint') continue;
    }
    out.push(e.text + (e.url ? ' @ ' + e.url : ''));
  }
  return out;
}

// A page at the shell's address with the splash dismissed.
export async function openShell(context, server, path = '/') {
  const page = await context.newPage();
  await page.goto(server.url + path);
  await dismissSplash(page);
  // the splash can go before start-up has asked the server which screen to show
  await page.waitForFunction(() => !document.getElementById('app').hidden || !document.getElementById('loginOverlay').hidden);
  return page;
}

export async function dismissSplash(page) {
  const splash = page.locator('#splash');
  if (await splash.count()) {
    await page.keyboard.press('Escape');
    await splash.waitFor({ state: 'detached' });
  }
}

// A context signed in with a token (as a page of an earlier login would be).
// beforeOpen(page), when given, runs before the page is opened (to route requests).
export async function signedIn(browser, server, token, { lang, beforeOpen } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(([tok, l]) => {
    if (!sessionStorage.getItem('odonix_seeded')) {
      sessionStorage.setItem('odonix_seeded', '1');
      sessionStorage.setItem('odonix_token', tok);
      if (l) localStorage.setItem('odonix_lang', l);
    }
  }, [token, lang || '']);
  const page = await context.newPage();
  const errors = watchErrors(page);
  if (beforeOpen) await beforeOpen(page);
  await page.goto(server.url + '/');
  await dismissSplash(page);
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelector('#navSections .nav-row'));
  return { context, page, errors };
}

// The requests the page sends with this method to this path (a text, or a
// pattern for paths with ids), as {path, body}, collected from now on.
export function requests(page, method, path) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === method && (path instanceof RegExp ? path.test(u.pathname) : u.pathname === path)) {
      seen.push({ path: u.pathname, body: r.postData() ? r.postDataJSON() : null });
    }
  });
  return seen;
}

// Reads again until the value is as expected, for a check right after an action:
// `expected` is a value (deep-equal), a pattern (matched) or a function that
// throws or returns false while the value is not yet right. The value that
// passed is returned; at the deadline the last failure is thrown.
export async function eventually(read, expected, message, { timeout = 10000, interval = 50 } = {}) {
  const check = typeof expected === 'function' ? expected
    : expected instanceof RegExp ? (v) => assert.match(v, expected, message)
      : (v) => assert.deepEqual(v, expected, message);
  const deadline = Date.now() + timeout;
  for (;;) {
    let failure;
    try {
      const v = await read();
      if (check(v) !== false) return v;
      failure = new assert.AssertionError({ message: message || 'not as expected: ' + JSON.stringify(v), actual: v });
    } catch (e) { failure = e; }
    if (Date.now() >= deadline) throw failure;
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Waits until the message line shows the text.
export async function msg(page, text) { await page.locator('#msg', { hasText: text }).waitFor(); }

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name + '.png') });
}

// A printed document on an A4-sized page: saved as a full-page screenshot, its text returned.
export async function lookAt(browser, html, name) {
  const p = await browser.newPage({ viewport: { width: 794, height: 1123 } });
  await p.setContent(html);
  mkdirSync(SHOTS, { recursive: true });
  await p.screenshot({ path: join(SHOTS, name + '.png'), fullPage: true });
  const text = await p.evaluate(() => document.body.innerText);
  await p.close();
  return text;
}

// The patient file's summary card: each money figure as shown, by its label.
export async function cardFigures(page) {
  return page.evaluate(() => {
    const out = {};
    document.querySelectorAll('.pf-card .pf-item').forEach((it) => { out[it.querySelector('small').textContent] = it.querySelector('b').textContent.trim(); });
    return out;
  });
}

// The document the print frame receives, captured before the frame removes itself.
export async function printed(page, click) {
  // the frame's document is written as soon as the frame is in the page; the
  // browser's print dialog is stood down before the frame asks for it
  await page.evaluate(() => {
    window.__printed = null;
    const watch = new MutationObserver(() => {
      const f = document.querySelector('iframe.print-frame');
      if (!f) return;
      watch.disconnect();
      window.__printed = f.contentDocument.documentElement.outerHTML;
      f.contentWindow.print = () => {};
    });
    watch.observe(document.body, { childList: true });
  });
  await click();
  await page.waitForFunction(() => window.__printed);
  const html = await page.evaluate(() => window.__printed);
  await page.waitForFunction(() => !document.querySelector('iframe.print-frame'), null, { timeout: 5000 });
  return html;
}

// Today's date in this computer's time zone, as the server's date fields read it.
export function today() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// A write that must succeed: its reply data, or a failed assertion naming the path.
export async function postOk(server, path, body, token, method = 'POST') {
  const r = await call(server, path, { method, token, body });
  assert.equal(r.status, 200, path + ' ' + JSON.stringify(r.data));
  return r.data;
}

// A signed-in page kept in sessions (closed by the test file's after), in the
// given window size, on the given view when one is named.
export async function openView(browser, server, sessions, token, view, opts = {}) {
  const s = await signedIn(browser, server, token, opts);
  sessions.push(s);
  if (opts.viewport) await s.page.setViewportSize(opts.viewport);
  if (view) {
    await s.page.click(`#sideNav [data-view="${view}"]`);
    await s.page.locator(`#view-${view}.active`).waitFor();
  }
  return s;
}

// Picks a patient through the searchable pop-up of a select, as staff do.
export async function pickPatient(page, select, name) {
  await page.click(select);
  await page.locator('.ss-pop .ss-q').fill(name);
  await page.keyboard.press('Enter');
}
