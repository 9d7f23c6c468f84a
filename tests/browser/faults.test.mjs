// Faults met in a day of use, each driven as staff meet it: titles on printed
// names, the invoice builder's first ticks, plan quotations, payments waiting
// for approval, the chart's tool bar in a small window, board cards and the header name, lateness,
// option lines, the sync button and the month pickers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, createOwner, createUser, call, openView, realErrors, shot, msg, printed, lookAt, postOk, pickPatient, requests, today } from './harness.mjs';

let server, browser, owner, doctor, reception;
const sessions = [];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server); // signed "د. منى سامي"
  doctor = await createUser(server, owner.token, 'dr_karim', 'doctor', 'karim-pass-1', 'Dr. Karim Adel');
  reception = await createUser(server, owner.token, 'nada', 'receptionist', 'nada-pass-1', 'ندى');
});
after(async () => {
  for (const s of sessions) await s.context.close();
  await browser?.close();
  await server?.stop();
});

// A signed-in page on a view; Arabic unless told (a language switch on one page
// becomes the clinic's language for pages opened later without their own).
function open(token, view, opts = {}) {
  return openView(browser, server, sessions, token, view, { lang: 'ar', ...opts });
}
let phones = 0;
async function newPatient(name, extra = {}) {
  phones += 1;
  return (await postOk(server, '/api/patients', { name, phone: '0100' + String(1000000 + phones), ...extra }, owner.token)).id;
}
// Opens a patient's file from the patients list, on a tab when one is named.
async function openFile(token, name, { lang = 'ar', tab, viewport } = {}) {
  const s = await open(token, 'patients', { lang, viewport });
  await s.page.locator('#patientList .pt-row', { hasText: name }).locator('[data-open-patient]').first().click();
  await s.page.locator('#view-detail.active .pf-card').waitFor();
  if (tab) await s.page.click(`#detailBody [data-ptab="${tab}"]`);
  return s;
}

