// Marketing leads: sources, stages, follow-ups and conversion to patients.
// Plugs into the shell through MOD_I18N and a renderAll wrapper for the crm view.
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});
