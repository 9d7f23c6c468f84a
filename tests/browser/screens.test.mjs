// A walk through every screen as the owner of a small clinic, the way a user
// goes: signed in through the form, screens opened from the menu, settings
// panels and the patient file's tabs by their buttons. Each screen is saved
// once its content is there, in Arabic and English, at 1366x768 and 800x600,
// into screenshots/walk/<screen>-<lang>-<width>.png, so two versions of the
// client can be laid side by side. Nothing here reaches into the page's code.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, createOwner, createUser, call, openShell, watchErrors, realErrors, postOk, today, eventually, SHOTS } from './harness.mjs';

const WALK = join(SHOTS, 'walk');
const SIZES = [{ width: 1366, height: 768 }, { width: 800, height: 600 }];
const OWNER = { username: 'owner', password: 'owner-pass-1' };

// The menu of an owner; a screen missing from it is a screen lost.
const VIEWS = ['dashboard', 'board', 'appointments', 'patients', 'clinical', 'finance', 'expenses', 'salaries', 'inventory', 'lab',
  'employees', 'reports', 'settings', 'about'];
const SETTINGS = ['clinic', 'users', 'backup', 'online', 'audit', 'trash'];
const PATIENT_TABS = ['medical', 'chart', 'records', 'plan', 'xray', 'visits', 'payments', 'lab', 'timeline'];

// What shows that a screen has its content (the seeded clinic's rows, mostly).
const READY = {
  dashboard: '#dashAppts li',
  board: '#boardBody .bd-card',
  appointments: '#apptTable tr.appt-row',
  patients: '#patientList .pt-row',
  clinical: '#queueTable tr[data-qid]',
  finance: '#finPayTable tr[data-pay]',
  expenses: '#expTable tbody tr',
  salaries: '#salTable tr[data-sal]',
  inventory: '#invTable tr[data-inv]',
  lab: '.lab-card',
  employees: '#empTable tbody tr',
  reports: '#pnlPanel .pnl-cards',
  settings: '#settingsTabs [data-tab].on',
  about: '#aboutBuild:not(:empty)',
};
const PANEL_READY = {
  clinic: '#clinicForm .tm-text',
  users: '#usersTable tbody tr',
  backup: '#bkAuto[data-filled]',
  online: '#syState:not(:empty)',
  audit: '#auditTable tbody tr',
  trash: '#trashTable tbody tr',
};
const TAB_READY = {
  medical: '#pfPanel .pf-med',
  chart: '#pfPanel .odontogram',
  records: '#pfPanel .rec-item',
  plan: '#pfPanel .plan-card',
  payments: '#pfPanel .mtr-tbl tbody tr',
  xray: '#pfPanel #atDrop',
  lab: '#pfPanel .pf-lab tr[data-order]',
};

