// Clinic operations on the screens: a lab is registered and priced, an order's
// cost is filled from the lab's price times the teeth, a payment is recorded
// and the statement runs to the remaining balance; the patient file lists the
// order. The board shows the day per room as a list and as a timeline, a
// stage action on one page reaches a second open page without a reload, the
// rooms dialog names the rooms and the appointment and queue forms pick them.
// Looked at in Arabic and English, desktop and narrow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, signedIn, realErrors, shot, requests, msg, printed, today, postOk, openView, pickPatient, eventually } from './harness.mjs';

let server, browser, owner, doctor, reception;
const pts = {};
const sessions = [];


const post = (path, body, token = owner.token, method = 'POST') => postOk(server, path, body, token, method);

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'كريم عادل');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
  await call(server, '/api/settings', { method: 'PUT', token: owner.token, body: { clinic: 'عيادة النور لطب الأسنان', clinic_en: 'Al-Nour Dental Clinic' } });
  for (const [key, name, phone] of [['salma', 'سلمى حسن', '01001234567'], ['omar', 'عمر فاروق', '01112223334'],
    ['hoda', 'هدى ناصر', '01099887766'], ['ali', 'علي منصور', '01234567890']]) {
    pts[key] = { id: (await post('/api/patients', { name, phone, allergies: key === 'omar' ? 'بنسلين' : '' })).id, name };
  }
});
after(async () => {
  for (const s of sessions) await s.context.close();
  await browser?.close();
  await server?.stop();
});

const open = (token, view, opts) => openView(browser, server, sessions, token, view, opts);

