// The client's pure rules run as the test tables run them: every case of
// tests/client/tables.mjs, and a workbook written, timed under Node and
// inside a real page (Chromium) against the same modules. Run:
// node bench/clienttables.mjs (after make build; needs tests/browser's
// node_modules). Prints a table in Markdown.
import { existsSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { TABLES, runTables, sameValue } from '../tests/client/tables.mjs';
import { startServer, launchBrowser, openShell, VIEWPORT } from '../tests/browser/harness.mjs';

const ROUNDS = Number(process.env.ROUNDS || 15);
const PASSES = Number(process.env.PASSES || 200);       // table passes per round
const ROWS = Number(process.env.ROWS || 2000);          // rows of the workbook
const WB = 'kit/workbook.js';

// Source text of a value, NaN, infinities and undefined included (JSON drops them).
function source(v) {
  if (v === undefined) return 'undefined';
  if (typeof v === 'number') return Object.is(v, -0) ? '-0' : Number.isNaN(v) ? 'NaN' : String(v);
  if (v === null || typeof v !== 'object') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(source).join(',') + ']';
  return '{' + Object.entries(v).map(([k, x]) => JSON.stringify(k) + ':' + source(x)).join(',') + '}';
}

// The measuring body, the same text in both places: load(path) gives a module.
const BODY = `async (load, rounds, passes, rows) => {
  const same = ${sameValue.toString()};
  const run = ${runTables.toString()};
  const tables = ${source(TABLES)};
  const mods = {};
  for (const t of tables) mods[t.mod] = mods[t.mod] || await load(t.mod);
  const wb = await load(${JSON.stringify(WB)});
  const sheet = { name: 'الأرباح والخسائر', widths: [30, 12, 16], rows: [['البند', 'العدد', 'المبلغ']] };
  for (let i = 1; i < rows; i++) sheet.rows.push(['بند رقم ' + i, i % 17, (i * 37.25) % 9000 - 1200]);
  const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
  const cases = tables.reduce((n, t) => n + t.cases.length, 0);
  const c0 = performance.now();
  const off = run(mods, tables, same);
  const cold = performance.now() - c0, since = performance.now();
  for (let k = 0; k < passes; k++) run(mods, tables, same);           // warm-up
  const tablesMs = [], bookMs = [];
  let bytes = 0;
  for (let r = 0; r < rounds; r++) {
    let t0 = performance.now();
    for (let k = 0; k < passes; k++) run(mods, tables, same);
    tablesMs.push((performance.now() - t0) / passes);
    t0 = performance.now();
    bytes = wb.xlsxWorkbook([sheet, sheet], true).length;
    bookMs.push(performance.now() - t0);
  }
  return { cases, off: off.length, perPass: median(tablesMs), perCase: median(tablesMs) / cases, book: median(bookMs), bytes, cold, since };
}`;

// Node: the same text made a function here.
const node = await (eval(BODY))((p) => import(new URL('../app/static/' + p, import.meta.url)), ROUNDS, PASSES, ROWS);

if (!process.env.ODONIX_SERVER_BIN) {
  const bench = new URL('../build-bench/bin/odonix-server', import.meta.url).pathname;
  if (existsSync(bench)) process.env.ODONIX_SERVER_BIN = bench;
}
const server = await startServer();
const browser = await launchBrowser();
let page;
try {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const tab = await openShell(context, server);
  // the page: the text evaluated in it, loading the modules the page serves
  page = await tab.evaluate(`(${BODY})((p) => import('/static/' + p), ${ROUNDS}, ${PASSES}, ${ROWS})`);
} finally {
  await browser.close();
  await server.stop();
}

const us = (ms) => (ms * 1000).toFixed(1) + ' µs';
const ms = (x) => x.toFixed(2) + ' ms';
console.log('`node bench/clienttables.mjs` (`make bench BENCH=clienttables`; after `make build`, with the browser tests\' ' +
  '`node_modules`) runs every case of the client\'s rule tables (tests/client/tables.mjs: digits, search, phones, escaping, initials and titles, dates, ' +
  'times, amounts and their rounding) and writes a workbook, first under Node with the kit modules imported from app/static, then inside ' +
  'a signed-out page of the real server in Chromium with the modules the page serves: the same measuring text in both.');
console.log('');
console.log(`${node.cases} cases in ${TABLES.length} tables; medians of ${ROUNDS} rounds of ${PASSES} passes; ` +
  `a workbook of two sheets of ${ROWS} rows (${(node.bytes / 1024).toFixed(0)} KiB). In the page the clock ticks in 0.1 ms.`);
console.log('');
console.log('| Measure | Node ' + process.versions.node + ' | Chromium page | page / Node |');
console.log('|---|---|---|---|');
console.log(`| cases that differ from the table | ${node.off} | ${page.off} | |`);
console.log(`| one pass over every table | ${us(node.perPass)} | ${us(page.perPass)} | ${(page.perPass / node.perPass).toFixed(2)}x |`);
console.log(`| per case | ${us(node.perCase)} | ${us(page.perCase)} | |`);
console.log(`| write the workbook | ${ms(node.book)} | ${ms(page.book)} | ${(page.book / node.book).toFixed(2)}x |`);
console.log(`| the first pass, cold | ${us(node.cold)} | ${us(page.cold)} | ${(page.cold / node.cold).toFixed(2)}x |`);
console.log(`| first pass done, from the start of the process / of the page's navigation | ${ms(node.since)} | ${ms(page.since)} | |`);
console.log('');
console.log(`Machine: ${cpus().length} cores, load average ${loadavg()[0].toFixed(1)} when the run ended (other jobs share it). ` +
  'The steady passes are alike in both; the page writes the workbook more slowly; the cold first pass and the time ' +
  'to it swing with the load.');
