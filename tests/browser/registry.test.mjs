// Each field of a screen descriptor, honoured by the real shell: a test screen
// is registered inside the page through the registry module, and what the
// field should bring about is looked for on the page (and waited for).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, createOwner, signedIn, openShell, call, watchErrors, realErrors, eventually, msg, VIEWPORT,
} from './harness.mjs';

let server, browser, owner;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
});
after(async () => { await browser?.close(); await server?.stop(); });

// A signed-in page of its own for each test, so no test screen outlives its test.
// The clinic's language is a clinic setting a switch saves: each page starts from Arabic.
async function page0() {
  await call(server, '/api/settings', { method: 'PUT', token: owner.token, body: { lang: 'ar' } });
  const s = await signedIn(browser, server, owner.token, { lang: 'ar' });
  await s.page.locator('html[lang="ar"]').waitFor({ state: 'attached' });
  return { ...s, done: async () => { assert.deepEqual(await realErrors(server, s.errors), []); await s.context.close(); } };
}

// Test screens write what they were asked into a box on top of the page:
// OUT is the page-side line that finds or makes it.
const OUT = "document.getElementById('zzOut') || document.body.appendChild(Object.assign(document.createElement('output'), " +
  "{ id: 'zzOut', style: 'position:fixed;bottom:0;left:0;z-index:99;min-width:8px;min-height:8px;background:#ff0' }))";
const withOut = (fn, ...args) => `(${fn})(${[OUT, ...args.map((a) => JSON.stringify(a))].join(', ')})`;

async function switchLanguage(page, to) {
  assert.notEqual(await page.getAttribute('html', 'lang'), to, 'the page reads the other language before the switch');
  await page.click('#langBtn');
  await page.locator(`html[lang="${to}"]`).waitFor({ state: 'attached' });
}

test('view, texts and render: a registered view is offered by the menu, shows when picked and is drawn while shown', async () => {
  const { page, done } = await page0();
  await page.evaluate(async () => {
    const { register } = await import('/static/shell/registry.js');
    const sec = document.createElement('section');
    sec.id = 'view-zzlab';
    sec.className = 'view';
    sec.innerHTML = '<h1 class="view-title" data-i18n="zz_title"></h1><div class="view-body" id="zzBody"></div>';
    document.getElementById('view-dashboard').after(sec);
    let n = 0;
    register({
      view: 'zzlab',
      texts: { ar: { zz_title: 'معمل التجربة', zz_nav: 'التجربة' }, en: { zz_title: 'Trial lab', zz_nav: 'Trial' } },
      render() { document.getElementById('zzBody').textContent = 'drawn ' + (++n); },
    });
    // a menu item for it, and one for a view no screen registered
    for (const v of ['zzlab', 'zzghost']) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'nav-item';
      b.setAttribute('data-view', v);
      b.innerHTML = '<span data-i18n="zz_nav">' + v + '</span>';
      document.getElementById('navItems').appendChild(b);
    }
  });
  const item = page.locator('#navSections [data-view="zzlab"]');
  await item.waitFor();
  assert.equal(await page.locator('#navSections [data-view="zzghost"]:visible').count(), 0, 'no menu entry for a view nobody registered');
  await item.click();
  await page.locator('#view-zzlab.active #zzBody', { hasText: /^drawn \d+$/ }).waitFor();
  await page.locator('#view-zzlab.active h1', { hasText: 'معمل التجربة' }).waitFor();
  await page.locator('#navSections [data-view="zzlab"]', { hasText: 'التجربة' }).waitFor();
  // away: it is not drawn; back: drawn again
  await page.click('#navSections [data-view="patients"]');
  await page.locator('#view-patients.active').waitFor();
  const away = await page.textContent('#zzBody');
  await page.click('#navSections [data-view="dashboard"]');
  await page.locator('#view-dashboard.active').waitFor();
  assert.equal(await page.textContent('#zzBody'), away, 'a view\'s render runs only while the view shows');
  await item.click();
  await eventually(async () => Number((await page.textContent('#view-zzlab.active #zzBody')).split(' ')[1]),
    (n) => n > Number(away.split(' ')[1]), 'drawn again when shown again');
  // its texts follow the language
  await switchLanguage(page, 'en');
  await page.locator('#view-zzlab.active h1', { hasText: 'Trial lab' }).waitFor();
  await page.locator('#navSections [data-view="zzlab"]', { hasText: 'Trial' }).waitFor();
  await done();
});

