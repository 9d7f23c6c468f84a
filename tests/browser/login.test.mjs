// First run, sign-in with and without "Remember Me" across a browser restart,
// account recovery, logout and a session revoked while the page is open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  startServer, launchBrowser, launchProfile, watchErrors, realErrors, openShell, dismissSplash, call, shot, eventually, VIEWPORT,
} from './harness.mjs';

const CODE = /^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$/;
let server, browser;
const owner = { username: 'mona', password: 'first-pass-1', code: '' };
const allErrors = [];

before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

function countRequests(page, path) {
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === path) seen.push(r.postDataJSON()); });
  return seen;
}

test('first run: owner created, recovery code shown once, then the dashboard', async () => {
  const context = await browser.newContext({ viewport: VIEWPORT });
  // an online server hands out the first-run address with a setup token
  const page = await openShell(context, server, '/?setup=link-token-1');
  allErrors.push(watchErrors(page));
  await eventually(() => page.isVisible('#registerForm'), true);
  await eventually(() => page.isVisible('#loginForm'), false, 'no login box on a fresh installation');
  await shot(page, 'first-run');

  const registers = countRequests(page, '/api/auth/register');
  const f = page.locator('#registerForm');
  await f.locator('[name=full_name]').fill('د. منى سامي');
  await f.locator('[name=clinic]').fill('عيادة النور لطب الأسنان');
  await f.locator('[name=username]').fill(owner.username);
  await f.locator('[name=password]').fill(owner.password);
  await f.locator('[name=password2]').fill('something-else');
  await f.locator('#regBtn').click();
  await eventually(() => page.textContent('#regErr'), 'كلمتين المرور مش متطابقين');
  assert.equal(registers.length, 0, 'a mismatch never reaches the server');

  await f.locator('[name=password2]').fill(owner.password);
  await f.locator('#regBtn').click();
  const dlg = page.locator('#rcDialog');
  await dlg.waitFor({ state: 'visible' });
  owner.code = (await eventually(() => page.textContent('#rcCode'), (v) => assert.match(v.trim(), CODE))).trim();
  await eventually(() => page.isVisible('#rcGive'), false, 'the owner\u2019s own code has no hand-over note');
  await page.keyboard.press('Escape');
  assert.equal(await dlg.isVisible(), true, 'only the button closes it');
  await page.click('#rcCopy');
  // the clipboard write is asynchronous: wait for the button to say it is done
  await page.locator('#rcCopy span', { hasText: 'اتنسخ ✓' }).waitFor();
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.click('#rcOk');
  await dlg.waitFor({ state: 'hidden' });
  await eventually(() => page.textContent('#rcCode'), '', 'the code is not left in the page');

  await page.waitForFunction(() => document.getElementById('clinicName').textContent === 'عيادة النور لطب الأسنان');
  await eventually(() => page.textContent('#userName'), 'د. منى سامي');
  await eventually(() => page.textContent('#userInitial'), 'م');
  await eventually(() => page.isVisible('#view-dashboard.active'), true);
  await eventually(() => page.textContent('#dashHello'), /منى سامي/);
  await shot(page, 'dashboard-ar');
  await page.setViewportSize({ width: 1920, height: 1080 });
  await shot(page, 'dashboard-ar-1920');
  await page.setViewportSize(VIEWPORT);
  assert.equal(registers[0].setup_token, 'link-token-1');
  assert.deepEqual(await page.evaluate(() => [!!sessionStorage.getItem('odonix_token'), localStorage.getItem('odonix_token')]),
    [true, null], 'the automatic sign-in after the first run is not remembered');

  // the shown code is the one the server keeps: typed loosely, it finds the account
  const v = await call(server, '/api/auth/recover/verify', { method: 'POST', body: { recovery_code: owner.code.toLowerCase().replace(/-/g, ' ') } });
  assert.equal(v.data.username, owner.username);
  assert.equal(registers.length, 1);
  await context.close();
});

test('"Remember Me" keeps the sign-in across a browser restart; without it the next start asks again', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'odonix-profile-'));
  // each start of the browser: the page either asks for a sign-in or is signed in already
  const open = [];
  const startBrowser = async () => {
    const ctx = await launchProfile(dir);
    open.push(ctx);
    const page = ctx.pages()[0] || await ctx.newPage();
    allErrors.push(watchErrors(page));
    await page.goto(server.url + '/');
    await dismissSplash(page);
    await page.waitForFunction(() => !document.getElementById('app').hidden || !document.getElementById('loginForm').hidden);
    return { ctx, page, signedIn: await page.isVisible('#app') };
  };
  const signIn = async (page, remember) => {
    await page.fill('#loginUser', owner.username);
    await page.fill('#loginPass', owner.password);
    if (remember) await page.check('#loginRemember');
    await page.click('#loginBtn');
    await page.locator('#app').waitFor({ state: 'visible' });
    return page.evaluate(() => ({ local: !!localStorage.getItem('odonix_token'), session: !!sessionStorage.getItem('odonix_token') }));
  };
  try {
    let b = await startBrowser();
    assert.equal(b.signedIn, false);
    await eventually(() => b.page.isVisible('#accountsNote'), true);
    await shot(b.page, 'login');
    await b.page.fill('#loginUser', owner.username);
    await b.page.fill('#loginPass', 'wrong-password');
    await b.page.click('#loginBtn');
    await b.page.locator('#loginErr', { hasText: 'اسم المستخدم أو كلمة المرور غلط' }).waitFor();
    assert.deepEqual(await signIn(b.page, false), { local: false, session: true });
    await b.ctx.close();

    b = await startBrowser();
    assert.equal(b.signedIn, false, 'a session-only sign-in ends with the browser');
    assert.deepEqual(await signIn(b.page, true), { local: true, session: false });
    await b.ctx.close();

    b = await startBrowser();
    assert.equal(b.signedIn, true, 'a remembered sign-in survives the restart');
    await b.ctx.close();
  } finally {
    // a browser left running on a failure would keep this file's process alive
    await Promise.all(open.map((c) => c.close().catch(() => {})));
    rmSync(dir, { recursive: true, force: true });
  }
});

