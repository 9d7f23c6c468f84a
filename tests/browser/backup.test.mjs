// The backups panel of the settings against the real server: a whole backup
// is exported with a password and saved under its dated name, and restoring
// that file (sent as it is, with the password added) brings the data back;
// a wrong password reads as the server's refusal and changes nothing; dated
// exports are named by their days; the old program's file is imported; the
// automatic-backup settings are saved, read back and run, with the page's
// own checks before anything is sent. Every long operation shows that it is
// working and when it is done. Looked at in Arabic and English, wide and narrow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { startServer, launchBrowser, createOwner, createUser, call, openView, postOk, today, realErrors, shot, requests, msg, eventually } from './harness.mjs';

let server, browser, owner;
const sessions = [];
const NARROW = { width: 420, height: 900 };
const PASSWORD = 'سر-العيادة-2026';
const work = mkdtempSync(join(tmpdir(), 'odonix-bk-'));
let exported = '';        // the saved backup file
const original = {};      // what the clinic held when it was exported

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  for (const [name, phone] of [['سلمى حسن', '01001234567'], ['عمر فاروق', '01119876543'], ['Laila Adel', '01234567890']]) {
    const id = (await postOk(server, '/api/patients', { name, phone, history: 'ضغط عالي' }, owner.token)).id;
    if (!original.firstId) original.firstId = id;
  }
  await postOk(server, '/api/treatments', { patient_id: original.firstId, type: 'filling', tooth: '16', cost: 1500, date: today() }, owner.token);
  // an attachment large enough that the upload of its backup takes a while
  const pdf = Buffer.concat([Buffer.from('%PDF-1.4\n'), randomBytes(3 << 20)]);
  await postOk(server, '/api/attachments', { patient_id: original.firstId, filename: 'أشعة.pdf', data_b64: pdf.toString('base64') }, owner.token);
  original.patients = await patientNames();
});
after(async () => {
  for (const s of sessions) await s.context.close().catch(() => {});
  await browser?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function patientNames() {
  const r = await call(server, '/api/patients', { token: owner.token });
  assert.equal(r.status, 200);
  return r.data.patients.map((p) => p.name).sort();
}
function safetyFiles() {
  const dir = join(server.dir, 'data', 'backups');
  return existsSync(dir) ? readdirSync(dir).filter((n) => n.startsWith('pre-')) : [];
}
async function openPanel(opts = {}) {
  const s = await openView(browser, server, sessions, owner.token, 'settings', opts);
  await s.page.click('#settingsTabs [data-tab="backup"]');
  await s.page.locator('#bkState').waitFor();
  return s;
}
// Every text the progress line of one operation showed, in order.
async function watchProgress(page, id) {
  await page.evaluate((pid) => {
    window.__prog = window.__prog || {};
    const seen = window.__prog[pid] = [];
    const box = document.getElementById(pid);
    new MutationObserver(() => {
      const text = box.hidden ? '' : box.querySelector('.bk-prog-t').textContent;
      if (text && seen[seen.length - 1] !== text) seen.push(text);
    }).observe(box, { subtree: true, childList: true, characterData: true, attributes: true });
  }, id);
  return () => page.evaluate((pid) => window.__prog[pid], id);
}
// Holds the POSTs to a path until released, to look at the busy state;
// once released the route lets everything through.
async function hold(page, glob) {
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route(glob, async (route) => {
    if (route.request().method() === 'POST') await gate;
    await route.continue();
  });
  return async () => { release(); };
}
async function exportWith(page, { password, again = password, scope = 'all', from = '', to = '' }) {
  const f = page.locator('#bkExport');
  await f.locator('[name=password]').fill(password);
  await f.locator('[name=password2]').fill(again);
  await f.locator(`[name=scope][value=${scope}]`).check();
  if (scope === 'range') {
    await f.locator('[name=from]').evaluate((el, v) => { el.value = v; el.dispatchEvent(new Event('change', { bubbles: true })); }, from);
    await f.locator('[name=to]').evaluate((el, v) => { el.value = v; el.dispatchEvent(new Event('change', { bubbles: true })); }, to);
  }
  await f.locator('[type=submit]').click();
}
async function chooseFile(page, form, path) {
  await page.setInputFiles(`${form} [name=file]`, path);
}

let arS;

test('the body of a restore is the file with the password added, found in bytes whatever the file ends with', async () => {
  const s = await openView(browser, server, sessions, owner.token, 'settings');
  await s.page.click('#settingsTabs [data-tab="backup"]');
  await s.page.locator('#bkRestore').waitFor();
  const big = '{"format":"marvek-odonix-backup-encrypted","data":"' + 'ب'.repeat(3000) + 'x"}';
  const cases = [
    ['plain', '{"format":"marvek-odonix-backup-encrypted","data":"abc"}', 'pw-123456', { format: 'marvek-odonix-backup-encrypted', data: 'abc', password: 'pw-123456' }],
    ['line ends after it', '{"a":1}\r\n  \n', 'pw-123456', { a: 1, password: 'pw-123456' }],
    ['a two-byte letter cut by the tail', big, 'pw-123456', { ...JSON.parse(big), password: 'pw-123456' }],
    ['an empty object', '{ }', 'pw-123456', { password: 'pw-123456' }],
    ['quotes and an Arabic password', '{"a":"}"}', 'سر"\\x', { a: '}', password: 'سر"\\x' }],
    ['a list', '[1, 2]', 'pw-123456', null],
    ['cut short', '{"a":"abc', 'pw-123456', null],
  ];
  const out = await s.page.evaluate(async (list) => { const { bkRestoreBody } = await import('/static/screens/settings/backups.js');
    const res = [];
    for (const [, text, pw] of list) {
      const b = await bkRestoreBody(new File([text], 'f.json'), pw);
      res.push(b ? { format: b.format, body: JSON.parse(await b.blob.text()) } : null);
    }
    return res;
  }, cases);
  cases.forEach(([name, , , want], i) => {
    assert.deepEqual(out[i] && out[i].body, want, name);
  });
  assert.equal(out[0].format, 'marvek-odonix-backup-encrypted');
});

test('a whole backup is refused without a good password, then exported with its progress and saved under its dated name', async () => {
  arS = await openPanel();
  const { page } = arS;
  await eventually(() => page.textContent('#bkLast'), 'آخر نسخة كاملة: —');
  const posts = requests(page, 'POST', '/api/backup/export');
  // the page's own checks: nothing is sent
  for (const [password, again, field, text] of [
    ['12345', '12345', 'password', 'كلمة السر لازم تكون 6 حروف على الأقل'],
    [PASSWORD, PASSWORD + 'x', 'password2', 'كلمتين السر مش زي بعض'],
  ]) {
    await exportWith(page, { password, again });
    await page.locator(`#bkExport .fld:has([name=${field}]) .fld-err`, { hasText: text }).waitFor();
  }
  assert.equal(posts.length, 0);

  const progress = await watchProgress(page, 'bkExpProg');
  const release = await hold(page, '**/api/backup/export');
  const download = page.waitForEvent('download');
  await exportWith(page, { password: PASSWORD });
  await page.waitForFunction(() => document.querySelector('#bkExpBtn').disabled);
  await eventually(() => page.getAttribute('#bkExpBtn', 'aria-busy'), 'true');
  await eventually(() => page.textContent('#bkExpProg .bk-prog-t'), 'بيجهز النسخة ويشفرها…');
  await eventually(() => page.locator('#bkExpProg progress').getAttribute('value'), null, 'an unknown length moves on its own');
  // another long operation waits for this one
  await eventually(() => page.locator('#bkResBtn').isDisabled(), true);
  await eventually(() => page.locator('#bkNow').isDisabled(), true);
  await release();

  const d = await download;
  const name = `marvek-odonix-backup-encrypted-full-${today()}.json`;
  assert.equal(d.suggestedFilename(), name);
  exported = join(work, name);
  await d.saveAs(exported);
  const file = JSON.parse(readFileSync(exported, 'utf8'));
  assert.deepEqual(Object.keys(file), ['format', 'version', 'salt', 'nonce', 'tag', 'data']);
  assert.equal(file.format, 'marvek-odonix-backup-encrypted');
  assert.equal(file.version, 5);
  assert.ok(!readFileSync(exported, 'utf8').includes('سلمى'), 'nothing of the clinic in plain form');
  assert.deepEqual(posts.map((p) => p.body), [{ password: PASSWORD }]);

  await page.locator('#bkExpProgRes .bk-done', { hasText: name }).waitFor();
  await msg(page, name);
  await eventually(() => page.locator('#bkExpProg').isHidden(), true);
  await eventually(() => page.locator('#bkExpBtn').isDisabled(), false);
  const seen = await progress();
  assert.equal(seen[0], 'بيجهز النسخة ويشفرها…');
  assert.ok(seen.some((s) => s.startsWith('بيحمّل النسخة: ')), 'the download is counted: ' + JSON.stringify(seen));
  // the date of the last whole backup is read back from the server
  await page.locator('#bkLast bdi.ts').waitFor();
  await eventually(() => page.inputValue('#bkExport [name=password]'), '', 'the password does not stay in the page');
});

test('restoring the file asks first, shows the upload and the work, and brings the exported data back', async () => {
  const { page } = arS;
  await postOk(server, '/api/patients', { name: 'مريض بعد النسخة', phone: '01000000001' }, owner.token);
  assert.notDeepEqual(await patientNames(), original.patients);

  const sent = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/backup' && r.method() === 'POST') sent.push(r.postDataBuffer()); });
  await chooseFile(page, '#bkRestore', exported);
  await eventually(() => page.textContent('#bkRestore .bk-fname'), /^\u2068marvek-odonix-backup-encrypted-full-.*\.json\u2069 · \u2068[\d.]+ ميجا\u2069$/);
  await page.fill('#bkRestore [name=password]', PASSWORD);

  // declining the warning sends nothing
  await page.click('#bkResBtn');
  const ask = page.locator('dialog.bk-ask');
  await ask.waitFor();
  await eventually(() => ask.locator('h3').textContent(), /^استرجاع «\u2068marvek-odonix-backup-encrypted-full-/);
  await eventually(() => ask.textContent(), (text) => text.includes('البيانات اللي على الجهاز دلوقتي هتتشال'));
  await shot(page, 'backup-restore-ask-ar');
  await ask.locator('[data-c=no]').click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(sent.length, 0);

  const progress = await watchProgress(page, 'bkResProg');
  await page.click('#bkResBtn');
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/backup') && r.request().method() === 'POST');
  await page.locator('dialog.bk-ask [data-c=yes]').click();
  const res = await answer;
  assert.equal(res.status(), 200, await res.text());
  await page.locator('#bkResProgRes .bk-done', { hasText: /البيانات اترجعت من النسخة\. نسخة الأمان: \u2068pre-import-\d{8}-\d{6}\.enc\.json\u2069/ }).waitFor();
  await msg(page, 'البيانات اترجعت من النسخة');
  const seen = await progress();
  assert.match(seen[0], /^بيرفع الملف: 0% \(\u20680 كيلو\u2069 من /);
  // the upload's own progress events move the bar to the end before the server's work
  assert.ok(seen.some((x) => /^بيرفع الملف: 100% /.test(x)), JSON.stringify(seen));
  assert.ok(seen.includes('الملف وصل؛ بيفك التشفير ويراجع البيانات ويسترجعها…'), JSON.stringify(seen));

  // the file went as it is on disk, with the password as one more member
  assert.equal(sent.length, 1);
  const body = JSON.parse(sent[0].toString('utf8'));
  const onDisk = JSON.parse(readFileSync(exported, 'utf8'));
  assert.deepEqual(body, { ...onDisk, password: PASSWORD });

  assert.deepEqual(await patientNames(), original.patients);
  assert.equal(safetyFiles().length, 1);
  // the counts before and after, table by table
  const row = page.locator('#bkResProgRes .bk-counts tr', { hasText: 'المرضى' });
  await eventually(() => row.locator('td').allTextContents(), ['المرضى', '4', '3', '3']);
  // the restored patients reach the screens without a reload
  await eventually(() => page.evaluate(async () => {
    const { PATIENTS } = await import('/static/shell/state.js');
    return PATIENTS.length;
  }), 3);
  await page.locator('#bkResProgRes').scrollIntoViewIfNeeded();
  await shot(page, 'backup-restored-ar');
});

test('a wrong password or a file that is not a backup reads as the refusal, in each language, and changes nothing', async () => {
  const before = await patientNames();
  const junk = join(work, 'notes.json');
  writeFileSync(junk, '[1, 2, 3]\n');
  const en = await openPanel({ lang: 'en' });
  for (const [s, text] of [
    [arS, 'مش قادر أفك تشفير الملف: كلمة السر غلط أو الملف بايظ. البيانات زي ما هي.'],
    [en, 'Decryption failed: wrong password or corrupted file. The data is as it was.'],
  ]) {
    const { page } = s;
    await chooseFile(page, '#bkRestore', exported);
    await page.fill('#bkRestore [name=password]', 'not-the-password');
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/backup') && r.request().method() === 'POST');
    await page.click('#bkResBtn');
    await page.locator('dialog.bk-ask [data-c=yes]').click();
    const res = await answer;
    assert.equal(res.status(), 400);
    assert.equal((await res.json()).error, 'decryption failed: wrong password or corrupted file');
    await page.locator('#bkResProgRes .sy-err', { hasText: text }).waitFor();
    await page.locator('#bkRestore .fld-err', { hasText: text }).waitFor();
    await msg(page, text);
    await eventually(() => page.locator('#bkResProg').isHidden(), true);
    await page.locator('#bkResProgRes').scrollIntoViewIfNeeded();
    await shot(page, 'backup-wrong-password-' + (s === en ? 'en' : 'ar'));
  }
  // a file that is not one object is refused in the page
  const posts = requests(en.page, 'POST', '/api/backup');
  await chooseFile(en.page, '#bkRestore', junk);
  await en.page.click('#bkResBtn');
  await en.page.locator('#bkRestore .fld-err', { hasText: 'This file is not a backup of this program' }).waitFor();
  await eventually(() => en.page.locator('#bkRestore [name=password][aria-invalid]').count(), 0, 'the last file\'s refusal went with it');
  assert.equal(posts.length, 0);
  assert.deepEqual(await patientNames(), before);
  assert.equal(safetyFiles().length, 1, 'no safety copy for a refused file');
  assert.deepEqual(await realErrors(server, en.errors, ['400 /api/backup']), []);
});

test('a dated export is named by its days and sends them; restoring it merges and deletes nothing', async () => {
  const { page } = arS;
  const posts = requests(page, 'POST', '/api/backup/export');
  const d = today();
  let dated = '';
  for (const [from, to, name] of [
    [d, d, `marvek-odonix-backup-encrypted-${d}.json`],
    ['', d, `marvek-odonix-backup-encrypted-${d}.json`],
    ['2026-03-01', d, `marvek-odonix-backup-encrypted-2026-03-01_to_${d}.json`],
  ]) {
    const download = page.waitForEvent('download');
    await exportWith(page, { password: PASSWORD, scope: 'range', from, to });
    const got = await download;
    assert.equal(got.suggestedFilename(), name);
    if (!dated) { dated = join(work, name); await got.saveAs(dated); }
    await page.locator('#bkExpProgRes .bk-done', { hasText: name }).waitFor();
  }
  await postOk(server, '/api/patients', { name: 'مريض بعد النسخة اليومية', phone: '01000000002' }, owner.token);
  const names = await patientNames();
  await chooseFile(page, '#bkRestore', dated);
  await page.fill('#bkRestore [name=password]', PASSWORD);
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/backup') && r.request().method() === 'POST');
  await page.click('#bkResBtn');
  await page.locator('dialog.bk-ask [data-c=yes]').click();
  const res = await answer;
  assert.equal(res.status(), 200, await res.text());
  assert.equal((await res.json()).merged, true);
  await page.locator('#bkResProgRes .bk-done', { hasText: /^التغييرات اتدمجت: \d+ صف و\d+ ملف\. نسخة الأمان: \u2068pre-import-/ }).waitFor();
  assert.deepEqual(await patientNames(), names, 'the patient made after the dated backup stays');
  assert.deepEqual(posts.map((p) => p.body), [
    { password: PASSWORD, from: d, to: d }, { password: PASSWORD, to: d }, { password: PASSWORD, from: '2026-03-01', to: d }]);
  // a range the wrong way round is refused before anything is sent
  await exportWith(page, { password: PASSWORD, scope: 'range', from: d, to: '2026-03-01' });
  await page.locator('#bkRange .fld-err', { hasText: 'يوم البداية بعد يوم النهاية' }).waitFor();
  assert.equal(posts.length, 3);
});

test('the old program\'s file is imported after a question, its counts shown', async () => {
  const { page } = arS;
  const legacy = join(work, 'old-clinic.json');
  writeFileSync(legacy, JSON.stringify({
    patients: [{ id: 7, name: 'حسن القديم', phone: '0100', age: 40, gender: 'ذكر', history: '', allergies: '', notes: '', teeth: { 16: 'filled' } }],
    appointments: [{ patientId: 7, date: '2025-01-05', time: '10:00', reason: 'كشف', status: 'تم' }, { patientId: 99, date: '2025-01-06', time: '11:00', reason: '', status: '' }],
    treatments: [{ patientId: 7, tooth: '16', type: 'حشو عادي', cost: '300', date: '2025-01-05', notes: '', paid: 100 }],
    settings: { clinic: '', doctor: '' },
  }));
  await chooseFile(page, '#bkLegacy', legacy);
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/migrate/legacy'));
  await page.click('#bkLegBtn');
  await page.locator('dialog.bk-ask [data-c=yes]').click();
  assert.equal((await answer).status(), 200);
  await page.locator('#bkLegProgRes .bk-done', { hasText: 'الاستيراد خلص: 1 مريض، 1 موعد، 1 علاج، 1 دفعة.' }).waitFor();
  assert.ok((await patientNames()).includes('حسن القديم'));
  await page.locator('#bkLegProgRes').scrollIntoViewIfNeeded();
  await shot(page, 'backup-legacy-ar');
  await eventually(() => page.textContent('#bkLegacy .bk-fname'), 'لسه ما اخترتش ملف', 'the form is emptied for the next file');
});

test('the safety copy written before the import restores without a password and takes the import back', async () => {
  const { page } = arS;
  const dir = join(server.dir, 'data', 'backups');
  const safety = readdirSync(dir).filter((n) => n.startsWith('pre-migration-'));
  assert.equal(safety.length, 1);
  await chooseFile(page, '#bkRestore', join(dir, safety[0]));
  await page.fill('#bkRestore [name=password]', '');
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/backup') && r.request().method() === 'POST');
  await page.click('#bkResBtn');
  await page.locator('dialog.bk-ask [data-c=yes]').click();
  const res = await answer;
  assert.equal(res.status(), 200, await res.text());
  await msg(page, 'البيانات اترجعت من النسخة');
  assert.ok(!(await patientNames()).includes('حسن القديم'));
});

test('the automatic-backup settings are checked, saved, read back and run', async () => {
  const { page } = arS;
  const puts = requests(page, 'PUT', '/api/backup/auto');
  const f = page.locator('#bkAuto');
  await eventually(() => page.textContent('#bkState'), 'النسخ التلقائي مقفول');

  // switched on without a password: saved, and the server asks for one
  await f.locator('[name=enabled]').check();
  let res = page.waitForResponse((r) => r.url().endsWith('/api/backup/auto') && r.request().method() === 'PUT');
  await f.locator('[type=submit]').click();
  assert.equal((await res).status(), 400);
  await f.locator('.fld-err', { hasText: 'احفظ كلمة سر للنسخ التلقائي الأول.' }).waitFor();
  await page.locator('#bkState', { hasText: 'شغال بس محتاج كلمة سر' }).waitFor();

  // the page's own checks
  const dir = join(work, 'auto');
  for (const [name, value, text] of [
    ['dir', 'backups', 'اكتب المسار كامل، مثلاً D:\\Odonix-backups'],
    ['password', '1234567', 'كلمة السر لازم تكون 8 حروف على الأقل'],
    ['interval_h', '200', '168'],
    ['keep', '0', '1'],
  ]) {
    await f.locator(`[name=${name}]`).fill(value);
    const sentBefore = puts.length;
    await f.locator('[type=submit]').click();
    await f.locator('.fld-err', { hasText: text }).waitFor();
    assert.equal(puts.length, sentBefore, name + ' is refused in the page');
    await f.locator(`[name=${name}]`).fill('');
  }

  await f.locator('[name=interval_h]').fill('6');
  await f.locator('[name=keep]').fill('3');
  await f.locator('[name=dir]').fill(dir);
  await f.locator('[name=password]').fill('auto-pass-1');
  res = page.waitForResponse((r) => r.url().endsWith('/api/backup/auto') && r.request().method() === 'PUT');
  await f.locator('[type=submit]').click();
  assert.equal((await res).status(), 200);
  await msg(page, 'اتحفظت إعدادات النسخ التلقائي');
  assert.deepEqual(puts.at(-1).body, { enabled: true, interval_h: 6, keep: 3, dir, password: 'auto-pass-1' });
  const stored = (await call(server, '/api/backup/auto', { token: owner.token })).data.auto;
  assert.deepEqual([stored.enabled, stored.interval_h, stored.keep, stored.dir, stored.has_password], [true, 6, 3, dir, true]);

  // read back by a fresh page
  const again = await openPanel();
  await again.page.waitForFunction(() => document.querySelector('#bkAuto').hasAttribute('data-filled'));
  const g = again.page.locator('#bkAuto');
  await eventually(() => g.locator('[name=interval_h]').inputValue(), '6');
  await eventually(() => g.locator('[name=keep]').inputValue(), '3');
  await eventually(() => g.locator('[name=dir]').inputValue(), dir);
  await eventually(() => g.locator('[name=enabled]').isChecked(), true);
  await eventually(() => g.locator('[name=password]').inputValue(), '');
  await eventually(() => g.locator('[name=password]').getAttribute('placeholder'), 'محفوظة — اكتب واحدة جديدة بس لو عايز تغيرها');
  await eventually(() => again.page.textContent('#bkState'), 'النسخ التلقائي شغال');

  // a backup now: busy while it runs, then its file and time in the status
  const release = await hold(page, '**/api/backup/auto');
  const run = page.waitForResponse((r) => r.url().endsWith('/api/backup/auto') && r.request().method() === 'POST');
  await page.click('#bkNow');
  await page.waitForFunction(() => document.querySelector('#bkNow').disabled);
  await eventually(() => page.textContent('#bkNow span'), 'بياخد النسخة ويتأكد منها…');
  await eventually(() => page.textContent('#bkRunProg .bk-prog-t'), 'بياخد النسخة ويتأكد منها…');
  await release();
  const r = await run;
  assert.equal(r.status(), 200);
  const file = (await r.json()).file;
  assert.match(file, /^odonix-auto-\d{8}-\d{6}-[0-9a-f]{6}\.enc\.json$/);
  assert.ok(existsSync(join(dir, file)));
  await page.locator('#bkRunProgRes .bk-done', { hasText: file }).waitFor();
  await page.locator('#bkAutoStatus .bk-file', { hasText: file }).waitFor();
  await page.locator('#bkAutoStatus dd', { hasText: `${(await patientNames()).length} مريض` }).waitFor();
  await eventually(() => page.locator('#bkNow').isDisabled(), false);
  await eventually(() => page.locator('#bkRunProg').isHidden(), true);
});

test('attachment files that could not be read are named by count after an export', async () => {
  const { page } = arS;
  const files = join(server.dir, 'data', 'files');
  for (const n of readdirSync(files)) if (n.startsWith('att_')) rmSync(join(files, n));
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/backup/export'));
  const download = page.waitForEvent('download');
  await exportWith(page, { password: PASSWORD });
  const unread = Number((await answer).headers()['x-odonix-unread-files']);
  await download;
  assert.ok(unread > 0, 'the server counts the missing files');
  await page.locator('#bkExpProgRes .bk-warn-line', { hasText: `${unread} ملف مرفق ما اتقراش من الجهاز، فمش موجود في النسخة دي.` }).waitFor();
});

test('only users with the backup right see the panel', async () => {
  const mgr = await createUser(server, owner.token, 'manager1', 'branch_manager');
  const s = await openView(browser, server, sessions, mgr.token, 'settings');
  await eventually(() => s.page.locator('#settingsTabs [data-tab="audit"]').isVisible(), true);
  await eventually(() => s.page.locator('#settingsTabs [data-tab="backup"]').isHidden(), true);
  const r = await call(server, '/api/backup/auto', { token: mgr.token });
  assert.equal(r.status, 403);
});

test('the panel in Arabic and English, wide and narrow', async () => {
  for (const [lang, vp] of [['ar', null], ['en', null], ['ar', NARROW], ['en', NARROW]]) {
    const s = await openPanel({ lang, viewport: vp || undefined });
    await s.page.waitForFunction(() => document.querySelector('#bkAuto').hasAttribute('data-filled'));
    const tag = `backup-${lang}${vp ? '-narrow' : ''}`;
    await shot(s.page, tag);
    await s.page.locator('#bkAutoSec').scrollIntoViewIfNeeded();
    await shot(s.page, tag + '-auto');
    assert.deepEqual(await realErrors(server, s.errors), []);
  }
  // switching the language redraws the open panel
  const { page } = arS;
  await page.click('#langBtn');
  await page.locator('#bkExpSec h3', { hasText: 'New backup' }).waitFor();
  await eventually(() => page.textContent('#bkState'), 'Automatic backups are on');
  assert.deepEqual(await realErrors(server, arS.errors, ['400 /api/backup', '400 /api/backup/auto']), []);
});
