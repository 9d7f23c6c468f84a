// Configuration, the start-up sequence and the real server program.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::Client;
using odx::test::read_file;
using odx::test::request;
using odx::test::TempDir;
using odx::test::TestServer;
namespace fs = std::filesystem;

namespace {

// Stands in for the process environment. A name missing from the map gives a null pointer, which
// is different from a name set to "". The returned pointers reach into env, which lives until
// load_config is done.
Config config_from(std::map<std::string, std::string> env) {
  return load_config("/opt/clinic/app", [&env](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
void make_cert(const std::string& dir) {
  // The key is written without a passphrase, so the server can load it unattended.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj /CN=127.0.0.1 -keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  // A failed assertion only leaves this helper; the calling test carries on.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// GET /api/health over TLS; the reply's body or "" when anything fails.
std::string tls_health(int port, const std::string& host) {
  // A client context does not verify the peer by default, which is why the self-signed certificate
  // is accepted.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  Client sock(port, host);
  SSL* ssl = SSL_new(ctx);
  // The descriptor still belongs to sock: SSL_free does not close it.
  SSL_set_fd(ssl, sock.fd());
  std::string got;
  if (SSL_connect(ssl) == 1) {
    // Asking the server to close gives the read loop below its end; it has no other way to know
    // the reply is complete.
    std::string req = "GET /api/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // After a failed handshake nothing was read, so no blank line is found and the result is "".
  size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? "" : got.substr(body + 4);
}

// Owns a server process for the length of a scope. A pid of -1 means there is nothing left to
// stop. The destructor kills and then waits, so that no process outlives a test that ended early.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Exit status once it ended by itself within timeout_ms, else -1.
  int wait_exit(int timeout_ms) {
    // Polls every 20 ms, so 10000 allows 500 tries.
    for (int i = 0; i < timeout_ms / 20; ++i) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        // Once reaped, the number may be given to another process, so the destructor must not
        // signal it.
        pid = -1;
        // 128 stands for an end by signal, which keeps it apart from a normal exit and from the -1
        // of a time-out.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

// Starts a copy of the server program with exactly the given environment.
Child spawn_server(const std::string& exe, const std::vector<std::string>& env, const std::string& out) {
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    FILE* f = freopen(out.c_str(), "w", stdout);
    (void)f;
    // Error output goes to the same file, so the tests find normal and error messages in one
    // place.
    dup2(fileno(stdout), 2);
    // The entries point into the caller's strings, and execve needs a null pointer to mark the end
    // of the list.
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    execve(exe.c_str(), argv, envp.data());
    // Reached only if execve failed. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the test program.
    _exit(127);
  }
  return c;
}

// The port counts as busy when something accepts a connection on it.
bool port_busy(int port) {
  try {
    Client c(port);
    return true;
  } catch (...) {
    return false;
  }
}

bool wait_health(int port) {
  // Up to 250 tries with 20 ms between them, about five seconds plus the time of the requests. A
  // refused connection throws and simply counts as not ready yet.
  for (int i = 0; i < 250; ++i) {
    try {
      if (request(port, "GET", "/api/health").status == 200) return true;
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(Config, DefaultsAndOverrides) {
  Config d = config_from({});
  EXPECT_EQ(d.port, 8765);
  EXPECT_EQ(d.bind, "127.0.0.1");
  EXPECT_EQ(d.data_dir, "/opt/clinic/app/data");
  EXPECT_EQ(d.db_path, "/opt/clinic/app/data/clinic.db");
  EXPECT_EQ(d.files_dir, "/opt/clinic/app/data/files");
  EXPECT_EQ(d.backup_dir, "/opt/clinic/app/data/backups");
  EXPECT_EQ(d.static_dir, "/opt/clinic/app/static");
  // 8 * 1024 * 1024 bytes, and 48 * 1024 * 1024 for the larger limit.
  EXPECT_EQ(d.max_body, 8388608);
  EXPECT_EQ(d.max_body_big, 50331648);
  EXPECT_FALSE(d.trust_proxy);
  // An empty folder counts as not set, whereas an empty number is refused further down.
  EXPECT_EQ(config_from({{"ODONIX_DATA", ""}}).data_dir, "/opt/clinic/app/data");
  EXPECT_EQ(config_from({{"ODONIX_DATA", "/srv/d"}}).db_path, "/srv/d/clinic.db");
  // Spaces around a number are ignored.
  EXPECT_EQ(config_from({{"ODONIX_PORT", " 9000 "}}).port, 9000);
  EXPECT_TRUE(config_from({{"ODONIX_TRUST_PROXY", "1"}}).trust_proxy);
  EXPECT_FALSE(config_from({{"ODONIX_TRUST_PROXY", "true"}}).trust_proxy);

  for (const char* var : {"ODONIX_PORT", "ODONIX_MAX_BODY", "ODONIX_MAX_BODY_BIG"}) {
    // A negative limit is no limit at all once compared with a length.
    for (const char* bad : {"abc", "", "8M", "1.5", "0x10", "-1", " -8388608 "}) {
      try {
        config_from({{var, bad}});
        ADD_FAILURE() << var << "=" << bad << " accepted";
      } catch (const ConfigError& e) {
        // The message has to name the variable, so the person starting the server knows which
        // setting to correct.
        EXPECT_NE(std::string(e.what()).find(var), std::string::npos);
      }
    }
  }
}

TEST(Config, LanBindNeedsTlsOrProxy) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string bind;
    bool allowed;
  } cases[] = {
      {{}, "127.0.0.1", true},
      {{}, "localhost", true},
      {{}, "::1", true},
      {{}, "0.0.0.0", false},
      {{}, "192.0.2.10", false},
      {{{"ODONIX_TLS_CERT", "c.pem"}}, "0.0.0.0", false},
      {{{"ODONIX_TLS_KEY", "k.pem"}}, "0.0.0.0", false},
      {{{"ODONIX_TLS_CERT", "c.pem"}, {"ODONIX_TLS_KEY", "k.pem"}}, "0.0.0.0", true},
      {{{"ODONIX_TRUST_PROXY", "1"}}, "0.0.0.0", true},
      {{{"ODONIX_TRUST_PROXY", "yes"}}, "0.0.0.0", false},
  };
  // The address is passed on its own, so the environment only decides whether TLS or a proxy is
  // set up. Loopback names need neither; other addresses need both TLS files or the proxy setting
  // at exactly 1.
  for (const auto& c : cases) EXPECT_EQ(lan_bind_allowed(config_from(c.env), c.bind), c.allowed) << c.bind;
}

TEST(Startup, PlainHttpOnALanAddressFallsBackToLoopback) {
  // 127.0.0.2 is not one of the loopback names, so it counts as a LAN address;
  // a certificate without its key does not count as TLS.
  TestServer s({{"ODONIX_BIND", "127.0.0.2"}, {"ODONIX_TLS_CERT", "/nonexistent/cert.pem"}});
  std::string out = s.out.str();
  EXPECT_EQ(out,
            "Refusing plain HTTP on 127.0.0.2: set ODONIX_TLS_CERT/ODONIX_TLS_KEY (or ODONIX_TRUST_PROXY=1 "
            "behind an HTTPS reverse proxy). Listening on 127.0.0.1 only.\n"
            "MARVEK Odonix backend running at http://127.0.0.1:" + std::to_string(s.port()) +
                " (data: " + s.dir.path + "/data)\n");
  EXPECT_EQ(request(s.port(), "GET", "/api/health").status, 200);
  // Nothing may listen on the address that was refused, not even next to the loopback one.
  EXPECT_THROW(Client(s.port(), "127.0.0.2"), std::runtime_error);
  for (const char* d : {"/data/files", "/data/backups"}) EXPECT_TRUE(fs::is_directory(s.dir.path + d)) << d;
}

TEST(Startup, SecondServerOnTheSamePortFails) {
  TestServer first;
  // Built unstarted so that the failure comes from start(), where the next line expects it.
  TestServer second({{"ODONIX_PORT", std::to_string(first.port())}, {"ODONIX_DATA", first.dir.path + "/data"}}, false);
  EXPECT_THROW(second.start(), std::runtime_error);
  EXPECT_EQ(request(first.port(), "GET", "/api/health").status, 200);
}

TEST(Startup, TlsHandshakeNeverBlocksOtherClients) {
  TempDir certs;
  make_cert(certs.path);
  TestServer s({{"ODONIX_TLS_CERT", certs.path + "/cert.pem"}, {"ODONIX_TLS_KEY", certs.path + "/key.pem"},
                {"ODONIX_BIND", "127.0.0.2"}});
  // The same address that falls back to loopback without TLS is kept here, because certificate and
  // key are both given.
  EXPECT_NE(s.out.str().find("backend running at https://127.0.0.2:"), std::string::npos) << s.out.str();
  // a client that connects and never speaks holds only its own thread
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(s.port(), "127.0.0.2"));
  std::string partial = "\x16\x03\x01";  // the start of a hello, then nothing
  // One client stops in the middle of its hello and the other two send nothing, so both kinds of
  // stalled handshake are covered.
  silent[0]->send_raw(partial);
  // a full client is served meanwhile
  std::string body = tls_health(s.port(), "127.0.0.2");
  EXPECT_NE(body.find("\"version\": \"5.6\""), std::string::npos) << body;
  // plain HTTP on the TLS port is a failed handshake: dropped without a reply
  Client plain(s.port(), "127.0.0.2");
  plain.send_raw("GET /api/health HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n");
  EXPECT_FALSE(plain.read_reply().has_value());
  // the silent clients are dropped once the 10-second handshake time-out passes
  for (auto& c : silent) EXPECT_TRUE(c->peer_closed(15000));
}

TEST(Startup, BadTlsFilesStopTheStart) {
  TempDir d;
  odx::test::write_file(d.path + "/cert.pem", "not a certificate");
  odx::test::write_file(d.path + "/key.pem", "not a key");
  // Both files are named, so TLS is asked for; unreadable contents must end the start and not lead
  // to plain HTTP.
  TestServer s({{"ODONIX_TLS_CERT", d.path + "/cert.pem"}, {"ODONIX_TLS_KEY", d.path + "/key.pem"}}, false);
  EXPECT_THROW(s.start(), std::runtime_error);
}

TEST(ServerProgram, StartsWithNoEnvironmentAndRefusesBadNumbers) {
  TempDir d;
  fs::create_directories(d.path + "/app/static");
  // The program is run from a copy because, without settings, it keeps its data in the app folder
  // next to itself. The test then touches only its temporary folder.
  fs::copy_file(ODONIX_SERVER_BIN, d.path + "/app/odonix-server");
  odx::test::write_file(d.path + "/app/static/index.html", "<!doctype html>");
  std::string exe = d.path + "/app/odonix-server";

  for (const char* bad : {"ODONIX_PORT=http", "ODONIX_MAX_BODY=8MB", "ODONIX_MAX_BODY_BIG=1.5",
                          "ODONIX_MAX_BODY=-1", "ODONIX_MAX_BODY_BIG=-50331648"}) {
    Child c = spawn_server(exe, {bad}, d.path + "/bad.txt");
    EXPECT_EQ(c.wait_exit(10000), 1) << bad;
    // Cuts "ODONIX_PORT=http" down to "ODONIX_PORT", which the output must mention.
    std::string var = std::string(bad).substr(0, std::string(bad).find('='));
    EXPECT_NE(read_file(d.path + "/bad.txt").find(var), std::string::npos) << read_file(d.path + "/bad.txt");
  }
  EXPECT_FALSE(fs::exists(d.path + "/app/data/clinic.db")) << "nothing is created before the numbers are read";

  // With an empty environment the server takes the default port, so the rest can only run while
  // that port is free. The checks above end before listening and run in any case.
  if (port_busy(8765)) GTEST_SKIP() << "port 8765 is in use on this machine";
  Child first = spawn_server(exe, {}, d.path + "/out.txt");
  // Waits until the server answers, as its output and database are read next.
  ASSERT_TRUE(wait_health(8765));
  EXPECT_EQ(read_file(d.path + "/out.txt"),
            "MARVEK Odonix backend running at http://127.0.0.1:8765 (data: " + d.path + "/app/data)\n");
  EXPECT_TRUE(fs::exists(d.path + "/app/data/clinic.db"));
  EXPECT_EQ(request(8765, "GET", "/").status, 200);
  // a second server against the same folder and port cannot bind and ends
  Child second = spawn_server(exe, {}, d.path + "/second.txt");
  EXPECT_EQ(second.wait_exit(10000), 1);
  EXPECT_NE(read_file(d.path + "/second.txt").find("cannot listen"), std::string::npos);
  // The failed second start must leave the running server untouched.
  EXPECT_EQ(request(8765, "GET", "/api/health").status, 200);
}
