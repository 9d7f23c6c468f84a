/*
 * Takes one start from nothing to an open window and turns the outcome into an exit code.
 * run_launcher settles the install folder and a wanted port, takes the per-user lock, prepares the
 * files, and then either reuses a server that answers the identity probe or starts one and waits
 * for it. The port can move up by one on the way, so the server's environment and the browser
 * address are built after that choice. Paths that leave after net_start call net_stop first.
 */
#include "launcher.hpp"

#include <cctype>

#include "prepare.hpp"
#include "probes.hpp"
#include "product.hpp"

namespace odx::launcher {

// Trailing text is ignored: " 9000x" gives 9000, while "-9000", "80" and an empty value give the
// default. The length limit keeps n at 15 digits or fewer, which a long long holds without
// overflow.
int choose_port(const std::optional<std::string>& value) {
  if (!value || value->size() > kPortValueMax) return kDefaultPort;
  const std::string& s = *value;
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long n = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) n = n * 10 + (s[i] - '0');
  if (negative) n = -n;
  return n > kLowestPortExclusive && n <= kHighestPort ? static_cast<int>(n) : kDefaultPort;
}

std::string app_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::vector<std::string> browser_arguments(const std::string& url, const std::string& profile) {
  return {"--app=" + url,
          "--user-data-dir=" + profile,
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-translate",
          "--disable-features=Translate,TranslateUI,msEdgeTranslate,msTranslateIcon"};
}

void open_browser(Platform& os, const std::string& install, int port) {
  if (os.get_env("ODONIX_NO_BROWSER")) return;
  const std::string profile = join_path(os, install, kProfileFolder);
  os.create_directory(profile);
  const std::string url = app_url(port);
  const auto args = browser_arguments(url, profile);
  // A candidate that is missing or cannot be started is passed over; when none is left, the
  // default handler gets the plain address, without the app-mode arguments.
  for (const auto& browser : os.browser_candidates())
    if (os.file_exists(browser) && os.start_process(browser, args, "", false)) return;
  os.open_default(url);
}

namespace {

int fail(Platform& os, const std::string& message) {
  os.show_error(message);
  os.net_stop();
  return 1;
}

int open_and_exit(Platform& os, const std::string& install, int port) {
  os.net_stop();
  open_browser(os, install, port);
  return 0;
}

}  // namespace

int run_launcher(Platform& os, const Manifest& manifest) {
  auto base = os.app_data_base();
  // The network is not started yet, so this path reports by itself instead of going through
  // fail().
  if (!base) {
    os.show_error(kMsgNoAppData);
    return 1;
  }
  const std::string install = join_path(os, *base, kProduct);
  create_parents(os, install + os.separator());
  os.net_start();

  int port = choose_port(os.get_env("ODONIX_LAUNCH_PORT"));

  if (os.acquire_instance_lock(instance_lock_name()) == InstanceLock::already_held) {
    // Another Launcher of this user is still at work (a long first unpack):
    // it will start the server, this one only opens the window.
    if (!identity_probe(os, port) && identity_probe(os, port + 1)) ++port;
    return open_and_exit(os, install, port);
  }

  PrepareResult prepared = prepare_install(os, manifest, install, port);
  if (prepared.status == Prepared::failed) {
    const std::string text = report_text(prepared.failure);
    write_report(os, install, text);
    return fail(os, text);
  }
  if (prepared.status == Prepared::obsolete_locked) return fail(os, kMsgObsolete);

  if (os.get_env("ODONIX_VERIFY_ONLY")) {
    os.net_stop();
    return 0;
  }

  // Our server from this folder already answers.
  if (identity_probe(os, port)) return open_and_exit(os, install, port);

  // Something else holds the port. When our server already answers on the
  // next one (a second start after the same detour), use it as it is;
  // otherwise move there.
  if (port_probe(os, port)) {
    if (identity_probe(os, port + 1)) return open_and_exit(os, install, port + 1);
    ++port;
  }

  const std::string program = join_path(os, install, native_path(os, server_relative_path(os)));
  const std::string working_dir = join_path(os, install, kServerFolder);
  os.set_env("ODONIX_PORT", std::to_string(port));
  os.set_env("ODONIX_LAUNCHER", os.self_path());

  bool started = false;
  // The pause falls between tries, not after the last one: 20 tries wait at most 19 * 500 ms = 9.5
  // s.
  for (int attempt = 1; attempt <= kStartTries && !started; ++attempt) {
    started = os.start_process(program, {}, working_dir, true);
    if (!started && attempt < kStartTries) os.sleep_ms(kStartRetryDelayMs);
  }
  if (!started) return fail(os, kMsgStartFailed);

  // A started process may not listen yet. 60 failed probes add 15 s of pauses, and the probe after
  // the loop gives the server a last chance following the final pause.
  for (int failed = 0; failed < kIdentityProbes && !identity_probe(os, port); ++failed) os.sleep_ms(kIdentityDelayMs);
  if (!identity_probe(os, port)) return fail(os, kMsgNoIdentity);
  return open_and_exit(os, install, port);
}

}  // namespace odx::launcher
