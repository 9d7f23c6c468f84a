// One-to-one team chat between staff. Shows #teamChatBtn and chains onSseEvent.
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});
