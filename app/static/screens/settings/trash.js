// Settings panel: the trash, where deleted patients can be restored.

import { tsHtml } from '../../kit/dates.js';
import { showMsg } from '../../kit/dialogs.js';
import { $ } from '../../kit/dom.js';
import { LANG, t } from '../../kit/lang.js';
import { esc } from '../../kit/text.js';
import { api, quietGet } from '../../shell/api.js';
import { loadPatients } from '../../shell/data.js';
import { renderAll } from '../../shell/nav.js';
import { hasPerm } from '../../shell/perms.js';
import { register } from '../../shell/registry.js';

export var TRASH = null;
export function setTrash(list) { TRASH = list; }
async function loadTrash() {
  var list = await quietGet('/api/patients?include_deleted=1', 'patients');
  setTrash((list || []).filter(function (p) { return p.deleted_at; }));
  drawTrash();
}
function drawTrash() {
  TRASH_LANG = LANG;
  $('trashTable').innerHTML = '<thead><tr><th>' + esc(t('th_name')) + '</th><th>' + esc(t('th_phone')) + '</th><th>' +
    esc(t('th_file')) + '</th><th>' + esc(t('deleted_on')) + '</th><th></th></tr></thead><tbody>' +
    ((TRASH || []).map(function (p) {
      return '<tr><td>' + esc(p.name) + '</td><td><span class="ltr">' + esc(p.phone || '') + '</span></td><td><span class="ltr">' + esc(p.file_no || '') + '</span>' +
        '</td><td>' + tsHtml(p.deleted_at) + '</td><td><div class="acts"><button type="button" class="btn small ghost" data-restore="' +
        p.id + '"><svg class="ic sm"><use href="#i-restore"/></svg>' + esc(t('restore')) + '</button></div></td></tr>';
    }).join('') || '<tr><td colspan="5" class="empty">' + esc(t('trash_empty')) + '</td></tr>') + '</tbody>';
}
async function restorePatient(id) {
  try {
    await api('/api/restore', 'POST', { entity: 'patients', id: Number(id) });
    showMsg(t('restored'), 'ok');
    await loadPatients();
    await loadTrash();
    renderAll();
  } catch (e) {
    showMsg(e.message, 'err');
  }
}

document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('button[data-restore]');
  if (el && !el.disabled) restorePatient(el.getAttribute('data-restore'));
});

var TRASH_LANG = '';
register({
  settingsPanel: {
    tab: 'trash',
    allowed: function () { return hasPerm('trash.restore'); },
    open: loadTrash,
    render: function () { if (TRASH && TRASH_LANG !== LANG) drawTrash(); }
  }
});
