// The patients screen and the patient's file: registration with the
// name-and-mobile rule, medical privacy in the browser, the allergy tag,
// delete with confirmation, restore from the trash, and the long list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, signedIn, realErrors, shot, requests, msg, eventually } from './harness.mjs';

const SENS = ['history', 'allergies', 'chronic', 'medications', 'dental_history', 'notes'];
let server, browser, owner, doctor, reception;
const sessions = [];
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'د. كريم عادل');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
});
after(async () => { await browser?.close(); await server?.stop(); });

async function open(token) {
  const s = await signedIn(browser, server, token);
  sessions.push(s);
  await s.page.click('#sideNav [data-view="patients"]');
  // the registration form is folded away until asked for
  await s.page.locator('#patientForm').waitFor({ state: 'attached' });
  await eventually(() => s.page.isVisible('#patientForm'), false);
  await s.page.click('#patientFormToggle');
  await s.page.locator('#patientForm').waitFor();
  return s;
}
async function patients(token = owner.token, q = '') {
  return (await call(server, '/api/patients' + q, { token })).data.patients;
}
// Leaves the focused box, so its suggestion list closes before a button is clicked.
async function blur(page) { await page.evaluate(() => document.activeElement?.blur()); }
function row(page, name) { return page.locator('#patientList .pt-row', { hasText: name }); }

test('a receptionist registers a patient and never sees or sends the medical fields', async () => {
  const { page } = await open(reception.token);
  const posts = requests(page, 'POST', '/api/patients');
  const f = page.locator('#patientForm');
  for (const k of SENS) assert.equal(await f.locator(`[name="${k}"]`).count(), 0, k + ' is not on the form');

  await f.locator('[name=name]').fill('سلمى حسن');
  await page.click('#patientAdd');
  await msg(page, 'الاسم ورقم الموبايل مطلوبين');
  assert.equal(posts.length, 0, 'refused before anything is sent');

  await f.locator('[name=phone]').fill('01001234567');
  await f.locator('[name=age]').fill('31');
  // the clinic's rooms are offered (six unnamed ones by default)
  await f.locator('select[name=room] option').nth(6).waitFor({ state: 'attached' });
  assert.equal(await f.locator('select[name=room] option').count(), 7);
  await f.locator('.radio-row input[value=f]').check();
  await page.click('#patientAdd');
  await msg(page, 'اتسجل المريض');
  assert.equal(posts.length, 1);
  assert.deepEqual(Object.keys(posts[0].body).sort(), ['age', 'dob', 'file_no', 'gender', 'name', 'phone', 'room', 'source']);
  assert.deepEqual([posts[0].body.name, posts[0].body.phone, posts[0].body.gender, posts[0].body.file_no], ['سلمى حسن', '01001234567', 'f', '']);
  await eventually(() => f.locator('[name=name]').inputValue(), '', 'the form is cleared');
  const saved = (await patients()).find((p) => p.name === 'سلمى حسن');
  assert.match(saved.file_no, /^\d{4}-\d{2}-\d{3}$/, 'a blank file number is given one');
  await row(page, 'سلمى حسن').waitFor();
  await eventually(() => row(page, 'سلمى حسن').textContent(), new RegExp(saved.file_no + '[\\s\\S]*01001234567[\\s\\S]*31 · أنثى'));

  // the doctor recorded her allergy; the receptionist's edit leaves it alone
  await call(server, `/api/patients/${saved.id}`, { method: 'PUT', token: doctor.token, body: { allergies: 'بنسلين', notes: 'قلقانة' } });
  const puts = requests(page, 'PUT', `/api/patients/${saved.id}`);
  await row(page, 'سلمى حسن').locator('[data-xedit]').click();
  const dlg = page.locator('dialog[open]');
  await dlg.locator('[name=phone]').waitFor();
  for (const k of SENS) assert.equal(await dlg.locator(`[name="${k}"]`).count(), 0, k + ' is not in the dialog');
  await dlg.locator('[name=phone]').fill('');
  await dlg.locator('[data-of=save]').click();
  await dlg.locator('.dlg-err', { hasText: 'الاسم ورقم الموبايل مطلوبين' }).waitFor();
  assert.equal(puts.length, 0);
  await dlg.locator('[name=phone]').fill('01009999999');
  await dlg.locator('[data-of=save]').click();
  await dlg.waitFor({ state: 'detached' });
  await eventually(() => puts.length, 1);
  for (const k of SENS) assert.ok(!(k in puts[0].body), k + ' is not sent');
  const after = (await call(server, `/api/patients/${saved.id}`, { token: doctor.token })).data.patient;
  assert.deepEqual([after.phone, after.allergies, after.notes], ['01009999999', 'بنسلين', 'قلقانة']);

  // her file shows no medical text to this user
  await row(page, 'سلمى حسن').locator('.pt-name').click();
  await page.locator('#view-detail.active .pf-card').waitFor();
  await eventually(() => page.locator('.pf-tags .tag-allergy').count(), 0);
  await page.click('[data-ptab=medical]');
  await eventually(() => page.textContent('#pfPanel'), 'البيانات الطبية بتظهر للطبيب بس.');
  await eventually(() => page.textContent('#detailBody'), (text) => !text.includes('بنسلين'));
});

