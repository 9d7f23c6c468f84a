// The settings view: clinic details, users with recovery codes and the
// permission tick-list, the audit log and the trash; then every screen once in
// each language without a console error.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, signedIn, realErrors, shot, msg, eventually } from './harness.mjs';

const CODE = /^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$/;
let server, browser, owner, session;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server, 'owner', 'owner-pass-1', 'د. منى سامي');
  session = await signedIn(browser, server, owner.token);
  await session.page.click('#sideNav [data-view="settings"]');
});
after(async () => { await browser?.close(); await server?.stop(); });

function bodiesOf(page, method, path) {
  const seen = [];
  page.on('request', (r) => {
    if (r.method() === method && new URL(r.url()).pathname === path) seen.push(r.postDataJSON());
  });
  return seen;
}
async function settings() { return (await call(server, '/api/settings', { token: owner.token })).data.settings; }

// The clinic panel drawn from the settings as the server now has them.
async function readClinicAfresh(page) {
  await page.evaluate(async () => {
    const { openSettingsTab } = await import('/static/screens/settings.js');
    const { loadSettings } = await import('/static/shell/data.js');
    const { setClinic } = await import('/static/shell/state.js');
    setClinic({});
    await loadSettings();
    openSettingsTab('clinic');
  });
}

test('clinic details: typed hours, the closing-time check before sending, and "Open 24 hours"', async () => {
  const { page } = session;
  const puts = bodiesOf(page, 'PUT', '/api/settings');
  const f = page.locator('#clinicForm');
  await f.locator('[name=clinic]').fill('عيادة النور لطب الأسنان');
  await f.locator('[name=clinic_en]').fill('Al Nour Dental Clinic');
  await f.locator('[name=doctor]').fill('منى سامي');
  const [open, close] = [f.locator('.dt-text').nth(0), f.locator('.dt-text').nth(1)];
  await open.fill('10');
  await close.fill('8 ص');
  await page.click('#clinicSave');
  await msg(page, 'ميعاد القفل لازم يكون بعد ميعاد الفتح');
  assert.equal(puts.length, 0, 'refused before anything is sent');

  // empty boxes stand for the usual hours
  await open.fill('');
  await close.fill('');
  await page.click('#clinicSave');
  await msg(page, 'اتحفظت بيانات العيادة');
  assert.deepEqual([puts.at(-1).work_start, puts.at(-1).work_end], ['09:00', '21:00']);

  await open.fill('10');
  await close.fill('5:30 م');
  await page.click('#clinicSave');
  await msg(page, 'اتحفظت بيانات العيادة');
  assert.deepEqual(puts.at(-1), { clinic: 'عيادة النور لطب الأسنان', clinic_en: 'Al Nour Dental Clinic', doctor: 'منى سامي',
    holidays: '', work_start: '10:00', work_end: '17:30' });
  await eventually(() => page.textContent('#clinicName'), 'عيادة النور لطب الأسنان');
  await eventually(() => page.textContent('#clinicNameEn'), 'Al Nour Dental Clinic');
  await shot(page, 'settings-clinic');

  await page.check('#open24');
  await eventually(async () => [await open.inputValue(), await close.inputValue(), await open.isDisabled()], ['12:00 ص', '11:59 م', true]);
  // the earlier save's message may still show: wait for this save's reply itself
  await Promise.all([page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/settings')), page.click('#clinicSave')]);
  assert.deepEqual([puts.at(-1).work_start, puts.at(-1).work_end], ['00:00', '24:00']);
  const s = await settings();
  assert.deepEqual([s.work_start, s.work_end], ['00:00', '24:00']);
  // shown ticked again when the stored settings are read afresh
  await readClinicAfresh(page);
  await eventually(() => page.isChecked('#open24'), true);
  await page.uncheck('#open24');
  await eventually(() => open.isDisabled(), false);
  await eventually(() => open.inputValue(), '', 'unticking does not keep 00:00 as an opening time');
});

test('clinic holidays: picked as dates, shown in order, removable, and kept as the server reads them', async () => {
  const { page } = session;
  const puts = bodiesOf(page, 'PUT', '/api/settings');
  const pick = page.locator('#holidaysBox .dt-text');
  await page.click('#holidayAdd');
  await msg(page, 'اختار يوم الإجازة الأول');
  for (const d of ['25/04/2027', '7/1/2027', '07/01/2027', '6/10/2027']) {
    await pick.fill(d);
    await pick.press('Tab');
    await page.click('#holidayAdd');
  }
  const chips = () => page.locator('#holidayList [data-holiday]').evaluateAll((els) => els.map((e) => e.getAttribute('data-holiday')));
  await eventually(() => chips(), ['2027-01-07', '2027-04-25', '2027-10-06'], 'sorted, the repeated day once');
  await page.click('[data-hol-del="2027-04-25"]');
  await page.click('#clinicSave');
  await msg(page, 'اتحفظت بيانات العيادة');
  assert.equal(puts.at(-1).holidays, '2027-01-07,2027-10-06');
  assert.equal((await settings()).holidays, '2027-01-07,2027-10-06');
  // a holiday refuses bookings on the server, unless the owner forces it
  const p = await call(server, '/api/patients', { method: 'POST', token: owner.token, body: { name: 'Hala', phone: '0100' } });
  const book = (force) => call(server, '/api/appointments', { method: 'POST', token: owner.token,
    body: { patient_id: p.data.id, date: '2027-10-06', time: '10:00', force } });
  assert.equal((await book(false)).data.error, 'clinic holiday - booking blocked');
  assert.equal((await book(true)).status, 200);
  // read afresh, the stored list comes back as chips
  await readClinicAfresh(page);
  await eventually(() => chips(), ['2027-01-07', '2027-10-06']);
  await eventually(() => page.textContent('#holidayList [data-holiday="2027-10-06"] .ltr'), '06/10/2027');
});

test('users: create with a recovery code to hand over, refusals in Arabic, edit, deactivate, new code', async () => {
  const { page } = session;
  await page.click('#settingsTabs [data-tab="users"]');
  const f = page.locator('#userAddForm');
  await f.locator('[name=username]').fill('hala');
  await f.locator('[name=full_name]').fill('هالة محمود');
  await f.locator('[name=password]').fill('123');
  await eventually(() => f.locator('[name=role]').inputValue(), 'receptionist', 'the usual role comes first');
  await eventually(() => f.locator('[name=role] option[value=owner]').count(), 1, 'the owner may also create owners');
  await f.locator('button[type=submit]').click();
  await msg(page, 'كلمة المرور لازم تكون 6 حروف على الأقل.');
  await f.locator('[name=password]').fill('hala-pass-1');
  await f.locator('button[type=submit]').click();
  await page.locator('#rcDialog').waitFor({ state: 'visible' });
  await eventually(async () => (await page.textContent('#rcCode')).trim(), CODE);
  await eventually(() => page.isVisible('#rcGive'), true, 'an employee\u2019s code comes with the hand-over note');
  await page.click('#rcOk');
  await eventually(() => f.locator('[name=username]').inputValue(), '', 'the form is cleared');
  const row = page.locator('#usersTable tr', { hasText: 'hala' });
  await row.waitFor();
  await eventually(() => row.textContent(), /هالة محمود[\s\S]*استقبال[\s\S]*شغال/);
  await shot(page, 'settings-users');

  // the same name again
  await f.locator('[name=username]').fill('HALA');
  await f.locator('[name=password]').fill('hala-pass-2');
  await f.locator('button[type=submit]').click();
  await msg(page, 'اسم المستخدم ده مستخدم قبل كده.');

  const puts = bodiesOf(page, 'PUT', '/api/users/' + (await call(server, '/api/users', { token: owner.token })).data.users[1].id);
  await row.locator('[data-uact=edit]').click();
  const dlg = page.locator('dialog[open]');
  await dlg.locator('[name=full_name]').fill('هالة محمود علي');
  await dlg.locator('[data-of=save]').click();
  await dlg.waitFor({ state: 'detached' });
  assert.deepEqual(puts, [{ full_name: 'هالة محمود علي' }], 'only what changed; no sign-out for a name');

  await row.locator('[data-uact=deactivate]').click();
  await page.locator('dialog[open] [data-c=yes]').click();
  await page.locator('#usersTable tr', { hasText: 'hala' }).locator('.chip.off').waitFor();
  assert.deepEqual(puts.at(-1), { active: false });
  await page.locator('#usersTable tr', { hasText: 'hala' }).locator('[data-uact=activate]').click();
  await page.locator('#usersTable tr', { hasText: 'hala' }).locator('.chip.ok').waitFor();

  await page.locator('#usersTable tr', { hasText: 'hala' }).locator('[data-uact=code]').click();
  await page.locator('dialog[open] [data-c=yes]').click();
  await page.locator('#rcDialog').waitFor({ state: 'visible' });
  const code = (await page.textContent('#rcCode')).trim();
  await page.click('#rcOk');
  const v = await call(server, '/api/auth/recover/verify', { method: 'POST', body: { recovery_code: code } });
  assert.equal(v.data.username, 'hala', 'the new code is the one the server keeps');

  // the owner's own row has no deactivate or delete
  const mine = page.locator('#usersTable tr', { hasText: 'owner' });
  await eventually(() => mine.locator('[data-uact=delete], [data-uact=deactivate], [data-uact=perms]').count(), 0);
});

test('permissions tick-list: grouped, sensitive ones need a confirmation, reset goes back to the role; then delete', async () => {
  const { page } = session;
  const hala = (await call(server, '/api/users', { token: owner.token })).data.users.find((u) => u.username === 'hala');
  await page.locator('#usersTable tr', { hasText: 'hala' }).locator('[data-uact=perms]').click();
  const dlg = page.locator('dialog[open]');
  await dlg.locator('.perm-group').first().waitFor();
  await eventually(() => dlg.locator('.perm-group h4').allTextContents(), ['المرضى', 'المواعيد والانتظار', 'العلاج والمعمل', 'الفلوس',
    'الموظفين والمرتبات', 'العيادة', 'الرسائل والمزامنة', '⚠ صلاحيات حساسة خاصة بالمالك']);
  await eventually(() => dlg.locator('input[name=perm]:checked').evaluateAll((l) => l.map((c) => c.value).sort()), hala.perms,
    'ticked as the user\u2019s effective permissions');
  await eventually(() => dlg.locator('input[name=perm]').count(), 29, 'every permission once');
  await shot(page, 'settings-permissions');
  await dlg.locator('input[value="reports.read"]').check();
  await dlg.locator('input[value="backup.admin"]').check();
  await dlg.locator('input[value="payments.write"]').uncheck();
  await dlg.locator('button[type=submit]').click();
  const confirm = page.locator('dialog[open] .confirm-text');
  await confirm.waitFor();
  await eventually(() => confirm.textContent(), /النسخ الاحتياطي والاسترجاع/);
  await page.locator('dialog[open] [data-c=yes]').click();
  await msg(page, 'اتحفظت الصلاحيات');
  let perms = (await call(server, `/api/users/${hala.id}/perms`, { token: owner.token })).data;
  assert.deepEqual(perms.allow, ['backup.admin', 'reports.read']);
  assert.deepEqual(perms.deny, ['payments.write']);

  await page.locator('#usersTable tr', { hasText: 'hala' }).locator('[data-uact=perms]').click();
  // the first save's message may still show: wait for this reply itself
  await Promise.all([page.waitForResponse((r) => r.request().method() === 'PUT' && /\/perms$/.test(r.url())),
    page.locator('dialog[open] [data-p=reset]').click()]);
  perms = (await call(server, `/api/users/${hala.id}/perms`, { token: owner.token })).data;
  assert.deepEqual([perms.allow, perms.deny], [[], []]);

  // and the account goes, after a confirmation
  await page.locator('#usersTable tr', { hasText: 'hala' }).locator('[data-uact=delete]').click();
  await page.locator('dialog[open] [data-c=yes]').click();
  await page.locator('#usersTable tr', { hasText: 'hala' }).waitFor({ state: 'detached' });
  const left = (await call(server, '/api/users', { token: owner.token })).data.users.map((u) => u.username);
  assert.ok(!left.includes('hala'));
});

test('audit log lists the actions and filters them; the trash panel answers with what it has', async () => {
  const { page } = session;
  await page.click('#settingsTabs [data-tab="audit"]');
  await page.locator('#auditTable tbody tr').first().waitFor();
  // in plain words: the action, the staff member's full name, the account by name
  await eventually(() => page.locator('#auditTable tbody td:nth-child(3)').allTextContents(), (actions) => {
    for (const a of ['إنشاء حساب', 'إضافة', 'تعديل', 'تغيير الصلاحيات']) assert.ok(actions.includes(a), a);
  });
  await eventually(() => page.locator('#auditTable tbody td:nth-child(2)').allTextContents(), (who) => who.includes('د. منى سامي'));
  await page.fill('#auditFilter', 'الصلاحيات');
  await eventually(() => page.locator('#auditTable tbody td:nth-child(3)').allTextContents(),
    (filtered) => assert.ok(filtered.length >= 2 && filtered.every((a) => a === 'تغيير الصلاحيات'), filtered.join('|')));
  // the object is the account (named when it still exists; the one deleted above by its number)
  const on = await page.locator('#auditTable tbody td:nth-child(4)').allTextContents();
  assert.ok(on.every((x) => /^حساب(: | #\d+$)/.test(x)), on.join('|'));
  await page.fill('#auditFilter', '');
  // the patient and the appointment added earlier are named, the time in 12 hours
  await eventually(() => page.locator('#auditTable tbody tr', { hasText: 'إضافة' }).locator('td:nth-child(4)').allTextContents(),
    (named) => assert.ok(named.includes('ملف المريض: Hala') && named.some((x) => /^موعد: Hala · \d\d\/\d\d\/\d{4} \d\d:\d\d [صم]$/.test(x)), named.join('|')));
  await shot(page, 'settings-audit');
  await page.click('#settingsTabs [data-tab="trash"]');
  await page.locator('#trashTable td.empty', { hasText: 'سلة المحذوفات فاضية' }).waitFor();
});

test('my recovery code needs the current password; a wrong one says so instead of "access denied"', async () => {
  const { page } = session;
  await page.click('#userChip');
  await page.click('#userMenu [data-act="my-recovery"]');
  let d = page.locator('dialog[open]');
  await d.locator('input[type=password]').fill('not-my-password');
  await d.locator('button[type=submit]').click();
  await msg(page, 'كلمة المرور الحالية غلط.');
  await page.click('#userChip');
  await page.click('#userMenu [data-act="my-recovery"]');
  d = page.locator('dialog[open]');
  await d.locator('input[type=password]').fill('owner-pass-1');
  await d.locator('button[type=submit]').click();
  await page.locator('#rcDialog').waitFor({ state: 'visible' });
  await eventually(async () => (await page.textContent('#rcCode')).trim(), CODE);
  await eventually(() => page.isVisible('#rcGive'), false);
  await page.click('#rcOk');
});

test('a refusal by permission reads as "access denied"; a receptionist has no settings view', async () => {
  const rec = await createUser(server, owner.token, 'reem', 'receptionist', 'reem-pass-1');
  const { context, page, errors } = await signedIn(browser, server, rec.token);
  const text = await page.evaluate(async () => {
    const { api } = await import('/static/shell/api.js');
    try { await api('/api/users'); return 'no error'; } catch (e) { return e.message; } });
  assert.equal(text, 'مش مسموح: صلاحيات حسابك متسمحش بالعملية دي');
  await eventually(() => page.locator('#navSections .nav-row:has([data-view="settings"])').isHidden(), true);
  assert.deepEqual(await realErrors(server, errors, ['403 /api/users']), []);
  await context.close();
});

test('every screen in both languages, with no console errors or policy violations', async () => {
  const { page, errors } = session;
  // every screen this build has (the menu hides those not built yet)
  const views = await page.evaluate(() => [...new Set([...document.querySelectorAll('#navSections .nav-row:not([hidden]) > .nav-item[data-view], .nav-fixed[data-view]')]
    .map((b) => b.dataset.view))]);
  assert.deepEqual(views, ['dashboard', 'board', 'appointments', 'patients', 'clinical', 'finance', 'expenses', 'salaries', 'inventory', 'lab',
    'employees', 'reports', 'settings', 'about']);
  for (const lang of ['ar', 'en']) {
    if ((await page.getAttribute('html', 'lang')) !== lang) await page.click('#langBtn');
    for (const v of views) {
      await page.evaluate(async (x) => {
        const { showView } = await import('/static/shell/nav.js');
        return showView(x);
      }, v);
      await eventually(() => page.evaluate(() => document.querySelector('#content > .view.active').id), 'view-' + v);
      if (v === 'settings') {
        for (const tab of await page.locator('#settingsTabs [data-tab]:visible').all()) await tab.click();
        if (lang === 'en') await shot(page, 'settings-en');
      }
    }
    await page.click('#bellBtn');
    await page.click('#userChip');
  }
  await page.evaluate(async () => {
    const { showView } = await import('/static/shell/nav.js');
    return showView('about');
  });
  await page.locator('#aboutBuild', { hasText: '2026.11.04.6' }).waitFor();
  // refusals the tests above provoked: a short password and a taken name, an unconfirmed
  // sensitive grant, a wrong current password
  const expected = ['400 /api/users', '409 /api/users/2/perms', '403 /api/auth/set-recovery'];
  assert.deepEqual(await realErrors(server, errors, expected), []);
});
