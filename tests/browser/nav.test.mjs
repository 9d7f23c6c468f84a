// Navigation by permission, hidden menu items, translation, dark mode and the
// look applied before the first paint.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, createOwner, createUser, call, signedIn, realErrors, openShell, watchErrors, shot, eventually, VIEWPORT,
} from './harness.mjs';

let server, browser, owner, rec;
const allErrors = [];
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await createOwner(server);
  rec = await createUser(server, owner.token, 'nadia', 'receptionist', 'reception-1', 'نادية حسن');
});
after(async () => { await browser?.close(); await server?.stop(); });

const visibleMenu = (page) => page.evaluate(() => [...document.querySelectorAll('#navSections .nav-row:not([hidden]) > .nav-item')]
  .map((b) => b.id || b.dataset.view));
const visibleTitles = (page) => page.evaluate(() => [...document.querySelectorAll('#navSections .nav-sec-title:not([hidden])')]
  .map((t) => t.textContent));
const activeView = (page) => page.evaluate(() => document.querySelector('#content > .view.active').id);

test('a receptionist sees only what her permissions allow; a forbidden view opened by name shows the dashboard', async () => {
  const { context, page, errors } = await signedIn(browser, server, rec.token);
  allErrors.push(errors);
  // screens not built yet are hidden from everyone; of the rest, what her role allows
  await eventually(() => visibleMenu(page), ['dashboard', 'board', 'appointments', 'patients', 'clinical', 'finance', 'expenses', 'inventory', 'lab']);
  await eventually(() => visibleTitles(page), ['العيادة', 'الحسابات', 'تشغيل العيادة'], 'a section with nothing to show has no title');
  await eventually(() => page.isVisible('#clinicalSearch'), false, 'no clinical search without clinical.read');
  for (const view of ['salaries', 'employees', 'reports', 'crm', 'settings', 'auto', 'cases', 'no-such-view']) {
    await page.evaluate(async (v) => {
      const { showView } = await import('/static/shell/nav.js');
      return showView(v);
    }, view);
    await eventually(() => activeView(page), 'view-dashboard', view);
  }
  await page.evaluate(async () => {
    const { showView } = await import('/static/shell/nav.js');
    return showView('whatsapp');
  });
  await eventually(() => activeView(page), 'view-dashboard', 'a screen not built yet does not open');
  // once its module registers the screen, the item appears for who may open it
  await page.evaluate(async () => {
    const { register } = await import('/static/shell/registry.js');
    const { renderNav, showView } = await import('/static/shell/nav.js');
    register({ view: 'whatsapp' });
    register({ view: 'cases' });
    renderNav();
    showView('whatsapp');
  });
  await eventually(() => activeView(page), 'view-whatsapp');
  await eventually(() => visibleMenu(page), ['dashboard', 'board', 'appointments', 'patients', 'clinical', 'whatsapp', 'finance', 'expenses', 'inventory', 'lab']);
  await page.evaluate(async () => {
    const { showView } = await import('/static/shell/nav.js');
    return showView('detail');
  });
  await eventually(() => activeView(page), 'view-detail', 'a patient\u2019s file is always allowed');
  const tiles = await page.evaluate(() => [...document.querySelectorAll('#dashTiles [data-view]')].map((t) => t.dataset.view));
  await page.evaluate(async () => {
    const { showView } = await import('/static/shell/nav.js');
    return showView('dashboard');
  });
  assert.ok(!tiles.includes('settings') && !tiles.includes('reports'));
  // a dark-mode click by someone without settings.write stays in this browser
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT') puts.push(r.url()); });
  await page.click('#darkBtn');
  await eventually(() => page.getAttribute('html', 'data-theme'), 'dark');
  assert.deepEqual(puts, []);
  await page.click('#darkBtn');

  // the owner grants reports: after a reload the items appear and open
  const r = await call(server, `/api/users/${rec.id}/perms`, { method: 'PUT', token: owner.token,
    body: { perms: [...rec.user.perms, 'reports.read'] } });
  assert.equal(r.status, 200);
  await page.reload();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('#navSections .nav-row'));
  await page.evaluate(async () => {
    const { register } = await import('/static/shell/registry.js');
    const { renderNav } = await import('/static/shell/nav.js');
    register({ view: 'cases' });
    renderNav();
  });
  await page.waitForFunction(() => document.querySelector('#navSections .nav-row > [data-view="reports"]')?.parentNode.hidden === false);
  await eventually(() => visibleMenu(page), (menu) => menu.includes('reports') && menu.includes('cases') && !menu.includes('salaries'));
  await eventually(() => visibleTitles(page), (titles) => titles.includes('متابعة وإعدادات'));
  await page.evaluate(async () => {
    const { showView } = await import('/static/shell/nav.js');
    return showView('reports');
  });
  await eventually(() => activeView(page), 'view-reports');
  await context.close();
});

