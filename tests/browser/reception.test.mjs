// A receptionist's day on the screens: a wrong date or time never books,
// patient fields are checked before anything is sent, the search finds what a
// person types, a mobile already on file is named before a second file is
// made, a new patient is registered from inside the booking form, one click
// puts today's appointment into the queue, and an 800x600 window keeps the
// buttons in view. Contrast is measured for every skin, light and dark.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, signedIn, realErrors, shot, requests, msg, today, openView, pickPatient, lookAt, eventually } from './harness.mjs';

let server, browser, owner, doctor, reception;
const pts = {};
const sessions = [];
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'د. كريم عادل');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
  for (const [key, name, phone] of [['ahmed', 'أحمد علي', '01001234567'], ['fatma', 'فاطمة حسن', '0111 222 3334'],
    ['ahmedEn', 'Ahmed Samir', '+20 122 333 4445'], ['mona', 'منى عيسى', '01000990000']]) {
    // file numbers of their own: the month-based automatic ones hold digits that the
    // phone searches below would also find (January's "2027-01-001" holds "0100")
    const file_no = 'R-' + (Object.keys(pts).length + 1);
    const r = await call(server, '/api/patients', { method: 'POST', token: owner.token, body: { name, phone, file_no } });
    assert.equal(r.status, 200, JSON.stringify(r.data));
    pts[key] = { id: r.data.id, name, phone };
  }
});
after(async () => { await browser?.close(); await server?.stop(); });

const open = (token, view, opts) => openView(browser, server, sessions, token, view, opts);
async function blur(page) { await page.evaluate(() => document.activeElement?.blur()); }
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el ? (el.name || el._kitNative?.name || el.id || el.className) : '';
});
async function countOf(path, member) { return (await call(server, path, { token: owner.token })).data[member].length; }

test('a red date or time blocks the booking, names the field and stores nothing', async () => {
  const { page } = await open(reception.token, 'appointments');
  const posts = requests(page, 'POST', '/api/appointments');
  const date = page.locator('#apptForm .dt-text:not(.tm-text)');
  const time = page.locator('#apptForm .tm-text');
  await pickPatient(page, '#apptPatient', pts.ahmed.name);
  // each row: what is typed into the date and the time, the field that gets the focus, the message
  const cases = [
    ['32/12/2026', '10:00', 'date', 'التاريخ: التاريخ ده مش صحيح، اكتبه يوم/شهر/سنة'],
    ['31/02/2027', '10:00', 'date', 'التاريخ: التاريخ ده مش صحيح، اكتبه يوم/شهر/سنة'],
    ['', '35:00', 'time', 'الوقت: الساعة دي مش صحيحة، اكتبها زي 4:30 م'],
    ['', '10:75', 'time', 'الوقت: الساعة دي مش صحيحة، اكتبها زي 4:30 م'],
  ];
  for (const [d, tm, field, text] of cases) {
    if (d) await date.fill(d);
    await time.fill(tm);
    await time.press('Tab');
    await page.click('#apptSave');
    await page.locator('#msg.err', { hasText: text }).waitFor();
    await eventually(() => focused(page), field, 'the wrong field has the focus: ' + d + ' ' + tm);
    await eventually(() => page.locator('#apptForm .fld-err').first().textContent(), text.split(': ')[1]);
    assert.equal(posts.length, 0, 'nothing is sent for ' + d + ' ' + tm);
    await date.fill(today().split('-').reverse().join('/'));
  }
  assert.equal(await countOf('/api/appointments', 'appointments'), 0, 'nothing stored');
  await shot(page, 'check-time-ar');
  // Cancel clears the marks with the form
  await page.click('#apptForm [data-cancel]');
  await eventually(() => page.locator('#apptForm .fld-err, #apptForm .bad, #apptForm [aria-invalid]').count(), 0);
  await pickPatient(page, '#apptPatient', pts.ahmed.name);

  // mended, the same form books, and the marks are gone
  await time.fill('4:30 م');
  await time.press('Tab');
  await page.selectOption('#apptDoctor', String(doctor.id));
  await page.click('#apptSave');
  await msg(page, 'اتحجز الموعد');
  assert.equal(posts.length, 1);
  assert.deepEqual([posts[0].body.date, posts[0].body.time], [today(), '16:30']);
  await eventually(() => page.locator('#apptForm .fld-err, #apptForm .bad').count(), 0);
  await eventually(() => page.inputValue('#apptDoctor'), String(doctor.id), 'the doctor stays chosen for the next booking');
});

