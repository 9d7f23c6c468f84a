// Treatment plans and installments on the screens: a doctor marks teeth on the
// chart and builds a plan from them with prices from the price list, the
// patient accepts it, finished items become treatments at their share of the
// discounted total (seen in the money tab); the owner schedules the rest with
// a down payment, the summary card counting that payment; reception pays a due
// from the finance screen, overdue rows shown as such; the quotation prints
// under the letterhead and its WhatsApp text opens a chat, in Arabic and English,
// looked at on a desktop and a narrow window; the price list is edited, an
// unpaid installment deleted, a refund makes a paid one owed again, and
// reception's schedule waits for approval.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, realErrors, shot, requests, msg, printed, lookAt, cardFigures, today, postOk, openView, eventually } from './harness.mjs';

let server, browser, owner, doctor, reception;
const pts = {};
const sessions = [];
const NARROW = { width: 390, height: 844 };

const dmy = (iso) => iso.split('-').reverse().join('/');
const post = (path, body, token = owner.token, method = 'POST') => postOk(server, path, body, token, method);
// A date n months before today, on a day every month has.
function monthsAgo(n) {
  const d = new Date();
  const x = new Date(d.getFullYear(), d.getMonth() - n, Math.min(d.getDate(), 28));
  const p = (v) => String(v).padStart(2, '0');
  return `${x.getFullYear()}-${p(x.getMonth() + 1)}-${p(x.getDate())}`;
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'كريم عادل');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
  await call(server, '/api/settings', { method: 'PUT', token: owner.token, body: { clinic: 'عيادة النور لطب الأسنان', clinic_en: 'Al-Nour Dental Clinic', doctor: 'منى سامي' } });
  for (const [key, name, phone, gender, file_no] of [['laila', 'ليلى مراد', '0100 123 4567', 'f', '2026-12-021'], ['sami', 'سامي يوسف', '01112223334', 'm', '2026-12-022']]) {
    pts[key] = { id: (await post('/api/patients', { name, phone, gender, file_no })).id, name, phone };
  }
  await post('/api/plans/prices', { prices: { filling: 600, root: 2400, crown: 3000 } }, owner.token, 'PUT');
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
  if (opts.tab) {
    await s.page.click(`#detailBody [data-ptab="${opts.tab}"]`);
    await s.page.locator(`#pfPanel[data-tab="${opts.tab}"]`).waitFor();
  }
  return s;
}
async function plans(pid) { return (await call(server, `/api/plans?patient=${pid}`, { token: owner.token })).data.plans; }
async function insts(pid) { return (await call(server, `/api/installments?patient=${pid}`, { token: owner.token })).data.installments; }
// Renders a printout on an A4-sized page, saves it and returns its text as read.

