// Appointments and the waiting queue in the browser: a walk-in travels between
// reception's and the doctor's screens by live events alone, booking sends the
// form's fields only, refusals read in the page's language, the pop-up changes
// the status alone, and the rules that pick buttons, rows and minutes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, signedIn, realErrors, shot, requests, msg, today, eventually } from './harness.mjs';

let server, browser, owner, doctor, reception;
const pts = {};
const sessions = [];
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'د. كريم عادل');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
  for (const [key, name, phone] of [['salma', 'سلمى حسن', '01001234567'], ['marwan', 'مروان فؤاد', '01112223334'],
    ['hoda', 'هدى نبيل', '01223334445']]) {
    const r = await call(server, '/api/patients', { method: 'POST', token: owner.token, body: { name, phone } });
    assert.equal(r.status, 200, JSON.stringify(r.data));
    pts[key] = { id: r.data.id, name };
  }
});
after(async () => { await browser?.close(); await server?.stop(); });

async function open(token, view, opts) {
  const s = await signedIn(browser, server, token, opts);
  sessions.push(s);
  await s.page.click(`#sideNav [data-view="${view}"]`);
  await s.page.locator(`#view-${view}.active`).waitFor();
  // a reload would drop this mark; live updates must keep it
  await s.page.evaluate(() => { window.__sameLoad = true; });
  return s;
}
// Picks a patient through the searchable pop-up, as staff do.
async function pickPatient(page, select, name) {
  await page.click(select);
  await page.locator('.ss-pop .ss-q').fill(name);
  await page.keyboard.press('Enter');
  await eventually(() => page.locator(select).evaluate((s) => s.options[s.selectedIndex].textContent.split(' — ')[0]), name);
}
async function blur(page) { await page.evaluate(() => document.activeElement?.blur()); }
// Types a time and leaves the box (Enter would also submit the form).
async function setTime(page, form, text) {
  const box = page.locator(`${form} .tm-text`);
  await box.fill(text);
  await box.press('Tab');
}
function queueRow(page, name) { return page.locator('#queueTable tr[data-qid]', { hasText: name }); }
function apptRow(page, name) { return page.locator('#apptTable tr.appt-row', { hasText: name }); }
async function sameLoad(page) { return page.evaluate(() => window.__sameLoad === true); }