test('patient fields are checked before anything is sent, in the form and in the edit dialog', async () => {
  const { page } = await open(reception.token, 'patients');
  await page.click('#patientFormToggle');
  const posts = requests(page, 'POST', '/api/patients');
  const f = page.locator('#patientForm');
  const future = new Date(Date.now() + 40 * 86400e3);
  const futureText = `${String(future.getDate()).padStart(2, '0')}/${String(future.getMonth() + 1).padStart(2, '0')}/${future.getFullYear()}`;
  // field, typed value, the field focused, the message under it
  const cases = [
    ['age', '130', 'age', 'مينفعش يكون أكبر من 120'],
    ['age', '-1', 'age', 'مينفعش يكون أقل من 0'],
    ['phone', '0100-abc', 'phone', 'الرقم يكون أرقام بس (مسموح + ومسافات)'],
    ['dob', '31/02/1990', 'dob', 'التاريخ ده مش صحيح، اكتبه يوم/شهر/سنة'],
    ['dob', futureText, 'dob', 'تاريخ الميلاد مينفعش يكون بعد النهارده'],
  ];
  const before = await countOf('/api/patients', 'patients');
  for (const [key, value, field, text] of cases) {
    await f.locator('[name=name]').fill('مريض اختبار');
    await f.locator('[name=phone]').fill(key === 'phone' ? value : '0155 000 1111');
    await f.locator('[name=age]').fill(key === 'age' ? value : '');
    await f.locator('[name=dob]').evaluate((n) => { n.value = ''; });
    if (key === 'dob') await f.locator('.dt-text').fill(value);
    await page.click('#patientAdd');
    await page.locator('#patientForm .fld-err', { hasText: text }).waitFor();
    await eventually(() => focused(page), field, key + ' ' + value);
    assert.equal(posts.length, 0, 'nothing sent for ' + key + ' ' + value);
  }
  assert.equal(await countOf('/api/patients', 'patients'), before);
  await shot(page, 'check-patient-ar');

  // the edit dialog has the same rules; its message shows in the dialog
  await page.fill('#patientSearch', pts.mona.name);
  await page.locator('#patientList .pt-row', { hasText: pts.mona.name }).locator('[data-xedit]').click();
  const dlg = page.locator('dialog[open]');
  await dlg.locator('.dt-text').fill(futureText);
  const puts = requests(page, 'PUT', `/api/patients/${pts.mona.id}`);
  await dlg.locator('[data-of=save]').click();
  await dlg.locator('.dlg-err', { hasText: 'تاريخ الميلاد: تاريخ الميلاد مينفعش يكون بعد النهارده' }).waitFor();
  assert.equal(puts.length, 0);
  await dlg.locator('.dt-text').fill('05/06/1990');
  await dlg.locator('[data-of=save]').click();
  await dlg.waitFor({ state: 'detached' });
  await eventually(() => puts[0]?.body.dob, '1990-06-05');
});