test('sums, month steps, the schedule split, rounding, phones and the WhatsApp text', async () => {
  const { page, errors } = await open(owner.token, null);
  const r = await page.evaluate(async () => {
    const { planAddMonths, planPhone, planRoundEven, planSplit, planSums, planWaText } = await import('/static/screens/plans.js');
    return {
    sums: [
      planSums([{ price: 1000, qty: 1, status: 'done' }, { price: 500, qty: 1 }], 300),
      planSums([{ price: 250, qty: 3 }, { price: '', qty: '' }], 0),        // empty price is 0, empty qty is 1
      planSums([{ price: 100, qty: 2 }], 500),                               // never below zero
      planSums([{ price: 0.1, qty: 3 }, { price: 0.2, qty: 1 }], 0.05),
    ],
    months: [['2024-01-31', 1], ['2024-01-31', 2], ['2023-01-31', 1], ['2026-11-30', 3], ['2026-12-15', 1], ['2026-03-31', -1],
      ['2000-01-31', 1], ['1900-01-31', 1], ['bad', 1]].map(([d, n]) => planAddMonths(d, n)),
    split: [planSplit(1000, 100, 3, '2024-01-31'), planSplit(1000, 0, 3, '2026-12-15'), planSplit(100, 0, 6, '2026-01-10').map((x) => x.amount)],
    even: [2.5, 3.5, 1200.4, 1200.6, 0].map(planRoundEven),
    phones: [['0100 123 4567', '20'], ['00966501234567', '20'], ['1001234567', '20'], ['٠١٠٠١٢٣٤٥٦٧', '20'], ['12345', '20'], ['201001234567', '20']]
      .map(([p, cc]) => planPhone(p, cc)),
    wa: planWaText({ title: 'x', discount: 300, total: 1200, items: [{ type: 'filling', tooth: '16', description: 'حشو تجميلي', price: 500, qty: 2 },
      { type: 'clean', tooth: '', description: '', price: 500, qty: 1 }] }, { name: 'ليلى مراد', gender: 'f' }),
    waX: planWaText({ discount: 0, items: [{ type: 'root', tooth: '26', price: 2400, qty: 1 }] }, { name: 'سامي', gender: '' }),
  }; });
  assert.deepEqual(r.sums, [{ subtotal: 1500, total: 1200, done: 1000 }, { subtotal: 750, total: 750, done: 0 }, { subtotal: 200, total: 0, done: 0 },
    { subtotal: 0.5, total: 0.45, done: 0 }]);
  assert.deepEqual(r.months, ['2024-02-29', '2024-03-31', '2023-02-28', '2027-02-28', '2027-01-15', '2026-02-28', '2000-02-29', '1900-02-28', '']);
  assert.deepEqual(r.split[0], [{ due_date: '2024-01-31', amount: 300 }, { due_date: '2024-02-29', amount: 300 }, { due_date: '2024-03-31', amount: 300 }]);
  assert.deepEqual(r.split[1].map((x) => x.amount), [333.33, 333.33, 333.34]);
  assert.deepEqual(r.split[2], [16.67, 16.67, 16.67, 16.67, 16.67, 16.65]);
  assert.equal(r.split[2].reduce((s, x) => s + x, 0).toFixed(2), '100.00');
  assert.deepEqual(r.even, [2, 4, 1200, 1201, 0]);
  assert.deepEqual(r.phones, ['201001234567', '966501234567', '201001234567', '201001234567', '', '201001234567']);
  assert.equal(r.wa, 'السيدة ليلى مراد،\nخطة العلاج المقترحة من عيادة النور لطب الأسنان:\n• حشو عادي (16) — حشو تجميلي: 1,000\n• تنظيف وتلميع: 500\n' +
    '• الخصم: -300\nالإجمالي: 1,200 جنيه.\nللاستفسار أو الحجز يُرجى الرد على هذه الرسالة.');
  assert.match(r.waX, /^السيد\/السيدة سامي،\n[\s\S]*• علاج جذور \(26\): 2,400\nالإجمالي: 2,400 جنيه\./);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('a doctor builds a plan from the chart, the patient accepts it and finished items become treatments', async () => {
  const { page, errors } = await openFile(doctor.token, pts.laila.id, { tab: 'chart' });
  // two teeth need work, one is already filled
  for (const [tool, teeth] of [['needs', ['16', '26']], ['filling', ['36']]]) {
    await page.click(`.chart-tools [data-ch-tool="${tool}"]`);
    for (const n of teeth) {
      await page.locator(`.odontogram [data-tooth="${n}"] .tooth-shape`).click();
      await msg(page, `على السنة ${n}`);
    }
  }
  await page.click('#detailBody [data-ptab="plan"]');
  await page.locator('.plan-panel .pl-empty').waitFor();
  await eventually(() => page.locator('.plan-panel').innerText(), /مفيش خطط علاج لسه/);
  await eventually(() => page.locator('.plan-panel [data-in-schedule]').count(), 0, 'a doctor does not schedule installments');
  await eventually(() => page.locator('.plan-panel .in-tbl').count(), 0, 'nor sees them');

  await page.click('[data-pl-new]');
  const dlg = page.locator('dialog[open].plan-dlg');
  await dlg.waitFor();
  // one starting row: a filling at the list price
  const rows = dlg.locator('.pl-row');
  await eventually(() => rows.count(), 1);
  await eventually(() => rows.nth(0).locator('.pl-type').inputValue(), 'filling');
  await eventually(() => rows.nth(0).locator('.pl-price').inputValue(), '600');
  // the chart's teeth that need work replace it; a second press adds nothing more
  await dlg.locator('[data-pe="needs"]').click();
  await msg(page, 'اتضاف 2 بند من المخطط');
  await eventually(() => dlg.locator('.pl-row .pl-tooth').evaluateAll((els) => els.map((e) => e.value)), ['16', '26']);
  await dlg.locator('[data-pe="needs"]').click();
  await dlg.locator('.dlg-err', { hasText: 'مفيش سنة متعلّم عليها' }).waitFor();
  await eventually(() => rows.count(), 2);
  // a type with a list price brings it; one without leaves the price typed
  await rows.nth(1).locator('.pl-type').selectOption('root');
  await eventually(() => rows.nth(1).locator('.pl-price').inputValue(), '2400');
  await rows.nth(1).locator('.pl-desc').fill('قناتين');
  await dlg.locator('[data-pe="add"]').click();
  await rows.nth(2).locator('.pl-tooth').fill('11');
  await rows.nth(2).locator('.pl-price').fill('1000');
  await rows.nth(2).locator('.pl-type').selectOption('whiten');
  await eventually(() => rows.nth(2).locator('.pl-price').inputValue(), '1000', 'whitening has no list price');
  await dlg.locator('[data-pe="add"]').click();
  await rows.nth(3).locator('.pl-rm').click();
  await eventually(() => rows.count(), 3);
  await dlg.locator('#plTitle').fill('خطة الفك العلوي');
  await dlg.locator('#plDiscount').fill('٤٠٠');
  await dlg.locator('#plNotes').fill('الزيارة الأولى للحشو');
  await eventually(() => dlg.locator('.pl-ed-sub').textContent(), '4,000');
  await eventually(() => dlg.locator('.pl-ed-total').textContent(), '3,600');

  // what cannot be sent is refused on the spot
  const postsSeen = requests(page, 'POST', '/api/plans');
  for (const [field, typed, text] of [['.pl-qty', '0', 'الكمية لازم تكون رقم أكبر من صفر'], ['.pl-price', 'ألف', 'السعر لازم يكون رقم من صفر وطالع']]) {
    const box = rows.nth(2).locator(field);
    const old = await box.inputValue();
    await box.fill(typed);
    await dlg.locator('[data-pe="save"]').click();
    await dlg.locator('.dlg-err', { hasText: text }).waitFor();
    await box.fill(old);
  }
  assert.equal(postsSeen.length, 0);
  await shot(page, 'plans-editor-ar');
  await dlg.locator('[data-pe="save"]').click();
  await msg(page, 'اتحفظت الخطة');
  assert.deepEqual(postsSeen.map((p) => p.body), [{
    title: 'خطة الفك العلوي', discount: 400, notes: 'الزيارة الأولى للحشو', patient_id: pts.laila.id, items: [
      { tooth: '16', type: 'filling', description: '', qty: 1, price: 600 },
      { tooth: '26', type: 'root', description: 'قناتين', qty: 1, price: 2400 },
      { tooth: '11', type: 'whiten', description: '', qty: 1, price: 1000 }],
  }]);
  const [plan] = await plans(pts.laila.id);
  const card = page.locator(`.plan-card[data-plan="${plan.id}"]`);
  await card.waitFor();
  await eventually(() => card.locator('.pl-st').textContent(), 'مقترحة');
  await eventually(() => card.locator('.pl-sums').innerText(), /المجموع\s+4,000\s+الخصم\s+-400\s+الإجمالي بعد الخصم\s+3,600/);
  await eventually(() => page.locator('.pf-tags').innerText(), /خطة علاج شغالة/);

  await card.locator('[data-pl-accept]').click();
  await msg(page, 'المريض وافق عليها');
  await card.locator('.pl-st', { hasText: 'وافق المريض' }).waitFor();
  await eventually(() => card.locator('[data-pl-accept]').count(), 0);

  // the filling and the root canal are done: treatments at 90% of their price
  const items = Object.fromEntries(plan.items.map((x) => [x.tooth, x.id]));
  for (const tooth of ['16', '26']) {
    await card.locator(`[data-pl-done="${plan.id}:${items[tooth]}"]`).click();
    const q = page.locator('dialog[open] .confirm-text');
    await eventually(() => q.textContent(), 'تسجيل الإجراء كعلاج تم للمريض؟');
    await page.click('dialog[open] [data-c="yes"]');
    await msg(page, 'اتسجل الإجراء كعلاج للمريض');
    await card.locator(`tr[data-item="${items[tooth]}"] .pl-done-chip`).waitFor();
  }
  await eventually(() => card.locator('.pl-sums').innerText(), /اللي اتنفّذ\s+3,000/);
  // declining the question sends nothing
  const dones = requests(page, 'POST', new RegExp(`^/api/plans/${plan.id}/done$`));
  await card.locator(`[data-pl-done="${plan.id}:${items['11']}"]`).click();
  await page.click('dialog[open] [data-c="no"]');
  assert.equal(dones.length, 0);
  await shot(page, 'plans-cards-ar');

  await page.click('#detailBody [data-ptab="payments"]');
  const trRows = page.locator('#pfPanel .mtr-tbl tbody tr');
  await trRows.first().waitFor();
  const shown = (await trRows.allInnerTexts()).map((s) => s.replace(/\s+/g, ' ').trim());
  assert.equal(shown.length, 2);
  assert.ok(shown.some((s) => /حشو عادي 16 540\b/.test(s)), shown.join(' | '));
  assert.ok(shown.some((s) => /علاج جذور 26 2,160\b/.test(s)), shown.join(' | '));
  const trs = (await call(server, `/api/treatments?patient=${pts.laila.id}`, { token: owner.token })).data.treatments;
  assert.deepEqual(trs.map((x) => [x.tooth, x.cost, x.notes]).sort(), [['16', 540, ' — خطة الفك العلوي'], ['26', 2160, 'قناتين — خطة الفك العلوي']]);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('the owner schedules the rest with a down payment; the card counts every payment', async () => {
  const [plan] = await plans(pts.laila.id);
  const { page, errors } = await openFile(owner.token, pts.laila.id, { tab: 'plan' });
  await page.locator('.plan-panel .in-tbl td.empty', { hasText: 'مفيش أقساط' }).waitFor();
  await page.click(`.plan-card[data-plan="${plan.id}"] [data-pl-inst]`);
  const dlg = page.locator('dialog[open].sch-dlg');
  await dlg.waitFor();
  const el = (n) => dlg.locator(`[name="${n}"]`);
  await eventually(() => el('total').inputValue(), '3600', 'the plan total');
  await eventually(() => el('down_payment').inputValue(), '0');
  await eventually(() => el('count').inputValue(), '6');
  await eventually(() => el('start_date').inputValue(), today());

  const posts = requests(page, 'POST', '/api/installments/schedule');
  for (const [down, count] of [['3600', '3'], ['600', '0'], ['600', '61'], ['600', '2.5']]) {
    await el('down_payment').fill(down);
    await el('count').fill(count);
    await dlg.locator('[data-sd="save"]').click();
    await dlg.locator('.dlg-err', { hasText: 'راجع المبلغ، والمقدّم' }).waitFor();
  }
  assert.equal(posts.length, 0);
  // the rest after what was done and the down payment, in three months from two months ago
  const start = monthsAgo(2);
  await el('total').fill('3600');
  await el('down_payment').fill('600');
  await el('count').fill('3');
  await el('start_date').evaluate((i, v) => { i.value = v; i.dispatchEvent(new Event('change', { bubbles: true })); }, start);
  await el('note').fill('باقي الخطة');
  const due = [0, 1, 2].map((k) => { const [y, m, d] = start.split('-').map(Number); const x = new Date(y, m - 1 + k, d); return `${x.getFullYear()}-${String(x.getMonth() + 1).padStart(2, '0')}-${String(x.getDate()).padStart(2, '0')}`; });
  await eventually(async () => (await dlg.locator('.sch-preview').innerText()).replace(/\s+/g, ' ').trim(),
    `المقدّم 600 — وبعده 3 قسط: ${due.map((d) => `${dmy(d)} — 1,000`).join(' ')}`);
  await shot(page, 'plans-schedule-ar');
  await dlg.locator('[data-sd="save"]').click();
  await msg(page, 'اتعملت جدولة 3 قسط');
  assert.deepEqual(posts.map((p) => p.body), [{ patient_id: pts.laila.id, total: 3600, down_payment: 600, count: 3, start_date: start, method: 'cash', note: 'باقي الخطة', plan_id: plan.id }]);

  const rows = page.locator('.plan-panel .in-tbl tbody tr[data-inst]');
  await rows.nth(2).waitFor();
  const texts = (await rows.allInnerTexts()).map((s) => s.replace(/\s+/g, ' ').trim());
  assert.match(texts[0], new RegExp(`^1 ${dmy(due[0])} 1,000 0 1,000 متأخر من \\d+ يوم باقي الخطة`));
  assert.match(texts[1], new RegExp(`^2 ${dmy(due[1])} 1,000 0 1,000 متأخر`));
  assert.match(texts[2], new RegExp(`^3 ${dmy(due[2])} 1,000 0 1,000 (مستحق|متأخر)`));
  await eventually(() => rows.nth(0).getAttribute('class'), 'in-overdue');
  await eventually(() => page.locator('.plan-panel .in-tbl [data-xdel^="installments:"]').count(), 3, 'nothing paid: each can be deleted');
  await page.locator('.pf-tags', { hasText: 'قسط متأخر' }).waitFor();
  // billed 540 + 2,160; the down payment is tied to no treatment and still counts
  await eventually(() => cardFigures(page), (f) => {
    assert.equal(f['إجمالي العلاج'], '2,700');
    assert.equal(f['المدفوع'], '600');
    assert.match(f['الباقي'], /عليه 2,100/);
  });
  await shot(page, 'plans-installments-ar');
  assert.deepEqual(await realErrors(server, errors), []);
});

test('reception pays a due from the finance screen; overdue ones are listed apart', async () => {
  const list = await insts(pts.laila.id);
  const first = list[0];
  const { page, errors } = await open(reception.token, 'finance');
  const table = page.locator('#finInstTable');
  await table.locator(`tr[data-inst="${first.id}"]`).waitFor();
  await eventually(() => table.locator('tbody tr[data-inst]').count(), 3);
  await page.click('[data-in-filter="overdue"]');
  await page.locator('[data-in-filter="overdue"][aria-pressed="true"]').waitFor();
  // the first two are past their day; the third falls due today (or is late on the 29th-31st)
  const overdue = list.filter((x) => x.status === 'overdue').map((x) => String(x.id));
  assert.ok(overdue.length >= 2, JSON.stringify(list));
  await page.waitForFunction((n) => document.querySelectorAll('#finInstTable tbody tr[data-inst]').length === n, overdue.length);
  await eventually(() => table.locator('tbody tr[data-inst]').evaluateAll((rs) => rs.map((r) => r.dataset.inst)), overdue);
  await eventually(() => table.locator(`tr[data-inst="${first.id}"]`).innerText(), /ليلى مراد[\s\S]*1,000[\s\S]*متأخر/);

  await table.locator(`[data-in-pay="${first.id}"]`).click();
  const dlg = page.locator('dialog[open].inpay-dlg');
  await dlg.waitFor();
  await eventually(() => dlg.locator('#inPayAmount').inputValue(), '1000', 'pre-filled with the remaining');
  const pays = requests(page, 'POST', `/api/installments/${first.id}/pay`);
  for (const [typed, text] of [['1000.5', 'المبلغ أكبر من الباقي على القسط (1,000)'], ['0', 'اكتب مبلغ صحيح أكبر من صفر'], ['x', 'اكتب مبلغ صحيح أكبر من صفر']]) {
    await dlg.locator('#inPayAmount').fill(typed);
    await dlg.locator('[data-ip="save"]').click();
    await dlg.locator('.dlg-err', { hasText: text }).waitFor();
  }
  assert.equal(pays.length, 0);
  await dlg.locator('#inPayAmount').fill('400');
  await dlg.locator('[data-ip="save"]').click();
  await msg(page, 'اتسجل دفع 400');
  assert.deepEqual(pays.map((p) => p.body), [{ amount: 400, method: 'cash' }]);
  const row = table.locator(`tr[data-inst="${first.id}"]`);
  await row.locator('td', { hasText: /^600$/ }).waitFor();
  await eventually(() => row.innerText(), /1,000\s+400\s+600\s+متأخر/);
  await eventually(() => row.locator('[data-xdel]').count(), 0, 'something paid: no delete');
  await shot(page, 'plans-finance-ar');
  // the rest of it
  await row.locator('[data-in-pay]').click();
  await dlg.waitFor();
  await eventually(() => dlg.locator('#inPayAmount').inputValue(), '600');
  await dlg.locator('[data-ip="save"]').click();
  await msg(page, 'اتسجل دفع 600');
  await row.waitFor({ state: 'detached' });
  const after = (await insts(pts.laila.id)).find((x) => x.id === first.id);
  assert.equal(after.status, 'paid');
  assert.equal(after.paid_amount, 1000);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('the quotation prints under the letterhead and goes out on WhatsApp, in Arabic and English', async () => {
  const [plan] = await plans(pts.laila.id);
  for (const lang of ['ar', 'en']) {
    const { page, errors } = await openFile(owner.token, pts.laila.id, { tab: 'plan', lang });
    const card = page.locator(`.plan-card[data-plan="${plan.id}"]`);
    await card.waitFor();
    const html = await printed(page, () => card.locator('[data-pl-print]').click());
    const text = await lookAt(browser, html, `plans-quotation-${lang}`);
    if (lang === 'ar') {
      assert.match(html, /<html lang="ar" dir="rtl">/);
      assert.match(text, /عيادة النور لطب الأسنان[\s\S]*Al-Nour Dental Clinic — د. منى سامي/);
      assert.match(text, /عرض سعر — خطة الفك العلوي/);
      assert.match(text, /ليلى مراد\s+رقم الملف\s+2026-12-021/);
      assert.match(text, /1\s+16\s+حشو عادي\s+1\s+600\s+2\s+26\s+علاج جذور\s+قناتين\s+1\s+2,400\s+3\s+11\s+تبييض\s+1\s+1,000/);
      assert.match(text, /المجموع\s+4,000\s+الخصم\s+400\s+الإجمالي\s+3,600/);
      assert.match(text, /الزيارة الأولى للحشو\s+العرض ساري لمدة 30 يوماً من تاريخه\.\s+توقيع الطبيب\s+توقيع المريض\s*$/);
    } else {
      assert.match(html, /<html lang="en" dir="ltr">/);
      assert.match(text, /Quotation — خطة الفك العلوي/);
      assert.match(text, /Filling\s+1\s+600[\s\S]*Root canal\s+قناتين\s+1\s+2,400/);
      assert.match(text, /Subtotal\s+4,000\s+Discount\s+400\s+Total\s+3,600/);
      assert.match(text, /This quotation is valid for 30 days\.\s+Doctor's signature\s+Patient's signature\s*$/);
    }

    await card.locator('[data-pl-wa]').click();
    const wa = page.locator('dialog[open].wa-dlg');
    await wa.waitFor();
    const body = await wa.locator('.wa-text').inputValue();
    await eventually(() => wa.locator('.wa-phone b').textContent(), '+201001234567');
    if (lang === 'ar') {
      assert.equal(body, 'السيدة ليلى مراد،\nخطة العلاج المقترحة من عيادة النور لطب الأسنان:\n• حشو عادي (16): 600\n• علاج جذور (26) — قناتين: 2,400\n' +
        '• تبييض (11): 1,000\n• الخصم: -400\nالإجمالي: 3,600 جنيه.\nللاستفسار أو الحجز يُرجى الرد على هذه الرسالة.');
    } else {
      assert.match(body, /^Ms\. ليلى مراد,\nProposed treatment plan from عيادة النور لطب الأسنان:\n• Filling \(16\): 600\n[\s\S]*• Discount: -400\nTotal: 3,600 EGP\.\n/);
    }
    // an edit of the text goes into the link
    await wa.locator('.wa-text').fill(body + '\nشكراً');
    const href = await wa.locator('[data-wa="open"]').getAttribute('href');
    assert.equal(href, 'https://wa.me/201001234567?text=' + encodeURIComponent(body + '\nشكراً'));
    await shot(page, `plans-whatsapp-${lang}`);
    await wa.locator('[data-wa="close"]').click();

    for (const [vp, tag] of [[null, 'desktop'], [NARROW, 'narrow']]) {
      if (vp) await page.setViewportSize(vp);
      await card.scrollIntoViewIfNeeded();
      await shot(page, `plans-panel-${lang}-${tag}`);
    }
    await page.click(`.plan-card[data-plan="${plan.id}"] [data-pl-inst]`);
    await page.locator('dialog[open].sch-dlg').waitFor();
    await shot(page, `plans-schedule-${lang}-narrow`);
    await page.keyboard.press('Escape');
    await page.click(`.plan-card[data-plan="${plan.id}"] [data-pl-edit]`);
    await page.locator('dialog[open].plan-dlg').waitFor();
    // the done items are shown but cannot be changed
    await eventually(() => page.locator('dialog[open].plan-dlg .pl-row.done').count(), 2);
    await eventually(() => page.locator('dialog[open].plan-dlg .pl-row.done input:not([disabled])').count(), 0);
    await shot(page, `plans-editor-${lang}-narrow`);
    if (lang === 'en') {
      // an edit sends every row with its id, done ones too, so nothing is dropped or doubled
      const dlg = page.locator('dialog[open].plan-dlg');
      await dlg.locator('.pl-row:not(.done) .pl-price').fill('1200');
      await eventually(() => dlg.locator('.pl-ed-total').textContent(), '3,800');
      const puts = requests(page, 'PUT', `/api/plans/${plan.id}`);
      await dlg.locator('[data-pe="save"]').click();
      await msg(page, 'Plan saved');
      assert.deepEqual(puts.map((p) => p.body), [{ title: 'خطة الفك العلوي', discount: 400, notes: 'الزيارة الأولى للحشو', status: 'accepted',
        items: plan.items.map((x) => ({ tooth: x.tooth, type: x.type, description: x.description, qty: 1, price: x.tooth === '11' ? 1200 : x.price, id: x.id })) }]);
      const [again] = await plans(pts.laila.id);
      assert.deepEqual(again.items.map((x) => [x.id, x.price, x.status]), plan.items.map((x) => [x.id, x.tooth === '11' ? 1200 : x.price, x.status]));
      await card.locator('.pl-sums', { hasText: '3,800' }).waitFor();
    } else {
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(await realErrors(server, errors), []);
  }
});

test('the price list, deleting an unpaid installment, and reception scheduling held for approval', async () => {
  const { page, errors } = await openFile(owner.token, pts.laila.id, { tab: 'plan' });
  await page.click('[data-pl-prices]');
  const pd = page.locator('dialog[open].prices-dlg');
  await pd.waitFor();
  await eventually(() => pd.locator('input').evaluateAll((els) => els.map((e) => [e.name, e.value])), [['checkup', ''], ['filling', '600'],
    ['filling_root', ''], ['root', '2400'], ['extract', ''], ['crown', '3000'], ['implant', ''], ['clean', ''], ['ortho', ''], ['whiten', ''], ['other', '']]);
  const puts = requests(page, 'PUT', '/api/plans/prices');
  await pd.locator('[name="crown"]').fill('تلاتة آلاف');
  await pd.locator('[data-pp="save"]').click();
  await pd.locator('.dlg-err', { hasText: 'السعر لازم يكون رقم' }).waitFor();
  assert.equal(puts.length, 0);
  await pd.locator('[name="crown"]').fill('3,200');
  await pd.locator('[name="extract"]').fill('٣٥٠');
  await pd.locator('[data-pp="save"]').click();
  await msg(page, 'اتحفظت قائمة الأسعار');
  assert.deepEqual(puts.map((p) => p.body), [{ prices: { checkup: 0, filling: 600, filling_root: 0, root: 2400, extract: 350, crown: 3200, implant: 0, clean: 0, ortho: 0, whiten: 0, other: 0 } }]);
  assert.equal((await call(server, '/api/plans/prices', { token: doctor.token })).data.prices.extract, 350);

  // an installment with nothing paid on it can go, after a question
  const before = await insts(pts.laila.id);
  const last = before[before.length - 1];
  assert.equal(last.paid_amount, 0);
  await page.click(`.in-tbl [data-xdel="installments:${last.id}"]`);
  await eventually(() => page.locator('dialog[open] .confirm-text').textContent(), new RegExp(`^تحذف قسط 1,000 المستحق يوم ${dmy(last.due_date)} للمريض ليلى مراد؟`));
  await page.click('dialog[open] [data-c="yes"]');
  await page.locator(`.in-tbl tr[data-inst="${last.id}"]`).waitFor({ state: 'detached' });
  assert.deepEqual((await insts(pts.laila.id)).map((x) => x.id), before.slice(0, -1).map((x) => x.id));

  // a refund from the money tab of part of what paid the first one makes it owed again, in the plan tab too
  const first = before[0];
  const pay = (await call(server, '/api/payments', { token: owner.token })).data.payments
    .find((x) => x.patient_id === pts.laila.id && x.amount === 600 && x.note.startsWith('قسط مستحق'));
  assert.equal(pay.note, `قسط مستحق ${dmy(first.due_date)}`);
  await page.click('#detailBody [data-ptab="payments"]');
  await page.click(`#pfPanel [data-m-refund="${pay.id}"]`);
  const rf = page.locator('dialog[open].refund-dlg');
  await rf.locator('#rfAmount').fill('200');
  await rf.locator('#rfReason').fill('خطأ في المبلغ');
  await rf.locator('[data-rf="save"]').click();
  await msg(page, 'اترد 200');
  await page.click('#detailBody [data-ptab="plan"]');
  const row = page.locator(`.in-tbl tr[data-inst="${first.id}"]`);
  await row.locator('td', { hasText: /^800$/ }).waitFor();
  await eventually(async () => (await row.innerText()).replace(/\s+/g, ' '), /1,000 800 200 متأخر/);
  await eventually(() => row.locator('[data-in-pay]').count(), 1, 'it can be paid again');
  assert.deepEqual(await realErrors(server, errors), []);

  // reception's schedule waits for a manager; the dialog starts from what is left on the treatments
  const rs = await openFile(reception.token, pts.laila.id, { tab: 'plan' });
  await rs.page.click('.plan-panel [data-in-schedule]');
  const dlg = rs.page.locator('dialog[open].sch-dlg');
  await dlg.waitFor();
  await eventually(() => dlg.locator('[name="total"]').inputValue(), '2700', 'the 540 and 2,160 of the done items, nothing paid on them');
  await dlg.locator('[name="count"]').fill('2');
  await dlg.locator('[data-sd="save"]').click();
  await msg(rs.page, '⌛');
  await dlg.waitFor({ state: 'detached' });
  assert.equal((await insts(pts.laila.id)).length, before.length - 1, 'nothing scheduled before approval');
  assert.deepEqual(await realErrors(server, rs.errors), []);
});

test('a long list of installments due is drawn 200 rows at a time', async () => {
  for (let k = 0; k < 4; k++) {
    await post('/api/installments/schedule', { patient_id: pts.sami.id, total: 6000, down_payment: 0, count: 60, start_date: today() });
  }
  const open_ = (await call(server, '/api/installments?filter=open', { token: owner.token })).data.installments.length;
  assert.ok(open_ > 240, String(open_));
  const { page, errors } = await open(owner.token, 'finance');
  const rows = page.locator('#finInstTable tbody tr[data-inst]');
  await page.locator('#finInstTable .more-row').waitFor();
  await eventually(() => rows.count(), 200);
  await eventually(() => page.locator('#finInstTable .more-row').innerText(), new RegExp(`ظاهر 200 من ${open_}`));
  await page.click('[data-in-more]');
  await page.locator('#finInstTable .more-row').waitFor({ state: 'detached' });
  await eventually(() => rows.count(), open_);
  assert.deepEqual(await realErrors(server, errors), []);
});
