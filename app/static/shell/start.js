// Start-up of the page: the kit's listeners go first, before any screen adds
// its own; start() runs once every screen has registered.

import { installChecks } from '../kit/checks.js';
import { installFields } from '../kit/fields.js';
import { serveKit } from '../kit/host.js';
import { boot } from './auth.js';
import { installFrame } from './frame.js';
import { bookingText } from './i18n.js';
import { entry } from './registry.js';
import { CLINIC } from './state.js';

installFields();
installChecks();

export function start() {
  serveKit({
    clinic: function () { return CLINIC; },
    suggestions: function (key) { return entry('suggestions', key); },
    options: function (key) { return entry('options', key); },
    booking: bookingText
  });
  installFrame();
  boot();
}
