// The kit's pure rules under Node, without a browser: the shared tables
// (tables.mjs), and what holds across whole ranges (every minute of a day,
// every day of several years).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TABLES, runTables, sameValue } from './tables.mjs';
import { parseDMY, isIsoDate, fmtD, dateMask } from '../../app/static/kit/dates.js';
import { parseTime, fmtTime12 } from '../../app/static/kit/times.js';
import { ssNorm, searchHit, suggFilter } from '../../app/static/kit/text.js';
import { readAmount, money } from '../../app/static/kit/amounts.js';

const load = (path) => import(new URL('../../app/static/' + path, import.meta.url));

for (const table of TABLES) {
  test(`${table.fn} (${table.mod}): ${table.cases.length} cases`, async () => {
    const mod = await load(table.mod);
    assert.equal(typeof mod[table.fn], 'function', `${table.mod} exports ${table.fn}`);
    for (const [args, want] of table.cases) {
      assert.deepStrictEqual(mod[table.fn](...args), want, `${table.fn}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
    }
  });
}

test('the runner the page uses agrees: no case differs', async () => {
  const mods = {};
  for (const t of TABLES) mods[t.mod] = await load(t.mod);
  assert.deepEqual(runTables(mods, TABLES, sameValue), []);
  // and it does report a case that differs
  const wrong = [{ mod: TABLES[0].mod, fn: TABLES[0].fn, cases: [[['٣'], '4']] }];
  assert.deepEqual(runTables(mods, wrong, sameValue), [{ fn: TABLES[0].fn, args: ['٣'], want: '4', got: '3' }]);
});

const pad2 = (n) => String(n).padStart(2, '0');

test('every minute of the day: shown on the 12-hour clock and read back, in both languages', () => {
  for (let m = 0; m < 24 * 60; m++) {
    const hhmm = pad2(Math.floor(m / 60)) + ':' + pad2(m % 60);
    for (const lang of ['ar', 'en']) {
      const shown = fmtTime12(hhmm, lang);
      assert.match(shown, lang === 'en' ? /^(0[1-9]|1[0-2]):[0-5]\d (AM|PM)$/ : /^(0[1-9]|1[0-2]):[0-5]\d [صم]$/, hhmm);
      assert.equal(parseTime(shown), hhmm, `${hhmm} shown as ${shown}`);
    }
    assert.equal(parseTime(hhmm.replace(/\d/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d])), hhmm, 'in Arabic-Indic digits');
  }
});

test('every day from 1999 to 2032: the ISO date, its display and the typed form agree', () => {
  let days = 0;
  for (let t = Date.UTC(1999, 0, 1); t <= Date.UTC(2032, 11, 31); t += 86400000) {
    const d = new Date(t);
    const iso = d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate());
    assert.ok(isIsoDate(iso), iso);
    const shown = fmtD(iso);
    assert.equal(parseDMY(shown), iso, shown);
    assert.equal(dateMask(shown.replace(/\//g, ''), true), shown, 'typed without slashes: ' + shown);
    days++;
  }
  assert.equal(days, 12419);   // 34 years, 9 of them leap
  // and no day past the end of a month exists, in any month of those years
  for (let y = 1999; y <= 2032; y++) {
    for (let mo = 1; mo <= 12; mo++) {
      const last = new Date(Date.UTC(y, mo, 0)).getUTCDate();
      assert.equal(parseDMY(`${last + 1}/${mo}/${y}`), '', `${last + 1}/${mo}/${y}`);
      assert.equal(isIsoDate(`${y}-${pad2(mo)}-${pad2(last + 1)}`), false);
    }
  }
});

test('search: a name is found by any spelling of its letters, with or without marks', () => {
  const names = ['أحمد مصطفى', 'إيمان عبد الرؤوف', 'هالة السيد', 'مُحَمَّد عليّ'];
  const cases = [
    ['احمد', [0]], ['مصطفي', [0]], ['ايمان', [1]], ['الرووف', [1]], ['هاله', [2]], ['محمد علي', [3]],
    ['السيد', [2]], ['عبد', [1]], ['a', []], ['', [0, 1, 2, 3]],
  ];
  for (const [q, want] of cases) {
    assert.deepEqual(names.map((n, i) => (searchHit(q, [n]) ? i : -1)).filter((i) => i >= 0), want, q);
  }
  // the rule is symmetric in letter forms: each spelling finds the others
  const forms = ['أسامة', 'اسامه', 'إسامة', 'آسامة'];
  for (const a of forms) for (const b of forms) assert.ok(searchHit(a, [b]), `${a} finds ${b}`);
  assert.equal(ssNorm('أسامة'), ssNorm('اسامه'));
});

test('suggestions: what fits the text, without what the box already holds', () => {
  const names = (list) => list.map((x) => x.t);
  const allergies = ['لا يوجد', 'البنسلين', 'الأموكسيسيلين', 'اللاتكس', 'اليود', 'السلفا'];
  const cases = [
    [[allergies, 'البنسلين، ', true], ['لا يوجد', 'الأموكسيسيلين', 'اللاتكس', 'اليود', 'السلفا']],
    [[allergies, 'البنسلين, لات', true], ['اللاتكس']],
    [[['اليود', 'اللاتكس', 'السلفا'], 'اليود، السلفا، ', true], ['اللاتكس']],
    [[allergies, 'الامو', false], ['الأموكسيسيلين']],
    [[['كشف', 'كشف أطفال'], 'كشف', false], ['كشف أطفال']],
    [[['أحمد علي', 'سارة'], 'احمد', false], ['أحمد علي']],
    [[[{ t: 'كمبوزيت', s: 'حشو' }, { t: 'جبس', s: 'معمل' }], 'حشو', false], ['كمبوزيت']],
    [[['', '  ', 'x'], '', false], ['x']],
    [[null, 'a', false], []],
  ];
  for (const [args, want] of cases) assert.deepEqual(names(suggFilter(...args)), want, JSON.stringify(args.slice(1)));
  assert.equal(suggFilter(Array.from({ length: 200 }, (_, i) => 'item ' + i), '', false).length, 80, 'at most 80 offered');
});

test('amounts: what is read back from what is shown', () => {
  for (const v of [0, 5, 12.5, 999.99, 1000, 1250.5, 1234567.89, 100000000]) {
    assert.equal(readAmount(money(v)), v, money(v));
    const arabic = money(v).replace(/\d/g, (d) => '٠١٢٣٤٥٦٧٨٩'[d]).replace('.', '٫').replace(/,/g, '٬');
    assert.equal(readAmount(arabic), v, arabic);
  }
});
