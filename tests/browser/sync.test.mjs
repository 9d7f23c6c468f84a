// The online and sync panel between two real installations on loopback: the
// hub's owner makes a key (shown once), the other computer's owner enters the
// hub address and key and syncs, and the row made on the second computer is
// found on the hub; a wrong key, a revoked key and an unreachable hub each read
// as words on the panel and in the pill; a second pass while one runs is a
// notice; the pill notices when this computer's own server stops answering;
// only users with the sync right see the panel. Looked at in Arabic and
// English, wide and narrow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { startServer, launchBrowser, createOwner, createUser, login, call, signedIn, realErrors, shot, requests, msg, eventually } from './harness.mjs';

let hub, client, browser, hubOwner, clientOwner;
const sessions = [];
const KEY = /^[a-z]{3}_[A-Za-z0-9_-]{43}$/;
const NARROW = { width: 800, height: 700 };
let hubKey = '';

before(async () => {
  [hub, client] = await Promise.all([startServer(), startServer()]);
  browser = await launchBrowser();
  // one clinic: the same owner account on both computers
  hubOwner = await createOwner(hub, 'owner', 'owner-pass-1', 'د. منى سامي');
  clientOwner = await createOwner(client, 'owner', 'owner-pass-1', 'د. منى سامي');
});
after(async () => {
  for (const s of sessions) await s.context.close().catch(() => {});
  await browser?.close();
  if (hub?.proc && hub.proc.exitCode === null) hub.proc.kill('SIGCONT');
  await hub?.stop();
  await client?.stop();
});

async function openPanel(server, token, opts = {}) {
  const s = await signedIn(browser, server, token, opts);
  sessions.push(s);
  if (opts.viewport) await s.page.setViewportSize(opts.viewport);
  await s.page.click('#sideNav [data-view="settings"]');
  await s.page.click('#settingsTabs [data-tab="online"]');
  await s.page.locator('#syState').waitFor();
  return s;
}
async function freePort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const port = srv.address().port;
  await new Promise((r) => srv.close(r));
  return port;
}
async function syncNowAndWait(page) {
  const done = page.waitForResponse((r) => r.url().endsWith('/api/sync/now'));
  await page.click('#syNow');
  const res = await done;
  // the panel reads the status again after the answer
  await page.waitForFunction(async () => {
    const { SYNC } = await import('/static/screens/settings/sync.js');
    return !document.querySelector('#syNow').disabled && !SYNC.loading && SYNC.loadedAt > 0;
  });
  return res;
}
async function saveConfig(page, { url, key, enabled }) {
  const f = page.locator('#syConfig');
  if (url !== undefined) await f.locator('[name=url]').fill(url);
  if (key !== undefined) await f.locator('[name=key]').fill(key);
  if (enabled !== undefined) await f.locator('[name=enabled]').setChecked(enabled);
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/sync/config') && r.request().method() === 'PUT');
  await f.locator('[type=submit]').click();
  return saved;
}
async function hubPatients() {
  const r = await call(hub, '/api/patients', { token: hubOwner.token });
  assert.equal(r.status, 200);
  return r.data.patients.map((p) => p.name);
}

let hubS, cliS;