test('a walk-in added by reception reaches the doctor, and the doctor\u2019s call reaches reception, with no reload', async () => {
  const rec = await open(reception.token, 'clinical');
  const doc = await open(doctor.token, 'clinical');
  const posts = requests(rec.page, 'POST', '/api/queue');
  await doc.page.locator('#queueTable .empty').waitFor();

  await pickPatient(rec.page, '#queuePatient', pts.salma.name);
  await rec.page.selectOption('#queueDoctor', String(doctor.id));
  await rec.page.fill('#queueReason', 'ألم في السنة');
  await blur(rec.page);
  await rec.page.click('#queueAdd');
  await msg(rec.page, 'اتضاف لقائمة الانتظار');
  assert.deepEqual(posts.map((p) => p.body), [{ patient_id: pts.salma.id, doctor_id: doctor.id, reason: 'ألم في السنة', status: 'waiting', chair: '' }]);
  await eventually(() => rec.page.inputValue('#queuePatient'), '', 'the form is cleared for the next arrival');

  // the doctor's list fills in by itself, numbered, with the patient's details
  const row = queueRow(doc.page, pts.salma.name);
  await row.locator('[data-status="waiting"]').waitFor();
  const cells = await row.locator('td').allTextContents();
  assert.equal(cells[0], '1');
  assert.equal(cells[3], '01001234567');
  assert.equal(cells[4], 'د. كريم عادل');
  assert.equal(cells[5], 'ألم في السنة');
  assert.equal(cells[6], 'في الانتظار');
  assert.match(cells[7], /^\d+ دقيقة$/);
  assert.match(cells[2], /^\d{4}-\d{2}-\d{3}$/, 'the file number');

  await row.locator('[data-q-set]', { hasText: 'نادي' }).click();
  await queueRow(rec.page, pts.salma.name).locator('[data-status="called"]', { hasText: 'تمت المناداة' }).waitFor();
  await row.locator('[data-q-set]', { hasText: 'ابدأ الكشف' }).waitFor();

  // reception watches the dashboard; the doctor moves the patient on through the status menu
  await rec.page.click('#sideNav [data-view="dashboard"]');
  await rec.page.locator('#dashQueue li', { hasText: pts.salma.name }).locator('[data-status="called"]').waitFor();
  const puts = requests(doc.page, 'PUT', /^\/api\/queue\/\d+$/);
  await row.locator('select[data-q-status]').selectOption('treatment');
  await rec.page.locator('#dashQueue li', { hasText: pts.salma.name }).locator('[data-status="treatment"]', { hasText: 'في العلاج' }).waitFor();
  await row.locator('[data-q-set]', { hasText: 'خلص' }).click();
  await rec.page.locator('#dashQueue li', { hasText: pts.salma.name }).waitFor({ state: 'detached' });
  assert.deepEqual(puts.map((p) => p.body), [{ status: 'treatment' }, { status: 'completed' }]);
  await queueRow(doc.page, pts.salma.name).locator('[data-status="completed"]').waitFor();
  assert.equal(await queueRow(doc.page, pts.salma.name).getAttribute('class'), 'q-closed', 'a closed entry stays listed, dimmed');
  await eventually(() => rec.page.textContent('#dashQueue'), 'مفيش حد منتظر دلوقتي');

  // an arrival from another screen is numbered after the first, and its removal reaches both
  const added = await call(server, '/api/queue', { method: 'POST', token: owner.token,
    body: { patient_id: pts.marwan.id, doctor_id: null, reason: '', status: 'waiting', chair: '' } });
  const second = queueRow(doc.page, pts.marwan.name);
  await second.waitFor();
  await eventually(() => second.locator('.q-num').textContent(), '2');
  await eventually(() => second.locator('td').nth(4).textContent(), '\u2014', 'unassigned');
  await rec.page.locator('#dashQueue li', { hasText: pts.marwan.name }).waitFor();
  assert.equal((await call(server, `/api/queue/${added.data.id}`, { method: 'DELETE', token: owner.token })).status, 200);
  await second.waitFor({ state: 'detached' });
  await rec.page.locator('#dashQueue li', { hasText: pts.marwan.name }).waitFor({ state: 'detached' });
  assert.ok(await sameLoad(rec.page) && await sameLoad(doc.page), 'neither page was reloaded');
  await shot(doc.page, 'queue-doctor');
});

