// Approval requests on the screens: a receptionist's payment deletion waits
// with the server's notice, the owner's badge counts it, the owner approves
// it in the requests dialog and the receptionist's open file loses the
// payment without a reload; a patient deletion waits on the patients screen
// ("Delete awaiting approval") until a doctor makes it final; the dialog in
// Arabic and English, desktop and narrow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, signedIn, realErrors, shot, msg, today, postOk, eventually } from './harness.mjs';

let server, browser, owner, doctor, reception;
const sessions = [];
const pts = {};

const post = (path, body, token = owner.token, method = 'POST') => postOk(server, path, body, token, method);
async function livePayments(pid) {
  const r = await call(server, `/api/payments?patient=${pid}`, { token: owner.token });
  return r.data.payments.map((p) => p.id);
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'كريم عادل');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
  for (const [key, name, phone] of [['salma', 'سلمى حسن', '01001234567'], ['omar', 'عمر فاروق', '01112223334'], ['hoda', 'هدى ناصر', '01099887766']]) {
    pts[key] = { id: (await post('/api/patients', { name, phone, file_no: '2026-12-0' + (10 + Object.keys(pts).length) })).id, name };
  }
});
after(async () => {
  for (const s of sessions) await s.context.close();
  await browser?.close();
  await server?.stop();
});

async function open(token, opts = {}) {
  const s = await signedIn(browser, server, token, opts);
  sessions.push(s);
  if (opts.viewport) await s.page.setViewportSize(opts.viewport);
  return s;
}
async function openFile(token, pid, tab, opts = {}) {
  const s = await open(token, opts);
  await s.page.evaluate(async (id) => {
    const { openPatient } = await import('/static/screens/patient-file.js');
    return openPatient(id);
  }, pid);
  await s.page.locator('#view-detail.active .pf-card').waitFor();
  await s.page.click(`#detailBody [data-ptab="${tab}"]`);
  return s;
}
async function badge(page) {
  return page.evaluate(() => {
    const b = document.getElementById('approvalsBadge');
    return { btn: !document.getElementById('approvalsBtn').hidden, shown: !b.hidden, n: b.textContent, warn: b.classList.contains('warn') };
  });
}
async function waitBadge(page, n, warn) {
  await page.waitForFunction(([n, warn]) => {
    const b = document.getElementById('approvalsBadge');
    return !b.hidden && b.textContent === String(n) && b.classList.contains('warn') === warn;
  }, [n, warn], { timeout: 15000 });
}

test('a receptionist deletes a payment: it waits, the owner approves, and the open file follows without a reload', async () => {
  const pay = await post('/api/payments', { patient_id: pts.salma.id, amount: 500, method: 'cash', date: today() });
  const rec = await openFile(reception.token, pts.salma.id, 'payments');
  const own = await open(owner.token);
  await eventually(() => badge(own.page), { btn: true, shown: false, n: '0', warn: false }, 'the owner decides: the button shows, nothing waits');
  await eventually(async () => (await badge(rec.page)).btn, false, 'nothing sent yet: no button for reception');

  // the deletion asks first, then the server holds it and says so
  const row = rec.page.locator(`.mpay-tbl tr[data-pay="${pay.id}"]`);
  await row.locator('[data-xdel]').click();
  await rec.page.click('dialog[open] [data-c="yes"]');
  await msg(rec.page, 'اتبعت للمالك للموافقة — هيتنفذ أول ما يوافق');
  assert.equal(await rec.page.getAttribute('#msg', 'class'), 'pending');
  assert.match(await rec.page.textContent('#msg'), /^\u231B /);
  assert.deepEqual(await livePayments(pts.salma.id), [pay.id], 'nothing deleted yet');
  assert.equal(await row.count(), 1, 'the payment is still listed');
  await waitBadge(rec.page, 1, true);  // the sender's own pending request, in the warning colour

  // the owner's badge counts it from the live event
  await waitBadge(own.page, 1, false);
  await own.page.click('#approvalsBtn');
  const dlg = own.page.locator('dialog.ap-dlg[open]');
  const item = dlg.locator('[data-ap-sec="wait"] .ap-row');
  await item.waitFor();
  await eventually(() => item.locator('.ap-sum').textContent(), `حذف دفعة 500 ج.م — سلمى حسن (${today()})`);
  await eventually(() => item.locator('.ap-meta').textContent(), /^ندى · /);
  await eventually(() => dlg.locator('[data-ap-sec="mine"] .ap-empty').count(), 1, 'the owner sent nothing');
  await shot(own.page, 'approvals-owner-ar');

  await item.locator('[data-ap-do^="approve:"]').click();
  await msg(own.page, 'اتوافق على الطلب واتنفذ');
  await dlg.locator('[data-ap-sec="wait"] .ap-empty').waitFor();
  await own.page.waitForFunction(() => document.getElementById('approvalsBadge').hidden);
  assert.deepEqual(await livePayments(pts.salma.id), []);

  // the receptionist's file drops the payment by itself, and the request reads as approved
  await row.waitFor({ state: 'detached', timeout: 15000 });
  await rec.page.waitForFunction(() => document.getElementById('approvalsBadge').hidden);
  await rec.page.click('#approvalsBtn');
  const mine = rec.page.locator('dialog.ap-dlg[open] [data-ap-sec="mine"] .ap-row');
  await mine.waitFor();
  await eventually(() => mine.locator('.ap-meta').textContent(), /قرار د\. منى سامي/);
  await eventually(() => mine.locator('.chip').textContent(), 'اتوافق عليه');
  await eventually(() => rec.page.locator('dialog.ap-dlg[open] [data-ap-sec="wait"]').count(), 0, 'reception decides nothing');
  assert.deepEqual(await realErrors(server, own.errors), []);
  assert.deepEqual(await realErrors(server, rec.errors), []);
});

