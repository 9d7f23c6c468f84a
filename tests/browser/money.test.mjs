// Money on the screens: reception takes a payment against a treatment and
// prints the receipt, refunds part of it with a reason and deletes it with its
// refunds from the patient file, whose money tab and summary figures follow;
// the invoice builder refuses what is incomplete and prints the invoice
// (paid and remaining by the printout rule) in Arabic and English; a doctor
// adds a treatment from the chart; the finance view filters the payments and
// sums the day's takings by method, looked at in both languages and a
// narrow window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, signedIn, realErrors, shot, requests, msg, printed, lookAt, cardFigures, today, postOk, openView, eventually } from './harness.mjs';

let server, browser, owner, doctor, reception, manager;
const pts = {};
const trs = {};
const sessions = [];

const dmy = (iso) => iso.split('-').reverse().join('/');

const post = (path, body, token = owner.token, method = 'POST') => postOk(server, path, body, token, method);
async function patientTrs(pid) {
  const r = await call(server, `/api/treatments?patient=${pid}`, { token: owner.token });
  return Object.fromEntries(r.data.treatments.filter((x) => x.patient_id === pid).map((x) => [x.id, x]));
}
async function patientPays(pid) {
  const r = await call(server, '/api/payments', { token: owner.token });
  return r.data.payments.filter((x) => x.patient_id === pid);
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'كريم عادل');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
  manager = await createUser(server, owner.token, 'hany', 'branch_manager', 'hany-pass-1', 'هاني');
  await call(server, '/api/settings', { method: 'PUT', token: owner.token, body: { clinic: 'عيادة النور لطب الأسنان', clinic_en: 'Al-Nour Dental Clinic', doctor: 'منى سامي' } });
  for (const [key, name, phone, file_no] of [['salma', 'سلمى حسن', '01001234567', '2026-12-007'], ['omar', 'عمر فاروق', '0111 222 3334', '2026-12-008'],
    ['hoda', 'هدى ناصر', '01099887766', '2026-12-009']]) {
    pts[key] = { id: (await post('/api/patients', { name, phone, file_no })).id, name, phone };
  }
  const d = today();
  trs.filling = (await post('/api/treatments', { patient_id: pts.salma.id, type: 'filling', tooth: '16', cost: 1500, date: d }, doctor.token)).id;
  trs.root = (await post('/api/treatments', { patient_id: pts.salma.id, type: 'root', tooth: '36', cost: 2000, date: d }, doctor.token)).id;
  trs.clean = (await post('/api/treatments', { patient_id: pts.omar.id, type: 'clean', tooth: '', cost: 600, date: d }, doctor.token)).id;
});
after(async () => {
  for (const s of sessions) await s.context.close();
  await browser?.close();
  await server?.stop();
});

const open = (token, view, opts) => openView(browser, server, sessions, token, view, opts);
async function openFile(token, pid, opts = {}) {
  const s = await open(token, null, opts);
  await s.page.evaluate(async (id) => {
    const { openPatient } = await import('/static/screens/patient-file.js');
    return openPatient(id);
  }, pid);
  await s.page.locator('#view-detail.active .pf-card').waitFor();
  if (opts.tab) await s.page.click(`#detailBody [data-ptab="${opts.tab}"]`);
  return s;
}
async function pickPatient(page, select, name) {
  await page.click(select);
  await page.locator('.ss-pop .ss-q').fill(name);
  await page.keyboard.press('Enter');
}

// Renders a printout on an A4-sized page, saves it and returns its text as read.

