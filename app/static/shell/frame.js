// The frame around the screens: header menus, language and dark-mode buttons,
// the menu's views, the global search and the splash.

import { odonixConfirm } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { LANG, t } from '../kit/lang.js';
import { logout, showBox } from './auth.js';
import { drawBell } from './bell.js';
import { setLang } from './i18n.js';
import { toggleDark } from './look.js';
import { hideNavItem, renderAll, showView, toggleHiddenNav, unhideNavItem } from './nav.js';
import { copyRecoveryCode, myRecoveryCode, openRecover } from './recovery.js';
import { CURRENT_VIEW, ME, setPatientQuery } from './state.js';

function closeMenus(except) {
  ['bellMenu', 'userMenu'].forEach(function (id) { if (id !== except) $(id).hidden = true; });
  $('userChip').setAttribute('aria-expanded', String(!$('userMenu').hidden));
}
var SEARCH_TIMER = null;

// Installs the frame: the header's menus, the language and dark-mode buttons,
// the menu's views, the search box and the splash.
export function installFrame() {
  document.addEventListener('click', async function (e) {
    var el = e.target.closest('button, [data-view]');
    if (!el || el.disabled) {
      if (!e.target.closest('.pop-menu')) closeMenus();
      return;
    }
    if (el.closest('.pop-menu') || !el.closest('.pop-anchor')) closeMenus();
    var act = el.getAttribute('data-act');
    var view = el.getAttribute('data-view');
    if (act) {
      switch (act) {
        case 'lang': setLang(LANG === 'en' ? 'ar' : 'en'); break;
        case 'login-lang': setLang(LANG === 'en' ? 'ar' : 'en'); break;
        case 'dark': toggleDark(); break;
        case 'bell':
          $('bellMenu').hidden = !$('bellMenu').hidden;
          closeMenus('bellMenu');
          if (!$('bellMenu').hidden) drawBell();
          break;
        case 'user-menu':
          $('userMenu').hidden = !$('userMenu').hidden;
          closeMenus('userMenu');
          break;
        case 'menu-settings': showView('settings'); break;
        case 'my-recovery': myRecoveryCode(); break;
        case 'logout': logout(); break;
        case 'logout-confirm': if (await odonixConfirm(t('logout_q'), t('logout'))) logout(); break;
        case 'show-recover': openRecover(); break;
        case 'show-login': showBox('loginForm'); break;
        case 'rc-copy': copyRecoveryCode(); break;
        case 'rc-ok': $('rcDialog').close(); break;
        case 'hidden-toggle': toggleHiddenNav(); break;
      }
      return;
    }
    if (el.hasAttribute('data-hide')) { hideNavItem(el.getAttribute('data-hide')); return; }
    if (el.hasAttribute('data-unhide')) { unhideNavItem(el.getAttribute('data-unhide')); return; }
    if (el.hasAttribute('data-open-hidden')) { showView(el.getAttribute('data-open-hidden')); return; }
    // the buttons of a screen are its own (settings tabs, a user's actions, a restore, a holiday)
    if (el.matches('[data-tab], [data-uact], [data-restore], [data-hol-del]')) return;
    if (view && ME) { closeMenus(); showView(view); }
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') closeMenus();
  });
  $('globalSearch').addEventListener('input', function () {
    clearTimeout(SEARCH_TIMER);
    SEARCH_TIMER = setTimeout(function () {
      var q = $('globalSearch').value;
      var box = $('patientSearch');
      if (box) { box.value = q; box.dispatchEvent(new Event('input', { bubbles: true })); }
      setPatientQuery(q);
      if (CURRENT_VIEW === 'patients') renderAll(); else showView('patients');
    }, 350);
  });
  /* splash */
  (function () {
    var s = $('splash');
    var gone = function () {
      if (!s.isConnected) return;
      s.remove();
      var first = document.querySelector('#loginOverlay:not([hidden]) .auth-box:not([hidden]) input');
      if (first) first.focus();
    };
    // a click or a key dismisses it at once; on its own it fades out
    s.addEventListener('click', gone);
    document.addEventListener('keydown', gone, { once: true });
    setTimeout(function () {
      if (!s.isConnected) return;
      s.classList.add('out');
      setTimeout(gone, 380);
    }, 2600);
  }());
}