test('the hub makes a key that is shown once and listed without its secret', async () => {
  hubS = await openPanel(hub, hubOwner.token);
  const { page } = hubS;
  await eventually(() => page.textContent('#syState'), 'المزامنة مش متظبطة');
  await eventually(() => page.textContent('#syKeys td.empty'), 'لسه مفيش مفاتيح اتعملت على الجهاز ده.');
  await shot(page, 'sync-hub-empty-ar');

  const posts = requests(page, 'POST', '/api/sync/keys');
  await page.fill('#syKeyForm [name=name]', 'جهاز الاستقبال');
  await page.click('#syKeyForm [type=submit]');
  await page.locator('#syFreshKey').waitFor();
  hubKey = (await page.textContent('#syFreshKey')).trim();
  assert.match(hubKey, KEY);
  assert.deepEqual(posts.map((p) => p.body), [{ name: 'جهاز الاستقبال' }]);
  // listed on the hub under its name, active, and never with the plain key
  const listed = await call(hub, '/api/sync/keys', { token: hubOwner.token });
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.data.keys.map((k) => k.name), ['جهاز الاستقبال']);
  assert.ok(!listed.data.keys[0].revoked_at, 'a new key is not revoked');
  assert.ok(!JSON.stringify(listed.data).includes(hubKey));
  await page.locator('#syKeys tbody tr', { hasText: 'جهاز الاستقبال' }).locator('.chip.ok').waitFor();
  await shot(page, 'sync-hub-key-ar');

  // once put away it is gone from the page, also after the panel is drawn again
  await page.click('[data-sy-hide]');
  await page.evaluate(async () => {
    const { SYNC, renderOnlinePanel } = await import('/static/screens/settings/sync.js');
    SYNC.lang = ''; renderOnlinePanel(); });
  await page.locator('#syKeys tbody tr').first().waitFor();
  await eventually(() => page.locator('#syFreshKey').count(), 0);
  await eventually(() => page.content(), (html) => !html.includes(hubKey));
});

test('the other computer enters the hub and key, syncs now with the button held, and its new patient reaches the hub', async () => {
  const made = await call(client, '/api/patients', { method: 'POST', token: clientOwner.token, body: { name: 'سلمى حسن', phone: '01001234567' } });
  assert.equal(made.status, 200);
  assert.ok(!(await hubPatients()).includes('سلمى حسن'));

  cliS = await openPanel(client, clientOwner.token);
  const { page } = cliS;
  const puts = requests(page, 'PUT', '/api/sync/config');
  // refused in the page before anything is sent
  await page.fill('#syConfig [name=url]', 'ftp://hub');
  await page.fill('#syConfig [name=interval]', '5');
  await page.click('#syConfig [type=submit]');
  await page.locator('#syConfig .fld-err', { hasText: 'العنوان لازم يبدأ بـ https:// أو http://' }).waitFor();
  await page.locator('#syConfig .fld-err', { hasText: 'اكتب رقم ثواني من 15 لحد 3600' }).waitFor();
  assert.equal(puts.length, 0);
  // the server's address rule, in words, beside the address
  await page.fill('#syConfig [name=interval]', '120');
  assert.equal((await saveConfig(page, { url: 'http://8.8.8.8:8080', key: hubKey })).status(), 400);
  await page.locator('#syConfig .fld-err', { hasText: 'بيانات المرضى لازم تتبعت مشفرة' }).waitFor();

  const res = await saveConfig(page, { url: hub.url + '/', key: hubKey, enabled: false });
  assert.equal(res.status(), 200);
  await msg(page, 'اتحفظت إعدادات المزامنة');
  assert.deepEqual(puts.at(-1).body, { url: hub.url + '/', enabled: false, interval: 120, key: hubKey });
  await eventually(() => page.inputValue('#syConfig [name=key]'), '', 'the key box is emptied once stored');
  await eventually(() => page.getAttribute('#syConfig [name=key]', 'placeholder'), 'محفوظ — اكتب مفتاح جديد بس لو عايز تغيره');
  await eventually(() => page.inputValue('#syConfig [name=url]'), hub.url, 'the stored address, without the trailing slash');

  // the button says it is running and cannot be pressed twice until the answer
  const nows = requests(page, 'POST', '/api/sync/now');
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route('**/api/sync/now', async (route) => { await gate; await route.continue(); });
  const done = page.waitForResponse((r) => r.url().endsWith('/api/sync/now'));
  await page.click('#syNow');
  await page.waitForFunction(() => document.querySelector('#syNow').disabled);
  await eventually(() => page.textContent('#syNow span'), 'بيتزامن…');
  await eventually(() => page.getAttribute('#syNow', 'aria-busy'), 'true');
  await page.locator('#syNow').click({ force: true });
  release();
  assert.equal((await done).status(), 200);
  await page.unroute('**/api/sync/now');
  await msg(page, 'المزامنة خلصت');
  await page.waitForFunction(() => !document.querySelector('#syNow').disabled);
  assert.equal(nows.length, 1, 'a disabled button sends nothing more');
  await eventually(() => page.textContent('#syNow span'), 'زامن دلوقتي');
  await page.locator('#syState', { hasText: 'متزامن' }).waitFor();
  await eventually(() => page.locator('#syStatus .sy-err').count(), 0);
  await eventually(() => page.locator('#syStatus', { hasText: 'اتبعت' }).count(), (n) => n > 0, 'the last result is told');
  assert.ok((await hubPatients()).includes('سلمى حسن'), 'the patient made here is on the hub');
  // the hub's open panel learns of the applied push by the live event, and
  // shows the key in use, without a reload
  await hubS.page.locator('#syKeys tbody tr').first().locator('td').nth(2).locator('bdi.ts').waitFor();

  await shot(page, 'sync-client-ok-ar');
  await page.setViewportSize(NARROW);
  await shot(page, 'sync-client-ok-ar-narrow');
});

