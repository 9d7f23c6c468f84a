// Faults met in a day of use, each driven as staff meet it: titles on printed
// names, the invoice builder's first ticks, plan quotations, payments waiting
// for approval, the chart's tool bar in a small window, board cards, lateness,
// option lines, the sync button and the month pickers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, openView, realErrors, shot, msg, printed, lookAt, postOk } from './harness.mjs';

let server, browser, owner, doctor, reception;
const sessions = [];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server); // signed "د. منى سامي"
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'Dr. Karim Adel');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
});
after(async () => {
  for (const s of sessions) await s.context.close();
  await browser?.close();
  await server?.stop();
});

async function newPatient(name, extra = {}) {
  return (await postOk(server, '/api/patients', { name, phone: '0100' + String(Math.floor(Math.random() * 1e7)).padStart(7, '0'), ...extra }, owner.token)).id;
}
// Opens a patient's file from the patients list, on a tab when one is named.
async function openFile(token, name, { lang, tab, viewport } = {}) {
  const s = await openView(browser, server, sessions, token, 'patients', { lang, viewport });
  await s.page.locator('#patientList .pt-row', { hasText: name }).locator('[data-open-patient]').first().click();
  await s.page.locator('#view-detail.active .pf-card').waitFor();
  if (tab) await s.page.click(`#detailBody [data-ptab="${tab}"]`);
  return s;
}

test('a name that already carries the title is printed with it once, in Arabic and English', async () => {
  await postOk(server, '/api/settings', { clinic: 'عيادة النور', clinic_en: 'Al-Nour Clinic', doctor: 'د. منى سامي' }, owner.token, 'PUT');
  const pid = await newPatient('هالة يوسف');
  for (const [token, text] of [[owner.token, 'روشتة المالكة'], [doctor.token, 'روشتة الطبيب']]) {
    await postOk(server, '/api/records', { patient_id: pid, kind: 'prescription', text, med: 'باراسيتامول', dose: '500', instructions: 'بعد الأكل' }, token);
  }
  const { page, errors } = await openFile(owner.token, 'هالة يوسف', { tab: 'records' });
  const item = (text) => page.locator('.rec-item.rk-prescription', { hasText: text });
  await item('روشتة المالكة').waitFor();
  // the record list names the author with one title
  assert.match(await item('روشتة المالكة').locator('.rec-head').textContent(), /^[^د]*د\. منى سامي/);
  assert.ok(!(await item('روشتة المالكة').locator('.rec-head').textContent()).includes('د. د.'));
  assert.ok((await item('روشتة الطبيب').locator('.rec-head').textContent()).includes('Dr. Karim Adel'));
  assert.ok(!(await item('روشتة الطبيب').locator('.rec-head').textContent()).includes('د. Dr.'));

  const ar = await lookAt(browser, await printed(page, () => item('روشتة المالكة').locator('[data-rx]').click()), 'faults-rx-title-ar');
  assert.ok(!ar.includes('د. د.'), ar);
  assert.equal(ar.split('د. منى سامي').length - 1, 2, 'letterhead and signature each name her once: ' + ar);
  await page.click('#langBtn');
  await page.locator('#recForm [type=submit]', { hasText: 'Add record' }).waitFor();
  const en = await lookAt(browser, await printed(page, () => item('روشتة الطبيب').locator('[data-rx]').click()), 'faults-rx-title-en');
  assert.ok(en.includes('Dr. Karim Adel') && !en.includes('Dr. Dr.'), en);
  // the Arabic title typed in the settings stands for the English one too
  assert.ok(en.includes('د. منى سامي') && !en.includes('Dr. د.'), en);
  assert.deepEqual(await realErrors(server, errors), []);
});
