// Approval requests for money changes and deletions by junior roles.
// Hooks it provides for the shell: loadApprovals, onSseEvent; it shows #approvalsBtn.
'use strict';
Object.assign(MOD_I18N.ar, {});
Object.assign(MOD_I18N.en, {});
