// The patient profile: summary card, tags and the tabs of the detail view.
// Plugs into the shell through MOD_I18N and a renderAll wrapper for the detail view.
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});
