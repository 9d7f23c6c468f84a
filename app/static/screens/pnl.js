// The reports view: the profit-and-loss panel, its printout and workbook.

import { money } from '../kit/amounts.js';
import { showMsg } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { LANG, t } from '../kit/lang.js';
import { esc } from '../kit/text.js';
import { xlsxDownload, xlsxWorkbook } from '../kit/workbook.js';
import { hasPerm } from '../shell/perms.js';
import { register } from '../shell/registry.js';
import { CURRENT_VIEW } from '../shell/state.js';
import { barsHtml, monthPicker } from './expenses.js';
import { opsIcon } from './lab.js';
import {
  BO, BO_LOADERS, boLoad, boRender, expCatLabel, monthName, payMethodName, pctChange, pnlSheets, thisMonth
} from './office.js';

export function renderPnl() {
  var host = $('reportsBody');
  if (!host) return;
  var box = $('pnlPanel');
  // the panel's figures come from a route that also needs profit.read
  if (!hasPerm('finance.read') || !hasPerm('profit.read')) { if (box) box.remove(); return; }
  if (!box) {
    box = document.createElement('div');
    box.id = 'pnlPanel';
    box.className = 'card pnl';
    host.insertBefore(box, host.firstChild);
  }
  if (!BO.pnlMonth) BO.pnlMonth = thisMonth();
  if (!BO.pnl || BO.pnl.month !== BO.pnlMonth) {
    boLoad('pnl', BO_LOADERS.pnl, drawPnl).then(function () { if (!BO.pnl) drawPnl(); });
    if (!BO.pnl) { drawPnl(); return; }
  }
  drawPnl();
}
function changeHtml(cur, prev, upIsGood) {
  var c = pctChange(cur, prev);
  if (c === null) return '';
  var up = c > 0, flat = c === 0;
  var good = flat ? '' : (up === upIsGood ? ' good' : ' bad');
  return '<span class="pnl-chg' + good + '" title="' + esc(t('pnl_vs_prev')) + '"><span aria-hidden="true">' + (flat ? '→' : up ? '▲' : '▼') + '</span> ' +
    '<span class="ltr">' + Math.abs(c) + '%</span></span>';
}
// A figure inside a sentence keeps its own left-to-right order (a minus sign
// in Arabic text would otherwise jump to the other end).
function ltrIso(x) { return '\u2066' + x + '\u2069'; }
function pnlCard(key, value, sub, chg, cls) {
  return '<div class="pnl-card ' + (cls || '') + '" data-card="' + key + '"><small>' + esc(t(key)) + '</small><b class="ltr">' + esc(money(value)) + '</b>' +
    '<div class="pnl-sub">' + (sub ? '<span class="muted">' + esc(sub) + '</span>' : '') + (chg || '') + '</div></div>';
}
function trendHtml(trend) {
  var max = trend.reduce(function (m, r) { return Math.max(m, Number(r.income) || 0, Number(r.expenses) || 0); }, 0) || 1;
  var h = function (v) { return Math.max(1, Math.round((Number(v) || 0) / max * 100)); };
  return '<div class="pnl-trend">' + trend.map(function (r) {
    var net = Number(r.net) || 0;
    return '<div class="pnl-tm" data-month="' + esc(r.month) + '"><div class="pnl-tbars"><i class="inc" style="height:' + h(r.income) + '%" title="' +
      esc(t('pnl_income') + ' ' + money(r.income)) + '"></i><i class="exp" style="height:' + h(r.expenses) + '%" title="' + esc(t('pnl_expenses') + ' ' + money(r.expenses)) +
      '"></i></div><b class="ltr ' + (net < 0 ? 'neg' : 'pos') + '">' + esc(money(net)) + '</b><small>' + esc(monthName(r.month, LANG)) + '</small></div>';
  }).join('') + '</div><div class="pnl-legend"><span><i class="inc"></i>' + esc(t('pnl_income')) + '</span><span><i class="exp"></i>' + esc(t('pnl_expenses')) + '</span></div>';
}
function drawPnl() {
  var box = $('pnlPanel');
  if (!box || CURRENT_VIEW !== 'reports') return;
  var p = BO.pnl && BO.pnl.month === BO.pnlMonth ? BO.pnl : null;
  if (BO.pnl && !p && !BO.loading.pnl) boLoad('pnl', BO_LOADERS.pnl, drawPnl);
  var head = '<div class="panel-head pnl-head"><h3>' + esc(t('pnl_title')) + ' — <span id="pnlMonthName">' + esc(monthName(BO.pnlMonth, LANG)) + '</span></h3>' +
    '<span class="grow"></span>' + monthPicker('pnlMonth', BO.pnlMonth) +
    '<button type="button" class="btn small ghost" data-pnl-print' + (p ? '' : ' disabled') + '>' + opsIcon('i-print') + '<span>' + esc(t('pnl_print')) + '</span></button>' +
    '<button type="button" class="btn small ghost" data-pnl-export' + (p ? '' : ' disabled') + '>' + opsIcon('i-receipt') + '<span>' + esc(t('pnl_export')) + '</span></button></div>';
  if (!p) { box.innerHTML = head; return; }
  var prev = p.prev || {};
  var ytd = p.ytd || {};
  var cards = '<div class="pnl-cards">' +
    pnlCard('pnl_income', p.income, t('pnl_payments_n').replace('{n}', p.payments || 0), changeHtml(p.income, prev.income, true), 'inc') +
    pnlCard('pnl_expenses', p.expenses, '', changeHtml(p.expenses, prev.expenses, false), 'exp') +
    pnlCard('pnl_net', p.net, p.margin == null ? '' : t('pnl_margin').replace('{x}', ltrIso(p.margin + '%')), changeHtml(p.net, prev.net, true), Number(p.net) < 0 ? 'neg' : 'pos') +
    pnlCard('pnl_ytd', ytd.net, t('pnl_ytd_sub').replace('{i}', ltrIso(money(ytd.income))).replace('{e}', ltrIso(money(ytd.expenses))), '', Number(ytd.net) < 0 ? 'neg' : 'pos') + '</div>';
  var cat = (p.by_category || []).map(function (r) { return { label: expCatLabel(r.category), value: r.s, n: r.n }; });
  var meth = (p.by_method || []).map(function (r) { return { label: payMethodName(r.method), value: r.s, n: r.n }; });
  var none = '<div class="list-empty">' + esc(t('pnl_none')) + '</div>';
  var u = p.unpaid_salaries;
  box.innerHTML = head + cards + '<div class="pnl-grid"><div><h4>' + esc(t('pnl_by_cat')) + '</h4>' + (cat.length ? barsHtml(cat, 'exp') : none) + '</div>' +
    '<div><h4>' + esc(t('pnl_by_method')) + '</h4>' + (meth.length ? barsHtml(meth, 'inc') : none) + '</div></div>' +
    '<h4>' + esc(t('pnl_trend')) + '</h4>' + trendHtml(p.trend || []) +
    '<div class="pnl-info"><h4>' + esc(t('pnl_info')) + '</h4><dl>' +
    '<div><dt>' + esc(t('pnl_production')) + '</dt><dd class="ltr" data-info="production">' + esc(money(p.production)) + '</dd></div>' +
    '<div><dt>' + esc(t('pnl_receivable')) + '</dt><dd class="ltr" data-info="receivable">' + esc(money(p.receivable)) + '</dd></div>' +
    (u ? '<div><dt>' + esc(t('pnl_unpaid')) + '</dt><dd data-info="unpaid">' + esc(unpaidText(u)) + '</dd></div>' : '') +
    '</dl></div>';
}
function unpaidText(u) {
  return Number(u.n) ? t('pnl_unpaid_v').replace('{x}', money(u.total)).replace('{n}', u.n) : t('pnl_none');
}
export function pnlPrintHtml(p) {
  var row = function (a, b) { return '<tr><th>' + esc(a) + '</th><td>' + esc(b) + '</td></tr>'; };
  var ytd = p.ytd || {};
  var h = '<h2>' + esc(t('pnl_title')) + ' — ' + esc(monthName(p.month, LANG)) + '</h2><table>' +
    row(t('pnl_income'), money(p.income) + ' (' + t('pnl_payments_n').replace('{n}', p.payments || 0) + ')') +
    row(t('pnl_expenses'), money(p.expenses)) +
    row(t('pnl_net'), ltrIso(money(p.net)) + (p.margin == null ? '' : ' — ' + t('pnl_margin').replace('{x}', ltrIso(p.margin + '%')))) +
    row(t('pnl_ytd'), money(ytd.net) + ' — ' + t('pnl_ytd_sub').replace('{i}', money(ytd.income)).replace('{e}', money(ytd.expenses))) + '</table>';
  var list = function (title, rows) {
    return '<h3>' + esc(title) + '</h3><table><tr><th>' + esc(t('pnl_item')) + '</th><th>' + esc(t('pnl_count')) + '</th><th>' + esc(t('pnl_amount')) + '</th></tr>' +
      (rows.length ? rows.map(function (r) { return '<tr><td>' + esc(r[0]) + '</td><td>' + esc(r[1]) + '</td><td>' + esc(money(r[2])) + '</td></tr>'; }).join('')
        : '<tr><td colspan="3">' + esc(t('pnl_none')) + '</td></tr>') + '</table>';
  };
  h += list(t('pnl_by_cat'), (p.by_category || []).map(function (r) { return [expCatLabel(r.category), r.n, r.s]; }));
  h += list(t('pnl_by_method'), (p.by_method || []).map(function (r) { return [payMethodName(r.method), r.n, r.s]; }));
  h += '<h3>' + esc(t('pnl_trend')) + '</h3><table><tr><th>' + esc(t('pnl_month_col')) + '</th><th>' + esc(t('pnl_income')) + '</th><th>' + esc(t('pnl_expenses')) +
    '</th><th>' + esc(t('pnl_net')) + '</th></tr>' + (p.trend || []).map(function (r) {
    return '<tr><td>' + esc(monthName(r.month, LANG)) + '</td><td>' + esc(money(r.income)) + '</td><td>' + esc(money(r.expenses)) + '</td><td>' + esc(money(r.net)) + '</td></tr>';
  }).join('') + '</table>';
  var u = p.unpaid_salaries;
  h += '<h3>' + esc(t('pnl_info')) + '</h3><table>' + row(t('pnl_production'), money(p.production)) + row(t('pnl_receivable'), money(p.receivable)) +
    (u ? row(t('pnl_unpaid'), unpaidText(u)) : '') + '</table>';
  return h;
}
export function pnlExport() {
  var p = BO.pnl;
  if (!p) return;
  xlsxDownload('profit-loss-' + p.month + '.xlsx', xlsxWorkbook(pnlSheets(p, LANG), LANG !== 'en'));
  showMsg(t('pnl_exported'), 'ok');
}

register({
  view: 'reports',
  render: boRender(renderPnl)
});