test('a name that already carries the title is printed with it once, in Arabic and English', async () => {
  await postOk(server, '/api/settings', { clinic: 'عيادة النور', clinic_en: 'Al-Nour Clinic', doctor: 'د. منى سامي' }, owner.token, 'PUT');
  const pid = await newPatient('هالة يوسف');
  for (const [token, text] of [[owner.token, 'روشتة المالكة'], [doctor.token, 'روشتة الطبيب']]) {
    await postOk(server, '/api/records', { patient_id: pid, kind: 'prescription', text, med: 'باراسيتامول', dose: '500', instructions: 'بعد الأكل' }, token);
  }
  const { page, errors } = await openFile(owner.token, 'هالة يوسف', { tab: 'records' });
  const item = (text) => page.locator('.rec-item.rk-prescription', { hasText: text });
  await item('روشتة المالكة').waitFor();
  // the record list names the author with one title
  assert.match(await item('روشتة المالكة').locator('.rec-head').textContent(), /^[^د]*د\. منى سامي/);
  assert.ok(!(await item('روشتة المالكة').locator('.rec-head').textContent()).includes('د. د.'));
  assert.ok((await item('روشتة الطبيب').locator('.rec-head').textContent()).includes('Dr. Karim Adel'));
  assert.ok(!(await item('روشتة الطبيب').locator('.rec-head').textContent()).includes('د. Dr.'));

  const ar = await lookAt(browser, await printed(page, () => item('روشتة المالكة').locator('[data-rx]').click()), 'faults-rx-title-ar');
  assert.ok(!ar.includes('د. د.'), ar);
  assert.equal(ar.split('د. منى سامي').length - 1, 2, 'letterhead and signature each name her once: ' + ar);
  await page.click('#langBtn');
  await page.locator('#recForm [type=submit]', { hasText: 'Add record' }).waitFor();
  const en = await lookAt(browser, await printed(page, () => item('روشتة الطبيب').locator('[data-rx]').click()), 'faults-rx-title-en');
  assert.ok(en.includes('Dr. Karim Adel') && !en.includes('Dr. Dr.'), en);
  // the Arabic title typed in the settings stands for the English one too
  assert.ok(en.includes('د. منى سامي') && !en.includes('Dr. د.'), en);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('the invoice builder starts with what is left to pay ticked, and ticks all in one click', async () => {
  const pid = await newPatient('رامي نبيل');
  const tr = {};
  for (const [k, type, cost, date] of [['old', 'clean', 600, '2026-03-02'], ['part', 'filling', 1500, '2026-11-20'], ['today', 'root', 2000, '2026-12-30']]) {
    tr[k] = (await postOk(server, '/api/treatments', { patient_id: pid, type, tooth: '', cost, date }, doctor.token)).id;
  }
  await postOk(server, '/api/payments', { patient_id: pid, amount: 600, treatment_id: tr.old, method: 'cash', date: '2026-03-02' }, reception.token);
  await postOk(server, '/api/payments', { patient_id: pid, amount: 500, treatment_id: tr.part, method: 'cash', date: '2026-11-20' }, reception.token);

  const { page, errors } = await open(reception.token, 'finance');
  for (const [lang, all, total] of [['ar', 'علّم الكل', /الإجمالي\s*3,500/], ['en', 'Tick all', /Total\s*3,500/]]) {
    if (lang === 'en') {
      await page.click('#langBtn');
      await page.locator('#financeBody [data-m-invoice]', { hasText: 'New invoice' }).waitFor();
    }
    await page.click('#financeBody [data-m-invoice]');
    const dlg = page.locator('dialog[open].inv-dlg');
    await dlg.waitFor();
    await pickPatient(page, '#invPatient', 'رامي');
    const box = (k) => dlg.locator(`#invTrs input[data-tr="${tr[k]}"]`);
    await box('old').waitFor();
    await box('part').and(page.locator(':checked')).waitFor();
    await box('today').and(page.locator(':checked')).waitFor();
    await box('old').and(page.locator(':not(:checked)')).waitFor();
    await dlg.locator('#invSum', { hasText: total }).waitFor();
    await shot(page, 'faults-invoice-ticks-' + lang);
    await dlg.getByRole('button', { name: all }).click();
    await box('old').and(page.locator(':checked')).waitFor();
    await dlg.locator('#invSum', { hasText: lang === 'ar' ? /الإجمالي\s*4,100/ : /Total\s*4,100/ }).waitFor();
    await dlg.locator('[data-iv="cancel"]').click();
    await dlg.waitFor({ state: 'detached' });
  }
  assert.deepEqual(await realErrors(server, errors), []);
});

test('a plan saved without a title is named and quoted in the language of the page', async () => {
  const pid = await newPatient('نادر سليم');
  const plan = await postOk(server, '/api/plans', { patient_id: pid, items: [{ tooth: '16', type: 'filling', description: '', qty: 1, price: 800 }] }, owner.token);
  for (const [lang, name, quote, foreign] of [['ar', 'خطة علاج', /عرض سعر — خطة علاج/, /Treatment plan/], ['en', 'Treatment plan', /Quotation — Treatment plan/, /خطة|علاج/]]) {
    const { page, errors } = await openFile(owner.token, 'نادر سليم', { lang, tab: 'plan' });
    const card = page.locator(`.plan-card[data-plan="${plan.id}"]`);
    await card.locator('.pl-name b', { hasText: new RegExp('^' + name + '$') }).waitFor();
    const text = await lookAt(browser, await printed(page, () => card.locator('[data-pl-print]').click()), 'faults-plan-untitled-' + lang);
    assert.match(text, quote);
    assert.doesNotMatch(text.replace(/نادر سليم/g, ''), foreign);
    // the editor keeps the plan untitled: its title box is empty
    await card.locator('[data-pl-edit]').click();
    const title = page.locator('dialog[open] #plTitle');
    await title.waitFor();
    assert.equal(await title.inputValue(), '');
    await page.keyboard.press('Escape');
    await title.waitFor({ state: 'detached' });
    assert.deepEqual(await realErrors(server, errors), []);
  }
});

test('a plan with no priced procedure is refused in the editor, in Arabic and English', async () => {
  await newPatient('سماح عادل');
  for (const [lang, refusal, saved] of [['ar', 'حط سعر لإجراء واحد على الأقل', 'اتحفظت الخطة'], ['en', 'Give at least one procedure a price', 'Plan saved']]) {
    const { page, errors } = await openFile(doctor.token, 'سماح عادل', { lang, tab: 'plan' });
    const posts = requests(page, 'POST', '/api/plans');
    await page.click('#pfPanel [data-pl-new]');
    const dlg = page.locator('dialog[open]');
    const row = dlg.locator('.pl-row').first();
    await row.locator('.pl-tooth').fill('36');
    await row.locator('.pl-type').selectOption('root');
    await row.locator('.pl-desc').fill(lang + ' check');
    await dlg.locator('[data-pe="save"]').click();
    await dlg.locator('.dlg-err', { hasText: refusal }).waitFor();
    await row.locator('.pl-price[aria-invalid="true"]').waitFor();
    await shot(page, 'faults-plan-unpriced-' + lang);
    await row.locator('.pl-price').fill('1200');
    await dlg.locator('[data-pe="save"]').click();
    await msg(page, saved);
    await page.locator('.plan-card', { hasText: lang + ' check' }).waitFor();
    assert.equal(posts.length, 1, 'only the priced plan is sent');
    assert.equal(posts[0].body.items[0].price, 1200);
    assert.deepEqual(await realErrors(server, errors), []);
  }
});

test('a payment whose deletion waits for approval shows so to who asked, until it is decided', async () => {
  const pid = await newPatient('وليد حسين');
  const pay = await postOk(server, '/api/payments', { patient_id: pid, amount: 350, method: 'cash', date: '2026-12-30' }, reception.token);
  const { page, errors } = await open(reception.token, 'finance');
  const row = page.locator(`#finPayTable tr[data-pay="${pay.id}"]`);
  await row.locator('[data-xdel]').click();
  await page.click('dialog[open] [data-c="yes"]');
  await msg(page, 'اتبعت للمالك للموافقة');
  await row.locator('.ap-waiting', { hasText: 'الحذف مستني موافقة' }).waitFor();
  await row.locator('[data-xdel]').waitFor({ state: 'detached' });
  await shot(page, 'faults-payment-delete-waiting-ar');
  // the patient's own payment list says the same, in English too
  await page.click('#langBtn');
  await row.locator('.ap-waiting', { hasText: 'Delete awaiting approval' }).waitFor();
  await page.locator(`#finPayTable [data-open-patient="${pid}"]`).click();
  await page.locator('#view-detail.active .pf-card').waitFor();
  await page.click('#detailBody [data-ptab="payments"]');
  const own = page.locator(`.mpay-tbl tr[data-pay="${pay.id}"]`);
  await own.locator('.ap-waiting', { hasText: 'Delete awaiting approval' }).waitFor();
  await shot(page, 'faults-payment-delete-waiting-en');
  // refused by the owner: the payment can be asked about again
  const [req] = (await call(server, '/api/approvals', { token: owner.token })).data.to_approve.filter((x) => x.kind === 'payment' && x.target_id === pay.id);
  await postOk(server, `/api/approvals/${req.id}/reject`, {}, owner.token);
  await own.locator('[data-xdel]').waitFor();
  await own.locator('.ap-waiting').waitFor({ state: 'detached' });
  assert.deepEqual(await realErrors(server, errors), []);
});

// Polls until check() gives true (or fails with what it saw last).
async function until(check, what, timeout = 5000) {
  const end = Date.now() + timeout;
  let seen;
  while (Date.now() < end) {
    seen = await check();
    if (seen === true) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(what + ': ' + JSON.stringify(seen));
}

test('at 800x600 the chart tool bar stays in the window while the lower jaw is worked on', async () => {
  await newPatient('منال شوقي');
  const view = { width: 800, height: 600 };
  for (const [lang, n] of [['ar', '46'], ['en', '36']]) {
    const { page, errors } = await openFile(doctor.token, 'منال شوقي', { lang, viewport: view });
    const tools = page.locator('.chart-tools');
    const lower = page.locator(`.odontogram [data-tooth="${n}"] .tooth-shape`);
    await lower.scrollIntoViewIfNeeded();
    await page.mouse.wheel(0, 2000);
    // the lower jaw is at hand and the window has scrolled past where the bar sat
    await until(async () => (await page.locator('#content').evaluate((c) => c.scrollTop)) > 200 || 'not scrolled', 'scrolled');
    const top = (await page.locator('#content').boundingBox()).y;
    // the bar sits on the top edge of the scrolling area, with nothing of the chart showing above it
    const inWindow = async () => {
      const [b, l] = [await tools.boundingBox(), await lower.boundingBox()];
      return (b && l && Math.abs(b.y - top) < 1 && l.y > b.y + b.height && l.y + l.height <= view.height) || { top, bar: b, tooth: l };
    };
    await until(inWindow, 'tool bar and lower tooth both in the window');
    await tools.locator('[data-ch-tool="filling"]').click();
    await lower.click();
    await msg(page, lang === 'ar' ? 'تم تسجيل حشو على السنة ' + n : 'Filling recorded on tooth ' + n);
    await until(inWindow, 'still in the window after the chart is drawn again');
    await shot(page, 'faults-chart-800-' + lang);
    assert.deepEqual(await realErrors(server, errors), []);
  }
});

// Today's board with its appointments' lateness set as given (by appointment id),
// in the language given: the server counts lateness from the real clock.
async function boardWithLateness(lang, lateBy) {
  const s = await open(reception.token, null, {
    lang,
    beforeOpen: (page) => page.route(/\/api\/board\?/, async (route) => {
      const res = await route.fetch();
      const json = await res.json();
      for (const a of json.appointments || []) if (lateBy[a.id]) Object.assign(a, { late: lateBy[a.id], stage: 'booked' });
      await route.fulfill({ response: res, json });
    }),
  });
  await s.page.click('#sideNav [data-view="board"]');
  await s.page.locator('#view-board.active').waitFor();
  return s;
}
let boardAppts;
async function bookToday() {
  if (boardAppts) return boardAppts;
  const d = today();
  boardAppts = {};
  for (const [k, name, time, chair] of [['short', 'سعاد', '18:00', '1'], ['hour', 'كمال', '18:30', '2'], ['long', 'عبد الرحمن محمد عبد العزيز الشربيني', '19:00', '3']]) {
    const pid = await newPatient(name);
    boardAppts[k] = (await postOk(server, '/api/appointments', { patient_id: pid, date: d, time, chair, reason: 'كشف', duration: 30 }, reception.token)).id;
  }
  return boardAppts;
}

test('lateness past an hour reads in hours and minutes on the board, in Arabic and English', async () => {
  const ap = await bookToday();
  const late = { [ap.short]: 45, [ap.hour]: 60, [ap.long]: 135 };
  for (const [lang, want] of [['ar', ['متأخر 45 د', 'متأخر 1 س', 'متأخر 2 س 15 د']], ['en', ['Late 45 min', 'Late 1 h', 'Late 2 h 15 min']]]) {
    const { page, errors } = await boardWithLateness(lang, late);
    for (const [i, k] of ['short', 'hour', 'long'].entries()) {
      await page.locator(`.bd-card[data-bd-appt="${ap[k]}"] .bd-badge`, { hasText: new RegExp('^' + want[i] + '$') }).waitFor();
    }
    await shot(page, 'faults-board-late-' + lang);
    assert.deepEqual(await realErrors(server, errors), []);
  }
});

test('a long Arabic name on an English board card is cut at its end, where it runs out', async () => {
  const ap = await bookToday();
  for (const lang of ['en', 'ar']) {
    const { page, errors } = await boardWithLateness(lang, {});
    const name = page.locator(`.bd-card[data-bd-appt="${ap.long}"] .bd-name`);
    await name.waitFor();
    // the name is longer than its card; its first letters show, its last ones are hidden
    await until(() => name.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const text = [...el.childNodes].find((n) => n.nodeType === 3);
      const at = (i) => { const r = document.createRange(); r.setStart(text, i); r.setEnd(text, i + 1); return r.getBoundingClientRect(); };
      const first = at(0), last = at(text.length - 1);
      const inside = (r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
      return (el.scrollWidth > el.clientWidth && inside(first) && !inside(last) && el.textContent.startsWith('عبد الرحمن')) ||
        { box: [box.left, box.right], first: [first.left, first.right], last: [last.left, last.right] };
    }), 'cut at the end of the name');
    // short Latin-page names still start at the card's start edge
    const short = page.locator(`.bd-card[data-bd-appt="${ap.short}"]`);
    const [card, nm] = [await short.boundingBox(), await short.locator('.bd-name').evaluate((el) => {
      const r = document.createRange(); r.selectNodeContents(el); const b = r.getBoundingClientRect(); return { left: b.left, right: b.right };
    })];
    if (lang === 'en') assert.ok(nm.left - card.x < 20, 'starts at the left: ' + JSON.stringify([card, nm]));
    else assert.ok(card.x + card.width - nm.right < 20, 'starts at the right: ' + JSON.stringify([card, nm]));
    await shot(page, 'faults-board-names-' + lang);
    assert.deepEqual(await realErrors(server, errors), []);
  }
});

test('"sync now" waits until the hub address and key are set, so nothing is sent to fail', async () => {
  const { page, errors } = await open(owner.token, 'settings', { lang: 'en' });
  const nows = requests(page, 'POST', '/api/sync/now');
  await page.click('#settingsTabs [data-tab="online"]');
  const now = page.locator('#syNow');
  await page.locator('#syNow:disabled[title="Enter the hub address and the key first"]').waitFor();
  await shot(page, 'faults-sync-now-unset-en');
  await now.click({ force: true });
  // a key alone is not enough
  const f = page.locator('#syConfig');
  await f.locator('[name=key]').fill('odx_' + 'B'.repeat(43));
  await f.locator('[type=submit]').click();
  await msg(page, 'Sync settings saved');
  await page.locator('#syStatus', { hasText: 'not set' }).waitFor();
  await page.locator('#syNow:disabled').waitFor();
  await f.locator('[name=url]').fill(server.url.replace(/:\d+$/, ':9'));
  await f.locator('[type=submit]').click();
  await page.locator('#syNow:enabled:not([title="Enter the hub address and the key first"])').waitFor();
  assert.deepEqual(nows, [], 'no pass was asked for before sync was set up');
  assert.deepEqual(await realErrors(server, errors), []);
});

test('the salary and profit-and-loss months are typed and stepped in the kit month box, in Arabic and English', async () => {
  const [y, m] = today().split('-').map(Number);
  const mm = (k) => { const i = y * 12 + m - 1 + k; return [Math.floor(i / 12), String(i % 12 + 1).padStart(2, '0')]; };
  const text = (k) => { const [yy, mo] = mm(k); return `${mo}/${yy}`; };
  const iso = (k) => { const [yy, mo] = mm(k); return `${yy}-${mo}`; };
  for (const [lang, view, box] of [['ar', 'salaries', '#salariesBody'], ['en', 'reports', '#pnlPanel']]) {
    const { page, errors } = await open(owner.token, view, { lang });
    const gets = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === (view === 'salaries' ? '/api/salaries' : '/api/pnl')) gets.push(u.searchParams.get('month'));
    });
    const field = page.locator(`${box} .bo-month .dt-text`);
    // the month shows as the kit writes it, the browser's own month box stays out of sight
    await page.locator(`${box} .bo-month .dt-text[placeholder="${lang === 'ar' ? 'شهر/سنة' : 'mm/yyyy'}"]`).waitFor();
    await until(async () => (await field.inputValue()) === text(0) || await field.inputValue(), 'this month shown');
    await page.locator(`${box} .bo-month input[type="month"].dt-native[aria-hidden="true"]`).waitFor({ state: 'attached' });
    await field.fill(text(-2));
    await until(async () => gets.includes(iso(-2)) || gets, 'the typed month is read');
    await page.click(`${box} [data-bo-month][data-step="1"]`);
    await until(async () => (await field.inputValue()) === text(-1) || await field.inputValue(), 'a step shows the month');
    await until(async () => gets.includes(iso(-1)) || gets, 'the stepped month is read');
    await shot(page, `faults-month-${view}-${lang}`);
    // what is no month is marked and reads nothing
    const before = gets.length;
    await field.fill('13/2026');
    await field.blur();
    await page.locator(`${box} .bo-month .dt-text.bad`).waitFor();
    assert.equal(gets.length, before);
    assert.deepEqual(await realErrors(server, errors), []);
  }
});