test('a screen picked from the menu while the first lists still load stays open when they arrive', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const { context, page, errors } = await signedIn(browser, server, rec.token, {
    // the appointments list answers only when the test says so: start-up is still under way
    beforeOpen: (p) => p.route('**/api/appointments', async (route) => { await held; await route.continue(); }),
  });
  allErrors.push(errors);
  const picks = await page.evaluate(async () => {
    const { VIEW_PICKS } = await import('/static/shell/state.js');
    return VIEW_PICKS;
  });
  await page.click('#sideNav [data-view="clinical"]');
  await eventually(() => activeView(page), 'view-clinical');
  release();
  // start-up ends by showing a view once more
  await page.waitForFunction(async (n) => {
    const { VIEW_PICKS } = await import('/static/shell/state.js');
    return VIEW_PICKS > n + 1;
  }, picks);
  await eventually(() => activeView(page), 'view-clinical', 'start-up sent the user back to the dashboard');
  await context.close();
});

test('menu items can be hidden and brought back; dashboard and settings cannot be hidden', async () => {
  const { context, page, errors } = await signedIn(browser, server, owner.token);
  allErrors.push(errors);
  // the header search hands its text to the patients view once typing pauses
  await page.fill('#globalSearch', 'سارة');
  await page.waitForFunction(() => document.getElementById('view-patients').classList.contains('active'));
  assert.equal(await page.evaluate(async () => (await import('/static/shell/state.js')).PATIENT_QUERY), 'سارة');
  await page.evaluate(async () => {
    const { showView } = await import('/static/shell/nav.js');
    return showView('dashboard');
  });
  await eventually(() => page.locator('#navSections .nav-row:has([data-view="dashboard"]) .nav-eye').count(), 0);
  await eventually(() => page.locator('#navSections .nav-row:has([data-view="settings"]) .nav-eye').count(), 0);
  await page.click('#navSections [data-view="patients"]');
  await eventually(() => activeView(page), 'view-patients');
  await page.hover('#navSections .nav-row:has([data-view="patients"])');
  await page.click('#navSections [data-hide="patients"]');
  await eventually(() => activeView(page), 'view-dashboard', 'hiding the open view goes to the dashboard');
  await eventually(() => visibleMenu(page), (menu) => !menu.includes('patients'));
  await eventually(() => page.evaluate(() => JSON.parse(localStorage.getItem('odonix_hidden_nav'))), ['patients']);
  const hiddenBtn = page.locator('[data-act="hidden-toggle"]');
  await eventually(() => hiddenBtn.textContent(), 'عناصر مخفية (1)');
  await page.click('#navSections .nav-row:has([data-view="appointments"]) [data-hide]', { force: true });
  await eventually(() => hiddenBtn.textContent(), 'عناصر مخفية (2)');
  await hiddenBtn.click();
  await page.click('[data-open-hidden="patients"]');
  await eventually(() => activeView(page), 'view-patients', 'a hidden item still opens from the list');
  await eventually(() => visibleMenu(page), (menu) => !menu.includes('patients'), '...and stays hidden');
  await page.click('[data-unhide="patients"]');
  await eventually(() => visibleMenu(page), (menu) => menu.includes('patients'));
  await eventually(() => hiddenBtn.textContent(), 'عناصر مخفية (1)');
  await eventually(() => page.locator('[data-unhide="*"]').count(), 0, 'no "show all" for a single item');
  await page.click('[data-unhide="appointments"]');
  await eventually(() => hiddenBtn.count(), 0);
  await context.close();
});