test('pure rules: WhatsApp links, teeth and costs, lanes, stage actions and the grid range', async () => {
  const { page, errors } = await open(owner.token, null);
  const r = await page.evaluate(async () => {
    const { boardActions, boardLanes, boardRange } = await import('/static/screens/board.js');
    const { labCost, labOrdersShown, labOverdue, labWaLink, toothCount } = await import('/static/screens/lab.js');
    return {
    wa: ['01001234567', '00201001234567', '+20 100 123 4567', '٠١٠٠١٢٣٤٥٦٧', '', 'none'].map((p) => labWaLink(p)).concat([labWaLink('0501234567', '966')]),
    teeth: ['', '11', '11 12', '11,12, 21', '١١ ١٢', 'upper 11-13'].map(toothCount),
    cost: [
      labCost({ crown_zirconia: 1500 }, 'crown_zirconia', '11 12 21'),   // per tooth
      labCost({ crown_zirconia: 1500 }, 'crown_zirconia', ''),           // at least one tooth
      labCost({ night_guard: 800 }, 'night_guard', '11 12 21'),          // priced per piece
      labCost({ veneer: 333.33 }, 'veneer', '11 21 31'),                 // rounded to 2 decimals
      labCost({ crown_zirconia: 1500 }, 'bridge', '11 12'),              // not priced by this lab
      labCost(null, 'bridge', '11'),
    ],
    overdue: [
      labOverdue({ due_date: '2026-01-01', status: 'received' }, '2026-01-02'),
      labOverdue({ due_date: '2026-01-01', status: 'remake' }, '2026-01-02'),
      labOverdue({ due_date: '2026-01-02', status: 'sent' }, '2026-01-02'),
      labOverdue({ due_date: '', status: 'sent' }, '2026-01-02'),
    ],
    shown: [['', 'open'], ['', 'all'], ['2', 'open']].map(([l, w]) => labOrdersShown([
      { id: 1, lab_id: 1, status: 'sent' }, { id: 2, lab_id: 2, status: 'fitted' }, { id: 3, lab_id: 2, status: 'remake' },
      { id: 4, lab_id: 1, status: 'cancelled' }], l, w).map((o) => o.id)),
    lanes: boardLanes([{ start: 600, end: 630 }, { start: 610, end: 640 }, { start: 630, end: 660 }, { start: 700, end: 730 }, { start: 605, end: 615 }]),
    acts: [['booked', true, true], ['booked', true, false], ['booked', false, true], ['confirmed', true, true], ['waiting', true, true],
      ['in_chair', false, true], ['done', false, true], ['cancelled', true, false], ['no_show', false, false]].map(([s, a, q]) => boardActions(s, a, q)),
    range: [boardRange(540, 1260, [], null), boardRange(0, 1439, [], null), boardRange(540, 1260, [{ start: 500, duration: 30 }, { start: 1250, duration: 45 }], null),
      boardRange(540, 1260, [], 1290), boardRange(540, 1260, [], 495)],
  }; });
  assert.deepEqual(r.wa, ['whatsapp://send?phone=201001234567', 'whatsapp://send?phone=201001234567', 'whatsapp://send?phone=201001234567',
    'whatsapp://send?phone=201001234567', '', '', 'whatsapp://send?phone=966501234567']);
  assert.deepEqual(r.teeth, [1, 1, 2, 3, 2, 2]);
  assert.deepEqual(r.cost, [4500, 1500, 800, 999.99, null, null]);
  assert.deepEqual(r.overdue, [false, true, false, false]);
  assert.deepEqual(r.shown, [[1, 3], [1, 2, 3, 4], [3]]);
  // 600-630, 605-615 and 610-640 overlap (three lanes; 630-660 reuses the first lane); 700 stands alone
  assert.deepEqual(r.lanes, [{ lane: 0, lanes: 3 }, { lane: 2, lanes: 3 }, { lane: 0, lanes: 3 }, { lane: 0, lanes: 1 }, { lane: 1, lanes: 3 }]);
  assert.deepEqual(r.acts, [
    ['confirm', 'arrive', 'no_show', 'cancel'], ['confirm', 'no_show', 'cancel'], ['arrive'], ['arrive', 'no_show', 'cancel'],
    ['in_chair', 'reset'], ['done', 'reset'], ['reset'], ['reset'], []]);
  assert.deepEqual(r.range, [{ start: 540, end: 1260 }, { start: 480, end: 1320 }, { start: 480, end: 1320 }, { start: 540, end: 1320 }, { start: 480, end: 1260 }]);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('lab flow: a priced lab, an order costed from the price and the teeth, a payment and the statement', async () => {
  const { page, errors } = await open(owner.token, 'lab');
  await page.locator('#labBody .lab-empty').waitFor();
  // a new lab, then its prices
  await page.click('#labBody [data-lb-newlab]');
  await page.fill('#lfName', 'معمل الفا');
  await page.fill('#lfPhone', '01001112223');
  await page.click('dialog [data-dlg-save]');
  await page.locator('.lab-card h3', { hasText: 'معمل الفا' }).waitFor();
  const labId = Number(await page.locator('.lab-card').getAttribute('data-lab'));
  assert.equal(await page.locator('.lab-card .lab-wa').getAttribute('href'), 'whatsapp://send?phone=201001112223');
  const puts = requests(page, 'PUT', `/api/labs/${labId}`);
  await page.click(`[data-lb-edit="${labId}"]`);
  await page.fill('[data-price="crown_zirconia"]', '1500');
  await page.check('[data-price-on="night_guard"]');   // ticked without a price: sent as 0
  await page.fill('[data-price="veneer"]', 'abc');
  await page.click('dialog [data-dlg-save]');
  await page.locator('dialog .dlg-err', { hasText: 'السعر لازم يكون رقم' }).waitFor();
  assert.equal(puts.length, 0, 'a price that is not a number is refused before sending');
  await page.fill('[data-price="veneer"]', '');
  await page.uncheck('[data-price-on="veneer"]');
  await page.click('dialog [data-dlg-save]');
  await page.locator('.lab-card .lab-price', { hasText: '1,500' }).waitFor();
  assert.deepEqual(puts[0].body.prices, { crown_zirconia: 1500, night_guard: 0 });

  // the order: cost filled from the price times the teeth, following the work type
  const posts = requests(page, 'POST', '/api/lab');
  await page.click(`[data-lb-order="${labId}"]`);
  await eventually(() => page.inputValue('#loLab'), 'معمل الفا');
  await eventually(() => page.locator('#loWork option').first().textContent(), /^★ تاج زيركون — 1,500$/, 'priced work comes first, starred with its price');
  await eventually(() => page.inputValue('#loCost'), '1500');
  await pickPatient(page, '#loPatient', 'سلمى');
  await page.fill('#loTeeth', '11 12, 21');
  await eventually(() => page.inputValue('#loCost'), '4500');
  await page.selectOption('#loWork', 'night_guard');
  await eventually(() => page.inputValue('#loCost'), '0');
  await page.selectOption('#loWork', 'crown_zirconia');
  await eventually(() => page.inputValue('#loCost'), '4500');
  await page.fill('#loShade', 'A2');
  await page.click('dialog [data-dlg-save]');
  await msg(page, 'اتسجل طلب المعمل');
  assert.equal(posts.length, 1);
  assert.deepEqual({ ...posts[0].body, sent_date: undefined }, {
    doctor_id: null, work_type: 'crown_zirconia', teeth: '11 12, 21', shade: 'A2', status: 'sent', sent_date: undefined, due_date: '',
    cost: 4500, notes: '', lab_id: labId, patient_id: pts.salma.id,
  });
  assert.equal(posts[0].body.sent_date, today());
  await page.locator('#labTable tr[data-order]').waitFor();
  await eventually(() => page.locator('.lab-card .lab-rem').textContent(), /4,500/);

  // a second order naming a lab that does not exist yet creates it
  await page.click('#labBody .lab-head [data-lb-order=""]');
  await pickPatient(page, '#loPatient', 'عمر');
  await page.fill('#loLab', 'معمل بيتا');
  await page.fill('#loCost', '-5');
  await page.click('dialog [data-dlg-save]');
  await page.locator('dialog .dlg-err', { hasText: 'التكلفة لازم تكون رقم' }).waitFor();
  await page.fill('#loCost', '300');
  await page.click('dialog [data-dlg-save]');
  await page.locator('.lab-card h3', { hasText: 'معمل بيتا' }).waitFor();
  assert.equal(posts[1].body.lab_name, 'معمل بيتا');
  assert.equal(posts[1].body.lab_id, undefined);

  // a payment: the remaining amount is offered; nothing above zero is refused before sending
  const pays = requests(page, 'POST', `/api/labs/${labId}/pay`);
  await page.click(`[data-lb-pay="${labId}"]`);
  await eventually(() => page.inputValue('#lpAmount'), '4500');
  await page.fill('#lpAmount', '0');
  await page.click('dialog [data-dlg-save]');
  await page.locator('dialog .dlg-err', { hasText: 'اكتب مبلغ أكبر من صفر' }).waitFor();
  assert.equal(pays.length, 0);
  await page.fill('#lpAmount', '1000');
  await page.click('dialog [data-dlg-save]');
  await msg(page, 'اتسجلت دفعة 1,000 للمعمل');
  await page.click(`[data-lb-pay="${labId}"]`);
  await page.fill('#lpAmount', '250');
  await page.click('dialog [data-dlg-save]');
  await page.locator(`.lab-card[data-lab="${labId}"] .lab-rem`, { hasText: '3,250' }).waitFor();

  // the statement: the order, the payments and the running balance
  await page.click(`[data-lb-stmt="${labId}"]`);
  const rows = page.locator('dialog .lab-stmt tbody tr');
  await rows.nth(2).waitFor();
  const balances = await rows.evaluateAll((trs) => trs.map((tr) => tr.cells[4].textContent.trim()));
  assert.deepEqual(balances, ['4,500', '3,500', '3,250']);
  await eventually(() => page.locator('dialog .lab-stmt-rem').textContent(), /3,250/);
  await shot(page, 'lab-statement-ar');
  const html = await printed(page, () => page.click('dialog [data-lb-print]'));
  assert.match(html, /3,250/);
  assert.doesNotMatch(html, /data-xdel/, 'the printout has no delete buttons');
  // removing a payment brings the balance back up
  await page.locator('dialog .lab-stmt [data-xdel]').last().click();
  await page.locator('dialog.narrow-dlg [data-c="yes"]').click();
  await page.locator('dialog .lab-stmt-rem', { hasText: '3,500' }).waitFor();
  await page.click('dialog.lab-dlg [data-dlg-cancel]');

  // the filters: open orders of this lab only, then "all"
  await page.click(`[data-lb-only="${labId}"]`);
  await eventually(() => page.locator('#labTable tr[data-order]').count(), 1);
  await page.locator('.lab-hidden', { hasText: 'فيه 1 طلب' }).waitFor();
  await page.click('[data-lb-showall]');
  await eventually(() => page.locator('#labTable tr[data-order]').count(), 2);

  for (const lang of ['ar', 'en']) {
    for (const [name, size] of [['desktop', null], ['narrow', { width: 420, height: 900 }]]) {
      const s = await open(owner.token, 'lab', { lang, viewport: size });
      await s.page.locator('.lab-card').nth(1).waitFor();
      await shot(s.page, `lab-${lang}-${name}`);
      assert.deepEqual(await realErrors(server, s.errors), []);
    }
  }

  // the patient file's lab section lists the order and opens a new one for that patient
  const f = await open(owner.token, null, { lang: 'en' });
  await f.page.evaluate(async (id) => {
    const { openPatient } = await import('/static/screens/patient-file.js');
    return openPatient(id);
  }, pts.salma.id);
  await f.page.click('#detailBody [data-ptab="lab"]');
  await f.page.locator('.pf-lab tr[data-order]', { hasText: 'Zirconia crown' }).waitFor();
  const fposts = requests(f.page, 'POST', '/api/lab');
  await f.page.click('[data-lb-order-pt]');
  await f.page.locator('dialog #loLab').waitFor();
  assert.equal(await f.page.locator('dialog #loPatient').count(), 0, 'the patient is that of the file');
  await f.page.fill('#loLab', 'معمل الفا');
  await f.page.selectOption('#loWork', 'night_guard');
  await f.page.fill('#loCost', '650');
  await f.page.click('dialog [data-dlg-save]');
  await f.page.locator('.pf-lab tr[data-order]', { hasText: 'Night guard' }).waitFor();
  assert.equal(fposts[0].body.patient_id, pts.salma.id);
  await shot(f.page, 'lab-patient-file-en');
  assert.deepEqual(await realErrors(server, errors), []);
  assert.deepEqual(await realErrors(server, f.errors), []);
});

test('rooms: the dialog names them, the forms pick them and a room brings its doctor', async () => {
  const { page, errors } = await open(owner.token, 'board');
  await page.locator('#boardBody .bd-tiles').waitFor();
  const puts = requests(page, 'PUT', '/api/board/rooms');
  await page.click('[data-bd-rooms]');
  await eventually(() => page.inputValue('#rmCount'), '6');
  await page.fill('#rmCount', '31');
  await page.click('dialog [data-dlg-save]');
  await page.locator('dialog .dlg-err', { hasText: 'عدد الغرف: مينفعش يكون أكبر من 30' }).waitFor();
  assert.equal(puts.length, 0);
  await page.fill('#rmCount', '3');
  await eventually(() => page.locator('#rmRows tr').count(), 3);
  await page.fill('#rmRows tr:nth-child(1) [data-rm="name"]', 'كشف 1');
  await page.selectOption('#rmRows tr:nth-child(1) [data-rm="doctor"]', String(doctor.id));
  await page.fill('#rmRows tr:nth-child(2) [data-rm="name"]', 'جراحة');
  await page.fill('#rmRows tr:nth-child(2) [data-rm="specialty"]', 'زراعة أسنان');
  await shot(page, 'board-rooms-ar');
  await page.click('dialog [data-dlg-save]');
  await msg(page, 'اتحفظت الغرف');
  assert.deepEqual(puts[0].body.rooms, [
    { name: 'كشف 1', doctor_id: doctor.id, specialty: '' }, { name: 'جراحة', doctor_id: null, specialty: 'زراعة أسنان' }, { name: '', doctor_id: null, specialty: '' }]);
  await page.locator('.bd-col[data-chair="3"]').waitFor();
  assert.equal(await page.locator('.bd-col[data-chair="4"]').count(), 0);

  // the queue form: a picker of the rooms; the first room fills the empty doctor
  await page.click('#sideNav [data-view="clinical"]');
  await page.locator('select#queueChair').waitFor();
  await eventually(() => page.locator('#queueChair option').evaluateAll((os) => os.map((o) => o.textContent)),
    ['—', 'كشف 1 · كريم عادل', 'جراحة · زراعة أسنان', 'غرفة 3']);
  await page.selectOption('#queueChair', '1');
  await eventually(() => page.inputValue('#queueDoctor'), String(doctor.id));
  const qposts = requests(page, 'POST', '/api/queue');
  await pickPatient(page, '#queuePatient', 'هدى');
  await page.click('#queueAdd');
  await msg(page, '');
  await page.waitForFunction(async () => {
    const { QUEUE } = await import('/static/shell/state.js');
    return QUEUE.length > 0;
  });
  assert.equal(qposts[0].body.chair, '1');
  assert.equal(qposts[0].body.doctor_id, doctor.id);

  // the appointment form: a patient attached to a room fills the empty room
  await post(`/api/patients/${pts.ali.id}`, { name: pts.ali.name, phone: '01234567890', room: '2' }, owner.token, 'PUT');
  await page.evaluate(async () => {
    const { loadPatients } = await import('/static/shell/data.js');
    return loadPatients();
  });
  await page.click('#sideNav [data-view="appointments"]');
  await page.locator('select#apptChair').waitFor();
  await pickPatient(page, '#apptPatient', 'علي');
  await eventually(() => page.inputValue('#apptChair'), '2');
  // the registration form has its room picker
  await page.click('#sideNav [data-view="patients"]');
  await eventually(() => page.locator('#patientForm select[name="room"] option').count(), 4);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('the board: rooms as columns, list and timeline, stage actions seen live by a second page', async () => {
  const d = today();
  const now = new Date();
  // appointments around the current time, inside the working hours
  const base = Math.max(9 * 60, Math.min(now.getHours() * 60 + now.getMinutes() - 60, 18 * 60));
  const at = (m) => `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
  const appt = async (p, min, chair, extra = {}) => (await post('/api/appointments', { patient_id: pts[p].id, date: d, time: at(min), chair, reason: 'كشف', ...extra })).id;
  const a1 = await appt('salma', base, '1', { doctor_id: doctor.id, duration: 45 });
  await appt('omar', base + 15, '2', { duration: 30 });
  // two overlapping visits without a room share that column side by side
  await appt('hoda', base + 30, '', {});
  await appt('ali', base + 40, '', {});
  await appt('omar', base + 120, '3', { status: 'cancelled' });
  await post('/api/treatments', { patient_id: pts.omar.id, type: 'filling', tooth: '16', cost: 900, date: d });

  const A = await open(reception.token, 'board');
  const B = await open(owner.token, 'board');
  for (const s of [A, B]) await s.page.locator(`.bd-card[data-bd-appt="${a1}"]`).waitFor();
  // flags: new patient, money owed and the lab order of the lab test; the medical alert only for who may read it
  const omar = (s) => s.page.locator('.bd-card:not([data-stage="cancelled"])', { hasText: 'عمر فاروق' });
  await eventually(() => omar(A).locator('.bd-flag').allTextContents(), ['N', '$', 'L']);
  await eventually(() => omar(B).locator('.bd-flag').allTextContents(), ['N', '!', '$', 'L']);
  assert.equal(await omar(B).locator('.f-alert').getAttribute('title'), 'بنسلين');
  assert.match(await omar(A).locator('.f-lab').getAttribute('title'), /^تاج زيركون — اتبعت للمعمل/);
  await eventually(() => A.page.locator('.bd-col[data-chair="1"] .bd-card').count(), 1);
  await eventually(() => A.page.locator('.bd-col[data-chair=""] .bd-card').count(), 2);
  // visits without a room lead the board, where the eye starts
  await eventually(() => A.page.locator('.bd-list .bd-col').evaluateAll((cs) => cs.map((c) => c.dataset.chair)), ['', '1', '2', '3']);
  await eventually(() => A.page.locator('[data-kpi="booked"] b').textContent(), '4');
  // hoda was put in the waiting list earlier today
  await eventually(() => A.page.locator('.bd-card', { hasText: 'هدى ناصر' }).getAttribute('data-stage'), 'waiting');

  // arrive on page A; page B follows without a reload
  const stage = (s) => s.page.locator(`.bd-card[data-bd-appt="${a1}"]`).getAttribute('data-stage');
  assert.equal(await stage(B), 'booked');
  await B.page.evaluate(() => { window.__kept = 'same page'; });
  await A.page.click(`.bd-card[data-bd-appt="${a1}"]`);
  await A.page.click('dialog [data-bd-act="arrive"]');
  await B.page.waitForFunction((id) => document.querySelector(`.bd-card[data-bd-appt="${id}"]`)?.getAttribute('data-stage') === 'waiting', a1);
  assert.equal(await B.page.evaluate(() => window.__kept), 'same page', 'no reload happened');
  await eventually(() => stage(A), 'waiting');
  await eventually(() => B.page.locator('[data-kpi="waiting"] b').textContent(), '2');
  // into the chair, from page B this time
  await B.page.click(`.bd-card[data-bd-appt="${a1}"]`);
  await eventually(() => B.page.locator('dialog [data-bd-act]').evaluateAll((bs) => bs.map((b) => b.getAttribute('data-bd-act'))), ['in_chair', 'reset']);
  await B.page.click('dialog [data-bd-act="in_chair"]');
  await A.page.waitForFunction((id) => document.querySelector(`.bd-card[data-bd-appt="${id}"]`)?.getAttribute('data-stage') === 'in_chair', a1);
  // cancelling asks first; declining sends nothing
  const acts = requests(A.page, 'POST', '/api/board/action');
  await A.page.click('.bd-card >> text=علي منصور');
  await A.page.click('dialog [data-bd-act="cancel"]');
  await A.page.click('dialog.narrow-dlg [data-c="no"]');
  assert.equal(acts.length, 0);

  // the timeline, remembered for the next visit
  await A.page.click('[data-bd-mode="grid"]');
  await A.page.locator('.bd-grid .bd-block').first().waitFor();
  await eventually(() => A.page.locator('.bd-grid .bd-col').first().getAttribute('data-chair'), '');
  await eventually(() => A.page.evaluate(() => localStorage.getItem('odonix_board_mode')), 'grid');
  // the two overlapping appointments without a room sit side by side
  await eventually(() => A.page.locator('.bd-col[data-chair=""] .bd-block').evaluateAll((bs) => bs.map((b) => b.style.width)), ['50%', '50%']);
  // a click on an empty spot of room 3 opens the quick booking for it
  const col = A.page.locator('.bd-col[data-chair="3"] .bd-lanes');
  await col.click({ position: { x: 30, y: 5 } });
  await A.page.locator('dialog.bd-quick h2', { hasText: 'غرفة 3' }).waitFor();
  await A.page.click('dialog [data-dlg-cancel]');
  // moving a visit to another room from its menu
  await A.page.click('[data-bd-mode="list"]');
  const moves = requests(A.page, 'PUT', /^\/api\/appointments\/\d+$/);
  await A.page.locator('.bd-col[data-chair="2"] .bd-card').click();
  await A.page.selectOption('dialog [data-bd-move]', '3');
  await A.page.locator('.bd-col[data-chair="3"] .bd-card[data-stage="booked"]', { hasText: 'عمر فاروق' }).waitFor();
  assert.deepEqual(moves.map((m) => m.body), [{ chair: '3' }]);
  await eventually(() => A.page.locator('.bd-col[data-chair="2"] .bd-card').count(), 0);

  for (const lang of ['ar', 'en']) {
    for (const [name, size] of [['desktop', null], ['narrow', { width: 420, height: 900 }]]) {
      const s = await open(owner.token, 'board', { lang, viewport: size });
      for (const mode of ['list', 'grid']) {
        await s.page.click(`[data-bd-mode="${mode}"]`);
        await s.page.locator(mode === 'grid' ? '.bd-grid .bd-block' : '.bd-list .bd-card').first().waitFor();
        await shot(s.page, `board-${mode}-${lang}-${name}`);
      }
      assert.deepEqual(await realErrors(server, s.errors), []);
    }
  }
  assert.deepEqual(await realErrors(server, A.errors), []);
  assert.deepEqual(await realErrors(server, B.errors), []);
});

test('the board reads its day again every minute, but not while a menu is open over it', async () => {
  const s = await signedIn(browser, server, owner.token, { beforeOpen: (p) => p.clock.install() });
  sessions.push(s);
  const { page } = s;
  await page.click('#sideNav [data-view="board"]');
  await page.locator('#boardBody .bd-card').first().waitFor();
  const gets = requests(page, 'GET', '/api/board');
  await page.clock.runFor(60000);
  await page.waitForFunction(async () => {
    const { BOARD } = await import('/static/screens/board.js');
    return !BOARD.loading;
  });
  await eventually(() => gets.length, 1, 'one read after a minute');
  await page.locator('#boardBody .bd-card').first().click();
  await page.locator('dialog.bd-menu').waitFor();
  await page.clock.runFor(120000);
  assert.equal(gets.length, 1, 'nothing read while the menu is open');
  await page.click('dialog.bd-menu [data-dlg-cancel]');
  await page.waitForFunction(async () => {
    const { BOARD } = await import('/static/screens/board.js');
    return !BOARD.loading && !document.querySelector('dialog[open]');
  });
  await eventually(() => gets.length, 2, 'the missed refresh happens when the menu closes');
  assert.deepEqual(await realErrors(server, s.errors), []);
});
