// The patients list in a real browser with 10,000 patients: time to render
// the view, to filter on a keystroke and to redraw on scroll, against drawing
// every row at once. Run: node bench/patients_client.mjs (after make build;
// needs tests/browser's node_modules). Prints one line per measure.
import { startServer, launchBrowser, createOwner, signedIn } from '../tests/browser/harness.mjs';

const N = Number(process.env.N || 10000);
const ROUNDS = 7;
const server = await startServer();
const browser = await launchBrowser();
try {
  const owner = await createOwner(server);
  const { page } = await signedIn(browser, server, owner.token);
  await page.click('#sideNav [data-view="patients"]');
  await page.locator('#patientForm').waitFor({ state: 'attached' });  // folded away until asked for
  const r = await page.evaluate(([n, rounds]) => {
    const now = Math.floor(Date.now() / 1000);
    const make = () => Array.from({ length: n }, (_, i) => ({
      id: n - i, name: 'مريض رقم ' + i, phone: '0100' + String(i).padStart(7, '0'), age: String(20 + (i % 50)),
      gender: i % 2 ? 'm' : 'f', file_no: '2026-01-' + String(i).padStart(3, '0'), created_at: now - i * 600,
      history: 'ضغط', allergies: 'بنسلين', chronic: 'سكر', medications: 'أسبرين', dental_history: 'حشو', notes: 'ملاحظة',
    }));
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
    const box = document.getElementById('patientSearch');
    const list = document.getElementById('patientList');
    const res = {};
    const data = make();
    res.render = time(() => { PATIENTS = data.slice(); renderPatients(); });
    res.keystroke = time((k) => { box.value = k % 2 ? 'مريض رقم 9' : '010000'; box.dispatchEvent(new Event('input')); });
    // the filter alone: the one search rule (letter forms, case, digits; each row's
    // texts normalised once) against the plain substring test the list used before
    const qs = ['مريض رقم 9', '010000', 'مريض رقم ٩', 'zzz'];
    res.ruleOnly = time((k) => filterPatients(data, qs[k % 4], ''));
    res.plainOnly = time((k) => {
      const q = qs[k % 4];
      data.filter((p) => p.name.indexOf(q) >= 0 || p.phone.indexOf(q) >= 0 || p.file_no.indexOf(q) >= 0);
    });
    box.value = '';
    box.dispatchEvent(new Event('input'));
    res.scroll = time((k) => { list.scrollTop = (k + 1) * 37 * 52; drawPatientRows(); });
    res.rows = list.querySelectorAll('.pt-row').length;
    // the same rows all drawn at once, for comparison
    res.all = time(() => {
      const shown = PT_STATE.shown;
      let h = '';
      for (let i = 0; i < shown.length; i++) h += patientRow(shown[i], i);
      list.querySelector('.pt-rows').innerHTML = h;
    });
    list.querySelector('.pt-rows').innerHTML = '';
    PT_STATE.drawn = '';
    drawPatientRows();
    return res;
  }, [N, ROUNDS]);
  const ms = (x) => x.toFixed(1) + ' ms';
  console.log(`patients: ${N}, medians of ${ROUNDS} rounds (script + style + layout)`);
  console.log(`render the view: ${ms(r.render)} (${r.rows} rows in the page)`);
  console.log(`filter on a keystroke: ${ms(r.keystroke)}`);
  console.log(`filter alone, one search rule (keys ready): ${ms(r.ruleOnly)}`);
  console.log(`filter alone, plain substring (reference): ${ms(r.plainOnly)}`);
  console.log(`redraw on scroll: ${ms(r.scroll)}`);
  console.log(`every row drawn at once (not used): ${ms(r.all)}`);
} finally {
  await browser.close();
  await server.stop();
}