test('typed amounts, extra items, the invoice paid rule, takings and filters', async () => {
  const { page, errors } = await open(owner.token, null);
  const r = await page.evaluate(async () => {
    const { readAmount } = await import('/static/kit/amounts.js');
    const { filterPayments, invoicePaid, parseExtraItems, refundOf, refundable, refundsOf, takingsOf } = await import('/static/screens/money.js');
    return {
    amounts: ['1500', '١٥٠٠', '٢٥٠٫٥', '1,250.5', '12.', ' 300 ', '', '-5', '1,2', 'abc', '1e3', '0x10'].map((s) => [s, readAmount(s)]),
    items: parseExtraItems('أشعة بانوراما|16|٣٠٠\n\n  تنظيف إضافي||abc\nخدمة بدون سعر\nركبة|11, 21|1,000'),
    paid: [
      // total, paid on ticked, paid on all treatments, the patient's net paid total
      invoicePaid(1700, [{ paid: 500 }], [{ paid: 500 }, { paid: 0 }], 750),
      invoicePaid(1700, [{ paid: 500 }], [{ paid: 500 }, { paid: 400 }], 900),   // nothing loose: only the ticked
      invoicePaid(1000, [{ paid: 900 }], [{ paid: 900 }], 1300),                  // capped at the total
      invoicePaid(1000, [], [{ paid: 300 }], 100),                                  // a refund made the loose part negative
    ],
    takings: takingsOf([
      { id: 1, amount: 500, method: 'cash', date: '2026-12-15', kind: 'payment' },
      { id: 2, amount: 300, method: 'transfer', date: '2026-12-15', kind: 'payment' },
      { id: 3, amount: -200, method: 'cash', date: '2026-12-15', kind: 'refund', note: 'refund-of:1: x' },
      { id: 4, amount: 999, method: 'cash', date: '2026-12-14', kind: 'payment' },
      { id: 5, amount: 50, method: 'ملاحظة', date: '2026-12-15', kind: 'payment' },
    ], '2026-12-15'),
    filtered: ((list) => [
      { patient: '7' }, { from: '2026-12-10', to: '2026-12-14' }, { method: 'wallet' }, { kind: 'refund' }, { patient: '7', kind: 'payment', from: '2026-12-15' },
    ].map((f) => filterPayments(list, Object.assign({ patient: '', from: '', to: '', method: '', kind: '' }, f)).map((p) => p.id)))([
      { id: 1, patient_id: 7, amount: 500, method: 'cash', date: '2026-12-15', kind: 'payment' },
      { id: 2, patient_id: 8, amount: 300, method: 'wallet', date: '2026-12-10', kind: 'payment' },
      { id: 3, patient_id: 7, amount: -100, method: 'cash', date: '2026-12-16', kind: 'refund' },
      { id: 4, patient_id: 7, amount: 100, method: 'cash', date: '', created_at: new Date(2026, 11, 14, 12).getTime() / 1000, kind: 'payment' },
    ]),
    refund: [refundOf({ kind: 'refund', note: 'refund-of:12: خطأ' }), refundOf({ kind: 'payment', note: 'refund-of:12: x' }),
      refundsOf([{ id: 20, kind: 'refund', note: 'refund-of:1: a' }, { id: 21, kind: 'refund', note: 'refund-of:12: b' }], 1).map((x) => x.id),
      // only live refund rows bound to this payment count; a payment whose note looks like one does not
      refundable({ id: 1, amount: 500 }, [{ id: 20, kind: 'refund', note: 'refund-of:1: a', amount: -200 },
        { id: 21, kind: 'refund', note: 'refund-of:1: b', amount: -100, deleted_at: 5 }, { id: 22, kind: 'refund', note: 'refund-of:12: c', amount: -50 },
        { id: 23, kind: 'payment', note: 'refund-of:1: x', amount: 30 }])],
  }; });
  assert.deepEqual(Object.fromEntries(r.amounts.map(([s, v]) => [s, v === null ? 'empty' : Number.isNaN(v) ? 'bad' : v])), {
    '1500': 1500, '١٥٠٠': 1500, '٢٥٠٫٥': 250.5, '1,250.5': 1250.5, '12.': 12, ' 300 ': 300, '': 'empty', '-5': 'bad', '1,2': 'bad', 'abc': 'bad', '1e3': 'bad', '0x10': 'bad',
  });
  assert.deepEqual(r.items, [
    { description: 'أشعة بانوراما', tooth: '16', qty: 1, price: 300 },
    { description: 'تنظيف إضافي', tooth: '', qty: 1, price: 0 },
    { description: 'خدمة بدون سعر', tooth: '', qty: 1, price: 0 },
    { description: 'ركبة', tooth: '11, 21', qty: 1, price: 1000 },
  ]);
  assert.deepEqual(r.paid, [{ paid: 750, remaining: 950 }, { paid: 500, remaining: 1200 }, { paid: 1000, remaining: 0 }, { paid: 0, remaining: 1000 }]);
  assert.deepEqual(r.takings, {
    rows: [{ method: 'cash', amount: 300, count: 2 }, { method: 'transfer', amount: 300, count: 1 }, { method: 'ملاحظة', amount: 50, count: 1 }],
    total: 650, count: 4,
  });
  assert.deepEqual(r.filtered, [[1, 3, 4], [2, 4], [2], [3], [1]]);
  assert.deepEqual(r.refund, ['12', '', [20], { refunded: 200, left: 300 }]);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('reception takes a payment against a treatment and prints the receipt', async () => {
  const { page, errors } = await open(reception.token, 'finance');
  await page.locator('#finPayTable').waitFor();
  await eventually(() => page.locator('#finPayTable').textContent(), /مفيش مدفوعات/);
  await page.click('[data-m-take]');
  const dlg = page.locator('dialog[open].pay-dlg');
  await dlg.waitFor();
  await pickPatient(page, '#payPatient', 'سلمى');
  // the patient's open treatments, newest first, each with what is left on it
  await dlg.locator(`#payTreatment option[value="${trs.filling}"]`).waitFor({ state: 'attached' });
  await eventually(() => dlg.locator('#payTreatment option').allTextContents(), [
    'على الحساب', `علاج جذور · 36 — ${dmy(today())} — الباقي 2,000`, `حشو عادي · 16 — ${dmy(today())} — الباقي 1,500`,
  ]);
  await dlg.locator('#payTreatment').selectOption(String(trs.filling));
  await eventually(() => dlg.locator('#payAmount').inputValue(), '1500', 'pre-filled with what is left');

  const posts = requests(page, 'POST', '/api/payments');
  // checked before sending: more than is left, nothing, and letters
  for (const [typed, text] of [['1600', 'المبلغ أكبر من الباقي على العلاج (1,500)'], ['', 'اكتب مبلغ صحيح أكبر من صفر'], ['خمسمية', 'اكتب مبلغ صحيح أكبر من صفر']]) {
    await dlg.locator('#payAmount').fill(typed);
    await dlg.locator('[data-pd="save"]').click();
    await dlg.locator('.dlg-err', { hasText: text }).waitFor();
  }
  assert.equal(posts.length, 0);

  await dlg.locator('#payAmount').fill('٥٠٠');   // typed with Arabic-Indic digits
  await dlg.locator('#payMethod').selectOption('transfer');
  await dlg.locator('#payNote').fill('الدفعة الأولى');
  const html = await printed(page, () => dlg.locator('[data-pd="print"]').click());
  await msg(page, 'اتسجلت دفعة 500');
  assert.deepEqual(posts.map((p) => p.body), [{
    patient_id: pts.salma.id, amount: 500, treatment_id: trs.filling, method: 'transfer', date: today(), note: 'الدفعة الأولى',
  }]);
  const pays = await patientPays(pts.salma.id);
  assert.equal(pays.length, 1);
  const receipt = await lookAt(browser, html, 'money-receipt-ar');
  assert.match(html, /<html lang="ar" dir="rtl">/);
  assert.match(receipt, /عيادة النور لطب الأسنان[\s\S]*Al-Nour Dental Clinic — د. منى سامي/);
  assert.match(receipt, new RegExp(`إيصال استلام مبلغ\\s+رقم ${pays[0].id}`));
  assert.match(receipt, /سلمى حسن[\s\S]*2026-12-007/);
  assert.match(receipt, new RegExp(`\\S+ ${dmy(today())}\\s+طريقة الدفع\\s+تحويل بنكي`));
  assert.match(receipt, /عن\s+حشو عادي · 16/);
  assert.match(receipt, /المبلغ المستلم: 500/);
  assert.match(receipt, /الباقي على العلاج\s+1,000/);
  assert.match(receipt, /المستلم: ندى/);
  assert.match(receipt, /شكراً لزيارتكم — نتمنى لكم دوام الصحة\s*$/);

  // the list and the day's takings follow
  const row = page.locator(`#finPayTable tr[data-pay="${pays[0].id}"]`);
  await row.waitFor();
  await eventually(() => row.textContent(), /سلمى حسن\s*500\s*تحويل بنكي\s*دفعة\s*الدفعة الأولى/);
  await eventually(() => page.locator('#finTakings').innerText(), /تحويل بنكي\s+500\s+1 عملية\s+الإجمالي\s+500/);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('a refund with a reason and a deletion with its refunds, as the money tab and summary card show', async () => {
  // reception's refunds and deletions wait for approval (approvals.test.mjs): a branch manager's are done at once
  const rs = await openFile(reception.token, pts.salma.id, { tab: 'payments' });
  await eventually(() => rs.page.locator('[data-m-addtr]').count(), 0, 'reception does not add treatments');
  await rs.context.close();
  const { page, errors } = await openFile(manager.token, pts.salma.id, { tab: 'payments' });
  const pay = (await patientPays(pts.salma.id))[0];
  // paid 500 on the filling so far
  const figures = async () => { const f = await cardFigures(page); return [f['إجمالي العلاج'], f['المدفوع'], f['الباقي']]; };
  await eventually(figures, ['3,500', '500', 'عليه 3,000']);
  const trRow = page.locator(`.mtr-tbl tr[data-tr="${trs.filling}"]`);
  await eventually(() => trRow.textContent(), /حشو عادي\s*16\s*1,500\s*500\s*1,000/);

  await page.click(`.mpay-tbl [data-m-refund="${pay.id}"]`);
  const dlg = page.locator('dialog[open].refund-dlg');
  await dlg.waitFor();
  await eventually(() => dlg.locator('.rf-left').textContent(), `دفعة 500 بتاريخ ${dmy(today())} — اترد منها 0، والباقي اللي ممكن يترد 500.`);
  const posts = requests(page, 'POST', `/api/payments/${pay.id}/refund`);
  await dlg.locator('#rfAmount').fill('600');
  await dlg.locator('[data-rf="save"]').click();
  await dlg.locator('.dlg-err', { hasText: 'المبلغ أكبر من اللي ممكن يترد (500).' }).waitFor();
  await dlg.locator('#rfAmount').fill('200');
  await dlg.locator('[data-rf="save"]').click();
  await dlg.locator('.dlg-err', { hasText: 'اكتب سبب الرد' }).waitFor();
  assert.equal(posts.length, 0, 'nothing is sent before the amount and the reason are right');
  await dlg.locator('#rfReason').fill('المريض أجّل الحشو');
  await dlg.locator('[data-rf="save"]').click();
  await msg(page, 'اترد 200');
  assert.deepEqual(posts.map((p) => p.body), [{ amount: 200, date: today(), reason: 'المريض أجّل الحشو' }]);

  await page.locator('.mpay-tbl tr.refund-row').waitFor();
  const refundRow = page.locator('.mpay-tbl tr.refund-row');
  await eventually(() => refundRow.textContent(), new RegExp(`-200\\s*تحويل بنكي\\s*رد من دفعة #${pay.id}\\s*المريض أجّل الحشو`));
  await eventually(figures, ['3,500', '300', 'عليه 3,200']);
  await eventually(() => trRow.textContent(), /حشو عادي\s*16\s*1,500\s*300\s*1,200/);
  await page.locator('.money-panel').scrollIntoViewIfNeeded();
  await shot(page, 'money-tab-ar');

  // the dialog says what is left; a refund made meanwhile elsewhere makes the server refuse, and its word is shown
  await page.click(`.mpay-tbl [data-m-refund="${pay.id}"]`);
  await dlg.waitFor();
  await eventually(() => dlg.locator('.rf-left').textContent(), /اترد منها 200، والباقي اللي ممكن يترد 300\./);
  await eventually(() => dlg.locator('#rfAmount').inputValue(), '300');
  await shot(page, 'money-refund-ar');
  await post(`/api/payments/${pay.id}/refund`, { amount: 100, reason: 'من شاشة تانية' }, manager.token);
  await dlg.locator('#rfReason').fill('باقي المبلغ');
  await dlg.locator('[data-rf="save"]').click();
  await dlg.locator('.dlg-err', { hasText: 'المبلغ المردود أكبر من اللي اتدفع في الدفعة دي.' }).waitFor();
  await dlg.locator('[data-rf="cancel"]').click();

  // the payment goes with both its refunds, after a question that says so
  await page.evaluate(async () => {
    const { refreshCurrentPatient } = await import('/static/screens/patient-file.js');
    const { renderAll } = await import('/static/shell/nav.js');
    await refreshCurrentPatient(); renderAll(); });
  await page.click(`.mpay-tbl tr[data-pay="${pay.id}"] [data-xdel]`);
  const ask = page.locator('dialog[open] .confirm-text');
  await ask.waitFor();
  await eventually(() => ask.textContent(), `تحذف دفعة 500 بتاريخ ${dmy(today())} للمريض سلمى حسن؟ والمرتجعات بتاعتها (2، مجموعها 300) هتتحذف معاها. ` +
    'هيروح سلة المحذوفات، وصاحب الصلاحية يقدر يرجعه من هناك.');
  await page.click('dialog[open] [data-c="yes"]');
  await msg(page, 'تم الحذف');
  await page.locator('.mpay-tbl td.empty').waitFor();
  assert.deepEqual(await patientPays(pts.salma.id), []);
  await eventually(figures, ['3,500', '0', 'عليه 3,500']);
  assert.equal((await patientTrs(pts.salma.id))[trs.filling].remaining, 1500);
  assert.deepEqual(await realErrors(server, errors, [`400 /api/payments/${pay.id}/refund`]), []);
});

test('the invoice builder refuses what is incomplete and prints the invoice in Arabic and English', async () => {
  await post('/api/payments', { patient_id: pts.salma.id, amount: 500, treatment_id: trs.filling, method: 'cash', date: today() }, reception.token);
  await post('/api/payments', { patient_id: pts.salma.id, amount: 250, method: 'wallet', date: today() }, reception.token);  // on account
  const { page, errors } = await open(reception.token, 'finance');
  const posts = requests(page, 'POST', '/api/invoices');
  await page.click('#financeBody [data-m-invoice]');
  const dlg = page.locator('dialog[open].inv-dlg');
  await dlg.waitFor();
  await dlg.locator('[data-iv="save"]').click();
  await dlg.locator('.dlg-err', { hasText: 'اختار المريض وبنود الفاتورة.' }).waitFor();

  await pickPatient(page, '#invPatient', 'سلمى');
  const boxes = dlg.locator('#invTrs input[type=checkbox]');
  await boxes.first().waitFor();
  assert.deepEqual(await boxes.evaluateAll((l) => l.map((b) => b.checked)), [true, true], 'the treatments with something left to pay start ticked');
  await eventually(() => dlg.locator('#invSum').innerText(), /المجموع\s+3,500[\s\S]*الإجمالي\s+3,500/);
  for (const b of await boxes.all()) await b.uncheck();
  await dlg.locator('[data-iv="save"]').click();
  await dlg.locator('.dlg-err', { hasText: 'اختار علاج واحد على الأقل أو اكتب بند إضافي.' }).waitFor();

  await dlg.locator(`#invTrs input[data-tr="${trs.filling}"]`).check();
  await dlg.locator('#invExtra').fill('أشعة بانوراما|16|٣٠٠\nتنظيف إضافي||مجاناً');
  await dlg.locator('#invDiscount').fill('2000');
  await dlg.locator('[data-iv="save"]').click();
  await dlg.locator('.dlg-err', { hasText: 'الخصم لازم يكون رقم من صفر لحد مجموع الفاتورة (1,800).' }).waitFor();
  assert.equal(posts.length, 0, 'no refused invoice reaches the server');
  await dlg.locator('#invDiscount').fill('100');
  await eventually(() => dlg.locator('#invSum').innerText(), /المجموع\s+1,800\s+الخصم\s+100\s+الإجمالي\s+1,700/);
  await shot(page, 'money-invoice-builder-ar');

  const html = await printed(page, () => dlg.locator('[data-iv="save"]').click());
  assert.deepEqual(posts.map((p) => p.body), [{
    patient_id: pts.salma.id, discount: 100, items: [
      { description: 'حشو عادي', tooth: '16', qty: 1, price: 1500 },
      { description: 'أشعة بانوراما', tooth: '16', qty: 1, price: 300 },
      { description: 'تنظيف إضافي', tooth: '', qty: 1, price: 0 },
    ],
  }]);
  const inv = (await call(server, '/api/invoices', { token: owner.token })).data.invoices[0];
  await msg(page, `اتعملت الفاتورة ${inv.number}`);
  assert.match(inv.number, new RegExp(`^INV-${new Date().getFullYear()}-0001$`));
  const ar = await lookAt(browser, html, 'money-invoice-ar');
  assert.match(html, /<html lang="ar" dir="rtl">/);
  assert.match(ar, new RegExp(`فاتورة\\s+رقم ${inv.number}`));
  assert.match(ar, /سلمى حسن\s+الموبايل\s+01001234567/);
  assert.match(ar, new RegExp(`التاريخ\\s+\\S+ ${dmy(today())}`));
  assert.match(ar, /1\s+حشو عادي\s+16\s+1 × 1,500\s+1,500\s+2\s+أشعة بانوراما\s+16\s+1 × 300\s+300\s+3\s+تنظيف إضافي\s+1 × 0\s+0/);
  // paid: 500 on the ticked filling plus 250 on account; the root canal's payments would not count
  assert.match(ar, /المجموع\s+1,800\s+الخصم\s+100\s+الإجمالي\s+1,700\s+المدفوع\s+750\s+الباقي\s+950/);
  assert.match(ar, /شكراً لزيارتكم — نتمنى لكم دوام الصحة\s*$/);
  assert.doesNotMatch(ar, /ربح|تكلفة/);

  // a reprint from the list shows only subtotal, discount and total
  const again = await lookAt(browser, await printed(page, () => page.click(`#finInvTable [data-m-reprint="${inv.id}"]`)), 'money-invoice-reprint-ar');
  assert.match(again, /المجموع\s+1,800\s+الخصم\s+100\s+الإجمالي\s+1,700\s+شكراً/);
  assert.doesNotMatch(again, /المدفوع|الباقي/);

  // in English, without a discount: no discount line
  await page.click('#langBtn');
  await page.locator('#financeBody [data-m-invoice]', { hasText: 'New invoice' }).waitFor();
  await page.click('#financeBody [data-m-invoice]');
  await dlg.waitFor();
  await pickPatient(page, '#invPatient', 'عمر');
  await dlg.locator(`#invTrs input[data-tr="${trs.clean}"]:checked`).waitFor();
  const en = await printed(page, () => dlg.locator('[data-iv="save"]').click());
  const text = await lookAt(browser, en, 'money-invoice-en');
  assert.match(en, /<html lang="en" dir="ltr">/);
  assert.match(text, /Invoice\s+No\. INV-\d{4}-0002/);
  assert.match(text, /Patient\s+عمر فاروق\s+Mobile\s+0111 222 3334/);
  assert.match(text, new RegExp(`Date\\s+[A-Z][a-z]+day ${dmy(today())}`));
  assert.match(text, /1\s+Cleaning & polish\s+1 × 600\s+600/);
  assert.match(text, /Subtotal\s+600\s+Total\s+600\s+Paid\s+0\s+Remaining\s+600\s+Thank you for your visit\s*$/);
  assert.doesNotMatch(text, /Discount/);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('a doctor adds a treatment from the chart, the owner one with a payment from the file', async () => {
  const { page, errors } = await openFile(doctor.token, pts.hoda.id);
  await page.locator('.odontogram').waitFor();
  await page.locator('.odontogram [data-tooth="21"] .tooth-shape').click();
  await page.locator('dialog[open].tooth-dlg').waitFor();
  await page.click('dialog[open] [data-m-chart-tr="21"]');
  const dlg = page.locator('dialog[open].tr-dlg');
  await dlg.waitFor();
  await eventually(() => page.locator('dialog[open].tooth-dlg').count(), 0, 'the tooth editor made way');
  await eventually(() => dlg.locator('#trTooth').inputValue(), '21');
  await eventually(() => dlg.locator('#trPaid').count(), 0, 'a doctor takes no money');
  const trPosts = requests(page, 'POST', '/api/treatments');
  await dlg.locator('#trType').selectOption('crown');
  await dlg.locator('#trCost').fill('3,000');
  await dlg.locator('[data-tr="save"]').click();
  await msg(page, 'اتسجل العلاج');
  assert.deepEqual(trPosts.map((p) => p.body), [{ patient_id: pts.hoda.id, tooth: '21', type: 'crown', date: today(), cost: 3000, notes: '' }]);
  await page.click('#detailBody [data-ptab="payments"]');
  await eventually(() => page.locator('.mtr-tbl tbody').textContent(), /تركيبة \/ طربوش\s*21\s*3,000\s*0\s*3,000/);
  await eventually(() => page.locator('.mtr-tbl [data-m-pay]').count(), 0, 'no pay button without payments.write');
  await eventually(() => page.locator('.mpay-tbl').count(), 0, 'no payments list without finance.read');

  const o = await openFile(owner.token, pts.hoda.id, { tab: 'payments', lang: 'en' });
  const tp = requests(o.page, 'POST', '/api/treatments');
  const pp = requests(o.page, 'POST', '/api/payments');
  await o.page.click('[data-m-addtr]');
  await o.page.locator('dialog[open].tr-dlg').waitFor();
  const od = o.page.locator('dialog[open].tr-dlg');
  await od.locator('#trType').selectOption('checkup');
  await od.locator('#trCost').fill('200');
  await od.locator('#trPaid').fill('250');
  await od.locator('[data-tr="save"]').click();
  await od.locator('.dlg-err', { hasText: 'The amount is more than what is left on the treatment (200)' }).waitFor();
  await od.locator('#trPaid').fill('200');
  await od.locator('[data-tr="save"]').click();
  await msg(o.page, 'Payment of 200 recorded');
  assert.equal(tp.length, 1);
  const newId = Object.values(await patientTrs(pts.hoda.id)).find((x) => x.type === 'checkup').id;
  assert.deepEqual(pp.map((p) => p.body), [{ patient_id: pts.hoda.id, amount: 200, treatment_id: newId, method: 'cash', date: today(), note: '' }]);
  await o.page.locator(`.mtr-tbl tr[data-tr="${newId}"]`).waitFor();
  await eventually(() => o.page.locator(`.mtr-tbl tr[data-tr="${newId}"]`).textContent(), /Checkup\s*200\s*200\s*0/);
  await eventually(async () => { const f = await cardFigures(o.page); return [f.Billed, f.Paid, f.Balance]; }, ['3,200', '200', 'Owes 3,000']);
  await o.page.locator('.money-panel').scrollIntoViewIfNeeded();
  await shot(o.page, 'money-tab-en');

  // the account statement: treatments with total, paid and remaining
  const st = await lookAt(browser, await printed(o.page, () => o.page.click('[data-m-statement]')), 'money-statement-en');
  assert.match(st, /Patient account statement/);
  assert.match(st, /1\s+\S+\s+Checkup\s+200\s+200\s+0\s+2\s+\S+\s+Crown \/ Bridge\s+21\s+3,000\s+0\s+3,000/);
  assert.match(st, /Total\s+3,200\s+Paid\s+200\s+Remaining\s+3,000/);
  assert.deepEqual(await realErrors(server, errors), []);
  assert.deepEqual(await realErrors(server, o.errors), []);
});

test('the finance view filters the payments and sums the day by method, in both languages and narrow', async () => {
  const yesterday = new Date(Date.now() - 86400000);
  const p2 = (n) => String(n).padStart(2, '0');
  const yd = `${yesterday.getFullYear()}-${p2(yesterday.getMonth() + 1)}-${p2(yesterday.getDate())}`;
  const w = await post('/api/payments', { patient_id: pts.omar.id, amount: 400, treatment_id: trs.clean, method: 'instapay', date: today() }, reception.token);
  await post(`/api/payments/${w.id}/refund`, { amount: 150, reason: 'خصم اتفق عليه بعد الدفع' }, manager.token);  // reception's would wait for approval
  await post('/api/payments', { patient_id: pts.omar.id, amount: 100, method: 'cash', date: yd, note: 'من امبارح' }, reception.token);

  const { page, errors } = await open(reception.token, 'finance');
  await page.locator(`#finPayTable tr[data-pay="${w.id}"]`).waitFor();
  // today: cash 500 (salma's filling) and 200 (hoda's check-up), wallet 250, instapay 400 less its refund of 150
  await eventually(() => page.locator('#finTakings').innerText(),
    /كاش\s+700\s+2 عملية\s+محفظة موبايل\s+250\s+1 عملية\s+إنستاباي\s+250\s+2 عملية\s+الإجمالي\s+1,200\s+5 عملية/);
  await eventually(() => page.locator('#finPayTable tbody tr[data-pay]').count(), 6);
  for (const [set, n, count] of [
    [async () => page.selectOption('#finKind', 'refund'), 1, /1 عملية · صافي -150/],
    [async () => { await page.selectOption('#finKind', ''); await page.selectOption('#finMethod', 'cash'); }, 3, /3 عملية · صافي 800/],
    [async () => { await page.selectOption('#finMethod', ''); await page.selectOption('#finPatientFilter', String(pts.omar.id)); }, 3, /3 عملية · صافي 350/],
  ]) {
    await set();
    await page.waitForFunction((k) => document.querySelectorAll('#finPayTable tbody tr[data-pay]').length === k, n);
    await eventually(() => page.locator('#finCount').textContent(), count);
  }
  // a day range through the date boxes: yesterday only
  await page.locator('#finFilters .fld:nth-child(2) .dt-text').fill(dmy(yd));
  await page.locator('#finFilters .fld:nth-child(3) .dt-text').fill(dmy(yd));
  await page.locator('#finFilters .fld:nth-child(3) .dt-text').blur();
  await page.waitForFunction(() => document.querySelectorAll('#finPayTable tbody tr[data-pay]').length === 1);
  await eventually(() => page.locator('#finPayTable tbody').textContent(), /عمر فاروق\s*100\s*كاش\s*دفعة\s*من امبارح/);
  await page.click('[data-m-clear]');
  await page.waitForFunction(() => document.querySelectorAll('#finPayTable tbody tr[data-pay]').length === 6);
  // a long history is drawn 200 rows at a time
  await page.evaluate(async () => { const { FIN, drawFinance } = await import('/static/screens/money.js');
    const base = FIN.payments[0];
    FIN.payments = Array.from({ length: 450 }, (_, i) => Object.assign({}, base, { id: 10000 + i }));
    drawFinance();
  });
  const drawn = () => page.locator('#finPayTable tbody tr[data-pay]').count();
  await eventually(() => drawn(), 200);
  await eventually(() => page.locator('#finPayTable .more-row').textContent(), /ظاهر 200 من 450/);
  await page.click('#finPayTable [data-m-more]');
  await eventually(() => drawn(), 400);
  await page.click('#finPayTable [data-m-more]');
  await eventually(() => drawn(), 450);
  await eventually(() => page.locator('#finPayTable .more-row').count(), 0);
  await page.click('[data-m-reload]');
  await page.waitForFunction(() => document.querySelectorAll('#finPayTable tbody tr[data-pay]').length === 6);
  // the takings of another day
  await page.locator('#finTakings').locator('xpath=..').locator('.dt-text').fill(dmy(yd));
  await page.locator('#finTakings').locator('xpath=..').locator('.dt-text').blur();
  await page.waitForFunction(() => /^كاش\s+100\s+1 عملية\s+الإجمالي\s+100\s+1 عملية$/.test(document.querySelector('#finTakings').innerText.trim()));
  assert.deepEqual(await realErrors(server, errors), []);

  for (const lang of ['ar', 'en']) {
    for (const [size, name] of [[{ width: 1366, height: 768 }, 'wide'], [{ width: 800, height: 600 }, 'narrow']]) {
      const s = await open(reception.token, 'finance', { lang, viewport: size });
      await s.page.locator(`#finPayTable tr[data-pay="${w.id}"]`).waitFor();
      await shot(s.page, `finance-${lang}-${name}`);
      if (name === 'narrow') {
        // the row's buttons stay in view
        const box = await s.page.locator(`#finPayTable tr[data-pay="${w.id}"] [data-xdel]`).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= size.width, 'delete button in view: ' + JSON.stringify(box));
        await s.page.locator('#finInvTable').scrollIntoViewIfNeeded();
        await shot(s.page, `finance-${lang}-narrow-lists`);
      }
      if (lang === 'en' && name === 'wide') {
        await eventually(() => s.page.locator('#finTakings').innerText(), /Cash\s+700\s+2 entries\s+Mobile wallet\s+250\s+1 entry\s+InstaPay\s+250\s+2 entries\s+Total\s+1,200\s+5 entries/);
        await s.page.click('[data-m-take]');
        await s.page.locator('dialog[open].pay-dlg').waitFor();
        await pickPatient(s.page, '#payPatient', 'عمر');
        await s.page.locator('#payTreatment option').first().waitFor({ state: 'attached' });
        await shot(s.page, 'finance-en-take-payment');
        await s.page.keyboard.press('Escape');
      }
      assert.deepEqual(await realErrors(server, s.errors), []);
    }
  }

  // a doctor sees no finance view; the view opened by name falls back to the dashboard
  const d = await open(doctor.token, null);
  await eventually(() => d.page.locator('#sideNav [data-view="finance"]').isVisible(), false);
  await d.page.evaluate(async () => {
    const { showView } = await import('/static/shell/nav.js');
    return showView('finance');
  });
  await d.page.locator('#view-dashboard.active').waitFor();
});
