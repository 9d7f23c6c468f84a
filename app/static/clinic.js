// Clinic LAN network: the join box of the sign-in screen (joinBoxOpen) and the
// settings panel (renderClinicPanel).
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});