test('a patient deletion waits on the patients screen until a doctor makes it final', async () => {
  const rec = await open(reception.token);
  await rec.page.click('#sideNav [data-view="patients"]');
  const recRow = rec.page.locator(`.pt-row[data-pid="${pts.omar.id}"]`);
  await rec.page.fill('#patientSearch', pts.omar.name);
  await recRow.locator('[data-xdel]').click();
  await rec.page.click('dialog[open] [data-c="yes"]');
  await msg(rec.page, 'اتبعت للمالك للموافقة');
  await recRow.locator('.ap-waiting', { hasText: 'الحذف مستني موافقة' }).waitFor();
  await eventually(() => recRow.locator('[data-xdel]').count(), 0, 'no second delete while one waits');
  await shot(rec.page, 'approvals-patients-waiting-ar');

  const doc = await open(doctor.token);
  await doc.page.click('#sideNav [data-view="patients"]');
  await doc.page.fill('#patientSearch', pts.omar.name);
  const docRow = doc.page.locator(`.pt-row[data-pid="${pts.omar.id}"]`);
  const final = docRow.locator('[data-ap-final]');
  await final.waitFor();
  await eventually(() => final.textContent(), 'حذف نهائي');
  await waitBadge(doc.page, 1, false);
  await shot(doc.page, 'approvals-patients-final-ar');
  await final.click();
  await eventually(() => doc.page.textContent('dialog[open] .confirm-text'), /حذف نهائي للمريض: عمر فاروق/);
  await doc.page.click('dialog[open] [data-c="yes"]');
  await msg(doc.page, 'اتوافق على الطلب واتنفذ');
  await docRow.waitFor({ state: 'detached' });
  // the receptionist's list follows on its own
  await recRow.waitFor({ state: 'detached', timeout: 15000 });
  const gone = await call(server, `/api/patients/${pts.omar.id}`, { token: doctor.token });
  assert.equal(gone.status, 404);
  assert.deepEqual(await realErrors(server, doc.errors), []);
  assert.deepEqual(await realErrors(server, rec.errors), []);
});

