// The Windows product under Wine: the Launcher built by `make windows` unpacks
// itself into a temporary LOCALAPPDATA, verifies, starts odonix-server.exe,
// and that server answers the API on loopback. One Wine prefix per run, made
// fresh in a temporary folder; no Wine process outlives the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/api.hpp"
#include "support/http_client.hpp"

namespace fs = std::filesystem;
using namespace odx;
using namespace odx::test;

extern char** environ;

namespace {

const char kHealth[] =
    "{\"ok\": true, \"app\": \"MARVEK Odonix\", \"version\": \"5.6\", \"build\": \"2026.11.04.6\", \"db\": \"ok\"}";

std::string wine_program() {
  for (const char* p : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The Windows name of a file under Wine's Z: drive (the Unix root).
std::string win_path(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Wine {
  fs::path dir;  // everything of this run: prefix, LOCALAPPDATA, certificates
  std::string wine;
  std::map<std::string, std::string> env;

  pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
              const fs::path& log) const {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    all.erase("DISPLAY");  // no windows, no dialogs
    all.erase("WAYLAND_DISPLAY");
    all.erase("TZ");  // a zone name of the tests' own means nothing to the Windows C runtime
    for (const auto& [k, v] : env) all[k] = v;
    for (const auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> kvs;
    for (const auto& [k, v] : all) kvs.push_back(k + "=" + v);
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      setsid();  // Wine's own processes are ended by wineserver -k
      std::vector<char*> argv, envp;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (auto& kv : kvs) envp.push_back(kv.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  // Runs to the end (at most timeout seconds); the exit code, -1 on time-out.
  int run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
          int timeout_s) const {
    pid_t pid = spawn(args, extra, dir / "wine.log");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Ends every Wine process of this prefix (the servers included).
  void kill_all() const {
    std::string ws = fs::path(wine).parent_path() / "wineserver";
    if (access(ws.c_str(), X_OK) != 0) ws = "/usr/bin/wineserver";
    run({ws, "-k"}, {}, 60);
    run({ws, "-w"}, {}, 60);
  }
};

// One answer of an HTTPS server, the certificate checked against ca_file for
// the address 127.0.0.1.
std::string https_get(int port, const fs::path& ca_file, const std::string& target, std::string& verify_error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::string out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    } else {
      char e[256];
      ERR_error_string_n(ERR_get_error(), e, sizeof e);
      verify_error = e;
    }
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  return out;
}

bool answers(int port, int timeout_s) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

class WindowsProduct : public ::testing::Test {
 protected:
  static inline Wine w;
  static inline int port = 0;
  static inline int launcher_exit = -2;
  static inline fs::path install;  // LOCALAPPDATA\MARVEK Odonix
  static inline std::string token;
  static inline int64_t patient_id = 0;

  static int launch() {
    return w.run({w.wine, ODONIX_WIN_LAUNCHER},
                 {{"ODONIX_NO_BROWSER", "1"}, {"ODONIX_LAUNCH_PORT", std::to_string(port)}}, 600);
  }

  static void SetUpTestSuite() {
    w.wine = wine_program();
    char tmpl[] = "/tmp/odonix-wine-XXXXXX";
    w.dir = mkdtemp(tmpl);
    // Wine sets LOCALAPPDATA to the prefix's own user profile whatever the
    // caller's environment says; the prefix is temporary, and so is it.
    w.env = {{"WINEPREFIX", (w.dir / "prefix").string()},
             {"WINEDEBUG", "-all"},
             {"WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe="}};  // no installer dialogs
    port = free_port();
    if (!w.wine.empty() && fs::exists(ODONIX_WIN_LAUNCHER)) launcher_exit = launch();
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(w.dir / "prefix" / "drive_c" / "users", ec))
      if (fs::exists(user.path() / "AppData" / "Local" / "MARVEK Odonix"))
        install = user.path() / "AppData" / "Local" / "MARVEK Odonix";
  }

  static void TearDownTestSuite() {
    if (!w.wine.empty()) w.kill_all();
    std::error_code ec;
    // kept for a look when something failed
    if (!::testing::UnitTest::GetInstance()->current_test_suite()->Failed()) fs::remove_all(w.dir, ec);
  }

  void SetUp() override {
    ASSERT_FALSE(w.wine.empty()) << "wine64 is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(fs::exists(ODONIX_WIN_LAUNCHER)) << ODONIX_WIN_LAUNCHER << " is missing: run make windows";
  }

  Api api() const { return Api{port, "127.0.0.1", {}}; }
};

TEST_F(WindowsProduct, LauncherUnpacksVerifiesAndStartsTheServer) {
  ASSERT_EQ(launcher_exit, 0) << read_file(w.dir / "wine.log") << read_file(install / "launcher-error.txt");
  ASSERT_FALSE(install.empty()) << "no install folder in the prefix's LOCALAPPDATA";
  // The unpacked server is byte for byte the one that was built, and its
  // libraries' licences and the client came with it.
  EXPECT_EQ(read_file(install / "app" / "odonix-server.exe"),
            read_file(fs::path(ODONIX_WIN_LAUNCHER).parent_path() / "odonix-server.exe"));
  for (const char* f : {"app/static/index.html", "app/release-info.json", "app/licenses/openssl/LICENSE.txt",
                        "app/licenses/curl/COPYING", "app/licenses/sqlite/copyright",
                        "app/licenses/argon2/LICENSE", "app/licenses/nlohmann-json/copyright",
                        "app/licenses/mingw-w64/copyright"})
    EXPECT_TRUE(fs::is_regular_file(install / f)) << f;
  EXPECT_FALSE(fs::exists(install / "launcher-error.txt"));
}

TEST_F(WindowsProduct, HealthIsByteExact) {
  Reply r = request(port, "GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHealth);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  // The client's files are served from the install folder.
  Reply page = request(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(request(port, "GET", "/static/..%5c..%5codonix-server.exe").status, 404);
  EXPECT_EQ(request(port, "GET", "/static/..\\..\\odonix-server.exe").status, 404);
}

TEST_F(WindowsProduct, FirstRunOwnerLoginAndAnEncryptedPatient) {
  Api a = api();
  EXPECT_EQ(a.call("GET", "/api/setup/state").json()["needs_setup"], true);
  Reply setup = a.call("POST", "/api/auth/setup",
                       Json{{"full_name", "د. منى"}, {"username", "owner"}, {"password", "secret-1"}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(a.call("GET", "/api/setup/state").json()["needs_setup"], false);
  EXPECT_EQ(a.login("owner", "wrong-pass"), "");
  token = a.login("owner", "secret-1");
  ASSERT_NE(token, "");

  Reply p = a.call("POST", "/api/patients",
                   Json{{"name", "سارة أحمد"}, {"phone", "01001234567"}, {"allergies", "بنسلين"}}, token);
  ASSERT_EQ(p.status, 200) << p.body;
  patient_id = p.json()["id"];
  Reply back = a.call("GET", "/api/patients/" + std::to_string(patient_id), std::nullopt, token);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["patient"]["allergies"], "بنسلين");
  EXPECT_EQ(back.json()["patient"]["name"], "سارة أحمد");
  // Each call is a connection, so a thread of its own that decrypts and then
  // ends: the server must outlive many of them (a thread-exit clean-up in the
  // crypto code once crashed it under MinGW).
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(a.call("GET", "/api/patients/" + std::to_string(patient_id), std::nullopt, token).status, 200) << i;
}

// The field key is wrapped with DPAPI for the Windows user, the stored field
// is ciphertext, and after a restart the server opens the key again.
TEST_F(WindowsProduct, KeyWrappedForTheUserAndOpenedAfterRestart) {
  ASSERT_GT(patient_id, 0);
  w.kill_all();  // the server ends as a Windows server does: from outside

  std::string wrapped = read_file(install / "app" / "keys" / "field_key.bin");
  // "dpapi1:" and the blob CryptProtectData made (Wine writes its own blob
  // layout, Windows another: only the marker and the size are ours to check).
  ASSERT_EQ(wrapped.substr(0, 7), "dpapi1:");
  EXPECT_GT(wrapped.size(), 7u + 32u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((install / "app" / "data" / "clinic.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT allergies, name FROM patients WHERE id = ?", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_int64(st, 1, patient_id);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(stored.substr(0, 5), "enc2:");
  EXPECT_EQ(stored.find("بنسلين"), std::string::npos);

  // A second start finds its files intact and starts the server again.
  ASSERT_EQ(launch(), 0) << read_file(w.dir / "wine.log");
  Reply back = api().call("GET", "/api/patients/" + std::to_string(patient_id), std::nullopt, token);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["patient"]["allergies"], "بنسلين");
}

TEST_F(WindowsProduct, AppointmentAndTheEventStream) {
  ASSERT_GT(patient_id, 0);
  Api a = api();
  Json doctors = a.call("GET", "/api/doctors", std::nullopt, token).json()["doctors"];
  ASSERT_EQ(doctors.size(), 1u);
  Reply booked = a.call("POST", "/api/appointments",
                        Json{{"patient_id", patient_id}, {"doctor_id", doctors[0]["id"]}, {"date", "2027-03-10"},
                             {"time", "10:30"}, {"reason", "كشف"}},
                        token);
  ASSERT_EQ(booked.status, 200) << booked.body;
  Reply day = a.call("GET", "/api/appointments?date=2027-03-10", std::nullopt, token);
  ASSERT_EQ(day.status, 200) << day.body;
  EXPECT_NE(day.body.find("\"time\": \"10:30\""), std::string::npos) << day.body;

  Client c(port);
  c.send_raw("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  std::string got = c.read_until("\n\n", 30000);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\ndata: {\"type\":\"hello\"}\n\n"), std::string::npos) << got;
}

TEST_F(WindowsProduct, HttpsWhenACertificateIsConfigured) {
  fs::path cert = w.dir / "cert.pem", key = w.dir / "key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1"
                    " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" + cert.string() +
                    "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  int tls_port = free_port();
  fs::create_directories(w.dir / "tls-data");
  w.spawn({w.wine, (install / "app" / "odonix-server.exe").string()},
          {{"ODONIX_PORT", std::to_string(tls_port)},
           {"ODONIX_DATA", win_path(w.dir / "tls-data")},
           {"ODONIX_TLS_CERT", win_path(cert)},
           {"ODONIX_TLS_KEY", win_path(key)}},
          w.dir / "tls-server.log");
  ASSERT_TRUE(answers(tls_port, 120)) << read_file(w.dir / "tls-server.log");
  std::string verify_error;
  std::string reply = https_get(tls_port, cert, "/api/health", verify_error);
  EXPECT_EQ(verify_error, "");
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
  EXPECT_NE(reply.find(std::string("\r\n\r\n") + kHealth), std::string::npos) << reply;
  // Plain HTTP on the TLS port gets no answer but a closed connection.
  Client plain(tls_port);
  plain.send_raw("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(plain.read_until("200", 15000).find("200 OK"), std::string::npos);
}

}  // namespace
