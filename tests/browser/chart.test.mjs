// The patient file's dental chart, clinical records and attachments: a doctor
// marks teeth and surfaces and finds them after a reload, the surface rules of
// the procedure tools, the prescription print in both languages, uploads by
// picking and dropping with their listing, download and deletion, and what
// reception sees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, signedIn, realErrors, shot, requests, msg, dismissSplash, printed, eventually } from './harness.mjs';

let server, browser, owner, doctor, reception, pid;
const sessions = [];
const PNG = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.from('not really an image, but a PNG by its signature')]);

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'كريم عادل');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
  await call(server, '/api/settings', { method: 'PUT', token: owner.token, body: { clinic: 'عيادة النور لطب الأسنان', clinic_en: 'Al-Nour Dental Clinic', doctor: 'منى سامي' } });
  const r = await call(server, '/api/patients', { method: 'POST', token: doctor.token, body: { name: 'سلمى حسن', phone: '01001234567', age: '31', file_no: '2026-12-007' } });
  pid = r.data.id;
});
after(async () => {
  for (const s of sessions) await s.context.close();
  await browser?.close();
  await server?.stop();
});

async function openFile(token, { lang, tab } = {}) {
  const s = await signedIn(browser, server, token, { lang });
  sessions.push(s);
  await s.page.evaluate(async (id) => {
    const { openPatient } = await import('/static/screens/patient-file.js');
    return openPatient(id);
  }, pid);
  await s.page.locator('#view-detail.active .pf-card').waitFor();
  if (tab) await s.page.click(`#detailBody [data-ptab="${tab}"]`);
  return s;
}
const tooth = (page, n) => page.locator(`.odontogram [data-tooth="${n}"]`);
async function teeth() {
  const rows = (await call(server, `/api/teeth?patient=${pid}`, { token: doctor.token })).data.teeth;
  return Object.fromEntries(rows.map((r) => [r.tooth, { status: r.status, surfaces: JSON.parse(r.surfaces) }]));
}
async function pickTool(page, tool) {
  await page.click(`.chart-tools [data-ch-tool="${tool}"]`);
  await page.locator(`.chart-tools [data-ch-tool="${tool}"].on`).waitFor();
}
async function clickTooth(page, n, expectMsg) {
  await tooth(page, n).locator('.tooth-shape').click();
  await msg(page, expectMsg);
}