test('booking sends the form\u2019s fields without a duration; refusals read in the page\u2019s language', async () => {
  const { page } = await open(reception.token, 'appointments');
  const posts = requests(page, 'POST', '/api/appointments');
  const d = today();
  const [y, m, day] = d.split('-');
  await eventually(() => page.inputValue('#apptForm .dt-text:not(.tm-text)'), `${day}/${m}/${y}`, 'the date starts at today');

  await pickPatient(page, '#apptPatient', pts.hoda.name);
  await setTime(page, '#apptForm', '10:30 ص');
  await page.fill('#apptReason', 'حشو');
  // the chair is picked from the clinic's rooms (six unnamed ones by default)
  await page.locator('select#apptChair option').nth(6).waitFor({ state: 'attached' });
  assert.equal(await page.locator('#apptChair option').count(), 7);
  await page.selectOption('#apptChair', '1');
  await blur(page);
  await page.click('#apptSave');
  await msg(page, 'اتحجز الموعد');
  assert.deepEqual(posts[0].body, { patient_id: pts.hoda.id, doctor_id: null, date: d, time: '10:30', reason: 'حشو', chair: '1', status: 'upcoming' });
  const row = apptRow(page, pts.hoda.name);
  await row.waitFor();
  await eventually(async () => (await row.locator('td').allTextContents()).slice(0, 5), ['10:30 ص', pts.hoda.name, '\u2014', 'غرفة 1', 'حشو']);
  await eventually(() => row.locator('[data-status]').textContent(), 'قادم');
  await eventually(() => page.inputValue('#apptForm .tm-text'), '', 'the form is cleared');

  // the doctor is already booked at 11:00 in the second chair
  const taken = await call(server, '/api/appointments', { method: 'POST', token: owner.token,
    body: { patient_id: pts.salma.id, doctor_id: doctor.id, date: d, time: '11:00', reason: '', chair: '2', status: 'upcoming' } });
  assert.equal(taken.status, 200, JSON.stringify(taken.data));
  await apptRow(page, pts.salma.name).waitFor();  // the live event brought it into this screen's book
  // the other booking is named by its patient, doctor and time, never by its number
  const refusals = [
    { doctor: String(doctor.id), chair: '', time: '11:15 ص',
      ar: 'الدكتور عنده موعد تاني في نفس الوقت: سلمى حسن مع د. كريم عادل الساعة 11:00 ص.',
      en: 'The doctor already has another appointment at that time: سلمى حسن with د. كريم عادل at 11:00 AM.' },
    { doctor: '', chair: '2', time: '11:15 ص',
      ar: 'الكرسي محجوز في نفس الوقت: سلمى حسن مع د. كريم عادل الساعة 11:00 ص.',
      en: 'The chair is already booked at that time: سلمى حسن with د. كريم عادل at 11:00 AM.' },
    { doctor: '', chair: '', time: '8:30 ص',
      ar: 'الموعد خارج مواعيد العمل (09:00 ص – 09:00 م). غيّر الساعة، أو عدّل مواعيد العمل من إعدادات العيادة.',
      en: 'The appointment is outside working hours (09:00 AM – 09:00 PM). Change the time, or change the working hours in the clinic settings.' },
  ];
  for (const lang of ['ar', 'en']) {
    if (lang === 'en') {
      await page.click('#langBtn');
      await page.waitForFunction(() => document.documentElement.dir === 'ltr');
    }
    for (const r of refusals) {
      await pickPatient(page, '#apptPatient', pts.marwan.name);
      await page.selectOption('#apptDoctor', r.doctor);
      await page.selectOption('#apptChair', r.chair);
      await setTime(page, '#apptForm', r.time);
      const before = posts.length;
      await page.click('#apptSave');
      await page.locator('#msg.err').filter({ hasText: r[lang] }).waitFor();
      assert.equal(await page.textContent('#msg'), r[lang]);
      assert.equal(posts.length, before + 1);
    }
  }
  const sent = posts.slice(1);
  assert.ok(sent.every((p) => !('duration' in p.body)), 'no duration is ever sent');
  assert.deepEqual(sent.slice(0, 3).map((p) => p.body.doctor_id), [doctor.id, null, null], 'no doctor is sent as null');
  assert.equal((await call(server, '/api/appointments', { token: owner.token })).data.appointments.length, 2, 'nothing refused was stored');
  await eventually(() => page.locator('#apptTable thead th').allTextContents(), ['Time', 'Patient', 'Doctor', 'Chair', 'Reason', 'Status']);
  await eventually(() => page.locator('[data-appt-range]').allTextContents(), ['Today', 'All upcoming']);
  await page.click('#langBtn');
  await page.waitForFunction(() => document.documentElement.dir === 'rtl');

  // Cancel empties the form and puts the date back to today
  await page.locator('#apptForm .dt-text:not(.tm-text)').fill('01/01/2030');
  await page.click('#apptForm [data-cancel]');
  await page.waitForFunction((v) => document.querySelector('#apptDate').value === v, d);
  await eventually(async () => [await page.inputValue('#apptPatient'), await page.inputValue('#apptChair'), await page.inputValue('#apptForm .tm-text')], ['', '', '']);
});