let server, browser, owner;
const P = {};   // the seeded patients by key

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server, OWNER.username, OWNER.password);
  const t = owner.token;
  const post = (path, body, token = t, method = 'POST') => postOk(server, path, body, token, method);
  const doctor = await createUser(server, t, 'dr_karim', 'doctor', 'karim-pass-1', 'كريم عادل');
  await createUser(server, t, 'nada', 'receptionist', 'nada-pass-1', 'ندى سعيد');
  await post('/api/settings', { clinic: 'عيادة النور لطب الأسنان', clinic_en: 'Al-Nour Dental Clinic', doctor: 'منى سامي' }, t, 'PUT');
  await post('/api/board/rooms', { rooms: [{ name: 'كشف 1', doctor_id: doctor.id, specialty: '' }, { name: 'جراحة', doctor_id: null, specialty: 'زراعة' },
    { name: '', doctor_id: null, specialty: '' }] }, t, 'PUT');
  for (const [key, name, phone, extra] of [
    ['salma', 'سلمى حسن', '01001234567', { gender: 'f', age: '31', allergies: 'بنسلين', history: 'ضغط' }],
    ['omar', 'عمر فاروق', '0111 222 3334', { gender: 'm', age: '45' }],
    ['laila', 'Laila Adel', '+20 122 333 4445', { gender: 'f', age: '27' }],
    ['hoda', 'هدى ناصر', '01099887766', { gender: 'f', age: '52', chronic: 'سكر' }],
  ]) {
    P[key] = (await post('/api/patients', { name, phone, file_no: 'W-' + (Object.keys(P).length + 1), ...extra })).id;
  }
  const d = today();
  // the day: booked visits in two rooms and one without a room, a cancelled one, two waiting
  const appt = (p, time, chair, more = {}) => post('/api/appointments', { patient_id: P[p], date: d, time, chair, reason: 'كشف', status: 'upcoming', ...more });
  await appt('salma', '10:00', '1', { doctor_id: doctor.id, reason: 'حشو' });
  await appt('omar', '11:30', '2', { reason: 'خلع' });
  await appt('laila', '13:00', '');
  await appt('hoda', '16:30', '3', { status: 'cancelled' });
  await post('/api/queue', { patient_id: P.omar, doctor_id: doctor.id, reason: 'ألم', status: 'waiting', chair: '' });
  await post('/api/queue', { patient_id: P.hoda, doctor_id: null, reason: 'متابعة', status: 'checked_in', chair: '' });
  // the money: treatments, a payment against one, one on account, an invoice, an installment plan
  const fill = (await post('/api/treatments', { patient_id: P.salma, type: 'filling', tooth: '16', cost: 1500, date: d }, doctor.token)).id;
  await post('/api/treatments', { patient_id: P.salma, type: 'root', tooth: '36', cost: 2000, date: d }, doctor.token);
  await post('/api/treatments', { patient_id: P.omar, type: 'clean', tooth: '', cost: 600, date: d }, doctor.token);
  await post('/api/payments', { patient_id: P.salma, amount: 500, treatment_id: fill, method: 'cash', date: d });
  await post('/api/payments', { patient_id: P.omar, amount: 250, method: 'wallet', date: d });
  await post('/api/invoices', { patient_id: P.salma, discount: 100, items: [{ description: 'حشو عادي', tooth: '16', qty: 1, price: 1500 }] });
  await post('/api/plans', { title: 'خطة الفك العلوي', discount: 200, notes: '', patient_id: P.salma,
    items: [{ tooth: '26', type: 'crown', description: '', qty: 1, price: 3000 }, { tooth: '11', type: 'whiten', description: '', qty: 1, price: 1000 }] });
  await post('/api/installments/schedule', { patient_id: P.salma, total: 3000, down_payment: 0, count: 3, start_date: d });
  // the chart and the records
  for (const [tooth, status] of [['16', 'filling'], ['36', 'root'], ['48', 'extracted'], ['21', 'crown']]) {
    await post(`/api/teeth?patient=${P.salma}`, { tooth, status }, doctor.token, 'PUT');
  }
  await post('/api/records', { patient_id: P.salma, kind: 'prescription', text: 'التهاب عصب', med: 'أموكسيسيلين 500 مجم', dose: 'كل 8 ساعات', instructions: 'بعد الأكل' }, doctor.token);
  await post('/api/records', { patient_id: P.salma, kind: 'note', text: 'متابعة بعد أسبوع' }, doctor.token);
  // the back office
  await post('/api/lab', { patient_id: P.salma, lab_name: 'معمل الدقة', work_type: 'crown_zirconia', teeth: '21', cost: 1200, doctor_id: doctor.id, sent_date: d });
  await post('/api/inventory', { name: 'جوانتي', qty: 3, reorder_level: 5, unit: 'علبة', category: 'حماية', buy_price: 120 });
  await post('/api/inventory', { name: 'كومبوزيت', qty: 10, reorder_level: 2, unit: 'سرنجة', category: 'حشو', buy_price: 450 });
  await post('/api/expenses', { title: 'إيجار العيادة', amount: 6000, category: 'rent', date: d });
  await post('/api/expenses', { title: 'Electricity', amount: 850, category: 'utilities', date: d });
  await post('/api/employees', { name: 'د. كريم عادل', role_title: 'طبيب أسنان', salary: 8000, commission_pct: 10, user_id: doctor.id });
  await post('/api/employees', { name: 'ندى سعيد', role_title: 'استقبال', salary: 4000, commission_pct: 0 });
  // something in the trash
  const gone = (await post('/api/patients', { name: 'مريض اتحذف', phone: '01000000009' })).id;
  assert.equal((await call(server, `/api/patients/${gone}`, { method: 'DELETE', token: t })).status, 200);
});
after(async () => { await browser?.close(); await server?.stop(); });

// A click on a menu item, as a user does (the item is scrolled into the menu first).
async function openMenu(page, view) {
  await page.locator(`#sideNav [data-view="${view}"]`).first().click();
  await page.locator(`#view-${view}.active`).waitFor();
}

// The pointer is moved off the menu it clicked, so no hover look is saved.
async function save(page, name, lang, size) {
  await page.evaluate(() => document.activeElement?.blur());
  await page.mouse.move(Math.round(size.width / 2), 1);
  // a view fading in is saved as it ends
  await page.screenshot({ path: join(WALK, `${name}-${lang}-${size.width}.png`), animations: 'disabled' });
}