test('a doctor marks teeth and surfaces on the odontogram and finds them after a reload', async () => {
  const { page, errors } = await openFile(doctor.token);
  await page.locator('.odontogram').waitFor();
  await eventually(() => page.locator('.odontogram [data-tooth]').count(), 32);

  // the mouth: quadrants 1 and 4 on the viewer's left, the upper jaw above, incisors at the midline
  const box = async (n) => tooth(page, n).locator('.tooth-shape').boundingBox();
  const [t18, t11, t21, t28, t41, t48, t38] = await Promise.all(['18', '11', '21', '28', '41', '48', '38'].map(box));
  assert.ok(t18.x < t11.x && t11.x < t21.x && t21.x < t28.x, 'upper teeth run 18 ... 11 | 21 ... 28 from left to right');
  assert.ok(t48.x < t41.x && t41.x < t38.x, 'lower teeth run 48 ... 41 | 31 ... 38');
  assert.ok(t11.y < t18.y && t41.y > t48.y && t11.y < t41.y, 'the arches curve like a mouth');
  assert.ok(t18.width > t11.width, 'molars are wider than incisors');

  // with no procedure picked a click hints and opens the editor
  await tooth(page, '11').locator('.tooth-shape').click();
  await msg(page, 'اختار إجراء من الأزرار الأول');
  await page.locator('dialog[open].tooth-dlg').waitFor();
  await page.click('dialog[open] [data-te="cancel"]');

  await pickTool(page, 'filling');
  await clickTooth(page, '16', 'تم تسجيل حشو على السنة 16');
  await clickTooth(page, '16', 'تم مسح حشو من السنة 16');  // the same procedure again: back to healthy
  assert.equal((await teeth())['16'].status, 'healthy');
  await clickTooth(page, '16', 'تم تسجيل حشو على السنة 16');
  await clickTooth(page, '26', 'تم تسجيل حشو على السنة 26');

  // surfaces through the details tool
  await pickTool(page, 'details');
  for (const [n, surfaces] of [['16', ['occlusal', 'mesial']], ['26', ['buccal']]]) {
    await tooth(page, n).locator('.tooth-shape').click();
    const dlg = page.locator('dialog[open].tooth-dlg');
    await dlg.waitFor();
    await eventually(() => dlg.locator('input[name=status][value=filling]').isChecked(), true);
    for (const s of surfaces) await dlg.locator(`input[name=surf][value=${s}]`).check();
    await dlg.locator('[data-te=save]').click();
    await dlg.waitFor({ state: 'detached' });
  }
  await tooth(page, '16').locator('.surf-badge', { hasText: '2' }).waitFor();

  // crown keeps the surfaces; healthy, extracted and implant clear them
  await pickTool(page, 'crown');
  await clickTooth(page, '16', 'تم تسجيل تركيبة على السنة 16');
  await pickTool(page, 'healthy');
  await clickTooth(page, '26', 'تم تسجيل سليم على السنة 26');
  for (const [tool, n, label] of [['needs', '36', 'يحتاج علاج'], ['extracted', '48', 'مخلوع'], ['root', '21', 'علاج جذور'], ['implant', '46', 'زرعة']]) {
    await pickTool(page, tool);
    await clickTooth(page, n, `تم تسجيل ${label} على السنة ${n}`);
  }
  const saved = await teeth();
  assert.deepEqual(saved['16'], { status: 'crown', surfaces: ['occlusal', 'mesial'] });
  assert.deepEqual(saved['26'], { status: 'healthy', surfaces: [] });
  assert.deepEqual([saved['36'].status, saved['48'].status, saved['21'].status, saved['46'].status], ['needs', 'extracted', 'root', 'implant']);
  // a status the chart does not know is drawn as healthy
  await call(server, `/api/teeth?patient=${pid}`, { method: 'PUT', token: doctor.token, body: { tooth: '31', status: 'veneer' } });

  await page.reload();
  await dismissSplash(page);
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.evaluate(async (id) => {
    const { openPatient } = await import('/static/screens/patient-file.js');
    return openPatient(id);
  }, pid);
  await page.locator('.odontogram').waitFor();
  const cls = async (n) => tooth(page, n).getAttribute('class');
  await eventually(() => Promise.all(['16', '26', '36', '48', '21', '46', '31', '11'].map(cls)),
    ['tooth st-crown', 'tooth st-healthy', 'tooth st-needs', 'tooth st-extracted', 'tooth st-root', 'tooth st-implant', 'tooth st-healthy', 'tooth st-healthy']);
  await eventually(() => tooth(page, '16').locator('.surf-badge').textContent(), '2');
  await eventually(() => tooth(page, '26').locator('.surf-badge').count(), 0);
  await eventually(() => tooth(page, '16').locator('title').textContent(), /16 · تركيبة · 2/);
  await eventually(() => tooth(page, '36').locator('.tooth-shape').getAttribute('stroke'), '#d62f3a');

  await page.locator('.chart-panel').scrollIntoViewIfNeeded();
  await shot(page, 'chart-ar');
  await page.click('#langBtn');
  await page.locator('.chart-tools', { hasText: 'Pick a procedure' }).waitFor();
  await shot(page, 'chart-en');
  await page.setViewportSize({ width: 760, height: 900 });
  await page.locator('.chart-panel').scrollIntoViewIfNeeded();
  await shot(page, 'chart-en-narrow');
  await page.click('#langBtn');
  await page.locator('.chart-tools', { hasText: 'اختار الإجراء' }).waitFor();
  await page.locator('.odontogram').scrollIntoViewIfNeeded();
  await shot(page, 'chart-ar-narrow');
  assert.deepEqual(await realErrors(server, errors), []);
});