test('a doctor fills in allergies and the file shows the red allergy tag; tabs in order, chart first', async () => {
  const { page } = await open(doctor.token);
  const f = page.locator('#patientForm');
  await f.locator('[name=name]').fill('مروان فؤاد');
  await f.locator('[name=phone]').fill('01112223334');
  await f.locator('[name=allergies]').fill('بنسلين');
  await f.locator('[name=chronic]').fill('لا يوجد');
  await f.locator('[name=history]').fill('ضغط');
  await f.locator('[name=medications]').fill('None');
  await blur(page);
  await page.click('#patientAdd');
  await msg(page, 'اتسجل المريض');
  const p = (await patients(doctor.token)).find((x) => x.name === 'مروان فؤاد');
  assert.deepEqual([p.allergies, p.chronic, p.history], ['بنسلين', 'لا يوجد', 'ضغط']);

  await row(page, 'مروان فؤاد').locator('[data-open-patient]').first().click();
  await page.locator('#view-detail.active .pf-card').waitFor();
  const tag = page.locator('.pf-tags .tag-allergy');
  await eventually(() => tag.textContent(), '\u26a0 بنسلين');
  // red, darkened from the danger colour so that it reads at 4.5:1 (contrast is measured in the reception tests)
  const [r, g, b] = await tag.evaluate((el) => {
    const c = document.createElement('canvas').getContext('2d');
    c.fillStyle = getComputedStyle(el).color;
    c.fillRect(0, 0, 1, 1);
    return [...c.getImageData(0, 0, 1, 1).data];
  });
  assert.ok(r > 1.8 * g && r > 1.8 * b, `drawn in red: ${r},${g},${b}`);
  await eventually(() => page.locator('.pf-tags .tag-chronic').count(), 0, '"لا يوجد" is no chronic disease');
  await eventually(() => page.textContent('.pf-tags .tag-history'), 'ضغط', 'the history shows when there is no chronic disease');
  await eventually(() => page.textContent('.pf-avatar'), 'م', 'one letter for an Arabic name');
  await eventually(() => page.textContent('.pf-card'), new RegExp('#' + p.id + '[\\s\\S]*' + p.file_no));

  await eventually(() => page.locator('.pf-tabs [data-ptab]').allTextContents(), ['التاريخ المرضي', 'خريطة الأسنان',
    'السجلات الإكلينيكية', 'خطة العلاج والأقساط', 'الأشعة والصور', 'العلاج والزيارات', 'المدفوعات', 'المعمل', 'السجل الزمني']);
  await eventually(() => page.getAttribute('.pf-tabs .on', 'data-ptab'), 'chart', 'the chart opens first');
  await page.locator('#pfPanel .odontogram').waitFor();
  for (const tab of ['visits', 'timeline']) {
    await page.click(`[data-ptab=${tab}]`);
    await eventually(() => page.textContent('#pfPanel'), 'مفيش حاجة هنا لسه.', tab + ' shows an empty state');
  }
  await page.click('[data-ptab=plan]');
  await eventually(() => page.textContent('#pfPanel .pl-empty'), 'مفيش خطط علاج لسه.', 'the plan tab says there is no plan yet');
  // the lab section says it has no orders and offers a new one
  await page.click('[data-ptab=lab]');
  await eventually(() => page.textContent('#pfPanel .pf-empty'), 'مفيش طلبات معمل للمريض ده.');
  await eventually(() => page.locator('#pfPanel [data-lb-order-pt]').count(), 1);
  // the money tab lists the (still empty) treatments with the way to add one
  await page.click('[data-ptab=payments]');
  await eventually(() => page.textContent('#pfPanel .mtr-tbl td.empty'), 'مفيش علاج مسجل.');
  await page.click('[data-ptab=medical]');
  await eventually(() => page.textContent('#pfPanel'), /الحساسية\s*بنسلين/);
  await shot(page, 'patient-file');

  // a chronic disease takes the place of the history; "none" texts never make a tag
  await page.click('.pf-card [data-xedit]');
  const dlg = page.locator('dialog[open]');
  await dlg.locator('[name=chronic]').fill('سكر');
  await dlg.locator('[name=allergies]').fill('لا');
  await blur(page);
  await dlg.locator('[data-of=save]').click();
  await dlg.waitFor({ state: 'detached' });
  await page.locator('.pf-tags .tag-chronic', { hasText: 'سكر' }).waitFor();
  await eventually(() => page.locator('.pf-tags .tag-history, .pf-tags .tag-allergy').count(), 0);
});

