// The finance view in a real browser with a clinic's history of payments
// (300,000 by default, 1 in 10 a refund): the takings of a day, the filters
// and the first 200 rows, against drawing every row at once. Run:
// node bench/money_client.mjs (after make build; needs tests/browser's
// node_modules). Prints one line per measure.
import { startServer, launchBrowser, createOwner, signedIn } from '../tests/browser/harness.mjs';

const N = Number(process.env.N || 300000);
const ROUNDS = 5;
const server = await startServer();
const browser = await launchBrowser();
try {
  const owner = await createOwner(server);
  const { page } = await signedIn(browser, server, owner.token);
  await page.click('#sideNav [data-view="finance"]');
  await page.locator('#finPayTable').waitFor();
  const r = await page.evaluate(([n, rounds]) => {
    const methods = ['cash', 'transfer', 'wallet', 'instapay'];
    const day = (i) => '2026-' + String(1 + (i % 12)).padStart(2, '0') + '-' + String(1 + (i % 28)).padStart(2, '0');
    // rows shaped as the server sends them, newest id first
    const data = Array.from({ length: n }, (_, k) => {
      const i = n - k;
      const refund = i % 10 === 0;
      return { id: i, patient_id: 1 + (i % 20000), treatment_id: i % 3 ? i : null, invoice_id: null,
        amount: refund ? -50 : 100 + (i % 900), method: methods[i % 4], date: day(i),
        note: refund ? 'refund-of:' + (i - 1) + ': سبب الرد' : '', kind: refund ? 'refund' : 'payment',
        created_at: 1767225600 + i * 60, deleted_at: null, patient_name: 'مريض رقم ' + (i % 20000) };
    });
    const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
    const time = (fn) => {
      const out = [];
      for (let k = 0; k < rounds; k++) {
        const t0 = performance.now();
        fn(k);
        void document.body.offsetHeight;  // include style and layout
        out.push(performance.now() - t0);
      }
      return median(out);
    };
    const res = {};
    const none = { patient: '', from: '', to: '', method: '', kind: '' };
    res.json = time(() => JSON.parse(JSON.stringify({ payments: data })));
    res.draw = time(() => { FIN.payments = data; FIN.f = none; FIN.limit = 0; drawFinance(); });
    res.rows = document.querySelectorAll('#finPayTable tbody tr[data-pay]').length;
    res.takings = time((k) => takingsOf(data, day(k)));
    res.filterMonth = time(() => filterPayments(data, Object.assign({}, none, { from: '2026-03-01', to: '2026-03-31', method: 'cash' })));
    res.filterPatient = time((k) => filterPayments(data, Object.assign({}, none, { patient: String(1 + k) })));
    res.redraw = time((k) => { FIN.f = Object.assign({}, none, { kind: k % 2 ? 'refund' : '' }); drawFinance(); });
    // every row of the first 20,000 drawn at once, for comparison (one round: it is slow)
    const t0 = performance.now();
    document.getElementById('finPayTable').querySelector('tbody').innerHTML = data.slice(0, 20000).map((p) =>
      '<tr data-pay="' + p.id + '"><td>' + esc(fmtD(payDay(p))) + '</td><td>' + esc(p.patient_name) + '</td><td>' + amountHtml(p.amount) +
      '</td><td>' + esc(methodLabel(p.method)) + '</td><td>' + kindChip(p) + '</td><td>' + clipHtml(noteText(p)) + '</td><td>' +
      payActions(p, data) + '</td></tr>').join('');
    void document.body.offsetHeight;
    res.all = performance.now() - t0;
    FIN.payments = [];
    drawFinance();
    return res;
  }, [N, ROUNDS]);
  const ms = (x) => x.toFixed(1) + ' ms';
  console.log(`payments: ${N}`);
  console.log(`parse the reply's JSON (as fetch does): ${ms(r.json)}`);
  console.log(`draw the view (takings, filters, first rows): ${ms(r.draw)}, ${r.rows} rows in the page`);
  console.log(`takings of one day alone: ${ms(r.takings)}`);
  console.log(`filter a month and a method alone: ${ms(r.filterMonth)}`);
  console.log(`filter one patient alone: ${ms(r.filterPatient)}`);
  console.log(`redraw on a filter change: ${ms(r.redraw)}`);
  console.log(`20,000 rows drawn at once, for comparison (one round): ${ms(r.all)}`);
} finally {
  await browser.close();
  await server.stop();
}
