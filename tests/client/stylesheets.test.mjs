// Every stylesheet of the web client parses into whole blocks: each `{` is
// closed, no `}` closes what was never opened, and rules sit either at the top
// level or inside a grouping rule (@media, @supports, ...). A brace left open
// makes the browser read every later rule as part of that block, with no error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';

const STATIC = new URL('../../app/static/', import.meta.url).pathname;
const GROUPING = /^@(media|supports|layer|container|document|scope|starting-style)\b/i;

// The blocks of a stylesheet, read with comments, strings and escapes skipped:
// the faults found, each as "line N: what".
function blockFaults(css) {
  const faults = [];
  const open = [];          // {kind, line} of each block still open
  let line = 1;
  let prelude = '';         // the text since the last ; { or }
  for (let i = 0; i < css.length; i++) {
    const c = css[i];
    if (c === '\n') line++;
    if (c === '/' && css[i + 1] === '*') {
      const end = css.indexOf('*/', i + 2);
      if (end < 0) { faults.push(`line ${line}: a comment is never closed`); break; }
      for (let j = i; j < end; j++) if (css[j] === '\n') line++;
      i = end + 1;
      continue;
    }
    if (c === '\\') { prelude += css.slice(i, i + 2); i++; continue; }
    if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < css.length && css[j] !== c && css[j] !== '\n') j += css[j] === '\\' ? 2 : 1;
      if (css[j] !== c) faults.push(`line ${line}: a string is never closed`);
      prelude += css.slice(i, j + 1);
      i = j;
      continue;
    }
    if (c === '{') {
      const head = prelude.trim();
      const parent = open[open.length - 1];
      const kind = head.startsWith('@') ? (GROUPING.test(head) ? 'group' : 'at') : 'rule';
      if (parent && parent.kind === 'rule') {
        faults.push(`line ${line}: "${head}" opens inside the rule of line ${parent.line}, which is not closed`);
      }
      open.push({ kind, line, head });
      prelude = '';
    } else if (c === '}') {
      if (!open.length) faults.push(`line ${line}: a } closes nothing`);
      else open.pop();
      prelude = '';
    } else if (c === ';') {
      prelude = '';
    } else {
      prelude += c;
    }
  }
  for (const b of open) faults.push(`line ${b.line}: "${b.head}" is never closed`);
  return faults;
}

function stylesheets(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return stylesheets(p);
    return e.name.endsWith('.css') ? [p] : [];
  });
}

test('the reader finds an open, a stray and a misplaced brace, and passes what is whole', () => {
  const cases = [
    ['.a { color: red; }\n@media (max-width: 760px) { .b { display: none; } }', []],
    ['@keyframes k { from { opacity: 0; } to { opacity: 1; } }', []],
    ['.a::before { content: "{"; } /* } */ .b { background: url("x}.png"); }', []],
    ['.a\\{ { color: red; }', []],
    ['@media (max-width: 760px) {\n  .b { display: none; }\n.c { color: red; }', ['line 1: "@media (max-width: 760px)" is never closed']],
    ['.a { color: red; }\n}', ['line 2: a } closes nothing']],
    ['.a { color: red;\n.b { color: blue; }', ['line 2: ".b" opens inside the rule of line 1, which is not closed', 'line 1: ".a" is never closed']],
    ['.a { color: red; } /* left open', ['line 1: a comment is never closed']],
  ];
  for (const [css, faults] of cases) assert.deepEqual(blockFaults(css), faults, css);
});

test('every stylesheet of the client has balanced blocks', () => {
  const files = stylesheets(STATIC);
  assert.ok(files.length > 0, 'no stylesheet found under ' + STATIC);
  const faults = files.flatMap((f) => blockFaults(readFileSync(f, 'utf8')).map((x) => relative(STATIC, f) + ' ' + x));
  assert.deepEqual(faults, []);
});
