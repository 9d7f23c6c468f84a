// The form kit in a real page: the pure parsers as tables, and the fields,
// pop-ups, dialogs and delegated buttons driven with the keyboard and mouse.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, watchErrors, realErrors, openShell, eventually, VIEWPORT } from './harness.mjs';

let server, browser, context, page, errors;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: VIEWPORT });
  page = await openShell(context, server);
  errors = watchErrors(page);
});
after(async () => { await browser?.close(); await server?.stop(); });

// Puts a fragment into the page (the kit enhances it, as it does for later screens).
async function mount(html) {
  await page.evaluate((h) => {
    document.getElementById('kitTest')?.remove();
    const box = document.createElement('div');
    box.id = 'kitTest';
    box.style.cssText = 'position:fixed;top:20px;left:20px;z-index:60;background:#fff;padding:16px;width:420px';
    box.innerHTML = h;
    document.body.appendChild(box);
  }, html);
  await page.waitForFunction(() => !document.querySelector('#kitTest input[type=date]:not(.dt-native), #kitTest input[type=time]:not(.dt-native)'));
}

test('date parsing and the typing mask', async () => {
  const r = await page.evaluate(async () => {
    const { parseDMY, dateMask, fmtD } = await import('/static/kit/dates.js');
    return {
    parse: ['31/12/2026', '1/2/2026', '01/02/2026', '29/02/2028', '29/02/2027', '31/02/2026', '31/04/2026',
      '0/1/2026', '12/13/2026', '31/12/26', '٣١/١٢/٢٠٢٦', ' 5/6/2026 ', '2026-12-31', ''].map(parseDMY),
    typed: ['3', '31', '311', '3112', '31122', '31122026', '311220261', '31/12/2026', '1/', '1/2/', '٣١١٢٢٠٢٦', 'a3b1c']
      .map((s) => dateMask(s, true)),
    deleting: ['31', '31/12', '3'].map((s) => dateMask(s, false)),
    fmt: [fmtD('2026-12-31'), fmtD('')],
    };
  });
  assert.deepEqual(r.parse, ['2026-12-31', '2026-02-01', '2026-02-01', '2028-02-29', '', '', '',
    '', '', '', '2026-12-31', '2026-06-05', '', '']);
  assert.deepEqual(r.typed, ['3', '31/', '31/1', '31/12/', '31/12/2', '31/12/2026', '31/12/2026', '31/12/2026', '1/', '1/2/',
    '31/12/2026', '31/']);
  assert.deepEqual(r.deleting, ['31', '31/12', '3'], 'no slash is put back while deleting');
  assert.deepEqual(r.fmt, ['31/12/2026', '']);
});