test('render without a view runs on every drawing; onLanguage is told of each switch', async () => {
  const { page, done } = await page0();
  await page.evaluate(withOut(async (out) => {
    const { register } = await import('/static/shell/registry.js');
    const { t } = await import('/static/kit/lang.js');
        let renders = 0;
    register({
      texts: { ar: { zz_hello: 'أهلاً' }, en: { zz_hello: 'Hello' } },
      render() { out.dataset.renders = String(++renders); },
      onLanguage() { out.textContent = t('zz_hello') + ' ' + document.documentElement.lang; },
    });
  }));
  const renders = async () => Number(await page.getAttribute('#zzOut', 'data-renders') || 0);
  await page.click('#navSections [data-view="patients"]');
  await page.locator('#view-patients.active').waitFor();
  const first = await eventually(renders, (n) => n > 0, 'drawn with the page');
  await page.click('#navSections [data-view="dashboard"]');
  await page.locator('#view-dashboard.active').waitFor();
  await eventually(renders, (n) => n > first, 'drawn again with the next view');
  await switchLanguage(page, 'en');
  await page.locator('#zzOut', { hasText: 'Hello en' }).waitFor();
  await switchLanguage(page, 'ar');
  await page.locator('#zzOut', { hasText: 'أهلاً ar' }).waitFor();
  await done();
});

test('onEvent: a change another client makes reaches the screen as a live event', async () => {
  const { page, done } = await page0();
  await page.evaluate(withOut(async (out) => {
    const { register } = await import('/static/shell/registry.js');
        register({ onEvent(m) { if (m.type !== 'hello') out.textContent += m.type + ' '; } });
  }));
  // the page's stream is open once the server said hello to it; a second client then changes something
  await eventually(async () => {
    const p = await call(server, '/api/patients', { method: 'POST', token: owner.token, body: { name: 'حدث ' + Date.now(), phone: '0100' + String(Date.now()).slice(-7) } });
    await call(server, '/api/queue', { method: 'POST', token: owner.token, body: { patient_id: p.data.id } });
    return page.textContent('#zzOut');
  }, /\bqueue\b/, 'the queue event reaches the screen', { timeout: 20000, interval: 1000 });
  await done();
});

test('boot: once when the user signs in, not before, not on a refused sign-in, not on drawing', async () => {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await openShell(context, server);
  const errors = watchErrors(page);
  await page.locator('#loginForm').waitFor();
  await page.evaluate(withOut(async (out) => {
    const { register } = await import('/static/shell/registry.js');
        let boots = 0;
    out.textContent = 'boots 0';
    register({ boot() { out.textContent = 'boots ' + (++boots); } });
  }));
  const signIn = async (password) => {
    await page.fill('#loginUser', owner.user.username);
    await page.fill('#loginPass', password);
    await page.click('#loginBtn');
  };
  assert.equal(await page.textContent('#zzOut'), 'boots 0', 'the sign-in page boots nothing');
  await signIn('not-the-password');
  await page.locator('#loginErr', { hasText: 'اسم المستخدم أو كلمة المرور غلط' }).waitFor();
  assert.equal(await page.textContent('#zzOut'), 'boots 0', 'a refused sign-in boots nothing');
  await signIn('owner-pass-1');
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.locator('#zzOut', { hasText: 'boots 1' }).waitFor();
  await page.click('#navSections [data-view="patients"]');
  await page.locator('#view-patients.active').waitFor();
  await page.click('#navSections [data-view="dashboard"]');
  await page.locator('#view-dashboard.active').waitFor();
  assert.equal(await page.textContent('#zzOut'), 'boots 1', 'drawing again boots nothing');
  assert.deepEqual(await realErrors(server, errors, ['401 /api/auth/login']), []);
  await context.close();
});

