// Treatment plans and monthly installments of a patient.
// Plugs into the shell through MOD_I18N and a renderAll wrapper for the detail view.
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});
