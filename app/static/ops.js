// Clinic operations: lab orders and lab accounts, rooms and the patient-flow
// board (whose menu button and view this script adds), salaries, expense
// summaries and profit-and-loss. Plugs in through MOD_I18N and renderAll wrappers.
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});
