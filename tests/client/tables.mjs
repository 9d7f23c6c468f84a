// The client's pure rules as tables of cases: the same tables run under
// node --test (rules.test.mjs) and inside a real page (the clienttables
// benchmark), so a rule reads alike in both places.
//
// A table names the kit module and the function it tries, and lists cases as
// [arguments, expected]. Nothing here imports the client: the runner is given
// the loaded modules, so the page can run the very same cases.

// One-argument tables are written [input, expected].
const one = (rows) => rows.map(([arg, want]) => [[arg], want]);

export const TABLES = [
  {
    mod: 'kit/text.js', fn: 'toAsciiDigits', cases: one([
      ['٠١٢٣٤٥٦٧٨٩', '0123456789'],
      ['۰۱۲۳۴۵۶۷۸۹', '0123456789'],          // Persian forms
      ['غرفة ٣ و۴', 'غرفة 3 و4'],
      ['٢٥٠٫٥', '250٫5'],                     // the decimal mark is not a digit
      ['abc 123', 'abc 123'],
      [null, ''], [undefined, ''], [12, '12'], [0, '0'],
    ]),
  },
  {
    mod: 'kit/text.js', fn: 'ssNorm', cases: one([
      ['أحمد', 'احمد'], ['إيمان', 'ايمان'], ['آمال', 'امال'], ['ٱلنور', 'النور'],
      ['مدرسة', 'مدرسه'], ['مصطفى', 'مصطفي'], ['مؤمن', 'مومن'], ['هانئ', 'هاني'],
      ['مُحَمَّد', 'محمد'], ['محـــمد', 'محمد'], ['قُرْآن', 'قران'],
      ['٠١٢٣٤٥٦٧٨٩', '0123456789'], ['۰۱۲', '012'],
      ['  SaRa  ', 'sara'], ['\u00a0سارة\u3000', 'ساره'], ['\u2003Ali\u2009', 'ali'],
      ['', ''], [null, ''], [undefined, ''],
    ]),
  },
  {
    mod: 'kit/text.js', fn: 'searchHit', cases: [
      [['احمد', ['أحمد علي']], true],
      [['أحمد', ['احمد علي']], true],
      [['ى', ['ي']], true],
      [['محمد', ['مُحَمَّد السيد']], true],
      [['مدرسة', ['مدرسه']], true],
      [['SARA', ['sara ali']], true],
      [['٠١٠٠', ['0100 123 4567']], true],
      [['0100 1', ['01001234567']], true],           // spaces in the query
      [['1001234', ['0100 123 4567']], true],        // spaces in the phone
      [['100-123', ['0100 123 4567']], true],
      [['۱۲۳ ۴۵۶۷', ['01001234567']], true],         // Persian digits with a space
      [['2026-01', ['سارة', '2026-01-005']], true],  // a later text of the row
      [['', ['anything']], true],                    // no query: every row
      [['   ', []], true],
      [['12a', ['1 2a']], false],                    // letters: no digit matching
      [['zzz', ['abc', '123']], false],
      [['سارة', []], false],
      [['7', ['']], false],
    ],
  },
  {
    mod: 'kit/text.js', fn: 'phoneKey', cases: one([
      ['+20 100 123 4567', '1001234567'],
      ['0100 123 4567', '1001234567'],
      ['01001234567', '1001234567'],
      ['00201001234567', '1001234567'],
      ['+20 (100) 123-4567', '1001234567'],
      ['٠١٠٠١٢٣٤٥٦٧', '1001234567'],
      ['۰۱۰۰ ۱۲۳ ۴۵۶۷', '1001234567'],
      ['1234567890', '1234567890'],
      ['123', '123'],
      ['tel', ''], ['', ''], [null, ''],
    ]),
  },
  {
    mod: 'kit/text.js', fn: 'esc', cases: one([
      ['<b a="1">\'&', '&lt;b a=&quot;1&quot;&gt;&#39;&amp;'], ['د. علي & شركاه', 'د. علي &amp; شركاه'],
      ['&amp;', '&amp;amp;'], [0, '0'], [null, ''], [undefined, ''],
    ]),
  },
  {
    mod: 'kit/text.js', fn: 'initialOf', cases: one([
      ['منى سامي', 'م'], ['د. منى سامي', 'م'], ['د.منى', 'م'], ['دكتور علي', 'ع'], ['دكتورة هالة', 'ه'], ['دكتوره هالة', 'ه'],
      ['دعاء', 'د'], ['  علي  ', 'ع'], ['sara', 'S'], ['Dr. Sara', 'S'], ['dr sara', 'S'], ['DR.ahmed', 'A'],
      ['Drew Carter', 'D'], ['Dreams Lab', 'D'],          // a name that only starts like the title keeps its letter
      ['', '?'], [null, '?'], ['د.', '?'],
    ]),
  },
  {
    // the page's language is Arabic here: the title it adds is "د."
    mod: 'kit/text.js', fn: 'drName', cases: one([
      ['علي حسن', 'د. علي حسن'], ['د. علي', 'د. علي'], ['د.علي', 'د.علي'], ['د علي', 'د علي'],
      ['دكتور علي', 'دكتور علي'], ['الدكتور علي', 'الدكتور علي'], ['دكتورة هالة', 'دكتورة هالة'], ['الدكتورة هالة', 'الدكتورة هالة'],
      ['Dr Ali', 'Dr Ali'], ['dr. ali', 'dr. ali'], ['Doctor Ali', 'Doctor Ali'],
      ['دعاء', 'د. دعاء'], ['Drew', 'د. Drew'], ['Doctors Without Borders', 'د. Doctors Without Borders'],
      ['  منى  ', 'د. منى'],
    ]),
  },
  {
    mod: 'kit/dates.js', fn: 'parseDMY', cases: one([
      ['31/12/2026', '2026-12-31'], ['1/2/2026', '2026-02-01'], ['01/02/2026', '2026-02-01'],
      ['29/02/2028', '2028-02-29'], ['29/02/2000', '2000-02-29'],          // leap years
      ['29/02/2027', ''], ['29/02/1900', ''], ['29/02/2100', ''],           // not leap years
      ['31/02/2026', ''], ['30/02/2028', ''], ['31/04/2026', ''], ['30/04/2026', '2026-04-30'],
      ['31/01/2026', '2026-01-31'], ['32/01/2026', ''],
      ['0/1/2026', ''], ['1/0/2026', ''], ['12/13/2026', ''],
      ['31/12/26', ''], ['1/1/0999', ''], ['1/1/1000', '1000-01-01'],
      ['٣١/١٢/٢٠٢٦', '2026-12-31'], ['۱۵/۰۸/۲۰۲۶', '2026-08-15'],
      [' 5/6/2026 ', '2026-06-05'], ['\u00a05/6/2026\u00a0', '2026-06-05'],
      ['2026-12-31', ''], ['1-2-2026', ''], ['1/2/2026/', ''], ['', ''], [null, ''],
    ]),
  },
  {
    mod: 'kit/dates.js', fn: 'isIsoDate', cases: one([
      ['2026-02-28', true], ['2028-02-29', true], ['2026-12-31', true],
      ['2026-02-29', false], ['2026-13-01', false], ['2026-00-10', false], ['2026-04-31', false],
      ['2026-2-28', false], ['26-02-28', false], ['2026-12-31T10:00', false],
      ['٢٠٢٦-١٢-٣١', false], ['', false], [null, false], [undefined, false],
    ]),
  },
  {
    mod: 'kit/dates.js', fn: 'dateMask', cases: [
      // while typing: the slashes come by themselves
      ...['3', '31', '311', '3112', '31122', '31122026', '311220261', '31/12/2026', '1/', '1/2/', '٣١١٢٢٠٢٦',
        'a3b1c', '3//1', '۰۵۰۶۲۰۲۶']
        .map((s, i) => [[s, true], ['3', '31/', '31/1', '31/12/', '31/12/2', '31/12/2026', '31/12/2026', '31/12/2026',
          '1/', '1/2/', '31/12/2026', '31/', '3/1', '05/06/2026'][i]]),
      // while deleting: no slash is put back
      [['31', false], '31'], [['31/12', false], '31/12'], [['3', false], '3'], [['', false], ''],
    ],
  },
  {
    mod: 'kit/dates.js', fn: 'fmtD', cases: one([
      ['2026-12-31', '31/12/2026'], ['2026-02-03', '03/02/2026'], ['', ''], [null, ''], ['soon', 'soon'],
    ]),
  },
  {
    mod: 'kit/times.js', fn: 'parseTime', cases: one([
      ['4:30 م', '16:30'], ['4:30pm', '16:30'], ['4:30 P.M', '16:30'], ['4:30 P.M.', '16:30'], ['4:30 مساء', '16:30'],
      ['4:30 مساءً', '16:30'], ['16:30', '16:30'], ['11:59 م', '23:59'], ['1:00 pm', '13:00'],
      // midnight and noon on a 12-hour clock
      ['12 ص', '00:00'], ['12am', '00:00'], ['12:00 AM', '00:00'], ['12:30 ص', '00:30'], ['00:00', '00:00'],
      ['12 م', '12:00'], ['12:15 pm', '12:15'], ['12:00', '12:00'],
      // a mark beside a 24-hour hour changes nothing
      ['13:00 pm', '13:00'], ['0:30 am', '00:30'],
      ['1415', '14:15'], ['930', '09:30'], ['0930', '09:30'], ['930 م', '21:30'], ['9', '09:00'], ['0', '00:00'],
      ['9 صباحا', '09:00'], ['9 صباحاً', '09:00'], ['4:5', '04:05'],
      ['٤:٣٠ م', '16:30'], ['۴:۳۰ م', '16:30'], ['\u200f٤:٣٠\u200f م', '16:30'], ['\u20664:30 PM\u2069', '16:30'],
      ['', ''], ['   ', ''], [null, ''],
      ['25:00', null], ['24:00', null], ['2400', null], ['24', null], ['12:60', null], ['abc', null],
      ['1:2:3', null], ['12345', null], ['4.30', null], ['-1', null],
    ]),
  },
  {
    mod: 'kit/times.js', fn: 'fmtTime12', cases: [
      [['16:30', 'ar'], '04:30 م'], [['16:30', 'en'], '04:30 PM'],
      [['00:00', 'ar'], '12:00 ص'], [['00:05', 'en'], '12:05 AM'],
      [['12:00', 'ar'], '12:00 م'], [['12:00', 'en'], '12:00 PM'],
      [['11:59', 'en'], '11:59 AM'], [['23:59', 'en'], '11:59 PM'],
      [['9:05', 'en'], '09:05 AM'], [['16:30:45', 'en'], '04:30 PM'],
      [['', 'ar'], ''], [[null, 'en'], ''], [['soon', 'en'], ''],
    ],
  },
  {
    mod: 'kit/times.js', fn: 'shiftJoin', cases: [
      [['09:00', '17:00'], '09:00 - 17:00'], [['', ''], ''], [['09:00', ''], null], [['', '17:00'], null],
    ],
  },
  {
    mod: 'kit/times.js', fn: 'shiftSplit', cases: one([
      ['09:00 - 17:00', ['09:00', '17:00']], ['9:00-17:30', ['09:00', '17:30']], [' 8:15 -  9:45 ', ['08:15', '09:45']],
      ['09:00', ['', '']], ['bad', ['', '']], ['', ['', '']], [null, ['', '']],
    ]),
  },
  {
    mod: 'kit/amounts.js', fn: 'readAmount', cases: one([
      ['1500', 1500], ['0', 0], ['00012', 12], ['.5', 0.5], ['12.', 12], [' 300 ', 300], ['1 500', 1500],
      ['١٥٠٠', 1500], ['۱۲۳٫۴۵', 123.45], ['٢٥٠٫٥', 250.5],        // Arabic-Indic and Persian digits, the Arabic decimal mark
      ['١٬٢٥٠', 1250], ['1,250', 1250], ['1,250.5', 1250.5], ['12,345,678.90', 12345678.9], ['1,000,000', 1000000],
      ['\u200f1500\u200e', 1500],
      ['99999999999999999999', 1e20],
      ['', null], ['   ', null], [null, null],
      ['-5', NaN], ['+5', NaN],                 // signs are refused: an amount is never negative
      ['1,2', NaN], ['12,50', NaN], ['1,000,00', NaN], [',100', NaN], ['100,', NaN],
      ['1.2.3', NaN], ['abc', NaN], ['1e3', NaN], ['0x10', NaN], ['Infinity', NaN], ['NaN', NaN], ['.', NaN],
    ]),
  },
  {
    // to two decimals by the decimal value the number really holds: 2.675 is 2.67499999...
    mod: 'kit/amounts.js', fn: 'mround2', cases: one([
      [2.675, 2.67], [1.005, 1], [1.115, 1.11], [0.1 + 0.2, 0.3], [1234.5678, 1234.57], [-1.006, -1.01], [-2.675, -2.67],
      [100, 100], ['12.345', 12.35], ['abc', 0], [null, 0], [NaN, 0], [1e21, 1e21],
    ]),
  },
  {
    mod: 'kit/amounts.js', fn: 'money', cases: one([
      [1250.5, '1,250.5'], [1000000, '1,000,000'], [1500, '1,500'], ['1500', '1,500'], [0.125, '0.13'],
      [-30, '-30'], [-1234.5, '-1,234.5'], [0.1 + 0.2, '0.3'], [1e21, '1,000,000,000,000,000,000,000'],
      ['x', '0'], [NaN, '0'], [Infinity, '0'], [null, '0'], [undefined, '0'],
    ]),
  },
];

// Same value, with NaN equal to NaN and arrays and plain objects compared by content.
export function sameValue(a, b) {
  if (Object.is(a, b)) return true;
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const ka = Object.keys(a), kb = Object.keys(b);
    if (Array.isArray(a) !== Array.isArray(b) || ka.length !== kb.length) return false;
    return ka.every((k) => sameValue(a[k], b[k]));
  }
  return false;
}

// Runs every case against the loaded modules (mods[path] is a module's
// namespace): the cases that differ, as {fn, args, want, got}. Self-contained,
// so the page gets it as text.
export function runTables(mods, tables, same) {
  const off = [];
  for (const t of tables) {
    const f = mods[t.mod] && mods[t.mod][t.fn];
    if (typeof f !== 'function') { off.push({ fn: t.fn, args: [], want: 'a function of ' + t.mod, got: typeof f }); continue; }
    for (const [args, want] of t.cases) {
      const got = f(...args);
      if (!same(got, want)) off.push({ fn: t.fn, args, want, got });
    }
  }
  return off;
}
