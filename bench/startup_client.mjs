// Start-up of the web client in a real browser, two clients measured in the
// same run: the client of a reference commit (REF, by default the last one
// with the classic scripts) and the working tree's app/static. Each is served
// by its own copy of the server program with that folder beside it. For each:
// the first contentful paint of the sign-in page, and the time from the click
// on "sign in" to the dashboard with the day's appointments drawn (with the
// part of it spent in the sign-in request, a password hash on the server), cold
// (a fresh profile: no service worker, empty cache) and warm (the service
// worker installed and the cache filled by an earlier visit). Rounds alternate
// between the two clients. Only the page's DOM and the browser's own timing
// are read, so any version of the client can be measured.
//
// Run: node bench/startup_client.mjs [reference-static working-static]
// (after `make build` or the bench build; needs tests/browser's node_modules).
// REF picks the reference commit, ROUNDS the rounds per client and start.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startServer, launchBrowser, createOwner, postOk, today, dismissSplash, VIEWPORT } from '../tests/browser/harness.mjs';

const ROOT = new URL('..', import.meta.url).pathname;
const REF = process.env.REF || '51f9845';
const ROUNDS = Number(process.env.ROUNDS || 9);
const USER = { username: 'owner', password: 'owner-pass-1' };
// the dashboard is there when today's appointments are listed in it
const DASHBOARD = '#view-dashboard.active #dashAppts li';

const bin = process.env.ODONIX_SERVER_BIN
  || [join(ROOT, 'build-bench/bin/odonix-server'), join(ROOT, 'build/bin/odonix-server')].find((p) => existsSync(p));
if (!bin) throw new Error('no server program: run make build first');

const work = mkdtempSync(join(tmpdir(), 'odonix-startup-'));

// The static folder of the reference commit, as that commit has it.
function refStatic() {
  const out = join(work, 'ref-src');
  mkdirSync(out);
  const tar = execFileSync('git', ['archive', REF, 'app/static'], { cwd: ROOT, maxBuffer: 1 << 28 });
  execFileSync('tar', ['-x', '-C', out], { input: tar });
  return join(out, 'app/static');
}

// A copy of the server program with the given folder as its static folder.
function install(name, staticDir) {
  const dir = join(work, name);
  mkdirSync(dir);
  copyFileSync(bin, join(dir, 'odonix-server'));
  chmodSync(join(dir, 'odonix-server'), 0o755);
  cpSync(staticDir, join(dir, 'static'), { recursive: true });
  return join(dir, 'odonix-server');
}

// In every page: when "sign in" was clicked and when the dashboard was first
// painted with its content, on the page's own clock.
function marks() {
  window.__startup = {};
  document.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('#loginBtn')) window.__startup.click = performance.now();
  }, true);
  const seen = new MutationObserver(() => {
    if (window.__startup.click && document.querySelector('#view-dashboard.active #dashAppts li')) {
      seen.disconnect();
      requestAnimationFrame(() => { window.__startup.dashboard = performance.now(); });
    }
  });
  seen.observe(document, { subtree: true, childList: true, attributes: true });
}

async function newContext(browser) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(marks);
  return context;
}

// One visit: the sign-in page, then the sign-in to the dashboard.
async function visit(context, server) {
  const page = await context.newPage();
  try {
    await page.goto(server.url + '/');
    const paint = await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime)
      .then((h) => h.jsonValue());
    const worker = await page.evaluate(() => !!navigator.serviceWorker.controller);
    await dismissSplash(page);
    await page.locator('#loginUser').waitFor();
    await page.fill('#loginUser', USER.username);
    await page.fill('#loginPass', USER.password);
    await page.click('#loginBtn');
    await page.locator(DASHBOARD).first().waitFor();
    const m = await page.waitForFunction(() => window.__startup.dashboard && {
      dashboard: window.__startup.dashboard - window.__startup.click,
      login: performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname === '/api/auth/login').pop()?.duration ?? NaN,
    }).then((h) => h.jsonValue());
    return { paint, worker, ...m };
  } finally {
    await page.close();
  }
}

async function seed(server) {
  const owner = await createOwner(server, USER.username, USER.password);
  const d = today();
  for (const [name, phone, time] of [['سلمى حسن', '01001234567', '10:00'], ['عمر فاروق', '01112223334', '12:30'], ['Laila Adel', '01234567890', '15:00']]) {
    const id = (await postOk(server, '/api/patients', { name, phone }, owner.token)).id;
    await postOk(server, '/api/appointments', { patient_id: id, date: d, time, reason: 'كشف', chair: '', status: 'upcoming' }, owner.token);
  }
}