test('one search rule: letter forms, case and digit forms find the patient', async () => {
  const { page } = await open(reception.token, 'patients');
  const table = [
    ['احمد', [pts.ahmed.name]], ['أحمد', [pts.ahmed.name]], ['فاطمه', [pts.fatma.name]], ['ahmed', [pts.ahmedEn.name]],
    ['AHMED', [pts.ahmedEn.name]], ['٠١٠٠', [pts.ahmed.name, pts.mona.name]], ['0100', [pts.ahmed.name, pts.mona.name]],
    ['01112223334', [pts.fatma.name]], ['١٢٢٣٣٣', [pts.ahmedEn.name]], ['منى عيسي', [pts.mona.name]], ['زينب', []],
  ];
  for (const [q, names] of table) {
    await page.fill('#patientSearch', q);
    await eventually(async () => (await page.locator('#patientList .pt-name').allTextContents()).sort(), names.slice().sort(), q);
  }
  // the header search uses the same rule
  await page.fill('#patientSearch', '');
  await page.fill('#globalSearch', 'فاطمه');
  await page.waitForFunction(() => document.getElementById('patientSearch').value === 'فاطمه');
  await eventually(() => page.locator('#patientList .pt-name').allTextContents(), [pts.fatma.name]);
  // ...and so does the patient picker
  const picked = await page.evaluate(async () => {
    const { searchHit } = await import('/static/kit/text.js');
    return [searchHit('احمد', ['أحمد علي']), searchHit('ى', ['ي']), searchHit('0100 1', ['01001234567'])];
  });
  assert.deepEqual(picked, [true, true, true]);
  await page.fill('#globalSearch', '');
});

test('a mobile already on file names that patient, opens the file or goes on', async () => {
  const { page } = await open(reception.token, 'patients');
  await page.click('#patientFormToggle');
  const posts = requests(page, 'POST', '/api/patients');
  const f = page.locator('#patientForm');
  await f.locator('[name=name]').fill('أحمد علي محمود');
  await f.locator('[name=phone]').fill('+20 100 123 4567');
  await page.click('#patientAdd');
  const q = page.locator('dialog[open] .confirm-text');
  const fileNo = (await call(server, `/api/patients/${pts.ahmed.id}`, { token: owner.token })).data.patient.file_no;
  await eventually(() => q.textContent(), `رقم الموبايل ده مسجل قبل كده باسم أحمد علي (ملف رقم ${fileNo}).`);
  await shot(page, 'duplicate-ar');
  await page.click('dialog[open] [data-c="open"]');
  await page.locator('#view-detail.active .pf-card').waitFor();
  await eventually(() => page.textContent('.pf-name h2'), /^أحمد علي$/);
  assert.equal(posts.length, 0, 'opening the file registers nobody');

  await page.click('#sideNav [data-view="patients"]');
  await page.locator('#patientForm').waitFor();
  await f.locator('[name=name]').fill('أحمد علي محمود');
  await f.locator('[name=phone]').fill('0100 123 4567');
  await page.click('#patientAdd');
  await page.click('dialog[open] [data-c="go"]');
  await msg(page, 'اتسجل المريض');
  assert.equal(posts.length, 1, 'going on registers the new patient');
  assert.equal(posts[0].body.phone, '0100 123 4567');
});

test('a new patient is registered from inside the booking form and chosen there', async () => {
  const { page } = await open(reception.token, 'appointments');
  const pposts = requests(page, 'POST', '/api/patients');
  const aposts = requests(page, 'POST', '/api/appointments');
  await page.click('[data-new-patient="apptPatient"]');
  const dlg = page.locator('dialog[open]');
  await dlg.locator('[name=name]').fill('سلوى مراد');
  await dlg.locator('[name=phone]').fill('abc');
  await dlg.locator('[data-of=save]').click();
  await dlg.locator('.dlg-err', { hasText: 'الموبايل: الرقم يكون أرقام بس' }).waitFor();
  assert.equal(pposts.length, 0);
  await dlg.locator('[name=phone]').fill('0122 777 8888');
  await dlg.locator('.radio-row input[value=f]').check();
  await dlg.locator('[data-of=save]').click();
  await dlg.waitFor({ state: 'detached' });
  await eventually(() => pposts.length, 1);
  assert.deepEqual([pposts[0].body.name, pposts[0].body.phone, pposts[0].body.gender], ['سلوى مراد', '0122 777 8888', 'f']);
  const id = (await call(server, '/api/patients', { token: owner.token })).data.patients.find((p) => p.name === 'سلوى مراد').id;
  await page.waitForFunction((v) => document.getElementById('apptPatient').value === v, String(id));
  await page.locator('#apptForm .tm-text').fill('11:00 ص');
  await page.locator('#apptForm .tm-text').press('Tab');
  await page.click('#apptSave');
  await msg(page, 'اتحجز الموعد');
  assert.equal(aposts[0].body.patient_id, id);
  // the queue form has the same button
  await page.click('#sideNav [data-view="clinical"]');
  await eventually(() => page.locator('[data-new-patient="queuePatient"]').count(), 1);
});

