// What the kit asks of the page it works in. The kit imports nothing of the
// shell: the shell answers these at start-up, and until then each answers as
// a page without screens would.
export var host = {
  // the clinic's settings, for letterheads
  clinic: function () { return {}; },
  // a suggestion list added by a screen: a list, fn(input), or undefined
  suggestions: function (key) { return undefined; },
  // an option list added by a screen: [[value, textKey], ...] or undefined
  options: function (key) { return undefined; },
  // after a form of the kit saved: what the page shows is read again
  afterChange: async function () {},
  // a booking a server message names by its id (appointment #12), in words
  booking: function (id, lang) { return ''; }
};

export function serveKit(answers) { Object.assign(host, answers); }