test('records are added, listed and printed as a prescription in Arabic and English', async () => {
  const { page, errors } = await openFile(doctor.token, { tab: 'records' });
  const f = page.locator('#recForm');
  await f.waitFor();
  await f.locator('[name=kind]').selectOption('prescription');
  await f.locator('[name=text]').fill('التهاب عصب في الضرس 36،');
  await f.locator('[name=med]').fill('أموكسيسيلين 500 مجم، ');
  await f.locator('[name=dose]').fill('كبسولة كل 8 ساعات');
  await f.locator('[name=instructions]').fill('بعد الأكل لمدة 5 أيام,');
  await f.locator('[name=note]').fill('متابعة بعد أسبوع');
  await page.evaluate(() => document.activeElement?.blur());
  const posts = requests(page, 'POST', '/api/records');
  await f.locator('[type=submit]').click();
  await msg(page, 'تم حفظ السجل');
  assert.deepEqual(posts[0].body, {
    patient_id: pid, kind: 'prescription', text: 'التهاب عصب في الضرس 36\nملاحظات: متابعة بعد أسبوع',
    med: 'أموكسيسيلين 500 مجم', dose: 'كبسولة كل 8 ساعات', instructions: 'بعد الأكل لمدة 5 أيام'
  });
  const item = page.locator('.rec-item.rk-prescription');
  await item.waitFor();
  await eventually(() => item.textContent(), /روشتة[\s\S]*د\. كريم عادل[\s\S]*التهاب عصب[\s\S]*أموكسيسيلين/);
  await call(server, '/api/records', { method: 'POST', token: doctor.token, body: { patient_id: pid, kind: 'note', text: 'ملاحظة للحذف' } });

  const ar = await printed(page, () => item.locator('[data-rx]').click());
  assert.match(ar, /<html lang="ar" dir="rtl">/);
  for (const s of ['عيادة النور لطب الأسنان', 'سلمى حسن', '2026-12-007', '℞', 'أموكسيسيلين 500 مجم', 'د. كريم عادل']) assert.ok(ar.includes(s), s);
  // the letterhead's second line: the English name, a dash and the clinic's doctor
  assert.ok(ar.includes('Al-Nour Dental Clinic</bdi> \u2014 <bdi class="dr">د. منى سامي</bdi>'), 'letterhead line');
  // the record's text keeps its line break on paper
  assert.match(ar, /<p style="white-space:pre-wrap">التهاب عصب في الضرس 36\nملاحظات: متابعة بعد أسبوع<\/p>/);
  const pr = await browser.newPage({ viewport: { width: 794, height: 1123 } });
  await pr.setContent(ar);
  await pr.screenshot({ path: new URL('./screenshots/prescription-ar.png', import.meta.url).pathname });

  await page.click('#langBtn');
  await page.locator('#recForm [type=submit]', { hasText: 'Add record' }).waitFor();
  const en = await printed(page, () => page.locator('.rec-item.rk-prescription [data-rx]').click());
  assert.match(en, /<html lang="en" dir="ltr">/);
  assert.ok(en.includes('Dr. كريم عادل') && en.includes('Medicine'), 'English labels');
  await pr.setContent(en);
  await pr.screenshot({ path: new URL('./screenshots/prescription-en.png', import.meta.url).pathname });
  await pr.close();
  await page.locator('.rec-list').scrollIntoViewIfNeeded();
  await shot(page, 'records-en');
  await page.click('#langBtn');
  await page.locator('#recForm [type=submit]', { hasText: 'إضافة سجل' }).waitFor();
  await page.evaluate(async () => {
    const { refreshCurrentPatient } = await import('/static/screens/patient-file.js');
    const { renderAll } = await import('/static/shell/nav.js');
    await refreshCurrentPatient(); renderAll(); });
  await page.locator('.rec-item.rk-note').waitFor();
  await page.locator('.rec-list').scrollIntoViewIfNeeded();
  await shot(page, 'records-ar');

  // deleting asks first; declining sends nothing
  const dels = requests(page, 'DELETE', /^\/api\/records\/\d+$/);
  await page.locator('.rec-item.rk-note [data-xdel]').click();
  await page.click('dialog[open] [data-c=no]');
  assert.equal(dels.length, 0);
  await page.locator('.rec-item.rk-note [data-xdel]').click();
  await page.click('dialog[open] [data-c=yes]');
  await page.locator('.rec-item.rk-note').waitFor({ state: 'detached' });
  await eventually(() => dels.length, 1);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('attachments go up by picking and by dropping, are listed, downloaded and deleted', async () => {
  const { page, errors } = await openFile(doctor.token, { tab: 'xray' });
  await page.locator('#atDrop').waitFor();
  await eventually(() => page.locator('.at-tbl').count(), 0);
  await page.locator('#atFile').setInputFiles([
    { name: 'أشعة بانوراما.png', mimeType: 'image/png', buffer: PNG },
    { name: 'C:\\scans\\x-ray<1>.png', mimeType: 'image/png', buffer: Buffer.alloc(3000, 0x41) }
  ]);
  await msg(page, 'x-ray<1>.png');  // refused: a PNG name over bytes that are not one
  await page.locator('.at-tbl tr[data-att]').first().waitFor();
  await eventually(() => page.locator('.at-tbl tr[data-att]').count(), 1);
  await eventually(() => page.locator('.at-tbl tr[data-att]').first().textContent(), /أشعة بانوراما\.png[\s\S]*صورة PNG[\s\S]*1 ك\.ب/);

  // a dropped text file of 40 KB
  const text = 'ملاحظات الأشعة\n'.repeat(1600);
  await page.evaluate((body) => {
    const dt = new DataTransfer();
    dt.items.add(new File([body], 'report.txt', { type: 'text/plain' }));
    const zone = document.getElementById('atDrop');
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, text);
  await msg(page, 'تم رفع report.txt');
  const row = page.locator('.at-tbl tr', { hasText: 'report.txt' });
  await row.waitFor();
  await eventually(() => row.textContent(), /ملف نصي[\s\S]*\d+ ك\.ب/);
  const list = (await call(server, `/api/attachments?patient=${pid}`, { token: doctor.token })).data.attachments;
  assert.deepEqual(list.map((a) => [a.filename, a.mime]), [['report.txt', 'text/plain'], ['أشعة بانوراما.png', 'image/png']]);
  assert.equal(list[0].size, Buffer.byteLength(text));

  const [download] = await Promise.all([page.waitForEvent('download'), row.locator('[data-at-down]').click()]);
  assert.equal(download.suggestedFilename(), 'report.txt');
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  assert.equal(Buffer.concat(chunks).toString(), text);
  await shot(page, 'attachments-ar');

  await row.locator('[data-xdel]').click();
  await page.click('dialog[open] [data-c=yes]');
  await row.waitFor({ state: 'detached' });
  assert.equal((await call(server, `/api/attachments?patient=${pid}`, { token: doctor.token })).data.attachments.length, 1);
  await page.click('#langBtn');
  await page.locator('#atDrop', { hasText: 'Drop a file here' }).waitFor();
  await shot(page, 'attachments-en');
  assert.deepEqual(await realErrors(server, errors, ['400 /api/attachments']), []);
});

test('reception sees neither the chart nor the records, and may only upload', async () => {
  const { page, errors } = await openFile(reception.token);
  await page.locator('#pfPanel', { hasText: 'خريطة الأسنان بتظهر للطبيب بس.' }).waitFor();
  await page.click('#detailBody [data-ptab="records"]');
  await page.locator('#pfPanel', { hasText: 'السجلات الإكلينيكية بتظهر للطبيب بس.' }).waitFor();
  await page.click('#detailBody [data-ptab="xray"]');
  await page.locator('#atDrop').waitFor();
  await eventually(() => page.locator('.at-tbl').count(), 0);
  assert.deepEqual(await realErrors(server, errors), []);
});