test('account recovery: the names are shown, a password mismatch is caught before the server, a new code is issued', async () => {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await openShell(context, server);
  allErrors.push(watchErrors(page));
  const completes = countRequests(page, '/api/auth/recover/complete');
  await page.click('[data-act="show-recover"]');
  const f = page.locator('#recoverForm');
  await f.locator('[name=recovery_code]').fill('AAAA-BBBB-CCCC');
  await page.click('#recBtn');
  await page.locator('#recErr', { hasText: 'كود الاسترجاع غلط.' }).waitFor();
  await f.locator('[name=recovery_code]').fill(owner.code);
  await page.click('#recBtn');
  await page.locator('#recUser', { hasText: owner.username }).waitFor();
  await eventually(() => page.textContent('#recName'), 'د. منى سامي');
  await f.locator('input[value=change]').check();
  await f.locator('[name=new_password]').fill('second-pass-2');
  await f.locator('[name=confirm_password]').fill('second-pass-3');
  await page.click('#recBtn');
  await eventually(() => page.textContent('#recErr'), 'كلمتين المرور مش متطابقين');
  assert.equal(completes.length, 0);
  await f.locator('[name=confirm_password]').fill('second-pass-2');
  await page.click('#recBtn');
  await page.locator('#recNewCode').waitFor({ state: 'visible' });
  const fresh = (await eventually(() => page.textContent('#recNewCode'), (v) => assert.match(v.trim(), CODE))).trim();
  assert.notEqual(fresh, owner.code);
  assert.deepEqual(completes.map((c) => c.action), ['change']);
  await page.click('#recBtn');
  await page.locator('#loginForm').waitFor({ state: 'visible' });
  await eventually(() => page.inputValue('#loginUser'), owner.username);
  const old = await call(server, '/api/auth/recover/verify', { method: 'POST', body: { recovery_code: owner.code } });
  assert.equal(old.status, 400, 'the old code no longer works');
  owner.password = 'second-pass-2';
  owner.code = fresh;
  await page.fill('#loginPass', owner.password);
  await page.click('#loginBtn');
  await page.locator('#app').waitFor({ state: 'visible' });
  await context.close();
});

test('logout from the menu asks first and ends the session; a revoked session returns to the sign-in', async () => {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await openShell(context, server);
  allErrors.push(watchErrors(page));
  await page.fill('#loginUser', owner.username);
  await page.fill('#loginPass', owner.password);
  await page.click('#loginBtn');
  await page.locator('#app').waitFor({ state: 'visible' });
  const token = await page.evaluate(() => sessionStorage.getItem('odonix_token'));

  await page.click('#sideNav [data-act="logout-confirm"]');
  await page.locator('dialog[open] [data-c=no]').click();
  assert.equal(await page.isVisible('#app'), true, 'declining keeps the session');
  await page.click('#sideNav [data-act="logout-confirm"]');
  await Promise.all([page.waitForEvent('load'), page.locator('dialog[open] [data-c=yes]').click()]);
  await dismissSplash(page);
  await page.locator('#loginForm').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => sessionStorage.getItem('odonix_token') || localStorage.getItem('odonix_token')), null);
  assert.equal((await call(server, '/api/auth/me', { token })).status, 401);

  // signed in again, then the password is changed from elsewhere: the next call returns to the sign-in
  await page.fill('#loginUser', owner.username);
  await page.fill('#loginPass', owner.password);
  await page.click('#loginBtn');
  await page.locator('#app').waitFor({ state: 'visible' });
  const tok2 = await page.evaluate(() => sessionStorage.getItem('odonix_token'));
  const ch = await call(server, '/api/auth/change-password', { method: 'POST', token: tok2, body: { current: owner.password, new: 'third-pass-3' } });
  assert.equal(ch.status, 200);
  owner.password = 'third-pass-3';
  await page.click('#sideNav [data-view="settings"]');
  await page.click('#settingsTabs [data-tab="users"]');
  await page.locator('#loginErr', { hasText: 'انتهت الجلسة' }).waitFor();
  await eventually(() => page.isVisible('#app'), false);
  await context.close();
});

test('no console errors or policy violations on the sign-in screens', async () => {
  // refusals provoked above: a wrong password, a wrong code, the revoked session's next call
  // (its live stream, ended by the server, may ask for a new ticket first)
  const expected = ['401 /api/auth/login', '400 /api/auth/recover/verify', '401 /api/users', '401 /api/events/ticket'];
  assert.deepEqual(await realErrors(server, allErrors.flat(), expected), []);
});