test('the pop-up marks done with the status alone, edits, and deletes only after confirmation', async () => {
  // the owner, whose deletions are never held for approval
  const { page } = await open(owner.token, 'appointments');
  const puts = requests(page, 'PUT', /^\/api\/appointments\/\d+$/);
  const dels = requests(page, 'DELETE', /^\/api\/appointments\/\d+$/);
  const row = apptRow(page, pts.hoda.name);
  await row.click();
  const dlg = page.locator('#apptDialog[open]');
  await eventually(() => dlg.locator('.appt-dl').textContent(), /هدى نبيل[\s\S]*10:30 ص[\s\S]*غرفة 1[\s\S]*حشو/);
  await dlg.locator('[data-appt-act="done"]').click();
  await dlg.waitFor({ state: 'hidden' });
  await msg(page, 'اتغيرت حالة الموعد');
  assert.deepEqual(puts.map((p) => p.body), [{ status: 'done' }]);
  await row.locator('[data-status="done"]', { hasText: 'تم' }).waitFor();

  // the dashboard lists today's appointments of every status, in time order
  await page.click('#sideNav [data-view="dashboard"]');
  await eventually(() => page.locator('#dashAppts li').evaluateAll((lis) => lis.map((li) => [li.querySelector('.mini-name').textContent,
    li.querySelector('.tm').textContent, li.querySelector('[data-status]').dataset.status])),
  [[pts.hoda.name, '10:30 ص', 'done'], [pts.salma.name, '11:00 ص', 'upcoming']]);
  await page.locator('#dashAppts [data-appt-open]', { hasText: pts.salma.name }).click();
  await dlg.locator('[data-appt-act="edit"]').click();
  const form = page.locator('dialog.dlg[open]:not(#apptDialog)');
  await form.locator('[name=reason]').fill('متابعة');
  await blur(page);
  await form.locator('[data-of=save]').click();
  await form.waitFor({ state: 'detached' });
  await eventually(() => puts.at(-1).body.reason, 'متابعة');
  await page.click('#sideNav [data-view="appointments"]');
  await apptRow(page, pts.salma.name).filter({ hasText: 'متابعة' }).waitFor();

  await apptRow(page, pts.salma.name).click();
  await dlg.locator('[data-xdel]').click();
  // the question names the appointment, promises no trash, and starts on Cancel
  const [y, m, dd] = today().split('-');
  await eventually(() => page.textContent('dialog[open] .confirm-text'),
    `تحذف موعد سلمى حسن يوم ${dd}/${m}/${y} الساعة 11:00 ص؟ ده مش بيظهر في سلة المحذوفات.`);
  await eventually(() => page.evaluate(() => document.activeElement.dataset.c), 'no');
  await page.locator('dialog[open] [data-c="no"]').click();
  assert.equal(dels.length, 0, 'declined: nothing sent');
  await dlg.locator('[data-xdel]').click();
  await page.locator('dialog[open] [data-c="yes"]').click();
  await apptRow(page, pts.salma.name).waitFor({ state: 'detached' });
  await dlg.waitFor({ state: 'hidden' });
  await eventually(() => dels.length, 1);
});

test('the owner\u2019s queue in English, and removing an entry asks first', async () => {
  const { page } = await open(owner.token, 'clinical', { lang: 'en' });
  await call(server, '/api/queue', { method: 'POST', token: owner.token, body: { patient_id: pts.hoda.id, doctor_id: doctor.id, reason: 'Check-up', status: 'checked_in', chair: '' } });
  const row = queueRow(page, pts.hoda.name);
  await row.locator('[data-status="checked_in"]', { hasText: 'Checked In' }).waitFor();
  await eventually(() => row.locator('[data-q-set]').textContent(), 'Call');
  await eventually(() => row.locator('.q-min').textContent(), /^\d+ min$/);
  await eventually(() => row.locator('select[data-q-status] option').allTextContents(),
    ['Other status\u2026', 'Scheduled', 'Waiting', 'In Consultation', 'Treatment In Progress', 'Completed', 'Cancelled', 'No Show']);
  await eventually(() => page.locator('#queueTable thead th').allTextContents(),
    ['#', 'Patient', 'File no.', 'Phone', 'Doctor', 'Reason', 'Status', 'Since arrival', '']);
  await shot(page, 'queue-owner-en');
  const dels = requests(page, 'DELETE', /^\/api\/queue\/\d+$/);
  await row.locator('[data-xdel]').click();
  await page.locator('dialog[open] [data-c="no"]').click();
  assert.equal(dels.length, 0, 'declined: nothing sent');
  await row.locator('[data-xdel]').click();
  await eventually(() => page.textContent('dialog[open] .confirm-text'),
    `Remove ${pts.hoda.name} from today\u2019s waiting list? It does not appear in the trash.`);
  await eventually(() => page.evaluate(() => document.activeElement.dataset.c), 'no', 'Cancel has the focus');
  await page.locator('dialog[open] [data-c="yes"]', { hasText: 'Remove from the list' }).click();
  await row.waitFor({ state: 'detached' });
  await eventually(() => dels.length, 1);
});

