/*
 * Brings the server up in stages and takes it down again. The constructor makes the folders and
 * the Core, start() readies components and schemas before it binds the port and launches workers,
 * and stop() also runs from the destructor.
 */
#include "startup.hpp"

#include "components.hpp"
#include "core/schema.hpp"
#include "platform/system.hpp"

namespace odx {

Server::Server(Config cfg) {
  prepare_data_dirs(cfg);
  // Moves cfg away, so the folders must be prepared first.
  core_ = std::make_unique<Core>(std::move(cfg));
  core_->set_health("unchecked", "");
}

// Members then die in reverse order, http_ before the Core it was built with.
Server::~Server() { stop(); }

void Server::start(std::ostream& out) {
  Core& core = *core_;
  platform::prepare_process();  // a vanished peer is an error code, not a signal
  init_components(core);
  {
    auto lease = core.db();
    init_core_schema(*lease);
    setup_component_schemas(core, *lease);
  }
  check_db_health(core);

  std::string bind = core.cfg.bind;
  if (!lan_bind_allowed(core.cfg, bind)) {
    out << "Refusing plain HTTP on " << bind
        << ": set ODONIX_TLS_CERT/ODONIX_TLS_KEY (or ODONIX_TRUST_PROXY=1 behind an HTTPS reverse "
           "proxy). Listening on 127.0.0.1 only."
        << std::endl;
    // Changes only the local copy; core.cfg.bind keeps the configured address.
    bind = "127.0.0.1";
  }
  SSL_CTX* tls = nullptr;
  if (core.cfg.tls()) {
    tls = make_tls_context(core.cfg.tls_cert, core.cfg.tls_key);
    scheme_ = "https";
  }
  try {
    http_ = std::make_unique<OdonixHTTPServer>(core, bind, core.cfg.port, tls);
  } catch (...) {
    // No server exists to take over the context when its constructor throws.
    if (tls) SSL_CTX_free(tls);
    throw;
  }
  start_workers(core);
  out << APP_NAME << " backend running at " << scheme_ << "://" << bind << ":" << http_->port()
      << " (data: " << core.cfg.data_dir << ")" << std::endl;
}

void Server::serve() { http_->serve_forever(); }

void Server::stop() {
  if (core_) {
    for (auto& f : core_->stop_hooks) f();
    // Emptied so that a second stop(), such as the destructor's, does not run the hooks again.
    core_->stop_hooks.clear();
  }
  if (http_) http_->stop();
}

}  // namespace odx