async function walk(lang, size) {
  // every walk starts from an Arabic clinic; English is then picked with the button
  await postOk(server, '/api/settings', { lang: 'ar' }, owner.token, 'PUT');
  const context = await browser.newContext({ viewport: size });
  const page = await openShell(context, server);
  const errors = watchErrors(page);
  try {
    await page.fill('#loginUser', OWNER.username);
    await page.fill('#loginPass', OWNER.password);
    await page.click('#loginBtn');
    await page.locator('#app').waitFor({ state: 'visible' });
    await page.locator(`#view-dashboard.active ${READY.dashboard}`).first().waitFor();
    if (lang !== 'ar') {
      // the menu regroups a moment after the texts change: its first title is read again
      const title = page.locator('#navSections .nav-sec-title').first();
      const before = await title.textContent();
      await page.click('#langBtn');
      await page.locator(`html[lang="${lang}"]`).waitFor({ state: 'attached' });
      await eventually(() => title.textContent(), (now) => now !== before, 'the menu follows the language');
    }
    const menu = await eventually(() => page.locator('#sideNav [data-view]:visible').evaluateAll((bs) => [...new Set(bs.map((b) => b.dataset.view))]),
      (views) => VIEWS.every((v) => views.includes(v)), 'every screen is in the menu');
    const shown = [];
    for (const view of menu) {
      await openMenu(page, view);
      await page.locator(`#view-${view}.active ${READY[view] || '.view-body > *'}`).first().waitFor();
      await save(page, view, lang, size);
      shown.push(view);
      if (view === 'settings') {
        const tabs = await page.locator('#settingsTabs [data-tab]:visible').evaluateAll((bs) => bs.map((b) => b.dataset.tab));
        assert.deepEqual(SETTINGS.filter((x) => !tabs.includes(x)), [], 'every settings panel has its tab');
        for (const tab of tabs) {
          await page.click(`#settingsTabs [data-tab="${tab}"]`);
          await page.locator(`#settingsTabs [data-tab="${tab}"].on`).waitFor();
          await page.locator(`.tab-panel[data-panel="${tab}"]`).waitFor();
          await page.locator(PANEL_READY[tab] || `.tab-panel[data-panel="${tab}"] > *`).first().waitFor({ state: 'attached' });
          await save(page, 'settings-' + tab, lang, size);
        }
      }
    }
    assert.deepEqual(VIEWS.filter((v) => !shown.includes(v)), []);

    // the patient file, opened from the list, and each of its tabs; the chart first
    await openMenu(page, 'patients');
    await page.locator('#patientList .pt-name', { hasText: 'سلمى حسن' }).first().click();
    await page.locator('#view-detail.active .pf-card').waitFor();
    const tabs = await page.locator('#detailBody [data-ptab]').evaluateAll((bs) => bs.map((b) => b.dataset.ptab));
    assert.deepEqual(PATIENT_TABS.filter((x) => !tabs.includes(x)), [], 'every tab of the file');
    for (const tab of tabs) {
      await page.click(`#detailBody [data-ptab="${tab}"]`);
      await page.locator(`#pfPanel[data-tab="${tab}"]`).waitFor();
      await page.locator(TAB_READY[tab] || `#pfPanel[data-tab="${tab}"] > *`).first().waitFor();
      await save(page, 'patient-' + tab, lang, size);
      // and the tab's own panel at the top of the window, below the file's card
      await page.locator('#pfPanel').evaluate((el) => el.scrollIntoView({ block: 'start' }));
      await save(page, 'patient-' + tab + '-panel', lang, size);
      await page.locator('#detailBody').evaluate((el) => el.scrollIntoView({ block: 'start' }));
    }
    // the chart's tooth editor
    await page.click('#detailBody [data-ptab="chart"]');
    await page.locator('#pfPanel .odontogram [data-tooth="16"] .tooth-shape').click();
    await page.locator('dialog[open].tooth-dlg').waitFor();
    await save(page, 'chart-tooth', lang, size);
    await page.click('dialog[open].tooth-dlg [data-te="cancel"]');
    await page.locator('dialog[open].tooth-dlg').waitFor({ state: 'detached' });
    assert.deepEqual(await realErrors(server, errors), []);
  } finally {
    await context.close();
  }
}

for (const lang of ['ar', 'en']) {
  for (const size of SIZES) {
    test(`every screen, ${lang}, ${size.width}x${size.height}`, async () => {
      mkdirSync(WALK, { recursive: true });
      await walk(lang, size);
    });
  }
}
