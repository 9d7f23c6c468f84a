// The screen registry under Node: which screens the shell reaches for each
// field, in which order, with what. Every test takes a registry of its own
// (the module loaded afresh), and screens are small records of their calls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addTexts, setLanguage, t } from '../../app/static/kit/lang.js';
import { addErrors, trErr } from '../../app/static/kit/errors.js';
import { serveKit } from '../../app/static/kit/host.js';
import { optList, optionList } from '../../app/static/kit/options.js';

let fresh = 0;
const registry = () => import(`../../app/static/shell/registry.js?r=${++fresh}`);

// A screen whose function fields write [name, field, ...arguments] into calls.
function screen(calls, name, fields, extra = {}) {
  const d = { ...extra };
  for (const f of fields) {
    d[f] = function (...args) {
      assert.equal(this, d, `${name}.${f} is called on its own descriptor`);
      calls.push([name, f, ...args]);
      return name + ':' + f;
    };
  }
  return d;
}

const CALLED = ['render', 'onLanguage', 'onEvent', 'boot', 'afterChange'];

test('each field reaches only the screens that have it, in the order they registered, with its arguments', async () => {
  // screens in registration order: [name, has the field | 'other' (only another field) | false]
  const layouts = [
    [],
    [['bare', false]],
    [['a', true]],
    [['a', true], ['b', true]],
    [['b', true], ['a', true]],
    [['a', true], ['bare', false], ['c', true], ['other', 'other']],
  ];
  for (const field of CALLED) {
    const other = CALLED.find((f) => f !== field);
    for (const layout of layouts) {
      const r = await registry();
      const calls = [];
      for (const [name, has] of layout) {
        r.register(screen(calls, name, has === 'other' ? [other] : has ? [field] : [], { view: 'v-' + name }));
      }
      const reached = layout.filter(([, has]) => has === true).map(([name]) => name);
      const msg = { type: 'appointments', id: 7 };
      const answers = r.each(field, msg, 'second');
      const what = `${field} over ${JSON.stringify(layout)}`;
      assert.deepEqual(calls, reached.map((n) => [n, field, msg, 'second']), what);
      assert.ok(calls.every((c) => c[2] === msg), 'the very same message object: ' + what);
      assert.deepEqual(answers, reached.map((n) => n + ':' + field), what);
    }
  }
});

test('a screen whose field throws does not keep the others from theirs, and the fault is told', async () => {
  const r = await registry();
  const calls = [];
  r.register(screen(calls, 'a', ['onEvent'], { view: 'a' }));
  r.register({ view: 'broken', onEvent() { throw new Error('kaputt'); } });
  r.register({ view: 'flag', onEvent: true });                // not a function: not called, no fault
  r.register(screen(calls, 'c', ['onEvent']));
  const warned = [];
  const warn = console.warn;
  console.warn = (...a) => warned.push(a.map(String).join(' '));
  try {
    assert.deepEqual(r.each('onEvent', { type: 'network', down: true }), ['a:onEvent', 'c:onEvent']);
  } finally {
    console.warn = warn;
  }
  assert.deepEqual(calls.map((c) => c[0]), ['a', 'c']);
  assert.equal(warned.length, 1);
  assert.match(warned[0], /onEvent of broken.*kaputt/);
});

test('the waiting form calls one screen after the other, each finished before the next, past a failure', async () => {
  const r = await registry();
  const seen = [];
  const later = (ms) => new Promise((ok) => setTimeout(ok, ms));
  r.register({ view: 'slow', async boot(x) { seen.push('slow ' + x); await later(30); seen.push('slow done'); } });
  r.register({ view: 'none' });
  r.register({ view: 'fails', async boot() { seen.push('fails'); await later(1); throw new Error('no'); } });
  r.register({ view: 'quick', boot(x) { seen.push('quick ' + x); } });
  const warn = console.warn;
  console.warn = () => {};
  try {
    await r.eachAsync('boot', 1);
  } finally {
    console.warn = warn;
  }
  assert.deepEqual(seen, ['slow 1', 'slow done', 'fails', 'quick 1']);
});

test('table fields: the first screen that has the key answers; keys a plain object inherits are no keys', async () => {
  const del = (text) => () => ({ text, trash: true });
  for (const field of ['deleteNames', 'options', 'suggestions', 'patientTab']) {
    const r = await registry();
    const first = { a: del('first a'), shared: del('first shared') };
    const second = { shared: del('second shared'), b: del('second b') };
    r.register({ view: 'none' });
    r.register({ view: 'one', [field]: first });
    r.register({ view: 'nothing', [field]: null });
    r.register({ view: 'two', [field]: second });
    const cases = [['a', first.a], ['shared', first.shared], ['b', second.b], ['missing', undefined],
      ['toString', undefined], ['constructor', undefined], ['__proto__', undefined]];
    for (const [key, want] of cases) assert.equal(r.entry(field, key), want, `${field}.${key}`);
  }
  const r = await registry();
  assert.equal(r.entry('options', 'a'), undefined, 'no screens, no entries');
});

test('views: one screen per view, found by its view; a refused screen is not registered', async () => {
  const r = await registry();
  const seen = [];
  const a = r.register({ view: 'lab' });
  const b = r.register({ texts: { ar: {}, en: {} } });       // a screen without a view
  r.onRegister((s) => seen.push(s));
  assert.throws(() => r.register({ view: 'lab', render() {} }), /lab/);
  for (const bad of [null, undefined, 'lab', 42]) assert.throws(() => r.register(bad), TypeError);
  assert.deepEqual(seen, [a, b], 'the refused ones never reached a listener');
  assert.equal(r.screenOf('lab'), a);
  assert.deepEqual([r.isScreen('lab'), r.isScreen('rooms'), r.isScreen(''), r.isScreen(undefined)], [true, false, false, false]);
  assert.equal(r.screenOf('rooms'), null);
  const list = r.screens();
  list.push({ view: 'intruder' });
  assert.deepEqual(r.screens(), [a, b], 'the list handed out is a copy');
});