// Every file of a folder with a digest of its bytes, as one text.
function digest(dir) {
  const files = readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name)).sort();
  return files.map((f) => f.slice(dir.length) + ' ' + createHash('sha256').update(readFileSync(f)).digest('hex')).join('\n');
}

const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
const ms = (a) => `${Math.round(median(a))} ms (${Math.round(Math.min(...a))}–${Math.round(Math.max(...a))})`;

const folders = process.argv.length >= 4 ? process.argv.slice(2, 4).map((p) => resolve(p)) : [refStatic(), join(ROOT, 'app/static')];
const clients = [
  { name: process.argv.length >= 4 ? folders[0] : `${REF} (reference)`, staticDir: folders[0] },
  { name: process.argv.length >= 4 ? folders[1] : 'working tree', staticDir: folders[1] },
];
const load0 = loadavg()[0];
const browser = await launchBrowser();
try {
  for (const [i, c] of clients.entries()) {
    c.server = await startServer({}, install('client' + i, c.staticDir));
    await seed(c.server);
    c.runs = { cold: [], warm: [] };
  }
  // warm: one profile per client; a first visit installs the worker and fills the cache
  for (const c of clients) {
    c.warm = await newContext(browser);
    const page = await c.warm.newPage();
    await page.goto(c.server.url + '/');
    await page.waitForFunction(async () => {
      const reg = await navigator.serviceWorker.getRegistration();
      return !!(reg && reg.active && navigator.serviceWorker.controller);
    }, null, { timeout: 30000 });
    await page.close();
    await visit(c.warm, c.server);
  }
  // each round a cold and a warm start of each client, the order turned every
  // round, so neither client nor start always meets the same load
  const order = (r) => (r % 2 ? clients.slice().reverse() : clients);
  for (let r = 0; r < ROUNDS; r++) {
    for (const c of order(r)) {
      const context = await newContext(browser);
      c.runs.cold.push(await visit(context, c.server));
      await context.close();
      c.runs.warm.push(await visit(c.warm, c.server));
    }
  }
  // a cold page has no worker yet; a warm one is answered through it
  for (const c of clients) {
    if (c.runs.cold.some((x) => x.worker) || !c.runs.warm.every((x) => x.worker)) throw new Error(c.name + ': the service worker is not where it should be');
  }

  console.log('`bench/startup_client.mjs` serves two web clients in the same run, each by its own copy of the server program with');
  console.log(`the client's folder beside it: \`${REF}\`'s \`app/static\` (\`git archive\`) and the working tree's. A cold start is a fresh`);
  console.log('browser profile (no service worker, empty cache); a warm one a new tab of a profile whose service worker is installed');
  console.log('and whose cache an earlier visit filled. The first contentful paint is that of the sign-in page; the dashboard time runs');
  console.log('from the click on "sign in" to the first frame with the day\'s appointments drawn, and is split into the sign-in request');
  console.log('(the password hash on the server) and the rest. Rerun after a change of the client: `make bench BENCH=client`.');
  console.log('');
  console.log(`Client start-up in Chromium (playwright-core), ${ROUNDS} rounds per client and start, alternating; median (min–max).`);
  console.log(`Server: ${bin.replace(ROOT, '')}, one copy per client with its static folder beside it; ${cpus().length} cores, load average ${load0.toFixed(1)} at the start, ${loadavg()[0].toFixed(1)} at the end.`);
  console.log('');
  if (digest(folders[0]) === digest(folders[1])) {
    console.log('The two folders hold the same files here, so the two clients differ only by the noise of the machine.');
  }
  console.log('');
  console.log('| client | start | first contentful paint | sign-in click to dashboard | of which the sign-in request | the rest (the client) |');
  console.log('|---|---|---|---|---|---|');
  for (const start of ['cold', 'warm']) {
    for (const c of clients) {
      const runs = c.runs[start];
      const pick = (k) => runs.map((x) => x[k]);
      console.log(`| ${c.name} | ${start} | ${ms(pick('paint'))} | ${ms(pick('dashboard'))} | ${ms(pick('login'))} | ${ms(runs.map((x) => x.dashboard - x.login))} |`);
    }
  }
} finally {
  for (const c of clients) {
    await c.warm?.close().catch(() => {});
    await c.server?.stop();
  }
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