test('one click on today\u2019s appointment puts the patient in the waiting queue', async () => {
  const r = await call(server, '/api/appointments', { method: 'POST', token: owner.token,
    body: { patient_id: pts.fatma.id, doctor_id: doctor.id, date: today(), time: '12:00', reason: 'حشو', chair: 'كرسي 1', status: 'upcoming' } });
  assert.equal(r.status, 200);
  const { page } = await open(reception.token, 'dashboard');
  const posts = requests(page, 'POST', '/api/queue');
  const li = page.locator('#dashAppts li', { hasText: pts.fatma.name });
  await li.locator('[data-arrive]').click();
  await li.locator('[data-arrived]').waitFor();
  assert.deepEqual(posts.map((p) => p.body), [{ patient_id: pts.fatma.id, doctor_id: doctor.id, reason: 'حشو', status: 'waiting', chair: 'كرسي 1' }]);
  await eventually(() => li.locator('[data-arrive]').count(), 0, 'a second click is not offered');
  await page.locator('#dashQueue li', { hasText: pts.fatma.name }).waitFor();
  const q = (await call(server, '/api/queue', { token: owner.token })).data.queue;
  assert.deepEqual(q.filter((x) => x.patient_id === pts.fatma.id).map((x) => x.status), ['waiting']);
  // the appointments list shows the same mark
  await page.click('#sideNav [data-view="appointments"]');
  await page.locator('#apptTable tr', { hasText: pts.fatma.name }).locator('[data-arrived]').waitFor();
  await shot(page, 'appointments-arrived-ar');
});

// Contrast of a text against what is behind it, as WCAG counts it.
async function contrasts(page) {
  return page.evaluate(() => {
    const c = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    const rgba = (css) => {
      c.clearRect(0, 0, 1, 1);
      c.fillStyle = '#000';
      c.fillStyle = css;
      c.fillRect(0, 0, 1, 1);
      const d = c.getImageData(0, 0, 1, 1).data;
      return [d[0], d[1], d[2], d[3] / 255];
    };
    const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3])).concat(1);
    const backdrop = (el) => {
      const layers = [];
      for (let n = el; n; n = n.parentElement) layers.push(rgba(getComputedStyle(n).backgroundColor));
      let bg = [255, 255, 255, 1];
      for (const l of layers.reverse()) bg = over(l, bg);
      return bg;
    };
    const lum = (p) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(p[0]) + 0.7152 * f(p[1]) + 0.0722 * f(p[2]);
    };
    const ratio = (el) => {
      const bg = backdrop(el);
      const fg = over(rgba(getComputedStyle(el).color), bg);
      const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      return Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100;
    };
    const out = {};
    for (const [name, sel] of [['primary', '#contrastBox .btn.primary'], ['chip-acc', '#contrastBox .chip.acc'],
      ['chip-ok', '#contrastBox .chip.ok'], ['chip-off', '#contrastBox .chip.off'], ['chip-warn', '#contrastBox .chip.warn'],
      ['faded-row', '#contrastBox .q-closed td'], ['tab', '#contrastBox .tabs .on']]) {
      out[name] = ratio(document.querySelector(sel));
    }
    return out;
  });
}