test('English flips the page to left-to-right; missing texts fall back to Arabic, then to the key', async () => {
  const { context, page, errors } = await signedIn(browser, server, owner.token);
  allErrors.push(errors);
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT') puts.push(r.postDataJSON()); });
  await page.click('#langBtn');
  await eventually(() => page.getAttribute('html', 'dir'), 'ltr');
  await eventually(() => page.getAttribute('html', 'lang'), 'en');
  await eventually(() => page.textContent('#langBtn'), 'عربي');
  await eventually(() => page.textContent('#navSections [data-view="dashboard"] span'), 'Dashboard');
  await page.waitForFunction(() => document.querySelector('.nav-sec-title').textContent === 'CLINIC');
  await eventually(() => page.textContent('#dashHello'), /^Hello, /);
  await eventually(() => page.getAttribute('#globalSearch', 'placeholder'), 'Search a patient by name, phone or file number');
  await eventually(() => page.textContent('#userRole'), 'Owner');
  await eventually(() => page.evaluate(() => document.getElementById('sideNav').getBoundingClientRect().left), 0, 'the menu moves to the left side');
  assert.deepEqual(await page.evaluate(async () => {
    const { trErr } = await import('/static/kit/errors.js');
    const { addTexts, t } = await import('/static/kit/lang.js');
    addTexts({ ar: { only_in_arabic: 'نص عربي' } });
    return [t('only_in_arabic'), t('no_such_key'), trErr('patient not found'), trErr('something nobody translated')];
  }), ['نص عربي', 'no_such_key', 'This patient was not found; the file may have been deleted.', 'something nobody translated']);
  await eventually(() => page.evaluate(() => localStorage.getItem('odonix_lang')), 'en');
  await shot(page, 'dashboard-en');
  await page.click('#langBtn');
  await eventually(() => page.getAttribute('html', 'dir'), 'rtl');
  await page.waitForFunction(async () => {
    const { CLINIC } = await import('/static/shell/state.js');
    return CLINIC.lang === 'ar';
  });
  await page.waitForTimeout(100);
  // the owner's language is the clinic's setting "lang": only that key is sent
  assert.deepEqual(puts, [{ lang: 'en' }, { lang: 'ar' }]);
  assert.equal((await call(server, '/api/settings', { token: owner.token })).data.settings.lang, 'ar');

  // dark mode by the owner is the clinic's shared theme: only that key is sent
  await page.click('#darkBtn');
  await page.waitForFunction(() => sessionStorage.getItem('odonix_theme') === 'dark');
  await page.waitForTimeout(100);
  assert.deepEqual(puts.slice(2), [{ ui_theme: 'dark' }]);
  assert.equal((await call(server, '/api/settings', { token: owner.token })).data.settings.ui_theme, 'dark');
  await context.close();

  // the clinic's shared theme applies to the next sign-in on any computer
  const other = await signedIn(browser, server, owner.token);
  allErrors.push(other.errors);
  await eventually(() => other.page.getAttribute('html', 'data-theme'), 'dark');
  await eventually(() => other.page.evaluate(() => sessionStorage.getItem('odonix_theme')), 'dark');
  await other.page.click('#darkBtn');
  await other.page.waitForFunction(() => sessionStorage.getItem('odonix_theme') === 'light');
  await other.context.close();
});

test('the sign-in screen\u2019s language button switches and remembers without a server call', async () => {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await openShell(context, server);
  allErrors.push(watchErrors(page));
  await page.click('#loginLangBtn');
  await eventually(() => page.getAttribute('html', 'dir'), 'ltr');
  await eventually(() => page.textContent('#loginBtn'), 'Sign in');
  await page.reload();
  await page.keyboard.press('Escape');
  await eventually(() => page.getAttribute('html', 'dir'), 'ltr');
  await page.click('#loginLangBtn');
  await context.close();
});

