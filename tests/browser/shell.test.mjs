import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, watchErrors, eventually } from './harness.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

test('the pages load right-to-left under the security policy without errors', async () => {
  const page = await browser.newPage();
  const errors = watchErrors(page);
  for (const path of ['/', '/book']) {
    const res = await page.goto(server.url + path);
    assert.equal(res.status(), 200);
    assert.match(res.headers()['content-security-policy'], /script-src 'self'; script-src-attr 'none'/);
    assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
    assert.equal(await page.getAttribute('html', 'lang'), 'ar');
  }
  // an inline script is refused by the policy and reported
  await page.goto(server.url + '/');
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.body.appendChild(s);
  });
  assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
  await eventually(() => errors.some((e) => /Content Security Policy/.test(e.text)), true, 'the refusal is reported');
  errors.length = 0;
  await page.goto(server.url + '/');
  assert.deepEqual(errors, []);
  await page.close();
});