test('the requests dialog in Arabic and English, desktop and narrow: reject, withdraw and a failed approval', async () => {
  const p1 = await post('/api/payments', { patient_id: pts.hoda.id, amount: 1250, method: 'cash', date: today() });
  const p2 = await post('/api/payments', { patient_id: pts.hoda.id, amount: 300, method: 'cash', date: today() });
  const p3 = await post('/api/payments', { patient_id: pts.hoda.id, amount: 80, method: 'cash', date: today() });
  const held = async (method, path, body) => {
    const r = await call(server, path, { method, token: reception.token, body });
    assert.equal(r.status, 202, JSON.stringify(r.data));
    return r.data.id;
  };
  const refund = await held('POST', `/api/payments/${p1.id}/refund`, { amount: 250, reason: 'خصم' });
  const del2 = await held('DELETE', `/api/payments/${p2.id}`);
  const del3 = await held('DELETE', `/api/payments/${p3.id}`);
  const mineOnly = await held('DELETE', `/api/payments/${p1.id}`);
  // one rejected, one that fails because the payment went meanwhile
  assert.equal((await call(server, `/api/approvals/${del2}/reject`, { method: 'POST', token: owner.token })).status, 200);
  assert.equal((await call(server, `/api/payments/${p3.id}`, { method: 'DELETE', token: owner.token })).status, 200);

  for (const [lang, viewport, name] of [['ar', null, 'ar'], ['en', null, 'en'], ['ar', { width: 420, height: 860 }, 'ar-narrow'],
    ['en', { width: 420, height: 860 }, 'en-narrow']]) {
    const own = await open(owner.token, { lang, viewport });
    await waitBadge(own.page, 3, false);
    await own.page.click('#approvalsBtn');
    await own.page.locator('dialog.ap-dlg[open] [data-ap-sec="wait"] .ap-row').first().waitFor();
    await shot(own.page, `approvals-dialog-owner-${name}`);
    const rec = await open(reception.token, { lang, viewport });
    await waitBadge(rec.page, 3, true);
    await rec.page.click('#approvalsBtn');
    await rec.page.locator('dialog.ap-dlg[open] [data-ap-sec="mine"] .ap-row').first().waitFor();
    await shot(rec.page, `approvals-dialog-mine-${name}`);
    if (name === 'en') {
      // the two approved ones of the earlier tests stay listed for a week
      await eventually(async () => (await rec.page.locator('dialog.ap-dlg[open] [data-ap-sec="mine"] .ap-row .chip').allTextContents()).sort(),
        ['Approved', 'Approved', 'Pending', 'Pending', 'Pending', 'Rejected']);
      await eventually(() => rec.page.locator('dialog.ap-dlg[open] [data-ap-sec="mine"] [data-ap-do^="withdraw:"]').count(), 3);
    }
    await rec.context.close();
    await own.context.close();
  }

  // the approval that cannot be carried out: the owner reads why, the sender sees it failed
  const own = await open(owner.token, { lang: 'en' });
  await waitBadge(own.page, 3, false);
  await own.page.click('#approvalsBtn');
  await own.page.locator(`dialog.ap-dlg[open] [data-ap-do="approve:${del3}"]`).click();
  await msg(own.page, 'Could not be carried out: payment not found');
  const rec = await open(reception.token, { lang: 'en' });
  await rec.page.click('#approvalsBtn');
  const failed = rec.page.locator(`dialog.ap-dlg[open] .ap-row[data-ap-id="${del3}"]`);
  await failed.locator('.chip', { hasText: 'Failed' }).waitFor();
  await eventually(() => failed.locator('.ap-result').textContent(), 'payment not found');
  // withdrawing asks first, then the owner's list loses it live
  await rec.page.click(`dialog.ap-dlg[open] [data-ap-do="withdraw:${mineOnly}"]`);
  await rec.page.locator('dialog[open] .confirm-text', { hasText: 'Withdraw your request?' }).waitFor();
  await rec.page.locator('dialog[open] [data-c="yes"]').click();
  await msg(rec.page, 'Request withdrawn');
  await rec.page.locator(`dialog.ap-dlg[open] .ap-row[data-ap-id="${mineOnly}"] .chip`, { hasText: 'Withdrawn' }).waitFor();
  await own.page.locator(`dialog.ap-dlg[open] .ap-row[data-ap-id="${mineOnly}"]`).waitFor({ state: 'detached', timeout: 15000 });
  await shot(rec.page, 'approvals-dialog-mine-after-en');
  assert.equal((await call(server, `/api/approvals`, { token: reception.token })).data.mine.find((x) => x.id === refund).status, 'pending');
  assert.deepEqual(await realErrors(server, own.errors, [`400 /api/approvals/${del3}/approve`]), []);
  assert.deepEqual(await realErrors(server, rec.errors), []);
});