test('text contrast is 4.5:1 or better for buttons, chips and faded rows, in every skin, light and dark', async () => {
  const { page } = await open(owner.token, 'clinical');
  // the screen's own classes in a card of the real page
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'contrastBox';
    box.className = 'card';
    box.innerHTML = '<button type="button" class="btn primary">احجز</button><span class="chip acc">قادم</span>' +
      '<span class="chip ok">تم</span><span class="chip off">ملغي</span><span class="chip warn">في الانتظار</span>' +
      '<div class="tabs"><button type="button" class="on">خريطة الأسنان</button></div>' +
      '<table class="tbl q-tbl"><tbody><tr class="q-closed"><td>مريض خلص</td></tr></tbody></table>';
    document.getElementById('clinicalBody').prepend(box);
  });
  const low = [];
  for (const skin of ['teal', 'ocean', 'emerald', 'violet', 'rose', 'sunset', 'graphite', 'crimson', 'gold', 'mint']) {
    for (const dark of [false, true]) {
      await page.evaluate(async ([s, d]) => {
        const { applyDark, applySkin } = await import('/static/shell/look.js');
        applySkin(s); applyDark(d); }, [skin, dark]);
      const r = await contrasts(page);
      for (const [k, v] of Object.entries(r)) if (!(v >= 4.5)) low.push(`${skin}${dark ? '/dark' : ''} ${k} ${v}`);
    }
  }
  assert.deepEqual(low, []);
  await page.evaluate(async () => {
    const { applyDark, applySkin } = await import('/static/shell/look.js');
    applySkin('teal'); applyDark(false); document.getElementById('contrastBox').remove(); });
});

// Whether an element lies wholly inside the window and inside every scrolling box around it.
function inView(page, sel) {
  return page.locator(sel).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (!r.width || r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5) return false;
    for (let n = el.parentElement; n; n = n.parentElement) {
      const s = getComputedStyle(n);
      if (/(auto|scroll|hidden)/.test(s.overflowX)) {
        const b = n.getBoundingClientRect();
        if (r.left < b.left - 0.5 || r.right > b.right + 0.5) return false;
      }
    }
    return true;
  });
}

test('an 800x600 window keeps the queue\u2019s call button and the patient list\u2019s buttons in view', async () => {
  await call(server, '/api/queue', { method: 'POST', token: owner.token,
    body: { patient_id: pts.mona.id, doctor_id: doctor.id, reason: 'كشف وتنظيف جير وحشو عصب في الضرس اللي ورا خالص وكمان متابعة تقويم', status: 'waiting', chair: '' } });
  for (const lang of ['ar', 'en']) {
    const { page } = await open(reception.token, 'clinical', { lang, viewport: { width: 800, height: 600 } });
    const row = page.locator('#queueTable tr', { hasText: pts.mona.name });
    await row.locator('[data-q-set]').waitFor();
    await eventually(() => inView(page, `#queueTable tr[data-qid]:has-text("${pts.mona.name}") [data-q-set]`), true, lang + ': the call button is in view');
    await eventually(() => inView(page, `#queueTable tr[data-qid]:has-text("${pts.mona.name}") [data-xdel]`), true, lang + ': the delete button is in view');
    await eventually(() => page.evaluate(() => document.getElementById('sideNav').getBoundingClientRect().width),
      (navW) => assert.ok(navW < 80, 'the menu folds to its icons: ' + navW));
    await eventually(() => page.evaluate(() => document.getElementById('globalSearch').getBoundingClientRect().width),
      (searchW) => assert.ok(searchW >= 150, 'the header search keeps a usable width: ' + searchW));
    await shot(page, `queue-800-${lang}`);
    await page.click('#sideNav [data-view="patients"]');
    await page.locator('#patientList .pt-row').first().waitFor();
    for (const b of ['[data-open-patient].btn', '[data-xedit]', '[data-xdel]']) {
      await eventually(() => inView(page, `#patientList .pt-row ${b}`), true, `${lang}: ${b} is in view`);
    }
    await shot(page, `patients-800-${lang}`);
    await page.click('#sideNav [data-view="appointments"]');
    await page.locator('#apptTable').waitFor();
    await shot(page, `appointments-800-${lang}`);
    await page.click('#sideNav [data-view="dashboard"]');
    await shot(page, `dashboard-800-${lang}`);
    await page.click('#sideNav [data-view="patients"]');
    await page.locator('#patientList .pt-name', { hasText: pts.ahmed.name }).first().click();
    await page.locator('#view-detail.active .pf-card').waitFor();
    await shot(page, `patient-file-800-${lang}`);
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.click('#sideNav [data-view="patients"]');
    await page.locator('#patientList .pt-row').first().waitFor();
    await eventually(() => page.locator('#patientList .pt-row').count(),
      (rows) => assert.ok(rows >= 5, 'with the form folded the list shows its rows at 1366x768: ' + rows));
    await shot(page, `patients-${lang}`);
    await page.click('#sideNav [data-view="clinical"]');
    await row.locator('[data-q-set]').waitFor();
    await shot(page, `queue-${lang}`);
    await page.click('#sideNav [data-view="appointments"]');
    await page.locator('#apptTable').waitFor();
    await shot(page, `appointments-${lang}`);
  }
  // the owner's settings and audit log in a narrow window
  for (const lang of ['ar', 'en']) {
    const { page } = await open(owner.token, 'settings', { lang, viewport: { width: 800, height: 600 } });
    await shot(page, `settings-800-${lang}`);
    await page.click('#settingsTabs [data-tab="audit"]');
    await page.locator('#auditTable tbody tr').first().waitFor();
    await shot(page, `audit-800-${lang}`);
    await page.setViewportSize({ width: 1366, height: 768 });
    await shot(page, `audit-${lang}`);
  }
});