test('an Arabic procedure name in an English option line reads in order, with no hidden marks', async () => {
  const pid = await newPatient('ضياء فهمي');
  const tr = {};
  tr.ar = (await postOk(server, '/api/treatments', { patient_id: pid, type: 'تنظيف عميق', tooth: '16', cost: 700, date: '2026-12-29' }, doctor.token)).id;
  tr.bare = (await postOk(server, '/api/treatments', { patient_id: pid, type: 'تلميع', tooth: '', cost: 250, date: '2026-12-28' }, doctor.token)).id;
  const { page, errors } = await open(reception.token, 'finance', { lang: 'en' });
  await page.click('[data-m-take]');
  const dlg = page.locator('dialog[open].pay-dlg');
  await dlg.waitFor();
  await pickPatient(page, '#payPatient', 'ضياء');
  const opt = (k) => dlg.locator(`#payTreatment option[value="${tr[k]}"]`);
  await opt('bare').waitFor({ state: 'attached' });
  const lines = [await opt('ar').textContent(), await opt('bare').textContent()];
  assert.deepEqual(lines, ['29/12/2026 — تنظيف عميق · Tooth 16 — Remaining 700', '28/12/2026 — تلميع — Remaining 250']);
  for (const l of lines) assert.doesNotMatch(l, /[\u200e\u200f\u202a-\u202e\u2066-\u2069]/);
  // laid out left to right as an option line is, its parts come in reading order
  const order = await page.evaluate((texts) => texts.map((text) => {
    const el = document.createElement('div');
    el.dir = 'ltr';
    el.style.cssText = 'position:fixed;top:0;left:0;white-space:nowrap;font:16px sans-serif';
    el.textContent = text;
    document.body.appendChild(el);
    const x = (part) => {
      const i = text.indexOf(part), r = document.createRange();
      r.setStart(el.firstChild, i); r.setEnd(el.firstChild, i + part.length);
      return r.getBoundingClientRect().left;
    };
    const xs = text.split(' — ').flatMap((p) => p.split(' · ')).map(x);
    el.remove();
    return xs.every((v, i) => i === 0 || v > xs[i - 1]);
  }), lines);
  assert.deepEqual(order, [true, true]);
  assert.deepEqual(await realErrors(server, errors), []);
});