test('a second pass while one runs is a notice, not a failure', async () => {
  const { page } = cliS;
  // a hub that stops answering holds the first pass inside its request
  hub.proc.kill('SIGSTOP');
  let first;
  try {
    first = call(client, '/api/sync/now', { method: 'POST', token: clientOwner.token });
    await new Promise((r) => setTimeout(r, 700));  // the first pass takes the lock
    const res = await syncNowAndWait(page);
    assert.equal(res.status(), 502);
    assert.equal((await res.json()).error, 'a sync is already running');
    await page.locator('#msg.pending', { hasText: 'فيه مزامنة شغالة دلوقتي؛ استنى لما تخلص.' }).waitFor();
  } finally {
    hub.proc.kill('SIGCONT');
  }
  const r = await first;
  assert.equal(r.status, 200, JSON.stringify(r.data));
});

test('a wrong key and a revoked key read as words; the hub keeps the revocation', async () => {
  const { page } = cliS;
  await page.setViewportSize({ width: 1366, height: 768 });
  const words = 'المركز رفض مفتاح المزامنة: المفتاح غلط أو اتلغى. اكتب مفتاح صحيح اتعمل على المركز.';

  assert.equal((await saveConfig(page, { key: 'odx_' + 'A'.repeat(43) })).status(), 200);
  assert.equal((await syncNowAndWait(page)).status(), 502);
  await page.locator('#syStatus .sy-err.fail', { hasText: words }).waitFor();
  await eventually(() => page.textContent('#syState'), 'آخر مزامنة فشلت');
  await msg(page, words);

  // the right key again, then the hub's owner revokes it from the hub's panel
  assert.equal((await saveConfig(page, { key: hubKey })).status(), 200);
  assert.equal((await syncNowAndWait(page)).status(), 200);
  await page.locator('#syState', { hasText: 'متزامن' }).waitFor();

  const hp = hubS.page;
  const row = hp.locator('#syKeys tbody tr', { hasText: 'جهاز الاستقبال' });
  await row.locator('[data-sy-revoke]').click();
  await hp.locator('dialog .confirm-text', { hasText: 'تلغي مفتاح «جهاز الاستقبال»؟' }).waitFor();
  await hp.click('dialog [data-c="yes"]');
  await msg(hp, 'المفتاح اتلغى');
  await row.locator('.chip.off', { hasText: 'اتلغى' }).waitFor();
  await eventually(() => row.locator('[data-sy-revoke]').count(), 0, 'a revoked key offers no second revocation');
  const listed = await call(hub, '/api/sync/keys', { token: hubOwner.token });
  assert.ok(listed.data.keys[0].revoked_at > 0);
  await shot(hp, 'sync-hub-revoked-ar');

  assert.equal((await syncNowAndWait(page)).status(), 502);
  await page.locator('#syStatus .sy-err.fail', { hasText: words }).waitFor();
});