test('the bell, the header search and the language button follow the role; a new clinic shows its hours', async () => {
  const ast = await createUser(server, owner.token, 'samir', 'assistant', 'samir-pass-1', 'سمير');
  const { page } = await open(ast.token, 'dashboard');
  await eventually(() => page.isVisible('.top-search'), false, 'no header search for who cannot open the patients');
  await page.click('#bellBtn');
  await page.locator('#bellMenu [data-view]').first().waitFor();
  await eventually(() => page.locator('#bellMenu [data-view]').evaluateAll((b) => b.map((x) => x.dataset.view)), ['clinical'],
    'the bell offers only what the role opens (no appointments)');
  // a message does not outlive the language it was written in
  await page.evaluate(async () => {
    const { showMsg } = await import('/static/kit/dialogs.js');
    return showMsg('رسالة', 'ok');
  });
  const puts = requests(page, 'PUT', '/api/settings');
  await page.click('#langBtn');
  await eventually(() => page.isVisible('#msg'), false);
  await page.waitForTimeout(150);
  assert.deepEqual(puts, [], 'who may not change settings keeps the language in this browser');
  await page.click('#langBtn');

  // the owner of a clinic that never set its hours sees the hours the server applies
  const o = await open(owner.token, 'settings');
  const boxes = o.page.locator('#clinicForm .tm-text');
  await eventually(async () => [await boxes.nth(0).inputValue(), await boxes.nth(1).inputValue()], ['09:00 ص', '09:00 م']);
  await shot(o.page, 'settings-hours-ar');
});

// The document of the print frame that the click adds, as HTML.
function nextPrint(page, click) {
  return page.evaluate((sel) => new Promise((resolve) => {
    new MutationObserver((recs, obs) => {
      for (const r of recs) {
        for (const f of r.addedNodes) {
          if (f.tagName === 'IFRAME' && f.classList.contains('print-frame')) {
            obs.disconnect();
            resolve(f.contentDocument.documentElement.outerHTML);
            return;
          }
        }
      }
    }).observe(document.body, { childList: true });
    document.querySelector(sel).click();
  }), click);
}