test('the rules behind the screens, as tables', async () => {
  const { page } = await open(reception.token, 'dashboard');
  const r = await page.evaluate(async () => {
    const { trErr } = await import('/static/kit/errors.js');
    const { apptsShown } = await import('/static/screens/appointments.js');
    const { QUEUE_STATUSES, queueMinutes, queueNext, queueOthers, waitMinutes } = await import('/static/screens/queue.js');
    const flow = Object.fromEntries(QUEUE_STATUSES.map((s) => {
      const n = queueNext(s);
      return [s, [n ? n.act + '>' + n.to : null, queueOthers(s).length, queueOthers(s).includes(s)]];
    }));
    const now = 1000000;
    const minutes = [now, now - 59, now - 60, now - 3599, now + 120, null, 0, 'x'].map((a) => waitMinutes(a, now));
    // a closed visit counts to its closing time; an open one runs on
    const frozen = [['completed', now - 3000], ['no_show', now - 3000], ['waiting', now - 3000]]
      .map(([status, done]) => queueMinutes({ status, arrived_at: now - 3600, done_at: done }, now));
    const list = [
      { id: 5, date: '2026-05-10', time: '18:00', doctor_id: 2, status: 'upcoming' },
      { id: 4, date: '2026-05-10', time: '09:30', doctor_id: null, status: 'cancelled' },
      { id: 3, date: '2026-05-11', time: '08:00', doctor_id: 2, status: 'upcoming' },
      { id: 2, date: '2026-05-09', time: '10:00', doctor_id: 3, status: 'upcoming' },
      { id: 1, date: '2026-05-12', time: '10:00', doctor_id: 3, status: 'done' },
      { id: 6, date: '2026-05-10', time: '09:30', doctor_id: 3, status: 'upcoming' },
    ];
    const ids = (f) => apptsShown(list, f, '2026-05-10').map((a) => a.id);
    return {
      flow, minutes, frozen,
      day: ids({ mode: 'day', day: '2026-05-10', doctor: '' }),
      dayDoctor: ids({ mode: 'day', day: '2026-05-10', doctor: '3' }),
      dayNone: ids({ mode: 'day', day: '2026-05-10', doctor: 'none' }),
      upcoming: ids({ mode: 'upcoming', day: '', doctor: '' }),
      upcomingDoctor: ids({ mode: 'upcoming', day: '', doctor: '2' }),
      errs: ['invalid doctor', 'bad status', 'not found', 'invalid date', 'invalid time', 'patient not found']
        .map((e) => [trErr(e, 'ar') !== e, trErr(e, 'en') !== e && /^[A-Z]/.test(trErr(e, 'en'))]),
    };
  });
  assert.deepEqual(r.flow, {
    scheduled: [null, 8, false], checked_in: ['qu_call>called', 7, false], waiting: ['qu_call>called', 7, false],
    called: ['qu_start>in_consultation', 7, false], in_consultation: ['qu_done>completed', 7, false],
    treatment: ['qu_done>completed', 7, false], completed: [null, 8, false], cancelled: [null, 8, false], no_show: [null, 8, false],
  });
  assert.deepEqual(r.minutes, [0, 0, 1, 59, 0, null, null, null]);
  assert.deepEqual(r.frozen, [10, 10, 60], 'the minutes stop when the visit closes');
  assert.deepEqual(r.day, [4, 6, 5], 'one day, every status, by time then id');
  assert.deepEqual(r.dayDoctor, [6]);
  assert.deepEqual(r.dayNone, [4]);
  assert.deepEqual(r.upcoming, [6, 5, 3], 'from today on, still to come');
  assert.deepEqual(r.upcomingDoctor, [5, 3]);
  assert.ok(r.errs.every(([ar, en]) => ar && en), 'each refusal has Arabic and English words');
});

test('these screens raised no console errors or policy violations', async () => {
  const expected = ['409 /api/appointments', '400 /api/appointments'];
  for (const s of sessions) assert.deepEqual(await realErrors(server, s.errors, expected), []);
});