test('an unreachable hub shows offline plainly, in the panel and in the pill, with the waiting changes', async () => {
  const { page } = cliS;
  const port = await freePort();
  assert.equal((await saveConfig(page, { url: `http://127.0.0.1:${port}`, key: hubKey, enabled: true })).status(), 200);
  await call(client, '/api/patients', { method: 'POST', token: clientOwner.token, body: { name: 'عمر فاروق', phone: '01112223334' } });
  assert.equal((await syncNowAndWait(page)).status(), 502);
  await page.locator('#syStatus .sy-err.offline',
    { hasText: 'مفيش اتصال بالمركز. التغييرات محفوظة على الجهاز ده وهتتزامن لوحدها لما الاتصال يرجع.' }).waitFor();
  await eventually(() => page.textContent('#syState'), 'مفيش اتصال بالمركز');
  const st = (await call(client, '/api/sync/status', { token: clientOwner.token })).data.sync;
  assert.ok(st.last_error.startsWith('offline'), st.last_error);
  assert.ok(st.pending >= 1, 'a change waits: ' + st.pending);
  await page.locator('#syncPill[data-kind="offline"]', { hasText: `مفيش إنترنت — ${st.pending} تغيير هيتزامن لما الاتصال يرجع` }).waitFor();
  await shot(page, 'sync-client-offline-ar');
  await page.setViewportSize(NARROW);
  await shot(page, 'sync-client-offline-ar-narrow');
  await page.setViewportSize({ width: 1366, height: 768 });

  // the same panel in English
  const en = await openPanel(client, clientOwner.token, { lang: 'en' });
  await en.page.locator('#syStatus .sy-err.offline', { hasText: 'Offline: the hub cannot be reached.' }).waitFor();
  await eventually(() => en.page.textContent('#syState'), 'Offline');
  await en.page.locator('#syncPill', { hasText: `Offline \u2014 ${st.pending} changes will sync when back online` }).waitFor();
  await shot(en.page, 'sync-client-offline-en');
  await en.page.setViewportSize(NARROW);
  await shot(en.page, 'sync-client-offline-en-narrow');
  await en.page.close();

  // sync switched off again, so the worker leaves the hub alone in later tests
  assert.equal((await saveConfig(page, { enabled: false })).status(), 200);
});

test('a push the hub refuses names the first refused row and the hub\u2019s reason in words', async () => {
  // a third computer whose owner account has another name: the hub never
  // takes a second owner account from a push
  const third = await startServer();
  try {
    const owner3 = await createOwner(third, 'mona', 'mona-pass-1', 'د. منى سامي');
    const made = await call(hub, '/api/sync/keys', { method: 'POST', token: hubOwner.token, body: { name: 'third' } });
    assert.equal(made.status, 200);
    const s = await openPanel(third, owner3.token);
    const { page } = s;
    assert.equal((await saveConfig(page, { url: hub.url, key: made.data.key })).status(), 200);
    assert.equal((await syncNowAndWait(page)).status(), 502);
    const box = page.locator('#syStatus .sy-err.fail');
    await box.locator('p', { hasText: /^المركز رفض \d+ تغيير: محتاجين صلاحية أو موافقة على الجهاز الرئيسي\./ }).waitFor();
    await eventually(() => box.locator('.sy-first').textContent(), /^أول تغيير اترفض: المستخدمين \(\u2068[0-9a-f]{8}\u2069\) — مينفعش حساب مالك يتعمل بالمزامنة\.$/);
    await shot(page, 'sync-refused-ar');
    await page.click('#langBtn');
    await box.locator('.sy-first', { hasText: /^first refused: users \(\u2068[0-9a-f]{8}\u2069\) — An owner account cannot be made by sync\.$/ }).waitFor();
    assert.deepEqual(await realErrors(third, s.errors, ['502 /api/sync/now']), []);
    sessions.splice(sessions.indexOf(s), 1);
    await s.context.close();
  } finally {
    await third.stop();
  }
});