test('the day’s list of one doctor and an appointment card print with the letterhead', async () => {
  for (const lang of ['ar', 'en']) {
    const { page } = await open(reception.token, 'appointments', { lang });
    await page.locator('#apptTable tr.appt-row').first().waitFor();
    await page.selectOption('#apptDoctorFilter', String(doctor.id));
    const day = await lookAt(browser, await nextPrint(page, '[data-appt-print]'), 'print-day-' + lang);
    const [y, m, d] = today().split('-');
    if (lang === 'ar') {
      assert.match(day, new RegExp(`مواعيد يوم ${d}/${m}/${y} — د. كريم عادل`));
      assert.match(day, /1\s+12:00 م\s+فاطمة حسن\s+0111 222 3334\s+د. كريم عادل\s+كرسي 1\s+حشو\s+قادم\s+2\s+04:30 م\s+أحمد علي\s+01001234567/);
      assert.ok(!day.includes('سلوى مراد'), 'another doctor’s patient is not on this list');
    } else {
      assert.match(day, new RegExp(`Appointments of ${d}/${m}/${y} — د. كريم عادل`));
      assert.match(day, /04:30 PM\s+أحمد علي/);
    }
    await page.locator('#apptTable tr.appt-row', { hasText: pts.fatma.name }).click();
    const card = await lookAt(browser, await nextPrint(page, '#apptDialog [data-appt-act="card"]'), 'print-card-' + lang);
    assert.match(card, lang === 'ar' ? /كارت موعد[\s\S]*فاطمة حسن[\s\S]*12:00 م[\s\S]*د. كريم عادل/ : /Appointment card[\s\S]*فاطمة حسن[\s\S]*12:00 PM/);
    await page.waitForFunction(() => !document.querySelector('iframe'), null, { timeout: 5000 });
  }
});

test('the audit trail reads in plain words in both languages', async () => {
  const { page } = await open(owner.token, 'dashboard');
  const r = await page.evaluate(async ([pid]) => {
    const { setLanguage } = await import('/static/kit/lang.js');
    const { auditAction, auditDetail, auditObject, auditWho } = await import('/static/screens/settings/audit.js');
    const { ME } = await import('/static/shell/state.js');
    const rows = [
      { action: 'update', entity: 'patients', entity_id: pid, detail: 'phone,age,dob', user_id: ME.id, username: 'owner' },
      { action: 'queue_in_consultation', entity: 'queue', entity_id: 99, detail: '', user_id: 424242, username: 'ghost' },
      { action: 'create', entity: 'appointments', entity_id: 98, detail: '2026-12-20 16:30', user_id: ME.id },
      { action: 'update', entity: 'appointments', entity_id: 98, detail: 'cancelled', user_id: ME.id },
    ];
    const out = {};
    for (const l of ['ar', 'en']) {
      setLanguage(l);
      out[l] = rows.map((a) => [auditWho(a), auditAction(a), auditObject(a), auditDetail(a)]);
    }
    setLanguage('ar');
    return out;
  }, [pts.mona.id]);
  assert.deepEqual(r.ar, [
    ['د. منى سامي', 'تعديل', 'ملف المريض: منى عيسى', 'اتغير: الموبايل، السن، تاريخ الميلاد'],
    ['ghost', 'حالة الانتظار: في الكشف', 'قائمة الانتظار #99', ''],
    ['د. منى سامي', 'إضافة', 'موعد #98', '20/12/2026 الساعة 04:30 م'],
    ['د. منى سامي', 'تعديل', 'موعد #98', 'الحالة بقت: ملغي'],
  ]);
  assert.deepEqual(r.en, [
    ['د. منى سامي', 'Changed', 'Patient file: منى عيسى', 'Changed: Mobile, Age, Date of birth'],
    ['ghost', 'Waiting list: In Consultation', 'Waiting list #99', ''],
    ['د. منى سامي', 'Added', 'Appointment #98', '20/12/2026 at 04:30 PM'],
    ['د. منى سامي', 'Changed', 'Appointment #98', 'Status now: Cancelled'],
  ]);
  // the server names the fields a patient edit wrote, never their values
  await call(server, `/api/patients/${pts.mona.id}`, { method: 'PUT', token: owner.token, body: { phone: '01000990000', age: '40' } });
  const audit = (await call(server, '/api/audit', { token: owner.token })).data.audit;
  assert.equal(audit.find((a) => a.action === 'update' && a.entity === 'patients').detail, 'phone,age');
});

test('these screens raised no console errors or policy violations', async () => {
  for (const s of sessions) assert.deepEqual(await realErrors(server, s.errors), []);
});