test('settingsPanel: a tab appears for the panel, opens it and draws it; a panel the user may not open stays hidden', async () => {
  const { page, done } = await page0();
  await page.click('#navSections [data-view="settings"]');
  await page.locator('#view-settings.active').waitFor();
  const tab = page.locator('#settingsTabs [data-tab="network"]');
  await tab.waitFor({ state: 'hidden' });   // no screen has this panel yet
  await page.evaluate(async () => {
    const { register } = await import('/static/shell/registry.js');
    const { t } = await import('/static/kit/lang.js');
    window.zzAllowed = true;
    let opened = 0, drawn = 0;
    register({
      texts: { ar: { zz_panel: 'لوحة التجربة' }, en: { zz_panel: 'Trial panel' } },
      settingsPanel: {
        tab: 'network',
        allowed: () => window.zzAllowed,
        open() { document.getElementById('clinicPanel').innerHTML = '<p id="zzPanel">' + t('zz_panel') + ' opened ' + (++opened) + '</p>'; },
        render() { document.getElementById('clinicPanel').dataset.drawn = String(++drawn); },
      },
    });
  });
  await page.click('#navSections [data-view="dashboard"]');
  await page.locator('#view-dashboard.active').waitFor();
  await page.click('#navSections [data-view="settings"]');
  await tab.waitFor({ state: 'visible' });
  await tab.click();
  await page.locator('[data-panel="network"].on #zzPanel', { hasText: 'لوحة التجربة opened 1' }).waitFor();
  // shown again, the settings view opens the panel it was on and draws it
  await page.click('#navSections [data-view="dashboard"]');
  await page.locator('#view-dashboard.active').waitFor();
  await page.click('#navSections [data-view="settings"]');
  await page.locator('[data-panel="network"].on #zzPanel', { hasText: 'لوحة التجربة opened 2' }).waitFor();
  await eventually(() => page.getAttribute('#clinicPanel', 'data-drawn'), (v) => Number(v) > 0, 'the open panel is drawn');
  // the user may no longer open it: the next drawing hides the tab
  await page.evaluate(() => { window.zzAllowed = false; });
  await page.click('#navSections [data-view="dashboard"]');
  await page.locator('#view-dashboard.active').waitFor();
  await page.click('#navSections [data-view="settings"]');
  await page.locator('#view-settings.active').waitFor();
  await tab.waitFor({ state: 'hidden' });
  await page.locator('#settingsTabs [data-tab].on:visible').waitFor();   // another panel is shown instead
  await done();
});

test('patientTab: the screen draws its tab of the patient file, given the patient', async () => {
  const created = await call(server, '/api/patients', { method: 'POST', token: owner.token, body: { name: 'هالة التجربة', phone: '01009998877' } });
  const { page, done } = await page0();
  await page.evaluate(async () => {
    const { register } = await import('/static/shell/registry.js');
    register({
      patientTab: {
        visits(box, patient, data) {
          box.innerHTML = '<p id="zzTab"></p>';
          box.firstChild.textContent = 'tab of ' + patient.name + ' #' + patient.id + (data ? ' with data' : '');
        },
      },
    });
  });
  await page.click('#navSections [data-view="patients"]');
  await page.locator('#patientList .pt-row', { hasText: 'هالة التجربة' }).locator('[data-open-patient]').first().click();
  await page.locator('#view-detail.active .pf-card').waitFor();
  await page.click('[data-ptab=visits]');
  await page.locator('#pfPanel #zzTab', { hasText: `tab of هالة التجربة #${created.data.id} with data` }).waitFor();
  // the file's own tabs are still its own
  await page.click('[data-ptab=medical]');
  await page.locator('#pfPanel[data-tab="medical"]').waitFor();
  await page.locator('#pfPanel #zzTab').waitFor({ state: 'detached' });
  await done();
});