test('a long Arabic clinic name in the header of a narrow English page is cut at its end', async () => {
  const before = (await call(server, '/api/settings', { token: owner.token })).data.clinic;
  await postOk(server, '/api/settings', { clinic: 'عيادة النور لطب الأسنان والتجميل' }, owner.token, 'PUT');
  try {
    for (const lang of ['en', 'ar']) {
      const { page, errors } = await open(owner.token, 'dashboard', { lang, viewport: { width: 800, height: 600 } });
      const name = page.locator('#clinicName', { hasText: 'النور' });
      await name.waitFor();
      // its first words show and its last ones are hidden, whatever the page's direction
      await until(() => name.evaluate((el) => {
        const box = el.getBoundingClientRect();
        const text = el.firstChild;
        const at = (i) => { const r = document.createRange(); r.setStart(text, i); r.setEnd(text, i + 1); return r.getBoundingClientRect(); };
        const first = at(0), last = at(text.length - 1);
        const inside = (r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
        return (el.scrollWidth > el.clientWidth && inside(first) && !inside(last)) ||
          { box: [box.left, box.right], first: [first.left, first.right], last: [last.left, last.right] };
      }), 'cut at the end of the name');
      await shot(page, 'faults-header-name-' + lang);
      assert.deepEqual(await realErrors(server, errors), []);
    }
  } finally {
    await postOk(server, '/api/settings', { clinic: before }, owner.token, 'PUT');
  }
});