test('the hub in English, wide and narrow', async () => {
  const en = await openPanel(hub, hubOwner.token, { lang: 'en' });
  const { page } = en;
  await page.fill('#syKeyForm [name=name]', 'Front desk');
  await page.click('#syKeyForm [type=submit]');
  await page.locator('#syFreshKey').waitFor();
  await eventually(async () => (await page.textContent('#syFreshKey')).trim(), KEY);
  await page.locator('.sy-fresh .warn-note', { hasText: 'It will not be shown again.' }).waitFor();
  await page.locator('#syKeys tbody tr', { hasText: 'Front desk' }).locator('.chip.ok', { hasText: 'Active' }).waitFor();
  await page.locator('#syKeys tbody tr', { hasText: 'جهاز الاستقبال' }).locator('.chip.off', { hasText: 'Revoked' }).waitFor();
  await shot(page, 'sync-hub-en');
  await page.setViewportSize(NARROW);
  await shot(page, 'sync-hub-en-narrow');
  // newest first
  const names = await page.locator('#syKeys tbody tr td:first-child').allTextContents();
  assert.deepEqual(names, ['Front desk', 'third', 'جهاز الاستقبال']);
});

test('only users with the sync right see the panel', async () => {
  const nada = await createUser(client, clientOwner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
  const mgr = await createUser(client, clientOwner.token, 'hany', 'branch_manager', 'hany-pass-1', 'هاني');
  const rs = await signedIn(browser, client, nada.token);
  sessions.push(rs);
  // the panel is not offered to her and, asked to draw, builds nothing
  assert.equal(await rs.page.evaluate(async () => {
    const { renderOnlinePanel } = await import('/static/screens/settings/sync.js');
    const { screens } = await import('/static/shell/registry.js');
    renderOnlinePanel();
    return screens().find((s) => s.settingsPanel && s.settingsPanel.tab === 'online').settingsPanel.allowed();
  }), false);
  await eventually(() => rs.page.locator('#syConfig').count(), 0, 'the panel is not even built');
  assert.equal((await call(client, '/api/sync/keys', { token: nada.token })).status, 403);

  const ms = await openPanel(client, mgr.token);
  await ms.page.locator('#syConfig').waitFor();
  await eventually(() => ms.page.inputValue('#syConfig [name=url]'), (await call(client, '/api/sync/status', { token: clientOwner.token })).data.sync.url);
});

test('the pill turns into "no connection" when this computer\u2019s server stops, and back when it returns', async () => {
  // an enabled sync with a hub that answers, so the pill has something to say
  assert.equal((await call(client, '/api/sync/config', { method: 'PUT', token: clientOwner.token,
    body: { url: hub.url, key: hubKey, enabled: true, interval: 3600 } })).status, 200);
  // every user sees the state; only those with the sync right can open the panel from it
  const nada = await login(client, 'nada', 'nada-pass-1');
  const rs = await signedIn(browser, client, nada.token);
  await rs.page.locator('#syncPill:not([hidden])').waitFor();
  await eventually(() => rs.page.getAttribute('#syncPill', 'aria-disabled'), 'true');
  await rs.page.click('#syncPill', { force: true });
  await eventually(() => rs.page.locator('#view-settings.active').count(), 0, 'the pill opens nothing for them');
  await rs.context.close();
  const s = await signedIn(browser, client, clientOwner.token);
  const { page } = s;
  await page.locator('#syncPill:not([hidden])').waitFor();
  await page.click('#syncPill');
  await page.locator('#view-settings.active [data-tab="online"].on').waitFor();
  await client.kill();
  await page.evaluate(async () => {
    const { readSyncPill } = await import('/static/screens/settings/sync.js');
    return readSyncPill();
  });
  await page.locator('#syncPill[data-kind="down"]', { hasText: 'مفيش اتصال بالبرنامج — بحاول تاني لوحدي' }).waitFor();
  await client.start();
  // retried by itself, without a click
  await page.locator('#syncPill:not([data-kind="down"])').waitFor({ timeout: 20000 });
  await s.context.close();
});

test('the pill and the error words, as tables', async () => {
  const { page } = cliS;
  const out = await page.evaluate(async () => { const { syncErrDetail, syncErrText, syncPillState } = await import('/static/screens/settings/sync.js');
    const now = 1_800_000_000;
    const pill = (st, down) => { const r = syncPillState(st, down, now); return r && [r.kind, r.text]; };
    const both = (m) => [syncErrText(m, 'ar'), syncErrText(m, 'en')];
    return {
      pills: [
        pill({ enabled: true, last_ok: now - 600, last_error: '', pending: 0 }),
        pill({ enabled: true, last_ok: now - 20, last_error: '', pending: 3 }),
        pill({ enabled: true, last_ok: 0, last_error: '', pending: 3 }),
        pill({ enabled: true, last_ok: now - 600, last_error: 'offline - the hub is unreachable; changes are kept (x)', pending: 4 }),
        pill({ enabled: true, last_ok: 0, last_error: 'offline - the hub is unreachable', pending: 0 }),
        pill({ enabled: true, last_ok: now, last_error: 'hub replied 500: server error', pending: 0 }),
        pill({ enabled: false, hub_keys: 2, online_ui: true }),
        pill({ enabled: false, hub_keys: 0, online_ui: true }),
        pill({ enabled: false, hub_keys: 2, online_ui: false }),
        pill(null, true),
        pill(null, false)
      ],
      words: [
        both('hub refused 3 changes; permission or main-computer approval required; local changes were kept'),
        both('hub replied 403: permission denied'),
        both('hub replied 502: a sync is already running'),
        both('sync is not configured'),
        both('sync URL must look like https://your-server.com')
      ],
      detail: syncErrDetail('offline - the hub is unreachable; changes are kept and will sync automatically (Could not connect to server)'),
      refused: ['ar', 'en'].map((l) => syncErrDetail('hub refused 2 changes; permission or main-computer approval required; local changes were kept ' +
        '(first: payments 0123456789abcdef0123456789abcdef: permission denied for device push: payments)', l))
    };
  });
  assert.deepEqual(out.pills.map((p) => p && p[0]), ['ok', 'ok', 'ok', 'offline', 'offline', 'warn', 'server', null, null, 'down', null]);
  assert.deepEqual(out.pills.slice(0, 5).map((p) => p[1]), ['متزامن من 10 دقيقة', 'متزامن دلوقتي', 'مستني أول مزامنة',
    'مفيش إنترنت — 4 تغيير هيتزامن لما الاتصال يرجع', 'مفيش إنترنت — شغال على الجهاز']);
  assert.deepEqual(out.words, [
    ['المركز رفض 3 تغيير: محتاجين صلاحية أو موافقة على الجهاز الرئيسي. التغييرات فاضلة على الجهاز ده وهتتبعت تاني في كل مزامنة.',
      'The hub refused 3 changes: they need a permission or an approval on the main computer. They stay on this computer and are offered again at every sync.'],
    ['المركز رد بخطأ (403): حسابك مش مسموحله بالعملية دي.', 'The hub answered with an error (403): Your account is not allowed to do this.'],
    ['المركز رد بخطأ (502): فيه مزامنة شغالة دلوقتي؛ استنى لما تخلص.', 'The hub answered with an error (502): A sync is already running; wait until it finishes.'],
    ['المزامنة مش متظبطة: اكتب عنوان المركز والمفتاح الأول.', 'Sync is not set up: enter the hub address and the key first.'],
    ['عنوان المركز لازم يكون زي https://your-server.com', 'The hub address must look like https://your-server.com']
  ]);
  assert.equal(out.detail, 'Could not connect to server');
  assert.deepEqual(out.refused, ['أول تغيير اترفض: المدفوعات (\u206801234567\u2069) — الحساب اللي على الجهاز ده مش مسموحله يغيّر المدفوعات.',
    'first refused: payments (\u206801234567\u2069) — The account of this computer is not allowed to change payments.']);
});

test('these screens raised no console errors or policy violations', async () => {
  const expected = ['502 /api/sync/now', '400 /api/sync/config', '403 /api/sync/keys'];
  for (const s of sessions) {
    const server = s.page.url().startsWith(hub.url) ? hub : client;
    assert.deepEqual(await realErrors(server, s.errors, expected), []);
  }
});
