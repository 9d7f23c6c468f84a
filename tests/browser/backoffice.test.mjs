// The back office on the screens: the stock list marks low items and its
// +1/-1 buttons send the new quantity (never below zero); staff are added
// with a shift of two times; expenses and materials purchases are recorded;
// the salaries view shows a doctor's commission net of lab costs, pays after a
// confirmation and "Add salary" records and pays; the profit-and-loss panel
// shows the server's figures, prints with the letterhead and exports a
// workbook that LibreOffice opens with the right sheets, numbers as numbers
// and right-to-left in Arabic. Looked at in Arabic and English, desktop and narrow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readZip } from '../client/zip.mjs';
import { startServer, launchBrowser, createOwner, createUser, call, realErrors, shot, requests, msg, printed, today, postOk, openView, eventually } from './harness.mjs';

let server, browser, owner, doctor, work;
const sessions = [];
const pts = {};
const MONTH = today().slice(0, 7);
const NARROW = { width: 420, height: 860 };

const post = (path, body, token = owner.token, method = 'POST') => postOk(server, path, body, token, method);
const open = (token, view, opts) => openView(browser, server, sessions, token, view, opts);

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  work = mkdtempSync(join(tmpdir(), 'odonix-books-'));
  owner = await createOwner(server);
  doctor = await createUser(server, owner.token, 'dr_hany', 'doctor', 'hany-pass-1', 'هاني رمزي');
  await call(server, '/api/settings', { method: 'PUT', token: owner.token, body: { clinic: 'عيادة النور لطب الأسنان', clinic_en: 'Al-Nour Dental Clinic' } });
  for (const [key, name, phone] of [['salma', 'سلمى حسن', '01001234567'], ['omar', 'عمر فاروق', '01112223334']]) {
    pts[key] = (await post('/api/patients', { name, phone })).id;
  }
});
after(async () => {
  for (const s of sessions) await s.context.close();
  await browser?.close();
  await server?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/* --------------------------------------------------------- reading workbooks */
// LibreOffice converts in a profile of its own, so a running office elsewhere is left alone.
function soffice(file, to, outDir) {
  const r = spawnSync('soffice', ['-env:UserInstallation=file://' + join(work, 'lo-profile'), '--headless', '--convert-to', to,
    '--outdir', outDir, file], { encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, 'soffice: ' + r.stderr);
  return r.stdout;
}
// Every sheet as CSV (one file per sheet), text cells quoted, so a number is
// told from a text that looks like one: {sheet name: [[cell, ...], ...]}.
function sheetsAsCsv(file) {
  const out = mkdtempSync(join(work, 'csv-'));
  soffice(file, 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true,false,false,false,-1', out);
  const base = file.split('/').pop().replace(/\.xlsx$/, '');
  const sheets = {};
  for (const f of readdirSync(out)) {
    const name = f.slice(base.length + 1, -4);
    sheets[name] = parseCsv(readFileSync(join(out, f), 'utf8').replace(/\r\n/g, '\n'));
  }
  return sheets;
}
// Rows of CSV text; quoted cells (which may hold line breaks) come back as
// {text}, the others as their raw text.
function parseCsv(text) {
  const rows = [];
  let row = [], i = 0;
  while (i < text.length) {
    if (text[i] === '"') {
      let s = '';
      for (i++; i < text.length; i++) {
        if (text[i] === '"' && text[i + 1] === '"') { s += '"'; i++; } else if (text[i] === '"') { i++; break; } else s += text[i];
      }
      row.push({ text: s });
    } else {
      let j = i;
      while (j < text.length && text[j] !== ',' && text[j] !== '\n') j++;
      row.push(text.slice(i, j));
      i = j;
    }
    if (text[i] === ',') { i++; if (i === text.length || text[i] === '\n') row.push(''); }
    if (text[i] === '\n' || i >= text.length) { rows.push(row); row = []; i++; }
  }
  return rows;
}
// The right-to-left flag of each sheet as LibreOffice saves the workbook again.
function rtlAfterLibreOffice(file) {
  const out = mkdtempSync(join(work, 'xlsx-'));
  soffice(file, 'xlsx:Calc MS Excel 2007 XML', out);
  const files = Object.fromEntries(readZip(readFileSync(join(out, file.split('/').pop()))).map((e) => [e.name, e.data]));
  return Object.keys(files).filter((n) => /^xl\/worksheets\/sheet\d+\.xml$/.test(n)).sort().map((n) => {
    const m = /<sheetView [^>]*rightToLeft="(true|false|1|0)"/.exec(files[n].toString('utf8'));
    return !!m && (m[1] === 'true' || m[1] === '1');
  });
}
async function workbookFile(page, name, sheets, rtl) {
  const bytes = await page.evaluate(async ([s, r]) => {
    const { xlsxWorkbook } = await import('/static/kit/workbook.js');
    return Array.from(xlsxWorkbook(s, r));
  }, [sheets, rtl]);
  const file = join(work, name);
  writeFileSync(file, Buffer.from(bytes));
  return file;
}

/* ------------------------------------------------------------------ tests */
test('pure rules: months, change percents, stock steps, expense categories and the workbook pieces', async () => {
  const { page, errors } = await open(owner.token, null);
  const r = await page.evaluate(async () => {
    const { crc32, xlsxCol, xlsxSheetNames, xlsxText } = await import('/static/kit/workbook.js');
    const { boNum, expCatOf, expCatOfTitle, invStep, pctChange, shiftMonth } = await import('/static/screens/office.js');
    return {
    shift: [['2026-01', -1], ['2026-12', 1], ['2026-11', -13], ['2026-03', 25], ['2026-05', 0], ['bad', 1]].map(([m, n]) => shiftMonth(m, n)),
    pct: [[120, 100], [80, 100], [100, 0], [0, 0], [-50, -100], [-150, -100], [100, 100], [101, 300]].map(([a, b]) => pctChange(a, b)),
    step: [[5, 1], [0, -1], [1, -1], [0.5, -1], [2.3, 1], ['', 1], [null, -1]].map(([q, d]) => invStep(q, d)),
    cat: ['Electricity', 'إيجار العيادة الشهري', ' Burs ', 'something else', ''].map(expCatOfTitle),
    fold: ['rent', '', 'nonsense', 'other'].map(expCatOf),
    num: ['', '12', '١٢٫٥', '12.5', '1,250', '-3', 'abc', '1e3'].map((s) => { const v = boNum(s); return v === null ? 'null' : isNaN(v) ? 'NaN' : v; }),
    names: xlsxSheetNames(['Items', 'items', '', 'a[b]c:d*e?f/g\\h', 'x'.repeat(40), 'Items']),
    cols: [0, 25, 26, 51, 701, 702].map(xlsxCol),
    crc: crc32(new TextEncoder().encode('123456789')).toString(16),
    text: xlsxText('a&b<c>"d"\u0001\u0007\te\nf\r'),
  }; });
  assert.deepEqual(r.shift, ['2025-12', '2027-01', '2025-10', '2028-04', '2026-05', '']);
  assert.deepEqual(r.pct, [20, -20, null, null, 50, -50, 0, -66]);
  assert.deepEqual(r.step, [6, 0, 0, 0, 3.3, 1, 0]);
  assert.deepEqual(r.cat, ['utilities', 'rent', 'supplies', '', '']);
  assert.deepEqual(r.fold, ['rent', 'other', 'other', 'other']);
  assert.deepEqual(r.num, ['null', 12, 12.5, 12.5, 1250, -3, 'NaN', 'NaN']);
  assert.deepEqual(r.names, ['Items', 'items 2', 'Sheet', 'a b c d e f g h', 'x'.repeat(28), 'Items 3']);
  assert.deepEqual(r.cols, ['A', 'Z', 'AA', 'AZ', 'ZZ', 'AAA']);
  assert.equal(r.crc, 'cbf43926');
  assert.equal(r.text, 'a&amp;b&lt;c&gt;&quot;d&quot;\te\nf\r');
  assert.deepEqual(await realErrors(server, errors), []);
});

test('the workbook writer: LibreOffice opens it with every sheet, numbers as numbers, text kept as text, right-to-left only when asked', async () => {
  const { page, errors } = await open(owner.token, null);
  const sheets = [
    { name: 'المدفوعات', widths: [20, 12, 12], rows: [['الاسم', 'المبلغ', 'رقم الملف'], ['سلمى & "عمر" <ب>', 1500.75, '007'], ['Omar', -200, '12'], ['', 0, 1e21]] },
    { name: 'Trend/2026', widths: [], rows: [['Month', 'Net'], ['2026-11', 3.5], ['line\nbreak', NaN]] },
  ];
  for (const [rtl, name] of [[true, 'writer-ar.xlsx'], [false, 'writer-en.xlsx']]) {
    const file = await workbookFile(page, name, sheets, rtl);
    const got = sheetsAsCsv(file);
    assert.deepEqual(Object.keys(got).sort(), ['Trend 2026', 'المدفوعات']);
    assert.deepEqual(got['المدفوعات'], [
      [{ text: 'الاسم' }, { text: 'المبلغ' }, { text: 'رقم الملف' }],
      [{ text: 'سلمى & "عمر" <ب>' }, '1500.75', { text: '007' }],   // a code that looks like a number stays text
      [{ text: 'Omar' }, '-200', { text: '12' }],
      ['', '0', '1E+021'],
    ]);
    // a value that is not a finite number is written as text
    assert.deepEqual(got['Trend 2026'].slice(1, 2), [[{ text: '2026-11' }, '3.5']]);
    assert.deepEqual(got['Trend 2026'][2][1], { text: 'NaN' });
    assert.deepEqual(rtlAfterLibreOffice(file), [rtl, rtl]);
  }
  assert.deepEqual(await realErrors(server, errors), []);
});

test('inventory: the low-stock row and chip, +1 and -1 send the new quantity and never go below zero', async () => {
  const items = {};
  for (const [key, body] of [
    ['gloves', { name: 'جوانتي', qty: 5, reorder_level: 5, unit: 'علبة', category: 'حماية', buy_price: 120 }],
    ['composite', { name: 'كومبوزيت', qty: 10, reorder_level: 2, unit: 'سرنجة', category: 'حشو', buy_price: 450, sell_price: 0, expiry: '2027-06-30', batch: 'LOT-77' }],
    ['burs', { name: 'فريزة ماسية', qty: 1, reorder_level: 0, unit: 'قطعة', supplier: 'مورد القاهرة' }],
  ]) items[key] = (await post('/api/inventory', body)).id;
  const { page, errors } = await open(owner.token, 'inventory');
  const row = (k) => page.locator(`#invTable tr[data-inv="${items[k]}"]`);
  await row('gloves').waitFor();
  const lowOf = async (k) => (await row(k).getAttribute('class') || '').includes('inv-low') && (await row(k).locator('.inv-low-chip').count()) === 1;
  await eventually(async () => [await lowOf('gloves'), await lowOf('composite'), await lowOf('burs')], [true, false, false]);
  await eventually(() => row('composite').locator('.inv-q').innerText(), /10\s+سرنجة/);
  await shot(page, 'backoffice-inventory-ar');

  const puts = requests(page, 'PUT', /^\/api\/inventory\/\d+$/);
  // +1 lifts the gloves above their reorder level; -1 takes the last bur, and then nothing more
  await row('gloves').locator('[data-inv-step="1"]').click();
  await page.waitForFunction((id) => !document.querySelector(`#invTable tr[data-inv="${id}"]`).classList.contains('inv-low'), items.gloves);
  await row('burs').locator('[data-inv-step="-1"]').click();
  await page.waitForFunction((id) => document.querySelector(`#invTable tr[data-inv="${id}"]`).classList.contains('inv-low'), items.burs);
  await eventually(() => row('burs').locator('[data-inv-step="-1"]').isDisabled(), true);
  await eventually(() => puts.map((p) => [p.path, p.body.qty]), [[`/api/inventory/${items.gloves}`, 6], [`/api/inventory/${items.burs}`, 0]]);
  const inv = (await call(server, '/api/inventory', { token: owner.token })).data.inventory;
  const q = Object.fromEntries(inv.map((x) => [x.id, [x.qty, x.low]]));
  assert.deepEqual([q[items.gloves], q[items.composite], q[items.burs]], [[6, false], [10, false], [0, true]]);
  // the bell counts the low items
  await page.locator('#bellBadge').waitFor({ state: 'visible' });

  // a new item from the form: a negative quantity is refused before sending
  const posts = requests(page, 'POST', '/api/inventory');
  await page.fill('#invForm [name="name"]', 'قطن');
  await page.fill('#invForm [name="qty"]', '-2');
  await page.click('#invForm [type="submit"]');
  await msg(page, 'اكتب رقم صحيح من صفر وطالع');
  await page.fill('#invForm [name="qty"]', '٤');
  await page.fill('#invForm [name="unit"]', 'كيس');
  await page.fill('#invForm [name="reorder_level"]', '4');
  await page.click('#invForm [type="submit"]');
  await page.locator('#invTable tr.inv-low', { hasText: 'قطن' }).waitFor();
  assert.equal(posts.length, 1);
  assert.equal(posts[0].body.qty, 4);
  await eventually(() => page.inputValue('#invForm [name="name"]'), '');

  const en = await open(owner.token, 'inventory', { lang: 'en' });
  await en.page.locator('#invTable .inv-low-chip', { hasText: 'Low stock' }).first().waitFor();
  await shot(en.page, 'backoffice-inventory-en');
  await en.page.setViewportSize(NARROW);
  await shot(en.page, 'backoffice-inventory-en-narrow');
  assert.deepEqual(await realErrors(server, errors.concat(en.errors)), []);
});

test('staff: a shift of two times is sent as one text, a single time is refused, an overnight shift is kept', async () => {
  const { page, errors } = await open(owner.token, 'employees');
  const posts = requests(page, 'POST', '/api/employees');
  const form = page.locator('#empForm');
  await form.locator('[name="name"]').fill('منى سعيد');
  await form.locator('[name="role_title"]').fill('تمريض');
  await form.locator('.sh-from').evaluate((el) => { el.value = '20:00'; el.dispatchEvent(new Event('change', { bubbles: true })); });
  await form.locator('[type="submit"]').click();
  await msg(page, 'اكتب ميعاد بداية ونهاية الشيفت الاتنين');
  assert.equal(posts.length, 0);
  await form.locator('.sh-to').evaluate((el) => { el.value = '02:00'; el.dispatchEvent(new Event('change', { bubbles: true })); });
  await form.locator('[name="salary"]').fill('4500');
  await form.locator('[name="commission_pct"]').fill('120');
  await form.locator('[type="submit"]').click();
  await msg(page, 'النسبة من 0 لـ 100');
  await form.locator('[name="commission_pct"]').fill('0');
  await form.locator('[type="submit"]').click();
  await page.locator('#empTable tr', { hasText: 'منى سعيد' }).waitFor();
  assert.equal(posts.length, 1);
  assert.deepEqual([posts[0].body.schedule, posts[0].body.salary, posts[0].body.commission_pct], ['20:00 - 02:00', 4500, 0]);
  await shot(page, 'backoffice-staff-ar');
  assert.deepEqual(await realErrors(server, errors), []);
});

test('expenses: an expense takes today when no date is chosen, a purchase stocks the inventory, the month bars add up', async () => {
  const { page, errors } = await open(owner.token, 'expenses');
  const eposts = requests(page, 'POST', '/api/expenses');
  const f = page.locator('#expForm');
  await f.locator('[name="title"]').fill('Electricity');
  await eventually(() => f.locator('[name="category"]').inputValue(), 'utilities');   // the description chose the category
  await f.locator('[name="amount"]').fill('850');
  await f.locator('[name="date"]').evaluate((el) => { el.value = ''; });
  await f.locator('[type="submit"]').click();
  await page.locator('#expTable tr', { hasText: 'Electricity' }).waitFor();
  assert.deepEqual(eposts.map((p) => [p.body.title, p.body.amount, p.body.category, p.body.date]), [['Electricity', 850, 'utilities', today()]]);

  const qtyOf = async (name) => (await call(server, '/api/inventory', { token: owner.token })).data.inventory.filter((x) => x.name === name).map((x) => x.qty);
  const before = await qtyOf('كومبوزيت');
  const sposts = requests(page, 'POST', '/api/supplies');
  const s = page.locator('#supForm');
  await s.locator('[name="sup_item"]').fill('كومبوزيت');
  await eventually(() => s.locator('[name="unit"]').inputValue(), 'سرنجة');   // the catalogue filled the unit
  await s.locator('[name="qty"]').fill('2');
  await s.locator('[name="unit_price"]').fill('35.5');
  await eventually(() => page.locator('#supTotal').innerText(), 'الإجمالي: 71');
  await s.locator('[type="submit"]').click();
  await page.locator('#expTable tr', { hasText: 'كومبوزيت' }).waitFor();
  assert.equal(sposts.length, 1);
  assert.deepEqual([sposts[0].body.qty, sposts[0].body.unit_price, sposts[0].body.add_to_inventory], [2, 35.5, true]);
  await page.waitForFunction(() => document.getElementById('expTotal').textContent === '921');
  await eventually(() => page.locator('#expSummary .bo-bar').count(), 2);
  // the item of that exact name got the two units; no second item was made
  assert.deepEqual(await qtyOf('كومبوزيت'), before.length ? [before[0] + 2] : [2]);
  await shot(page, 'backoffice-expenses-ar');

  // a receptionist's expense is held for approval: the pending note shows, not "saved", and nothing is booked yet
  const rec = await createUser(server, owner.token, 'nour', 'receptionist', 'nour-pass-1', 'نور');
  const r = await open(rec.token, 'expenses');
  const rf = r.page.locator('#expForm');
  await rf.locator('[name="title"]').fill('ضيافة');
  await rf.locator('[name="amount"]').fill('120');
  await rf.locator('[type="submit"]').click();
  await r.page.locator('#msg.pending').waitFor();
  await eventually(() => r.page.locator('#msg').innerText(), (text) => assert.doesNotMatch(text, /اتسجل المصروف/));
  const booked = (await call(server, '/api/expenses', { token: owner.token })).data.expenses;
  assert.ok(!booked.some((x) => x.title === 'ضيافة'), 'held, not booked');
  assert.equal(await r.page.locator('#expTable tr', { hasText: 'ضيافة' }).count(), 0);
  assert.deepEqual(await realErrors(server, errors.concat(r.errors)), []);
});

test('salaries: a doctor earns 10% of production net of lab costs, pays after a confirmation, and "Add salary" records and pays', async () => {
  const dr = (await post('/api/employees', { name: 'د. هاني رمزي', role_title: 'طبيب أسنان', salary: 8000, commission_pct: 10, user_id: doctor.id })).id;
  const d = today();
  await post('/api/treatments', { patient_id: pts.salma, type: 'crown', tooth: '16', cost: 3000, date: d, doctor_id: doctor.id }, doctor.token);
  await post('/api/treatments', { patient_id: pts.omar, type: 'root', tooth: '36', cost: 2000, date: d, doctor_id: doctor.id }, doctor.token);
  await post('/api/lab', { patient_id: pts.salma, lab_name: 'معمل الدقة', work_type: 'crown_zirconia', teeth: '16', cost: 1200, doctor_id: doctor.id, sent_date: d });
  const { page, errors } = await open(owner.token, 'salaries');
  const row = page.locator(`#salTable tr[data-sal="${dr}"]`);
  await row.waitFor();
  await eventually(() => row.locator('td').allInnerTexts(), (cells) => {
    assert.match(cells[2], /^5,000\s+ناقص معمل 1,200$/);
    assert.deepEqual(cells.slice(3, 7), ['380', '0', '0', '8,380']);
  });
  await shot(page, 'backoffice-salaries-ar');

  // deductions and additions, then paying after the confirmation that names the net
  await row.locator('[data-sl-edit]').click();
  await page.fill('dialog [name="deductions"]', '300');
  await page.fill('dialog [name="adjustments"]', '150');
  await page.click('dialog [data-dlg-save]');
  await page.waitForFunction((id) => document.querySelector(`#salTable tr[data-sal="${id}"] td:nth-child(7)`).innerText === '8,230', dr);
  await row.locator('[data-sl-pay]').click();
  await page.locator('dialog .confirm-text', { hasText: '8,230' }).waitFor();
  await page.click('dialog [data-c="yes"]');
  await row.locator('.sal-paid').waitFor();
  const exp = (await call(server, '/api/expenses', { token: owner.token })).data.expenses;
  assert.ok(exp.some((x) => x.category === 'salaries' && x.amount === 8230 && x.date === d), JSON.stringify(exp));

  // "Add salary" for a new name, paid today; a later pay date only records it
  const paysSeen = requests(page, 'POST', /^\/api\/salaries\/\d+\/pay$/);
  for (const [name, amount, date] of [['سعاد علي', '3000', d], ['كريم حسن', '2500', '2099-01-01']]) {
    await page.click('[data-sl-add]');
    await page.selectOption('dialog [name="person"]', 'new');
    await page.fill('dialog [name="new_name"]', name);
    await page.fill('dialog [name="job"]', 'استقبال');
    await page.fill('dialog [name="amount"]', amount);
    await page.fill('dialog [name="deduction"]', '100');
    await page.locator('dialog [name="pay_date"]').evaluate((el, v) => { el.value = v; el.dispatchEvent(new Event('change', { bubbles: true })); }, date);
    if (amount === '3000') await shot(page, 'backoffice-add-salary-ar');
    await page.click('dialog [data-dlg-save]');
    await page.locator('#salTable tr', { hasText: name }).waitFor();
  }
  const sal = (await call(server, '/api/salaries?month=' + MONTH, { token: owner.token })).data.salaries.rows;
  const by = Object.fromEntries(sal.map((r) => [r.name, [r.base, r.deductions, r.net, r.paid]]));
  assert.deepEqual(by['سعاد علي'], [3000, 100, 2900, true]);
  assert.deepEqual(by['كريم حسن'], [2500, 100, 2400, false]);
  assert.equal(paysSeen.length, 1);
  await page.locator('#salTable tr', { hasText: 'سعاد علي' }).locator('.sal-paid').waitFor();
  await shot(page, 'backoffice-salaries-ar-after');
  await page.setViewportSize(NARROW);
  await shot(page, 'backoffice-salaries-ar-narrow');

  const en = await open(owner.token, 'salaries', { lang: 'en' });
  await en.page.locator(`#salTable tr[data-sal="${dr}"] .sal-paid`, { hasText: 'Paid' }).waitFor();
  await shot(en.page, 'backoffice-salaries-en');
  await en.page.setViewportSize(NARROW);
  await shot(en.page, 'backoffice-salaries-en-narrow');
  assert.deepEqual(await realErrors(server, errors.concat(en.errors)), []);
});

test('profit and loss: cards from the server, months back and forth, print with the letterhead, and the workbook export', async () => {
  await post('/api/payments', { patient_id: pts.salma, amount: 2500, method: 'cash', date: today() });
  await post('/api/payments', { patient_id: pts.omar, amount: 1200, method: 'wallet', date: today() });
  await post('/api/expenses', { title: 'إيجار العيادة الشهري', amount: 6000, category: 'rent', date: today() });
  const api = (await call(server, '/api/pnl?month=' + MONTH, { token: owner.token })).data;
  const { page, errors } = await open(owner.token, 'reports');
  await page.locator('#pnlPanel .pnl-cards').waitFor();
  const card = async (k) => (await page.locator(`#pnlPanel [data-card="${k}"] b`).innerText());
  const fmt = (n) => Number(n).toLocaleString('en-US', { maximumFractionDigits: 2 });
  await eventually(async () => [await card('pnl_income'), await card('pnl_expenses'), await card('pnl_net'), await card('pnl_ytd')],
    [fmt(api.income), fmt(api.expenses), fmt(api.net), fmt(api.ytd.net)]);
  await eventually(() => page.locator('#pnlPanel .pnl-tm').count(), 6);
  await eventually(() => page.locator('#pnlPanel .pnl-tm').last().getAttribute('data-month'), MONTH);
  await eventually(() => page.locator('#pnlPanel [data-info="receivable"]').innerText(), fmt(api.receivable));
  await shot(page, 'backoffice-pnl-ar');

  // the previous month, then back
  const gets = requests(page, 'GET', '/api/pnl');
  await page.click('#pnlPanel [data-bo-month][data-step="-1"]');
  await page.waitForFunction((m) => document.querySelector('#pnlPanel .pnl-tm:last-child')?.getAttribute('data-month') === m, api.prev.month);
  await page.click('#pnlPanel [data-bo-month][data-step="1"]');
  await page.waitForFunction((m) => document.querySelector('#pnlPanel .pnl-tm:last-child')?.getAttribute('data-month') === m, MONTH);
  await eventually(() => gets.length, 2);

  const html = await printed(page, () => page.click('#pnlPanel [data-pnl-print]'));
  assert.match(html, /dir="rtl"/);
  assert.match(html, /عيادة النور لطب الأسنان/);
  assert.match(html, /الأرباح والخسائر/);
  assert.ok(html.includes(fmt(api.net)));

  // the export: the file the browser receives, opened by LibreOffice
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#pnlPanel [data-pnl-export]')]);
  assert.equal(download.suggestedFilename(), `profit-loss-${MONTH}.xlsx`);
  const file = join(work, download.suggestedFilename());
  await download.saveAs(file);
  const sheets = sheetsAsCsv(file);
  assert.deepEqual(Object.keys(sheets).sort(), ['آخر ٦ شهور', 'البنود ' + MONTH].sort());
  const items = sheets['البنود ' + MONTH];
  const amountOf = (label) => { const r = items.find((c) => c[0].text === label); return r && Number(r[2]); };
  assert.equal(amountOf('الإيرادات'), api.income);
  assert.equal(amountOf('المصروفات'), -api.expenses);
  assert.equal(amountOf('صافي الربح'), api.net);
  assert.equal(amountOf('إيرادات — كاش'), 2500);
  assert.equal(amountOf('مصروفات — إيجار'), -6000);
  const trend = sheets['آخر ٦ شهور'];
  assert.equal(trend.length, 7);
  assert.deepEqual(trend[6].map((c) => (typeof c === 'string' ? Number(c) : c.text)), [MONTH, api.income, api.expenses, api.net]);
  assert.deepEqual(rtlAfterLibreOffice(file), [true, true]);

  await page.setViewportSize(NARROW);
  await shot(page, 'backoffice-pnl-ar-narrow');
  const en = await open(owner.token, 'reports', { lang: 'en' });
  await en.page.locator('#pnlPanel .pnl-cards').waitFor();
  await shot(en.page, 'backoffice-pnl-en');
  const [dl] = await Promise.all([en.page.waitForEvent('download'), en.page.click('#pnlPanel [data-pnl-export]')]);
  const enFile = join(work, 'en-' + dl.suggestedFilename());
  await dl.saveAs(enFile);
  assert.deepEqual(Object.keys(sheetsAsCsv(enFile)).sort(), ['Items ' + MONTH, 'Six months']);
  assert.deepEqual(rtlAfterLibreOffice(enFile), [false, false]);
  await en.page.setViewportSize(NARROW);
  await shot(en.page, 'backoffice-pnl-en-narrow');
  assert.deepEqual(await realErrors(server, errors.concat(en.errors)), []);
});
