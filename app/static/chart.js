// Dental chart, clinical records and attachments of a patient's file.
// Plugs into the shell through MOD_I18N, OPT_LISTS (tooth statuses, surfaces,
// chart legend) and a renderAll wrapper for the patient detail view.
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});
