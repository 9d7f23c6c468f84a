// WhatsApp messaging, automation settings and the booking bot's chat log.
// Hooks it provides for the shell: waBoot, renderWhatsApp, waDetailHook, onSseEvent.
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});
