// The client's texts live in one dictionary: the kit's words, the shell's, and
// the texts each screen registers. A key two of them both define is silently
// won by whichever registers last, so one screen shows the other's words.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openShell, VIEWPORT } from './harness.mjs';

let server, browser, sources;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await openShell(context, server);
  // every dictionary by its owner: the kit, the shell, then each registered screen
  sources = await page.evaluate(async () => {
    const { KIT_TEXTS } = await import('/static/kit/words.js');
    const { I18N } = await import('/static/shell/i18n.js');
    const { screens } = await import('/static/shell/registry.js');
    const out = [{ owner: 'the kit', texts: KIT_TEXTS }, { owner: 'the shell', texts: I18N }];
    screens().forEach((s, i) => {
      if (!s.texts) return;
      const name = s.view || (s.settingsPanel && s.settingsPanel.tab) || 'screen ' + i;
      out.push({ owner: name + ' (first key ' + Object.keys(s.texts.ar || {})[0] + ')', texts: s.texts });
    });
    return out;
  });
  await context.close();
});
after(async () => { await browser?.close(); await server?.stop(); });

test('no screen redefines a key of the kit, the shell or another screen', () => {
  assert.ok(sources.length > 8, `the screens' dictionaries were read (${sources.length})`);
  const owner = { ar: {}, en: {} };
  const clashes = [];
  let keys = 0;
  for (const { owner: who, texts } of sources) {
    for (const lang of ['ar', 'en']) {
      for (const [k, v] of Object.entries(texts[lang] || {})) {
        keys++;
        const prev = owner[lang][k];
        if (prev && prev.who !== who && prev.text !== v) clashes.push(`${lang}.${k}: ${prev.who} and ${who}`);
        owner[lang][k] = { who, text: v };
      }
    }
  }
  assert.ok(keys > 2000, `the dictionaries were read (${keys} keys)`);
  assert.deepEqual(clashes, []);
});

test('every key of a screen has both an Arabic and an English text', () => {
  const missing = [];
  for (const { owner: who, texts } of sources) {
    const ar = new Set(Object.keys(texts.ar || {}));
    const en = new Set(Object.keys(texts.en || {}));
    for (const k of ar) if (!en.has(k)) missing.push(`${who}: ${k} has no English`);
    for (const k of en) if (!ar.has(k)) missing.push(`${who}: ${k} has no Arabic`);
  }
  assert.deepEqual(missing, []);
});