test('delete asks first and sends nothing when declined; restore brings the patient back from the trash', async () => {
  const id = (await call(server, '/api/patients', { method: 'POST', token: owner.token, body: { name: 'حذف تجريبي', phone: '0123' } })).data.id;
  const { page } = await open(doctor.token);
  const dels = requests(page, 'DELETE', /^\/api\/patients\//);
  await page.fill('#patientSearch', 'حذف تجريبي');
  await row(page, 'حذف تجريبي').locator('[data-xdel]').click();
  const confirm = page.locator('dialog[open] .confirm-text');
  const fileNo = (await patients()).find((p) => p.id === id).file_no;
  await eventually(() => confirm.textContent(), `تحذف ملف المريض حذف تجريبي (ملف رقم ${fileNo})؟ هيروح سلة المحذوفات، وصاحب الصلاحية يقدر يرجعه من هناك.`);
  await eventually(() => page.evaluate(() => document.activeElement.dataset.c), 'no', 'Cancel has the focus');
  await page.click('dialog[open] [data-c=no]');
  await confirm.waitFor({ state: 'detached' });
  assert.equal(dels.length, 0, 'declined: nothing sent');
  assert.ok((await patients()).some((p) => p.id === id));

  await row(page, 'حذف تجريبي').locator('[data-xdel]').click();
  await page.click('dialog[open] [data-c=yes]');
  await row(page, 'حذف تجريبي').waitFor({ state: 'detached' });
  await eventually(() => dels.map((d) => d.path), ['/api/patients/' + id]);
  assert.ok(!(await patients()).some((p) => p.id === id));

  // the owner restores it from the trash
  const o = await signedIn(browser, server, owner.token);
  sessions.push(o);
  const restores = requests(o.page, 'POST', '/api/restore');
  await o.page.click('#sideNav [data-view="settings"]');
  await o.page.click('#settingsTabs [data-tab="trash"]');
  const tr = o.page.locator('#trashTable tr', { hasText: 'حذف تجريبي' });
  await tr.locator('[data-restore]').click();
  await msg(o.page, 'اترجع من سلة المحذوفات');
  await tr.waitFor({ state: 'detached' });
  await eventually(() => restores.map((r) => r.body), [{ entity: 'patients', id }]);
  assert.ok((await patients()).some((p) => p.id === id && !p.deleted_at));
  await o.page.click('#sideNav [data-view="patients"]');
  await row(o.page, 'حذف تجريبي').waitFor();
});

test('the list filters in the browser and draws only the rows in view, also with 10,000 patients', async () => {
  const { page } = await open(owner.token);
  const r = await page.evaluate(async () => {
    const { todayStr } = await import('/static/kit/dates.js');
    const { renderAll } = await import('/static/shell/nav.js');
    const { setPatients } = await import('/static/shell/state.js');
    const now = Math.floor(Date.now() / 1000);
    setPatients(Array.from({ length: 10000 }, (_, i) => ({
      id: 10000 - i, name: (i % 2 ? 'Sara ' : 'sara ') + i, phone: '0100' + String(i).padStart(7, '0'),
      file_no: '2026-01-' + String(i).padStart(3, '0'), age: '', gender: '', created_at: i === 9999 ? now : now - 86400 * 400,
    })));
    renderAll();
    const rows = () => document.querySelectorAll('#patientList .pt-row').length;
    const out = { count: document.getElementById('patientCount').textContent, drawn: rows() };
    const list = document.getElementById('patientList');
    list.scrollTop = list.scrollHeight;
    list.dispatchEvent(new Event('scroll'));
    out.last = [...document.querySelectorAll('#patientList .pt-name')].map((b) => b.textContent).includes('Sara 9999');
    out.drawnAtEnd = rows();
    const search = (q) => {
      const box = document.getElementById('patientSearch');
      box.value = q;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      return document.getElementById('patientCount').textContent;
    };
    out.upper = search('Sara');
    out.lower = search('SARA 1');
    out.phone = search('00009998');
    out.file = search('2026-01-4567');
    search('');
    document.getElementById('patientDay').value = todayStr();
    document.getElementById('patientDay').dispatchEvent(new Event('change', { bubbles: true }));
    out.today = [document.getElementById('patientCount').textContent,
      [...document.querySelectorAll('#patientList .pt-name')].map((b) => b.textContent)];
    document.querySelector('[data-pt-allday]').click();
    out.allDays = document.getElementById('patientCount').textContent;
    return out;
  });
  assert.equal(r.count, '10000 مريض');
  assert.ok(r.drawn > 0 && r.drawn < 60, 'rows drawn: ' + r.drawn);
  assert.ok(r.last && r.drawnAtEnd < 60, 'the last patient is reached by scrolling');
  assert.equal(r.upper, '10000 مريض', 'the search ignores case');
  assert.equal(r.lower, '1111 مريض');
  assert.equal(r.phone, '1 مريض');
  assert.equal(r.file, '1 مريض');
  assert.deepEqual(r.today, ['1 مريض', ['Sara 9999']], 'registered on the chosen local day');
  assert.equal(r.allDays, '10000 مريض');
  await page.evaluate(async () => {
    const { loadPatients } = await import('/static/shell/data.js');
    const { renderAll } = await import('/static/shell/nav.js');
    await loadPatients(); renderAll(); });
});

test('the file\u2019s rules as tables: "nothing" texts, the summary figures, the timeline order, a gone patient', async () => {
  const { page } = sessions[0];
  const r = await page.evaluate(async () => {
    const { pad2, todayStr } = await import('/static/kit/dates.js');
    const { profileSummary, timelineOf } = await import('/static/screens/patient-file.js');
    const { medText, patientName, stripSensitive } = await import('/static/screens/patients.js');
    const { ME } = await import('/static/shell/state.js');
    const today = todayStr();
    const later = (n) => { const d = new Date(); d.setDate(d.getDate() + n); return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()); };
    const d = {
      treatments: [
        { id: 1, date: '2026-03-01', doctor_id: 7, doctor_name: 'د. أول', cost: 100.1, paid: 50, created_at: 10 },
        { id: 2, date: '2026-05-02', doctor_id: 8, doctor_name: 'د. أخير', cost: 0.2, paid: 0.1, created_at: 5 },
      ],
      appointments: [
        { id: 1, date: later(3), time: '10:00', status: 'upcoming', created_at: 1 },
        { id: 2, date: today, time: '18:30', status: 'upcoming', created_at: 2 },
        { id: 3, date: today, time: '09:00', status: 'cancelled', created_at: 3 },
        { id: 4, date: '2020-01-01', time: '09:00', status: 'upcoming', created_at: 4 },
      ],
      payments: [{ date: '2026-05-02', amount: 20, created_at: 9 }],
    };
    // without the payments list (no right to read it) the paid figure is what was paid on treatments
    const noPays = Object.assign({}, d, { payments: null });
    // every live payment counts, those tied to no treatment too; a refund is negative
    const pays = Object.assign({}, d, { payments: [{ amount: 30 }, { amount: 100, treatment_id: null }, { amount: -10 }, { amount: 500, deleted_at: 7 }] });
    return {
      none: ['', '  ', 'لايوجد', 'لا يوجد', 'لا', 'None', ' NO ', '-', '—', 'نعم', 'بنسلين', 'no allergy'].map(medText),
      sum: profileSummary({}, d),
      sums: [noPays, pays].map((x) => { const s = profileSummary({}, x); return [s.billed, s.paid, s.balance]; }),
      order: timelineOf(d).map((e) => e.kind + ':' + e.date),
      gone: patientName(987654),
      stripped: (() => { const me = ME.perms; ME.perms = ['patients.write']; const b = stripSensitive({ name: 'x', history: ' ', notes: '', allergies: 'a' });
        ME.perms = me; return b; })(),
    };
  });
  assert.deepEqual(r.none, ['', '', '', '', '', '', '', '', '', 'نعم', 'بنسلين', 'no allergy']);
  assert.deepEqual([r.sum.doctor, r.sum.last, r.sum.billed, r.sum.paid, r.sum.balance], ['د. أخير', '2026-05-02', 100.3, 20, 80.3]);
  assert.deepEqual(r.sums, [[100.3, 50.1, 50.2], [100.3, 120, -19.7]]);
  assert.match(r.sum.next, /^\d{4}-\d{2}-\d{2} 18:30$/, 'the earliest upcoming visit from today on: ' + r.sum.next);
  assert.equal(r.order[0].split(':')[0], 'appointment');
  assert.deepEqual(r.order.slice(-4), ['payment:2026-05-02', 'treatment:2026-05-02', 'treatment:2026-03-01', 'appointment:2020-01-01'],
    'newest date first; on the same day the later-created first');
  assert.equal(r.gone, '(مريض محذوف)');
  assert.deepEqual(r.stripped, { name: 'x', allergies: 'a' }, 'blank sensitive fields are left out for a user without patients.medical');
});

test('in English the screen reads left to right with its own texts', async () => {
  const { page } = await open(owner.token);
  const posts = requests(page, 'POST', '/api/patients');
  await page.click('#langBtn');
  await page.waitForFunction(() => document.documentElement.dir === 'ltr');
  await page.locator('#patientForm [name=phone]').fill('0100');
  await page.click('#patientAdd');
  await msg(page, 'Name and mobile number are required');
  assert.equal(posts.length, 0);
  await row(page, 'مروان فؤاد').locator('.pt-name').click();
  await page.locator('#view-detail.active .pf-card').waitFor();
  await eventually(() => page.locator('.pf-tabs [data-ptab]').allTextContents(), ['Medical', 'Chart', 'Clinical records',
    'Plan & installments', 'X-rays & photos', 'Treatments & visits', 'Payments', 'Lab', 'Timeline']);
  await page.locator('#pfPanel .chart-tools', { hasText: 'Pick a procedure' }).waitFor();
  await shot(page, 'patient-file-en');
  await page.click('#langBtn');
  await page.waitForFunction(() => document.documentElement.dir === 'rtl');
});

test('these screens raised no console errors or policy violations', async () => {
  for (const s of sessions) assert.deepEqual(await realErrors(server, s.errors), []);
});