test('a listener hears of the screens registered before it and after it, once each, in order', async () => {
  const r = await registry();
  const heard = [];
  r.register({ view: 'one' });
  r.register({ view: 'two' });
  r.onRegister((s) => heard.push('first:' + s.view));
  r.register({ view: 'three' });
  r.onRegister((s) => heard.push('second:' + s.view));
  r.register({ view: 'four' });
  assert.deepEqual(heard, ['first:one', 'first:two', 'first:three', 'second:one', 'second:two', 'second:three',
    'first:four', 'second:four']);
});

// The shell hands each screen's texts and server messages to the kit when it
// registers, and answers the kit's questions about lists from the registry.
async function wired() {
  const r = await registry();
  r.onRegister((s) => { addTexts(s.texts); addErrors(s.errors); });
  serveKit({ options: (key) => r.entry('options', key), suggestions: (key) => r.entry('suggestions', key) });
  return r;
}

test('language switch: every screen\'s texts follow the language, and the screens that ask are told', async () => {
  const r = await wired();
  const calls = [];
  r.register(screen(calls, 'early', ['onLanguage'], { view: 'zz-early', texts: { ar: { zz_early: 'مبكر', zz_both: 'عربي' }, en: { zz_early: 'early', zz_both: 'English' } } }));
  r.register({ view: 'zz-silent', texts: { ar: { zz_only_ar: 'عربي بس' }, en: {} } });
  r.register(screen(calls, 'late', ['onLanguage', 'render'], { view: 'zz-late', texts: { ar: { zz_late: 'متأخر' }, en: { zz_late: 'late' } } }));
  const read = () => ['zz_early', 'zz_both', 'zz_late', 'zz_only_ar', 'zz_nobody'].map(t);
  for (const [lang, want] of [
    ['en', ['early', 'English', 'late', 'عربي بس', 'zz_nobody']],
    ['ar', ['مبكر', 'عربي', 'متأخر', 'عربي بس', 'zz_nobody']],
    ['en', ['early', 'English', 'late', 'عربي بس', 'zz_nobody']],
  ]) {
    calls.length = 0;
    setLanguage(lang);
    const told = r.each('onLanguage');
    assert.deepEqual(read(), want, lang);
    assert.deepEqual(calls.map((c) => c[0] + '.' + c[1]), ['early.onLanguage', 'late.onLanguage'], lang);
    assert.equal(told.length, 2);
  }
  setLanguage('ar');
});

test('events: each live event and each change of the connection reaches every screen that listens', async () => {
  const r = await registry();
  const calls = [];
  r.register(screen(calls, 'board', ['onEvent', 'render'], { view: 'board' }));
  r.register(screen(calls, 'queue', ['render'], { view: 'queue' }));
  r.register(screen(calls, 'bell', ['onEvent']));
  const events = [{ type: 'appointments', action: 'update', id: 3 }, { type: 'network', down: true }, { type: 'network', down: false }];
  for (const e of events) r.each('onEvent', e);
  assert.deepEqual(calls, events.flatMap((e) => [['board', 'onEvent', e], ['bell', 'onEvent', e]]));
});

test('server messages: a screen\'s translations answer before the kit\'s, a later screen\'s before an earlier one\'s', async () => {
  const r = await wired();
  const msg = 'this month is already paid for this employee';
  assert.equal(trErr(msg, 'en'), 'This month\u2019s salary was already paid.', 'the kit\'s shorter row, while no screen says better');
  r.register({ view: 'zz-salaries', errors: [[msg, 'مرتب الشهر ده اتصرف للموظف ده قبل كده.', 'This month is already paid for this employee.']] });
  r.register({ view: 'zz-none' });
  assert.equal(trErr(msg, 'ar'), 'مرتب الشهر ده اتصرف للموظف ده قبل كده.');
  assert.equal(trErr(msg, 'en'), 'This month is already paid for this employee.');
  r.register({ view: 'zz-later', errors: [[/^this month is already paid for (.*)$/, (m, lang) => (lang === 'en' ? 'Paid: ' + m[1] : 'اتدفع: ' + m[1])]] });
  assert.equal(trErr(msg, 'en'), 'Paid: this employee');
  assert.equal(trErr('clinic holiday', 'en'), 'That day is a clinic holiday; nothing can be booked.', 'other messages keep their rows');
});

test('option lists: a screen\'s list, its labels in the page\'s language; the kit\'s own lists stay the kit\'s', async () => {
  const r = await wired();
  r.register({
    view: 'zz-lab',
    texts: { ar: { zz_ws_new: 'جديد', zz_ws_done: 'خلص' }, en: { zz_ws_new: 'New', zz_ws_done: 'Done' } },
    options: { zz_work_status: [['new', 'zz_ws_new'], ['done', 'zz_ws_done']], gender: [['x', 'zz_ws_new']] },
    suggestions: { zz_shade: ['A1', 'A2'] },
  });
  setLanguage('en');
  assert.deepEqual(optList('zz_work_status'), [['new', 'New'], ['done', 'Done']]);
  setLanguage('ar');
  assert.deepEqual(optList('zz_work_status'), [['new', 'جديد'], ['done', 'خلص']]);
  assert.deepEqual(optList('gender'), [['m', 'ذكر'], ['f', 'أنثى']], 'a screen does not replace a list of the kit');
  assert.equal(optionList('zz_nobody'), null);
  assert.deepEqual(optList('zz_nobody'), []);
});
