// Settings panel: users, their roles and permissions.

import { tsHtml } from '../../kit/dates.js';
import { kitDialog, odonixConfirm, odonixForm, showMsg } from '../../kit/dialogs.js';
import { $ } from '../../kit/dom.js';
import { LANG, t } from '../../kit/lang.js';
import { esc } from '../../kit/text.js';
import { api } from '../../shell/api.js';
import { hasPerm, PERM_GROUPS, permLabel, roleName, ROLES } from '../../shell/perms.js';
import { showRecoveryCode } from '../../shell/recovery.js';
import { register } from '../../shell/registry.js';
import { ME } from '../../shell/state.js';

export var USERS = null;
export function setUsers(list) { USERS = list; }
async function loadUsers() {
  try {
    USERS = await api('/api/users');
    drawUsers();
  } catch (e) {
    showMsg(e.message, 'err');
  }
}
function userActs(u) {
  var self = String(u.id) === String(ME.id);
  var ownerRow = u.role === 'owner';
  var canTouch = !ownerRow || ME.role === 'owner';
  var b = function (act, label, icon, cls) {
    return '<button type="button" class="btn small ' + (cls || 'ghost') + '" data-uact="' + act + '" data-uid="' + u.id + '">' +
      '<svg class="ic sm"><use href="#' + icon + '"/></svg>' + esc(t(label)) + '</button>';
  };
  if (!canTouch) return '';
  var h = b('edit', 'act_edit', 'i-edit');
  if (ME.role === 'owner' && !ownerRow) h += b('perms', 'act_perms', 'i-shield');
  h += b('code', 'act_code', 'i-key');
  if (!self) {
    h += u.active ? b('deactivate', 'act_deactivate', 'i-lock') : b('activate', 'act_activate', 'i-check');
    h += b('delete', 'act_delete', 'i-trash', 'danger');
  }
  return h;
}
function drawUsers() {
  USERS_LANG = LANG;
  var list = (USERS && USERS.users) || [];
  var rows = list.map(function (u) {
    var self = String(u.id) === String(ME.id);
    return '<tr><td><b>' + esc(u.full_name || u.username) + '</b>' + (self ? ' <span class="chip acc">' + esc(t('you')) + '</span>' : '') +
      '<div class="muted ltr" style="font-size:12.5px">' + esc(u.username) + '</div></td>' +
      '<td><span class="chip">' + esc(roleName(u.role)) + '</span></td>' +
      '<td><span class="chip ' + (u.active ? 'ok' : 'off') + '">' + esc(t(u.active ? 'active' : 'inactive')) + '</span></td>' +
      '<td>' + tsHtml(u.last_login) + '</td><td><div class="acts">' + userActs(u) + '</div></td></tr>';
  }).join('');
  $('usersTable').innerHTML = '<thead><tr><th>' + esc(t('th_user')) + '</th><th>' + esc(t('th_role')) + '</th><th>' +
    esc(t('th_status')) + '</th><th>' + esc(t('th_last_login')) + '</th><th></th></tr></thead><tbody>' +
    (rows || '<tr><td colspan="5" class="empty">' + esc(t('no_users')) + '</td></tr>') + '</tbody>';
}
function findUser(id) {
  return ((USERS && USERS.users) || []).find(function (u) { return String(u.id) === String(id); });
}
async function addUser(e) {
  e.preventDefault();
  var f = $('userAddForm');
  var body = {
    username: f.elements.username.value.trim(), full_name: f.elements.full_name.value.trim(),
    password: f.elements.password.value, role: f.elements.role.value
  };
  try {
    var r = await api('/api/users', 'POST', body);
    f.reset();
    showMsg(t('user_added'), 'ok');
    await loadUsers();
    showRecoveryCode(r.recovery_code, true);
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
}
async function userAction(act, id) {
  var u = findUser(id);
  if (!u) return;
  var who = u.full_name || u.username;
  try {
    if (act === 'edit') {
      var roles = OPTIONS.roles_assignable.map(function (o) { return [o[0], t(o[1])]; });
      if (!roles.some(function (o) { return o[0] === u.role; })) roles.unshift([u.role, roleName(u.role)]);
      var fields = [
        { key: 'full_name', label: t('full_name') },
        { key: 'username', label: t('username') },
        { key: 'password', label: t('new_password_opt'), wide: true }
      ];
      if (String(u.id) !== String(ME.id)) fields.splice(2, 0, { key: 'role', label: t('role'), type: 'select', options: roles });
      var dlg = odonixForm(t('edit_user'), fields, { full_name: u.full_name, username: u.username, role: u.role }, async function (v) {
        var body = { full_name: v.full_name };
        if (v.username && v.username !== u.username) body.username = v.username;
        if (v.role && v.role !== u.role) body.role = v.role;
        if (v.password) body.password = v.password;
        await api('/api/users/' + u.id, 'PUT', body);
        await loadUsers();
        if (String(u.id) === String(ME.id)) {
          ME.full_name = v.full_name;
          $('userName').textContent = v.full_name || ME.username;
        }
      });
      var pw = dlg.querySelector('input[name="password"]');
      pw.type = 'password';
      pw.setAttribute('autocomplete', 'new-password');
      var note = document.createElement('p');
      note.className = 'muted';
      note.style.fontSize = '12.5px';
      note.textContent = t('sec_change_note');
      dlg.querySelector('.of-grid').after(note);
    } else if (act === 'perms') {
      await editPerms(u);
    } else if (act === 'code') {
      if (!(await odonixConfirm(t('code_q').replace('{u}', who)))) return;
      var r = await api('/api/users/' + u.id, 'PUT', { recovery_code: true });
      showRecoveryCode(r.recovery_code, String(u.id) !== String(ME.id));
    } else if (act === 'deactivate') {
      if (!(await odonixConfirm(t('deact_q').replace('{u}', who), t('act_deactivate'), true))) return;
      await api('/api/users/' + u.id, 'PUT', { active: false });
      showMsg(t('user_saved'), 'ok');
      await loadUsers();
    } else if (act === 'activate') {
      await api('/api/users/' + u.id, 'PUT', { active: true });
      showMsg(t('user_saved'), 'ok');
      await loadUsers();
    } else if (act === 'delete') {
      if (!(await odonixConfirm(t('del_user_q').replace('{u}', who), t('act_delete'), true))) return;
      await api('/api/users/' + u.id, 'DELETE');
      showMsg(t('user_deleted'), 'ok');
      await loadUsers();
    }
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
}
async function editPerms(u) {
  var p = await api('/api/users/' + u.id + '/perms');
  var have = {};
  (p.perms || []).forEach(function (x) { have[x] = true; });
  var defs = {};
  (p.role_defaults || []).forEach(function (x) { defs[x] = true; });
  var d = kitDialog('perm-dlg');
  var html = '<form novalidate><div class="dlg-head"><h2></h2></div><p class="muted" style="margin-top:-6px">' + esc(t('perms_note')) +
    '</p><div class="perm-groups">';
  PERM_GROUPS.forEach(function (g) {
    html += '<fieldset class="perm-group' + (g[0] === 'pg_sensitive' ? ' sensitive' : '') + '"><h4>' + esc(t(g[0])) + '</h4>';
    g[1].forEach(function (name) {
      html += '<label><input type="checkbox" name="perm" value="' + name + '"' + (have[name] ? ' checked' : '') + '> <span>' +
        esc(permLabel(name)) + '</span>' + (defs[name] ? '<span class="def">' + esc(t('perms_default')) + '</span>' : '') + '</label>';
    });
    html += '</fieldset>';
  });
  html += '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-p="reset" style="margin-inline-end:auto">' + esc(t('perms_reset')) + '</button>' +
    '<button type="button" class="btn ghost" data-p="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn primary">' + esc(t('save')) + '</button></div></form>';
  d.innerHTML = html;
  d.querySelector('h2').textContent = t('perms_title').replace('{u}', u.full_name || u.username);
  var err = d.querySelector('.dlg-err');
  var send = async function (body) {
    err.textContent = '';
    try {
      var r = await api('/api/users/' + u.id + '/perms', 'PUT', body);
      d.close();
      showMsg(t('perms_saved'), 'ok');
      await loadUsers();
      return r;
    } catch (ex) {
      if (ex.status === 409 && ex.data && Array.isArray(ex.data.sensitive)) {
        var names = ex.data.sensitive.map(permLabel).join('، ');
        if (await odonixConfirm(t('perms_sensitive_q').replace('{x}', names), t('grant'), true)) {
          body.confirm_sensitive = true;
          return send(body);
        }
        return null;
      }
      err.textContent = ex.message;
      return null;
    }
  };
  d.querySelector('[data-p="cancel"]').addEventListener('click', function () { d.close(); });
  d.querySelector('[data-p="reset"]').addEventListener('click', function () { send({ reset: true }); });
  d.querySelector('form').addEventListener('submit', function (e) {
    e.preventDefault();
    var perms = Array.prototype.map.call(d.querySelectorAll('input[name="perm"]:checked'), function (c) { return c.value; });
    send({ perms: perms });
  });
  d.showModal();
}
$('userAddForm').addEventListener('submit', addUser);

document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('button[data-uact]');
  if (el && !el.disabled) userAction(el.getAttribute('data-uact'), el.getAttribute('data-uid'));
});

// The roles a user may give: the owner's only by the owner.
var OPTIONS = { roles_assignable: [] };
var USERS_LANG = '';

register({
  options: OPTIONS,
  boot: function () {
    OPTIONS.roles_assignable = ROLES.filter(function (r) { return r !== 'owner' || ME.role === 'owner'; })
      .map(function (r) { return [r, 'role_' + r]; });
  },
  settingsPanel: {
    tab: 'users',
    allowed: function () { return hasPerm('users.admin'); },
    open: loadUsers,
    // the table is drawn when loaded; here only when its language changed,
    // so a drawing does not take the keyboard focus away from a row's button
    render: function () { if (USERS && USERS_LANG !== LANG) drawUsers(); }
  }
});