test('a saved skin and design are on the root element before the first paint', async () => {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(() => {
    if (!localStorage.getItem('odonix_skin')) {
      localStorage.setItem('odonix_skin', 'rose');
      localStorage.setItem('odonix_design', JSON.stringify({ nav: 'icons', table: 'striped', corner: 'round', side: 'bogus' }));
    }
  });
  await context.addInitScript(() => {
    const snap = (root = document.documentElement) => ({
      skin: root.getAttribute('data-skin'), nav: root.getAttribute('data-nav'), table: root.getAttribute('data-table'),
      corner: root.getAttribute('data-corner'), accent: getComputedStyle(root).getPropertyValue('--accent').trim(),
    });
    new MutationObserver((recs, obs) => {
      if (document.body) { window.__atBody = snap(); obs.disconnect(); }
    }).observe(document, { childList: true, subtree: true });
    requestAnimationFrame(() => { window.__firstFrame = snap(); });
  });
  const page = await context.newPage();
  allErrors.push(watchErrors(page));
  await page.goto(server.url + '/');
  await page.waitForFunction(() => window.__firstFrame);
  const { atBody, frame } = await page.evaluate(() => ({ atBody: window.__atBody, frame: window.__firstFrame }));
  assert.equal(atBody.skin, 'rose', 'set while the head was parsed, before the body existed');
  assert.equal(atBody.nav, 'icons');
  assert.equal(atBody.table, 'striped');
  assert.equal(atBody.corner, null, 'a default value is not written');
  assert.deepEqual(frame, { ...atBody, accent: '#DB2777' });
  assert.equal(await page.getAttribute('html', 'data-side'), null, 'an unknown value is not applied as a look');

  // the ready designs set the skin, dark mode and every option at once
  await page.evaluate(() => { localStorage.setItem('odonix_design', '{not json'); });
  await page.reload();
  await eventually(() => page.getAttribute('html', 'data-nav'), null, 'bad stored JSON is ignored');
  await context.close();
});

test('the design dialog applies ready designs and single options, and remembers them', async () => {
  const { context, page, errors } = await signedIn(browser, server, owner.token);
  allErrors.push(errors);
  await page.click('#designBtn');
  const d = page.locator('dialog.design-dlg');
  await d.locator('[data-preset="night"]').click();
  const attrs = () => page.evaluate(() => Object.fromEntries([...document.documentElement.attributes]
    .filter((a) => a.name.startsWith('data-')).map((a) => [a.name, a.value])));
  await eventually(() => attrs(), { 'data-theme': 'dark', 'data-skin': 'ocean', 'data-font': 'segoe', 'data-btn': 'pill',
    'data-table': 'striped', 'data-home': 'nobanner' });
  await eventually(() => page.getAttribute('meta[name="theme-color"]', 'content'), '#0A1F44');
  await d.locator('[data-preset="dashboard"]').click();
  await eventually(() => attrs(), { 'data-skin': 'mint', 'data-side': 'color', 'data-font': 'segoe', 'data-nav': 'top',
    'data-cards': 'glass', 'data-btn': 'pill', 'data-table': 'striped', 'data-home': 'nobanner' });
  await shot(page, 'design-dashboard');
  await d.locator('[data-dz-opt="size"]').selectOption('lg');
  await d.locator('[data-skin-pick="gold"]').click();
  await eventually(() => page.getAttribute('html', 'data-size'), 'lg');
  await eventually(() => page.evaluate(() => [localStorage.getItem('odonix_skin'), JSON.parse(localStorage.getItem('odonix_design')).size]),
    ['gold', 'lg']);
  await d.locator('[data-preset="classic"]').first().click();
  await eventually(() => attrs(), {});
  await d.locator('[data-dz="close"]').first().click();
  await context.close();
});

test('no console errors or policy violations on these screens', async () => {
  assert.deepEqual(await realErrors(server, allErrors.flat()), []);
});
