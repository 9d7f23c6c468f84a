// The client's texts live in one shared dictionary: the shell's I18N, into which
// every feature script merges its own keys. A key two scripts both define is
// silently won by whichever loads last, so one screen shows the other's words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import vm from 'node:vm';

const STATIC = new URL('../../app/static/', import.meta.url).pathname;

// The object literals of `Object.assign(MOD_I18N.<lang>, {...});`, evaluated as data.
function moduleTexts(file) {
  const src = readFileSync(STATIC + file, 'utf8');
  const out = [];
  const re = /Object\.assign\(MOD_I18N\.(ar|en), (\{[\s\S]*?\n?\})\);/g;
  for (let m; (m = re.exec(src));) out.push({ lang: m[1], dict: vm.runInNewContext('(' + m[2] + ')') });
  return out;
}

function shellTexts() {
  const src = readFileSync(STATIC + 'app.js', 'utf8');
  const m = src.match(/\nvar I18N = (\{[\s\S]*?\n\});\n/);
  assert.ok(m, 'the shell dictionary is found');
  return vm.runInNewContext('(' + m[1] + ')');
}

test('no feature script redefines a key of the shell or of another script', () => {
  const shell = shellTexts();
  const owner = { ar: {}, en: {} };
  const clashes = [];
  const files = readdirSync(STATIC).filter((f) => f.endsWith('.js') && f !== 'app.js').sort();
  let keys = 0;
  for (const file of files) {
    for (const { lang, dict } of moduleTexts(file)) {
      for (const [k, v] of Object.entries(dict)) {
        keys++;
        if (k in shell[lang] && shell[lang][k] !== v) clashes.push(`${lang}.${k}: app.js and ${file}`);
        const prev = owner[lang][k];
        if (prev && prev.file !== file && prev.text !== v) clashes.push(`${lang}.${k}: ${prev.file} and ${file}`);
        owner[lang][k] = { file, text: v };
      }
    }
  }
  assert.ok(keys > 1000, `the feature dictionaries were read (${keys} keys)`);
  assert.deepEqual(clashes, []);
});

test('every key has both an Arabic and an English text', () => {
  const missing = [];
  for (const file of readdirSync(STATIC).filter((f) => f.endsWith('.js') && f !== 'app.js')) {
    const got = { ar: new Set(), en: new Set() };
    for (const { lang, dict } of moduleTexts(file)) Object.keys(dict).forEach((k) => got[lang].add(k));
    for (const k of got.ar) if (!got.en.has(k)) missing.push(`${file}: ${k} has no English`);
    for (const k of got.en) if (!got.ar.has(k)) missing.push(`${file}: ${k} has no Arabic`);
  }
  assert.deepEqual(missing, []);
});