test('deleteNames: the delete question names the thing in the page\'s language; without a name the general question', async () => {
  const { page, done } = await page0();
  const asked = [];
  page.on('request', (r) => { if (r.method() === 'DELETE') asked.push(r.url()); });
  await page.evaluate(async () => {
    const { register } = await import('/static/shell/registry.js');
    const { t } = await import('/static/kit/lang.js');
    register({
      texts: { ar: { zz_del: 'تحذف الجهاز رقم {n}؟' }, en: { zz_del: 'Delete device no. {n}?' } },
      deleteNames: { zzdevices: (id) => ({ text: t('zz_del').replace('{n}', id), trash: false }) },
    });
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;top:60px;left:20px;z-index:60';
    box.innerHTML = '<button type="button" id="zzDel" data-xdel="zzdevices:7">x</button><button type="button" id="zzDelPlain" data-xdel="zzother:8">y</button>';
    document.body.appendChild(box);
  });
  const question = page.locator('dialog[open] .confirm-text');
  const cancel = async () => {
    await page.click('dialog[open] [data-c="no"]');
    await page.locator('dialog[open]').waitFor({ state: 'detached' });
  };
  await page.click('#zzDel');
  await question.filter({ hasText: 'تحذف الجهاز رقم 7؟ ده مش بيظهر في سلة المحذوفات.' }).waitFor();
  await cancel();
  await page.click('#zzDelPlain');
  await question.filter({ hasText: 'متأكد إنك عايز تحذف ده؟' }).waitFor();
  await cancel();
  await switchLanguage(page, 'en');
  await page.click('#zzDel');
  await question.filter({ hasText: 'Delete device no. 7? It does not appear in the trash.' }).waitFor();
  await cancel();
  assert.deepEqual(asked, [], 'nothing is deleted when the question is cancelled');
  await done();
});

test('errors and afterChange: a refusal reads in the screen\'s words; a deletion done tells the screens', async () => {
  const created = await call(server, '/api/patients', { method: 'POST', token: owner.token, body: { name: 'يحذف بعد قليل', phone: '01007776655' } });
  const { page, errors, context } = await page0();
  await page.evaluate(withOut(async (out, id) => {
    const { register } = await import('/static/shell/registry.js');
        register({
      errors: [['not found', 'الحاجة دي راحت خلاص (تجربة)', 'That thing is gone (trial)']],
      afterChange(entity) { out.textContent += 'changed ' + entity + ' '; },
    });
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;top:60px;left:20px;z-index:60';
    box.innerHTML = `<button type="button" id="zzGone" data-xdel="patients:999999">x</button><button type="button" id="zzReal" data-xdel="patients:${id}">y</button>`;
    document.body.appendChild(box);
  }, created.data.id));
  const yes = async () => {
    await page.click('dialog[open] [data-c="yes"]');
    await page.locator('dialog[open]').waitFor({ state: 'detached' });
  };
  await page.click('#zzGone');
  await yes();
  await msg(page, 'الحاجة دي راحت خلاص (تجربة)');
  assert.equal(await page.textContent('#zzOut'), '', 'a refused deletion changed nothing');
  await page.click('#zzReal');
  await yes();
  await page.locator('#zzOut', { hasText: 'changed patients' }).waitFor();
  const listed = async () => (await call(server, '/api/patients', { token: owner.token })).data.patients.some((p) => p.id === created.data.id);
  await eventually(listed, false, 'the patient left the list');
  assert.deepEqual(await realErrors(server, errors, ['404 /api/patients/999999']), []);
  await context.close();
});

