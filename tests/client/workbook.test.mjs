// The workbook writer: the bytes it returns are opened here as a ZIP archive
// and the XML parts read back, as an office program would find them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readZip } from './zip.mjs';
import { xlsxWorkbook } from '../../app/static/kit/workbook.js';

const PARTS = ['[Content_Types].xml', '_rels/.rels', 'xl/workbook.xml', 'xl/_rels/workbook.xml.rels', 'xl/styles.xml'];

// Tags open and close in order; the faults found.
function xmlFaults(xml) {
  const faults = [];
  const open = [];
  const body = xml.replace(/^<\?xml [^>]*\?>\s*/, '');
  for (const m of body.matchAll(/<(\/?)([A-Za-z_][\w:.-]*)((?:\s+[\w:.-]+="[^"<]*")*)\s*(\/?)>|<|>/g)) {
    if (m[0] === '<' || m[0] === '>') { faults.push(`a bare ${m[0]} at ${m.index}`); continue; }
    if (m[1]) {
      if (open.pop() !== m[2]) faults.push(`</${m[2]}> closes nothing open at ${m.index}`);
    } else if (!m[4]) open.push(m[2]);
  }
  if (open.length) faults.push('left open: ' + open.join(', '));
  if (/&(?!(amp|lt|gt|quot|apos);)/.test(body)) faults.push('a bare &');
  return faults;
}

const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');

// The cells of a sheet part: ref -> {kind: 'n' | 's', value, bold}.
function cells(xml) {
  const out = {};
  for (const m of xml.matchAll(/<c r="([A-Z]+\d+)"([^>]*)>(.*?)<\/c>/gs)) {
    const [, ref, attrs, inner] = m;
    if (/t="inlineStr"/.test(attrs)) {
      out[ref] = { kind: 's', value: unescape(/<t xml:space="preserve">(.*?)<\/t>/s.exec(inner)[1]), bold: /s="1"/.test(attrs) };
    } else {
      assert.doesNotMatch(attrs, /t=/, `${ref}: a number cell carries no type`);
      out[ref] = { kind: 'n', value: Number(/<v>(.*?)<\/v>/.exec(inner)[1]), text: /<v>(.*?)<\/v>/.exec(inner)[1], bold: false };
    }
  }
  return out;
}

function open(bytes) {
  const entries = readZip(bytes);
  const files = Object.fromEntries(entries.map((e) => [e.name, e.data.toString('utf8')]));
  return { entries, files };
}

const SHEETS = [
  {
    name: 'البنود 2026-01',
    rows: [
      ['البند', 'العدد', 'المبلغ'],
      ['دخل الكاش', 12, 15250.5],
      ['مصروفات: إيجار', 1, -8000],
      ['الصافي', '', 7250.5],
      ['بدون قيمة', null, 0],
      ['R&D <"x"> \u0001bell\u0007', 'سطر\nثاني', 1e21],
      ['ليس رقمًا', NaN, Infinity],
    ],
    widths: [34, 10, 16],
  },
  { name: 'الاتجاه', rows: [['الشهر', 'الدخل', 2026], ['2026-01', 100], ['2025-12', 0.1]], widths: [12, 16] },
];

test('the archive: the parts of a workbook, each stored whole with its checksum', () => {
  const { entries, files } = open(xlsxWorkbook(SHEETS, true));
  assert.deepEqual(entries.map((e) => e.name).sort(),
    [...PARTS, 'xl/worksheets/sheet1.xml', 'xl/worksheets/sheet2.xml'].sort());
  for (const e of entries) {
    assert.equal(e.method, 0, e.name + ' is stored');
    assert.equal(e.crc, e.actualCrc, e.name + ': the checksum of its bytes');
    assert.equal(e.size, e.data.length, e.name + ': its size');
    assert.deepEqual([e.local.name, e.local.crc, e.local.size, e.local.csize], [e.name, e.crc, e.size, e.csize],
      e.name + ': the local header agrees with the directory');
    assert.deepEqual(xmlFaults(files[e.name]), [], e.name + ' is well-formed');
    assert.match(files[e.name], /^<\?xml version="1.0" encoding="UTF-8" standalone="yes"\?>/);
  }
});

test('the workbook lists its sheets in order, by name, and every part it names exists', () => {
  const { files } = open(xlsxWorkbook(SHEETS, true));
  const sheets = [...files['xl/workbook.xml'].matchAll(/<sheet name="([^"]*)" sheetId="(\d+)" r:id="([^"]+)"\/>/g)];
  assert.deepEqual(sheets.map((m) => unescape(m[1])), ['البنود 2026-01', 'الاتجاه']);
  assert.deepEqual(sheets.map((m) => m[2]), ['1', '2']);
  const rels = Object.fromEntries([...files['xl/_rels/workbook.xml.rels'].matchAll(/Id="([^"]+)" Type="[^"]*\/(\w+)" Target="([^"]+)"/g)]
    .map((m) => [m[1], { kind: m[2], target: 'xl/' + m[3] }]));
  sheets.forEach((m, i) => {
    assert.deepEqual(rels[m[3]], { kind: 'worksheet', target: `xl/worksheets/sheet${i + 1}.xml` });
    assert.ok(files[rels[m[3]].target], 'the sheet part exists');
    assert.match(files['[Content_Types].xml'], new RegExp(`PartName="/xl/worksheets/sheet${i + 1}.xml" ContentType="[^"]*worksheet\\+xml"`));
  });
  assert.ok(Object.values(rels).some((r) => r.kind === 'styles' && files[r.target]), 'the styles part is linked');
  assert.match(files['_rels/.rels'], /Target="xl\/workbook.xml"/);
  assert.match(files['[Content_Types].xml'], /PartName="\/xl\/workbook.xml" ContentType="[^"]*sheet.main\+xml"/);
});

test('cells: numbers as numbers, texts as written (Arabic raw, markup escaped), the header bold', () => {
  const { files } = open(xlsxWorkbook(SHEETS, true));
  const raw = files['xl/worksheets/sheet1.xml'];
  const c = cells(raw);
  assert.deepEqual(c.A1, { kind: 's', value: 'البند', bold: true });
  assert.deepEqual(c.C1, { kind: 's', value: 'المبلغ', bold: true });
  assert.equal(c.B2.kind, 'n'); assert.equal(c.B2.value, 12);
  assert.equal(c.C2.kind, 'n'); assert.equal(c.C2.value, 15250.5);
  assert.equal(c.C3.value, -8000, 'a negative figure stays a number');
  assert.equal(c.C5.kind, 'n'); assert.equal(c.C5.value, 0, 'zero is a number, not an empty cell');
  assert.equal(c.C6.kind, 'n'); assert.equal(c.C6.value, 1e21, 'a huge figure stays a number');
  assert.deepEqual([c.B4.kind, c.B4.value], ['s', ''], 'an empty text stays a text cell');
  assert.deepEqual([c.B5.kind, c.B5.value], ['s', ''], 'nothing is an empty text');
  assert.equal(c.A6.value, 'R&D <"x"> bell', 'markup is escaped, control characters dropped');
  assert.equal(c.B6.value, 'سطر\nثاني', 'a line break is kept');
  // a value that is not a finite number would make the part unreadable as <v>
  assert.deepEqual([c.B7.kind, c.C7.kind], ['s', 's']);
  assert.ok(raw.includes('دخل الكاش') && !/&#x?[0-9a-f]+;/i.test(raw), 'Arabic is written as UTF-8, not as character references');
  assert.ok(Buffer.from(raw).includes(Buffer.from('دخل الكاش', 'utf8')));
  // the second sheet: the month stays a text, amounts are numbers
  const t = cells(files['xl/worksheets/sheet2.xml']);
  assert.deepEqual([t.A2.kind, t.A2.value, t.B2.kind, t.B2.value, t.B3.value], ['s', '2026-01', 'n', 100, 0.1]);
  assert.equal(t.A1.bold && t.B1.bold, true);
  assert.deepEqual(t.C1, { kind: 's', value: '2026', bold: true }, 'a header is a bold text, a number in it too');
  assert.equal(t.A2.bold, false);
});

test('the header is frozen, widths are set and a wide row gets letters past Z', () => {
  const row = Array.from({ length: 30 }, (_, i) => i);
  const { files } = open(xlsxWorkbook([{ name: 'wide', rows: [row.map(String), row] }], false));
  const x = files['xl/worksheets/sheet1.xml'];
  assert.match(x, /<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"\/>/);
  assert.doesNotMatch(x, /<cols>/, 'no widths given, no column list');
  const c = cells(x);
  assert.deepEqual([c.Z2.value, c.AA2.value, c.AD2.value], [25, 26, 29]);
  assert.equal(Object.keys(c).length, 60);
  const w = open(xlsxWorkbook(SHEETS, true)).files['xl/worksheets/sheet1.xml'];
  assert.deepEqual([...w.matchAll(/<col min="(\d+)" max="(\d+)" width="([\d.]+)" customWidth="1"\/>/g)].map((m) => m.slice(1).map(Number)),
    [[1, 1, 34], [2, 2, 10], [3, 3, 16]]);
});

test('right to left is a flag of every sheet view, set only when asked', () => {
  const views = (rtl) => Object.entries(open(xlsxWorkbook(SHEETS, rtl)).files)
    .filter(([n]) => n.startsWith('xl/worksheets/')).map(([, x]) => /<sheetView [^>]*>/.exec(x)[0]);
  assert.deepEqual(views(true).map((v) => /rightToLeft="1"/.test(v)), [true, true]);
  assert.deepEqual(views(false).map((v) => /rightToLeft/.test(v)), [false, false]);
});

// The names of a workbook's sheets, as its workbook part lists them.
const sheetNames = (sheets) => [...open(xlsxWorkbook(sheets.map((name) => ({ name, rows: [['x']] })), false))
  .files['xl/workbook.xml'].matchAll(/<sheet name="([^"]*)"/g)].map((m) => unescape(m[1]));

test('sheet names: the characters a workbook refuses, the length limit in characters, no name twice', () => {
  const cases = [
    [['Items', 'items', 'ITEMS'], ['Items', 'items 2', 'ITEMS 3']],
    [['', null, undefined], ['Sheet', 'Sheet 2', 'Sheet 3']],
    [['a[b]c:d*e?f/g\\h'], ['a b c d e f g h']],
    [['x'.repeat(40)], ['x'.repeat(28)]],
    [['م'.repeat(40)], ['م'.repeat(28)]],
    [['😀'.repeat(30)], ['😀'.repeat(28)]],                 // characters, not UTF-16 units: no half pair left
    [['R&D "x"', 'r&d "X"'], ['R&D "x"', 'r&d "X" 2']],
    [['الأرباح والخسائر 2026-01', 'الاتجاه'], ['الأرباح والخسائر 2026-01', 'الاتجاه']],
  ];
  for (const [given, want] of cases) assert.deepEqual(sheetNames(given), want, JSON.stringify(given));
  // and they reach the workbook part escaped
  assert.match(open(xlsxWorkbook([{ name: 'R&D "x"', rows: [] }], false)).files['xl/workbook.xml'],
    /<sheet name="R&amp;D &quot;x&quot;"/);
});

test('cell references run past Z, and texts lose the characters XML cannot carry', () => {
  const row = Array.from({ length: 703 }, (_, i) => i);
  const c = cells(open(xlsxWorkbook([{ name: 'wide', rows: [row.map(String), row] }], false)).files['xl/worksheets/sheet1.xml']);
  assert.deepEqual(['A2', 'B2', 'Z2', 'AA2', 'AB2', 'AZ2', 'BA2', 'ZZ2', 'AAA2'].map((r) => c[r] && c[r].value),
    [0, 1, 25, 26, 27, 51, 52, 701, 702]);
  const t = cells(open(xlsxWorkbook([{ name: 's', rows: [['h'], ['a&b<c>"d"\u0001\u0007\te\nf\r\uFFFE\uFFFF\u0000'], [0], ['د. علي']] }], false))
    .files['xl/worksheets/sheet1.xml']);
  assert.equal(t.A2.value, 'a&b<c>"d"\te\nf\r');
  assert.deepEqual([t.A3.kind, t.A3.value], ['n', 0]);
  assert.equal(t.A4.value, 'د. علي');
});
