// The client's modules as files: what main.js reaches, how they name each
// other, and which folder may import which. A screen module main.js does not
// reach never registers, and a specifier the browser cannot resolve stops
// the whole client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';

const STATIC = new URL('../../app/static/', import.meta.url).pathname;
// the classic scripts of the page head and the service worker are no modules
const NOT_MODULES = ['boot.js', 'sw.js'];

function modules(dir = STATIC) {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    if (statSync(p).isDirectory()) return modules(p);
    const rel = relative(STATIC, p);
    return rel.endsWith('.js') && !NOT_MODULES.includes(rel) ? [rel] : [];
  });
}

// The specifiers a module imports, as written.
function specifiers(rel) {
  const src = readFileSync(join(STATIC, rel), 'utf8');
  return [...src.matchAll(/^import\s+(?:[^;'"]*?\s*from\s*)?'([^']+)';/gm)].map((m) => m[1]);
}
function target(rel, imp) { return relative(STATIC, join(STATIC, dirname(rel), imp)); }

test('every specifier is relative, ends in .js and names a file of the client', () => {
  const bad = [];
  let seen = 0;
  for (const rel of modules()) {
    for (const imp of specifiers(rel)) {
      seen++;
      if (!/^\.\.?\//.test(imp)) bad.push(`${rel}: ${imp} is not relative`);
      else if (!imp.endsWith('.js')) bad.push(`${rel}: ${imp} does not end in .js`);
      else if (!existsSync(join(STATIC, target(rel, imp)))) bad.push(`${rel}: ${imp} is no file`);
    }
  }
  assert.ok(seen > 300, `the imports were read (${seen})`);
  assert.deepEqual(bad, []);
});

test('main.js reaches every module of the client', () => {
  const reached = new Set(['main.js']);
  const todo = ['main.js'];
  while (todo.length) {
    const rel = todo.pop();
    for (const imp of specifiers(rel)) {
      const t = target(rel, imp);
      if (!reached.has(t)) { reached.add(t); todo.push(t); }
    }
  }
  const all = modules();
  assert.ok(all.includes('shell/registry.js') && all.includes('screens/settings/users.js'), 'the folder was read');
  assert.deepEqual(all.filter((m) => !reached.has(m)).sort(), []);
});

test('the kit imports only the kit, the shell only the kit and the shell', () => {
  const allowed = { kit: ['kit'], shell: ['kit', 'shell'], screens: ['kit', 'shell', 'screens'] };
  const wrong = [];
  for (const rel of modules()) {
    const from = rel.split('/')[0];
    if (!allowed[from]) continue;
    for (const imp of specifiers(rel)) {
      const to = target(rel, imp).split('/')[0];
      if (!allowed[from].includes(to)) wrong.push(`${rel} imports ${target(rel, imp)}`);
    }
  }
  assert.deepEqual(wrong, []);
});