test('options and suggestions: a screen\'s option list follows the language; its suggestion lists are offered while typing', async () => {
  const { page, done } = await page0();
  await page.evaluate(async () => {
    const { register } = await import('/static/shell/registry.js');
    register({
      texts: { ar: { zz_st_new: 'جديد', zz_st_ready: 'جاهز' }, en: { zz_st_new: 'New', zz_st_ready: 'Ready' } },
      options: { zz_status: [['new', 'zz_st_new'], ['ready', 'zz_st_ready']] },
      suggestions: { zz_shade: ['A1', 'A2', 'B1'], zz_made: (input) => ['من ' + input.getAttribute('data-who'), 'غيره'] },
    });
    const box = document.createElement('form');
    box.id = 'zzForm';
    box.style.cssText = 'position:fixed;top:60px;left:20px;z-index:60;background:#fff;padding:12px;width:320px';
    box.innerHTML = '<select name="st" data-opts="zz_status"></select><input name="shade" data-sugg="zz_shade"><input name="made" data-sugg="zz_made" data-who="المعمل">';
    document.body.appendChild(box);
  });
  const labels = () => page.locator('#zzForm select option').allTextContents();
  // the lists are filled as the page is drawn: move to another view
  await page.click('#navSections [data-view="patients"]');
  await eventually(labels, ['جديد', 'جاهز'], 'the list in Arabic');
  assert.deepEqual(await page.locator('#zzForm select option').evaluateAll((o) => o.map((x) => x.value)), ['new', 'ready']);
  await switchLanguage(page, 'en');
  await eventually(labels, ['New', 'Ready'], 'the list in English');

  const offered = page.locator('.sg-pop [role=option]');
  await page.locator('#zzForm [name=shade]').click();
  await page.keyboard.type('a');
  await eventually(() => offered.allTextContents(), ['A1', 'A2'], 'what fits the text');
  await page.keyboard.press('Escape');
  await page.locator('#zzForm [name=made]').click();
  await page.keyboard.type('م');
  await eventually(() => offered.allTextContents(), ['من المعمل'], 'a list the screen makes for the box');
  await done();
});

test('the screens\' own translations of server messages, read in the page\'s language', async () => {
  const { page, done } = await page0();
  // [server message, Arabic, English]
  const cases = [
    ['this month is already paid for this employee', 'مرتب الشهر ده اتصرف للموظف ده قبل كده.', 'This month is already paid for this employee.'],
    ['this month is already paid', 'مرتب الشهر ده اتصرف قبل كده.', 'This month\u2019s salary was already paid.'],
    ['treatment has payments (2 payments)', 'العلاج ده عليه مدفوعات (2 payments) — ردّها أو احذفها الأول.', 'treatment has payments (2 payments)'],
    ['amount must be between 0 and the remaining 150.0', 'المبلغ لازم يكون أكبر من صفر ومش أكتر من الباقي على القسط (150.0).',
      'amount must be between 0 and the remaining 150.0'],
    ['could not apply: {"error": "patient not found"}', 'متنفذش: المريض غير موجود.',
      'Could not be carried out: This patient was not found; the file may have been deleted.'],
    ['could not apply: the disk is full', 'متنفذش: the disk is full', 'Could not be carried out: the disk is full'],
    ['اتبعت للمالك للموافقة (طلب 3)', 'اتبعت للمالك للموافقة — هيتنفذ أول ما يوافق', 'Sent to the owner for approval; it will be done once approved.'],
    ['lab order not found', 'طلب المعمل ده مش موجود، ممكن يكون اتحذف.', 'This lab order was not found; it may have been deleted.'],
    ['appointment not found', 'الموعد ده مش موجود، ممكن يكون اتحذف.', 'This appointment was not found; it may have been deleted.'],
    ['record not found', 'السجل ده مش موجود، ممكن يكون اتحذف.', 'record not found'],
    ['bad kind', 'نوع السجل مش صحيح.', 'bad kind'],
    ['month must look like 2026-11', 'الشهر لازم يكون زي 2026-11.', 'The month must look like 2026-11.'],
    ['not found', 'الحاجة دي مش موجودة، ممكن تكون اتحذفت.', 'This no longer exists; it may have been deleted.'],
  ];
  const read = () => page.evaluate(async (msgs) => {
    const { trErr } = await import('/static/kit/errors.js');
    return msgs.map((m) => trErr(m));
  }, cases.map((c) => c[0]));
  assert.deepEqual(await read(), cases.map((c) => c[1]));
  await switchLanguage(page, 'en');
  assert.deepEqual(await read(), cases.map((c) => c[2]));
  await done();
});