test('time parsing: 12-hour marks in both languages, digit forms, refusals', async () => {
  const cases = [
    ['4:30 م', '16:30'], ['4:30pm', '16:30'], ['4:30 P.M', '16:30'], ['4:30 مساء', '16:30'], ['16:30', '16:30'],
    ['12 ص', '00:00'], ['12am', '00:00'], ['00:00', '00:00'], ['12 م', '12:00'], ['12:15 pm', '12:15'],
    ['1415', '14:15'], ['930', '09:30'], ['930 م', '21:30'], ['9', '09:00'], ['9 صباحا', '09:00'], ['٤:٣٠ م', '16:30'],
    ['', ''], ['   ', ''],
    ['25:00', null], ['24:00', null], ['12:60', null], ['abc', null], ['1:2:3', null], ['12345', null],
  ];
  const got = await page.evaluate(async (c) => {
    const { parseTime } = await import('/static/kit/times.js');
    return c.map(([s]) => parseTime(s));
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
  const shown = await page.evaluate(async () => {
    const { fmtTime12 } = await import('/static/kit/times.js');
    return [fmtTime12('16:30', 'ar'), fmtTime12('00:05', 'en'), fmtTime12('12:00', 'en'), fmtTime12('', 'ar')];
  });
  assert.deepEqual(shown, ['04:30 م', '12:05 AM', '12:00 PM', '']);
});

test('search normalisation and suggestion filtering', async () => {
  const norm = await page.evaluate(async () => [
    'أحمد', 'إيمان', 'آمال', 'ٱلنور', 'مدرسة', 'مصطفى', 'مؤمن', 'هانئ', 'مُحَمَّد', 'محـــمد', '٠١٢٣٤٥٦٧٨٩', '۰۱۲', '  SaRa  ',
  ].map((await import('/static/kit/text.js')).ssNorm));
  assert.deepEqual(norm, ['احمد', 'ايمان', 'امال', 'النور', 'مدرسه', 'مصطفي', 'مومن', 'هاني', 'محمد', 'محمد', '0123456789', '012', 'sara']);
  const s = await page.evaluate(async () => {
    const { suggFilter } = await import('/static/kit/text.js');
    const { SUGG } = await import('/static/kit/suggest.js');
    const names = (list) => list.map((x) => x.t);
    return {
      multiPresent: names(suggFilter(SUGG.allergies, 'البنسلين، ', true)),
      multiPart: names(suggFilter(SUGG.allergies, 'البنسلين, لات', true)),
      multiTwice: names(suggFilter(['اليود', 'اللاتكس', 'السلفا'], 'اليود، السلفا، ', true)),
      singleEqual: names(suggFilter(['كشف', 'كشف أطفال'], 'كشف', false)),
      bareAlef: names(suggFilter(['أحمد علي', 'سارة'], 'احمد', false)),
      subtitle: names(suggFilter([{ t: 'كمبوزيت', s: 'حشو' }, { t: 'جبس', s: 'معمل' }], 'حشو', false)),
      cap: suggFilter(Array.from({ length: 200 }, (_, i) => 'item ' + i), '', false).length,
    };
  });
  assert.ok(!s.multiPresent.includes('البنسلين'), 'a value already in the box is not offered again');
  assert.ok(s.multiPresent.includes('اللاتكس') && s.multiPresent.length === 11);
  assert.deepEqual(s.multiPart, ['اللاتكس']);
  assert.deepEqual(s.multiTwice, ['اللاتكس']);
  assert.deepEqual(s.singleEqual, ['كشف أطفال']);
  assert.deepEqual(s.bareAlef, ['أحمد علي']);
  assert.deepEqual(s.subtitle, ['كمبوزيت']);
  assert.equal(s.cap, 80);
});

test('money and escaping', async () => {
  const r = await page.evaluate(async () => {
    const { money } = await import('/static/kit/amounts.js');
    const { esc } = await import('/static/kit/text.js');
    const { fmtD } = await import('/static/kit/dates.js');
    return [money(1250.5), money(1000000), money(0.125), money('x'), money(-30),
    esc('<b a="1">\'&'), fmtD('2026-02-03')];
  });
  assert.deepEqual(r, ['1,250.5', '1,000,000', '0.13', '0', '-30', '&lt;b a=&quot;1&quot;&gt;&#39;&amp;', '03/02/2026']);
});

test('server messages through the pattern tables: Arabic, and English words', async () => {
  const cases = [
    ['appointment outside working hours (09:00-21:00)', 'الموعد خارج مواعيد العمل (09:00 ص – 09:00 م). غيّر الساعة، أو عدّل مواعيد العمل من إعدادات العيادة.'],
    ['appointment conflict: doctor already booked at 10:00', 'الدكتور عنده موعد تاني في نفس الوقت.'],
    ['appointment conflict: chair already booked', 'الكرسي محجوز في نفس الوقت.'],
    ['clinic holiday', 'اليوم ده إجازة للعيادة.'],
    ['invalid appointment duration', 'مدة الموعد غير صحيحة.'],
    ['patient not found', 'المريض غير موجود.'],
    ['cost cannot be negative', 'التكلفة مينفعش تكون بالسالب.'],
    ['cost cannot be less than what was already paid', 'التكلفة مينفعش تبقى أقل من اللي المريض دفعه.'],
    ['payment exceeds treatment cost', 'المبلغ أكبر من تكلفة العلاج.'],
    ['amount must be positive', 'المبلغ لازم يكون أكبر من صفر.'],
    ['permission denied: users.admin', 'حسابك مش مسموحله بالعملية دي.'],
    ['name required', 'اكتب الاسم/البيان والمبلغ.'],
    ['title and positive amount required', 'اكتب الاسم/البيان والمبلغ.'],
    ['username exists', 'اسم المستخدم ده مستخدم قبل كده.'],
    ['username already exists', 'اسم المستخدم ده مستخدم قبل كده.'],
    ['this month is already paid', 'مرتب الشهر ده اتصرف قبل كده.'],
    ['already paid', 'القسط ده مدفوع.'],
    ['file type not allowed', 'نوع الملف غير مسموح (صور، PDF، أشعة DICOM فقط).'],
    ['file too large', 'الملف كبير (الحد الأقصى 15 ميجا).'],
    ['server error (incident 1a2b3c4d)', 'حصل خطأ في البرنامج، جرّب تاني.'],
    ['too many failed login attempts - try again in 42 seconds', 'محاولات دخول غلط كتير. جرّب تاني بعد 42 ثانية.'],
    ['something nobody translated', 'something nobody translated'],
  ];
  const got = await page.evaluate(async (c) => {
    const { trErr } = await import('/static/kit/errors.js');
    return c.map(([m]) => [trErr(m, 'ar'), trErr(m, 'en')]);
  }, cases);
  got.forEach(([ar, en], i) => {
    assert.equal(ar, cases[i][1], cases[i][0]);
    // English reads in plain words too; only a message nobody translated passes as it is
    if (cases[i][0] === cases[i][1]) assert.equal(en, cases[i][0]);
    else assert.ok(en !== cases[i][0] && /^[A-Z]/.test(en) && /[.)]$/.test(en), 'English words for ' + cases[i][0] + ': ' + en);
  });
});

test('a date field: typed digits get their slashes and set the value; bad dates are refused on leaving', async () => {
  await mount('<form id="f1"><input type="date" id="d1" value="2026-01-15" data-today><input id="other"></form>');
  const text = page.locator('#kitTest .dt-text');
  await eventually(() => text.inputValue(), '15/01/2026', 'a starting value is shown day first');
  const changes = await page.evaluateHandle(() => {
    const seen = [];
    document.getElementById('d1').addEventListener('change', (e) => seen.push(e.target.value));
    return seen;
  });
  const cases = [
    ['31122026', '31/12/2026', '2026-12-31'],
    ['٣١١٢٢٠٢٦', '31/12/2026', '2026-12-31'],
    ['1/2/2026', '01/02/2026', '2026-02-01'],
    ['29022028', '29/02/2028', '2028-02-29'],
  ];
  for (const [keys, shown, value] of cases) {
    await text.fill('');
    await text.pressSequentially(keys);
    await eventually(() => page.inputValue('#d1'), value, keys);
    await page.locator('#other').focus();
    await eventually(() => text.inputValue(), shown, keys);
  }
  await eventually(() => changes.jsonValue(), (seen) => seen.includes('2026-12-31'), 'a change is signalled');

  // 29/02/2027 does not exist: typed over the old date, the old value stays and the border turns red
  await text.selectText();
  await text.pressSequentially('29022027');
  await page.locator('#other').focus();
  await eventually(() => page.inputValue('#d1'), '2028-02-29');
  await eventually(() => text.inputValue(), '29/02/2027');
  await eventually(() => text.evaluate((el) => el.classList.contains('bad')), true);

  // backspace removes the slash the mask added instead of fighting it
  await text.fill('');
  await text.pressSequentially('31');
  await eventually(() => text.inputValue(), '31/');
  await text.press('Backspace');
  await eventually(() => text.inputValue(), '31');

  // a value set by a program is shown; emptying the box clears the value; a reset re-shows the default
  await page.evaluate(() => { document.getElementById('d1').value = '2026-05-04'; });
  await eventually(() => text.inputValue(), '04/05/2026');
  await text.fill('');
  await page.locator('#other').focus();
  await eventually(() => page.inputValue('#d1'), '');
  await page.evaluate(() => document.getElementById('f1').reset());
  await page.waitForFunction(() => document.querySelector('#kitTest .dt-text').value === '15/01/2026');
});

test('a time field: typing with marks, refusals, and the picker in two clicks', async () => {
  await mount('<input type="time" id="t1" value="09:00"><input id="other">');
  const text = page.locator('#kitTest .dt-text');
  await eventually(() => text.inputValue(), '09:00 ص');
  for (const [typed, value, shown] of [['4:30 م', '16:30', '04:30 م'], ['12 ص', '00:00', '12:00 ص'], ['1415', '14:15', '02:15 م']]) {
    await text.fill(typed);
    await page.locator('#other').focus();
    await eventually(() => page.inputValue('#t1'), value, typed);
    await eventually(() => text.inputValue(), shown, typed);
  }
  // a render while typing leaves the typed text alone
  await text.fill('4:3');
  await page.evaluate(async () => {
    const { applyI18n } = await import('/static/shell/i18n.js');
    const { renderAll } = await import('/static/shell/nav.js');
    applyI18n(); renderAll(); });
  await eventually(() => text.inputValue(), '4:3');
  await text.fill('25:00');
  await page.locator('#other').focus();
  await eventually(() => page.inputValue('#t1'), '14:15', '25:00 keeps the old value');
  await eventually(() => text.evaluate((el) => el.classList.contains('bad')), true);

  // picker: evening, 3 o'clock, 45 minutes; choosing the minutes closes it
  await text.click();
  const pop = page.locator('.tp-pop');
  await pop.waitFor();
  await pop.locator('[data-tp="pm"]').click();
  await pop.locator('[data-tph="3"]').click();
  await eventually(() => page.inputValue('#t1'), '15:15', 'an hour sets the value at once, keeping the minutes');
  await pop.locator('[data-tpm="45"]').click();
  await pop.waitFor({ state: 'detached' });
  await eventually(() => page.inputValue('#t1'), '15:45');
  await eventually(() => text.inputValue(), '03:45 م');
  // Escape closes it without a change
  await text.press('ArrowDown');
  await pop.waitFor();
  await text.press('Escape');
  await pop.waitFor({ state: 'detached' });
  await eventually(() => page.inputValue('#t1'), '15:45');
});

test('a searchable patient picker: alef forms and Arabic-Indic digits, keyboard only', async () => {
  await mount(`<select id="patientPick"><option value="">—</option><option value="1">سارة محمود — 01001234567</option>
    <option value="2">أحمد علي — 01119876543</option><option value="3">إيمان فؤاد — 01234567890</option></select>`);
  const sel = page.locator('#patientPick');
  const changed = await page.evaluateHandle(() => {
    const seen = [];
    document.getElementById('patientPick').addEventListener('change', (e) => seen.push(e.target.value));
    return seen;
  });
  await sel.focus();
  await page.keyboard.press('Enter');
  const pop = page.locator('.ss-pop');
  await pop.waitFor();
  await page.keyboard.type('احمد');
  await eventually(() => pop.locator('.ss-list div').allTextContents(), ['أحمد علي — 01119876543']);
  await eventually(() => pop.locator('.ss-count').textContent(), '1 من 4');
  await page.keyboard.press('Enter');
  await pop.waitFor({ state: 'detached' });
  await eventually(() => sel.inputValue(), '2');
  await eventually(() => changed.jsonValue(), ['2']);
  // digits typed the Arabic way find the phone number
  await sel.click();
  await pop.waitFor();
  await page.keyboard.type('٠١١١');
  await eventually(() => pop.locator('.ss-list div').allTextContents(), ['أحمد علي — 01119876543']);
  await page.keyboard.type('xyz');
  await eventually(() => pop.locator('.ss-list .none').count(), 1, '"no match" is shown');
  await page.keyboard.press('Escape');
  await pop.waitFor({ state: 'detached' });
  await eventually(() => sel.inputValue(), '2');
  await eventually(() => page.evaluate(() => document.activeElement.id), 'patientPick', 'Escape returns the focus');
});

test('a multi-value suggestion box does not offer what it holds and ends with the Arabic comma', async () => {
  await mount('<input id="al" data-sugg="allergies" data-multi value="البنسلين، "><input id="other">');
  const box = page.locator('#al');
  await box.focus();
  const pop = page.locator('.sg-pop');
  await pop.waitFor();
  await eventually(() => pop.locator('div').allTextContents(), (offered) => !offered.includes('البنسلين') && offered.includes('اللاتكس'));
  await page.keyboard.press('End');
  await page.keyboard.type('لات');
  await eventually(() => pop.locator('div').allTextContents(), ['اللاتكس']);
  await eventually(() => pop.locator('mark').textContent(), 'لات');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await eventually(() => box.inputValue(), 'البنسلين، اللاتكس، ');
  await page.locator('#other').focus();
  await eventually(() => box.inputValue(), 'البنسلين، اللاتكس', 'leaving drops the trailing comma');
  // a browser data list becomes the same kind of box; free text is kept
  await mount('<input id="dl" list="dlx"><datalist id="dlx"><option value="زيركون"><option value="بورسلين"></datalist>');
  await page.waitForFunction(() => !document.getElementById('dl').hasAttribute('list'));
  await page.locator('#dl').click();
  await page.keyboard.type('زير');
  await eventually(() => page.locator('.sg-pop div').allTextContents(), ['زيركون']);
  await page.keyboard.type('xx');
  await eventually(() => page.locator('#dl').inputValue(), 'زيرxx');
});

test('gender radios, the shift fields, cancel buttons and autofill', async () => {
  await mount(`<form id="f2"><select name="gender" id="g"><option value=""></option><option value="m">ذكر</option><option value="f">أنثى</option></select>
    <input id="shift" data-shift value="20:00 - 02:00"><input type="date" name="date" data-today value="2020-01-01">
    <input name="phone" value="0100"><button type="button" data-cancel="f2" id="cx">إلغاء</button></form>`);
  await eventually(() => page.locator('#f2 .radio-row label').allTextContents(), [' ذكر', ' أنثى']);
  await page.locator('#f2 .radio-row input[value="f"]').check();
  await eventually(() => page.inputValue('#g'), 'f');
  await page.evaluate(() => { document.getElementById('g').value = 'm'; });
  await eventually(() => page.locator('#f2 .radio-row input[value="m"]').isChecked(), true);

  const shift = await page.evaluate(async () => {
    const { shiftValue } = await import('/static/kit/fields.js');
    const inp = document.getElementById('shift');
    const [from, to] = inp.previousElementSibling.querySelectorAll('.dt-native');
    const night = shiftValue(inp);
    to.value = '';
    let refused = '';
    try { shiftValue(inp); } catch (e) { refused = e.message; }
    return { from: from.value, night, refused };
  });
  assert.deepEqual(shift, { from: '20:00', night: '20:00 - 02:00', refused: 'اكتب ميعاد بداية ونهاية الشيفت الاتنين' });

  await page.fill('#f2 [name=phone]', '0111');
  await page.click('#cx');
  const today = await page.evaluate(async () => {
    const { todayStr } = await import('/static/kit/dates.js');
    return todayStr();
  });
  await eventually(() => page.inputValue('#f2 [name=date]'), today, 'cancel puts the date back to today');
  await eventually(() => page.inputValue('#f2 [name=phone]'), '0100', 'a form goes back to its defaults');

  const autofill = await page.evaluate(() => ({
    login: [...document.querySelectorAll('#loginForm input')].map((i) => i.getAttribute('autocomplete')),
    later: document.querySelector('#f2 [name=phone]').getAttribute('autocomplete'),
    form: document.getElementById('f2').getAttribute('autocomplete'),
  }));
  assert.deepEqual(autofill.login, ['username', 'current-password', null]);
  assert.equal(autofill.later, 'off');
  assert.equal(autofill.form, 'off');
});

test('the edit dialog collects typed values; a failing save keeps it open with the message', async () => {
  await page.evaluate(async () => {
    const { odonixForm } = await import('/static/kit/dialogs.js');
    window.__saved = [];
    window.__fail = true;
    odonixForm('تجربة', [
      { key: 'name', label: 'الاسم' },
      { key: 'age', label: 'السن', type: 'number' },
      { key: 'dob', label: 'الميلاد', type: 'date' },
      { key: 'kind', label: 'النوع', type: 'select', options: [['a', 'أ'], ['b', 'ب']] },
      { key: 'gender', label: 'النوع', type: 'radio', options: [['m', 'ذكر'], ['f', 'أنثى']] },
      { key: 'notes', label: 'ملاحظات', type: 'textarea', sugg: 'notes', multi: true },
    ], { name: 'x', kind: 'b', gender: 'f' }, async (v) => {
      window.__saved.push(v);
      if (window.__fail) throw new Error('اسم المستخدم ده مستخدم قبل كده.');
      return { ok: true };
    });
  });
  const d = page.locator('dialog[open]');
  await d.locator('[name=name]').fill('  سارة  ');
  await d.locator('.dt-text').pressSequentially('05062020');
  await d.locator('[data-of=save]').click();
  await d.locator('.dlg-err', { hasText: 'اسم المستخدم' }).waitFor();
  await eventually(() => d.locator('[data-of=save]').isEnabled(), true);
  await page.evaluate(() => { window.__fail = false; });
  await d.locator('[data-of=save]').click();
  await d.waitFor({ state: 'detached' });
  await eventually(async () => (await page.evaluate(() => window.__saved))[1], { name: 'سارة', age: 0, dob: '2020-06-05', kind: 'b', gender: 'f', notes: '' });
  await eventually(() => page.locator('#msg').textContent(), 'تم الحفظ ✓');
});

test('delete asks first: declining sends nothing, agreeing sends the DELETE', async () => {
  await mount('<button type="button" id="del" data-xdel="labs/3/payments:7">x</button>');
  const sent = [];
  const onReq = (r) => { if (r.method() === 'DELETE') sent.push(new URL(r.url()).pathname); };
  page.on('request', onReq);
  await page.click('#del');
  const dlg = page.locator('dialog[open]');
  await dlg.locator('.confirm-text', { hasText: 'سلة المحذوفات' }).waitFor();
  await dlg.locator('[data-c=no]').click();
  await dlg.waitFor({ state: 'detached' });
  assert.deepEqual(sent, []);
  await page.click('#del');
  await page.locator('dialog[open] [data-c=yes]').click();
  await page.waitForFunction(() => !document.getElementById('msg').hidden);
  await eventually(() => sent, ['/api/labs/3/payments/7']);
  page.off('request', onReq);
});

test('printing uses a hidden frame with the letterhead and leaves nothing behind', async () => {
  const doc = await page.evaluate(async () => {
    (await import('/static/shell/state.js')).setClinic({ clinic: 'عيادة النور', clinic_en: 'Al Nour Dental', doctor: 'منى سامي' });
    const f = (await import('/static/kit/print.js')).odonixPrint('<table><tr><td>بند</td></tr></table>');
    return { dir: f.contentDocument.documentElement.dir, body: f.contentDocument.body.innerText, frames: document.querySelectorAll('iframe').length };
  });
  assert.equal(doc.dir, 'rtl');
  assert.match(doc.body, /عيادة النور[\s\S]*Al Nour Dental[\s\S]*د\. منى سامي[\s\S]*بند/);
  assert.equal(doc.frames, 1);
  await page.waitForFunction(() => document.querySelectorAll('iframe').length === 0, null, { timeout: 5000 });
  assert.deepEqual(context.pages().length, 1, 'no extra window');

  // a prescription of a patient's record, signed by its author
  const rx = await page.evaluate(async () => {
    const { printPrescription } = await import('/static/screens/edit.js');
    const patient = { id: 7, name: 'سارة محمود', age: '34', file_no: '2026-12-007' };
    const records = [{ id: 41, kind: 'prescription', text: 'بعد خلع الضرس', med: 'أموكسيسيلين 500 مجم', dose: 'كل 8 ساعات',
      instructions: 'بعد الأكل', author: 'منى سامي', created_at: Date.UTC(2026, 11, 3, 10) / 1000 }];
    const seen = new Promise((resolve) => {
      new MutationObserver((recs, obs) => {
        const f = document.querySelector('iframe.print-frame');
        if (f) { obs.disconnect(); resolve(f.contentDocument.body.innerText); }
      }).observe(document.body, { childList: true });
    });
    printPrescription('41', patient, records);
    return seen;
  });
  assert.match(rx, /سارة محمود[\s\S]*03\/12\/2026[\s\S]*34[\s\S]*2026-12-007/);
  assert.match(rx, /℞[\s\S]*أموكسيسيلين 500 مجم[\s\S]*كل 8 ساعات[\s\S]*بعد الأكل[\s\S]*بعد خلع الضرس[\s\S]*د\. منى سامي/);
  await page.waitForFunction(() => document.querySelectorAll('iframe').length === 0, null, { timeout: 5000 });
});

test('no console errors or policy violations while using the kit', async () => {
  // the delete test's DELETE reaches the real lab-payment route from a signed-out page
  assert.deepEqual(await realErrors(server, errors, ['401 /api/labs/3/payments/7']), []);
});
