// Backups of a large clinic, against the real server program started as a
// process of its own (so its memory is its own): 20,000 patients (medical
// fields encrypted), 200,000 rows in the other tables and N MiB of
// attachments. Measures the encrypted export (POST /api/backup/export) and
// the restore of that file (POST /api/backup), against `sqlite3 .backup` plus
// `openssl enc -chacha20` of the result (and of the attachment files) in the
// same run, and the server's peak memory during each.
// Arguments: MiB of attachments (default 500), size of one attachment in KiB
// (default 1024).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "core/config.hpp"
#include "core/db.hpp"
#include "core/json.hpp"
#include "load_support.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"

using namespace odx;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

// One request over a fresh connection; the body is sent from a file when
// body_path is set.
Reply request(int port, const std::string& method, const std::string& target, const std::string& token,
              const std::string& body, const std::string& body_path = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  uint64_t len = body_path.empty() ? body.size() : fs::file_size(body_path);
  const std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                           (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
  // send() may take only part of the buffer, so off moves on by what was accepted until n bytes
  // are gone. MSG_NOSIGNAL turns a connection closed by the server into an error return, and so an
  // exception, instead of a SIGPIPE that would end the benchmark.
  auto send_all = [&](const char* p, size_t n) {
    for (size_t off = 0; off < n;) {
      ssize_t w = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send");
      off += static_cast<size_t>(w);
    }
  };
  send_all(head.data(), head.size());
  if (body_path.empty()) {
    send_all(body.data(), body.size());
  } else {
    std::ifstream f(body_path, std::ios::binary);
    // The upload goes out in 1 MiB pieces, so a large backup is not loaded whole here. The last
    // read comes up short and ends the loop, and gcount() tells how much it still delivered: a
    // file of 2.5 MiB is sent as 1, 1 and 0.5 MiB.
    std::string buf(1 << 20, '\0');
    while (f) {
      f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      send_all(buf.data(), static_cast<size_t>(f.gcount()));
    }
  }
  // The reply's own length header is not read. The loop runs until recv() returns 0, which relies
  // on the "Connection: close" sent above making the server close the socket after its reply.
  std::string got;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) throw std::runtime_error("short reply");
  return {std::atoi(got.c_str() + 9), got.substr(end + 4)};
}

Reply ok(Reply r, const char* what) {
  if (r.status != 200)
    throw std::runtime_error(std::string(what) + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300));
  return r;
}

// Owns the child process: the constructor returns once the server has announced its port, and the
// destructor kills and reaps it. The memory figures come from /proc, so this needs Linux.
class ServerProcess {
 public:
  ServerProcess(const std::string& bin, const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      setenv("ODONIX_PORT", "0", 1);
      setenv("ODONIX_DATA", (dir + "/data").c_str(), 1);
      execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("server did not start: " + out);
      out.append(buf, static_cast<size_t>(n));
      size_t at = out.find("running at http://127.0.0.1:");
      if (at != std::string::npos && out.find(' ', at + 28) != std::string::npos) {
        port_ = std::atoi(out.c_str() + at + 28);
        break;
      }
    }
    close(fds[0]);
  }
  ~ServerProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // key includes its colon, as in "VmRSS:", and the + 1 steps over the tab behind it. The kernel
  // gives the figure in kB, so a VmHWM of 204800 kB returns 200. A missing line or an unreadable
  // file gives 0.
  double status_mib(const char* key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size() + 1) / 1024.0;
    return 0;
  }
  // Writing 5 to clear_refs sets the peak resident size (VmHWM) back to the current one, so the
  // next VmHWM reading covers just the work done since.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// The clinic, written straight into the server's database and files folder
// with the server's own field key.
void seed(const std::string& dir, int64_t att_mib, int64_t att_kib) {
  // The lookup answers for ODONIX_DATA and returns null for other names, so variables set in the
  // caller's shell do not come in through it. data is static because the returned pointer must
  // stay valid after the lambda has returned.
  Config cfg = load_config(dir, [&](const char* k) -> const char* {
    static std::string data = dir + "/data";
    if (std::string(k) == "ODONIX_DATA") return data.c_str();
    return nullptr;
  });
  Conn c(cfg.db_path);
  std::mt19937_64 rng(7);
  // The rows go in under one transaction, ended by commit() at the bottom, instead of a commit for
  // each of the 220,000 rows and the attachments.
  c.exec_script("BEGIN");
  for (int i = 1; i <= 20000; ++i)
    c.exec("INSERT INTO patients (name, phone, history, allergies, notes, created_at) VALUES (?,?,?,?,?,?)",
           {"مريض رقم " + std::to_string(i), "010" + std::to_string(10000000 + i),
            enc_field(cfg, std::string("ضغط وسكري منذ سنوات")), enc_field(cfg, std::string("بنسلين")),
            enc_field(cfg, std::string("ملاحظة طويلة عن المريض رقم ") + std::to_string(i)), 1700000000 + i});
  // 1 + i % 20000 runs over the ids 1 to 20000, so 80,000 rows give each patient four
  // appointments. It counts on the patients above having received exactly those ids, as in an
  // empty table. The days run from 10 to 27 and so stay two digits wide.
  for (int i = 1; i <= 80000; ++i)
    c.exec("INSERT INTO appointments (patient_id, date, time, reason, status, created_at) VALUES (?,?,?,?,?,?)",
           {1 + i % 20000, "2026-03-" + std::to_string(10 + i % 18), "10:00", "متابعة", "done", 1700000000 + i});
  for (int i = 1; i <= 60000; ++i)
    c.exec("INSERT INTO treatments (patient_id, type, tooth, cost, date, created_at) VALUES (?,?,?,?,?,?)",
           {1 + i % 20000, "filling", "16", 250.5, "2026-03-02", 1700000000 + i});
  // i is also the treatment_id: payment i belongs to treatment i, and both loops derive the same
  // patient from it. This too needs ids that start at 1.
  for (int i = 1; i <= 60000; ++i)
    c.exec("INSERT INTO payments (patient_id, treatment_id, amount, method, date, created_at) VALUES (?,?,?,?,?,?)",
           {1 + i % 20000, i, 100.0, "cash", "2026-03-02", 1700000000 + i});
  int64_t files = att_mib * 1024 / att_kib;
  for (int64_t i = 0; i < files; ++i) {
    // The PNG signature fits the image/png stored in the row. Random numbers follow, 8 bytes at a
    // time; the target is a multiple of 8, so the loop ends on exactly att_kib KiB, which is the
    // size the row records. The fixed seed above repeats the same bytes in each run.
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    while (bytes.size() < static_cast<size_t>(att_kib) * 1024) {
      uint64_t v = rng();
      bytes.append(reinterpret_cast<const char*>(&v), 8);
    }
    std::string name = store_attachment_bytes(cfg, bytes);
    c.exec("INSERT INTO attachments (patient_id, filename, mime, size, stored_name, created_at) VALUES (?,?,?,?,?,?)",
           {1 + i % 20000, "صورة.png", "image/png", static_cast<int64_t>(bytes.size()), name, 1700000000});
  }
  c.commit();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t att_mib = argc > 1 ? std::atoll(argv[1]) : 500;
  int64_t att_kib = argc > 2 ? std::atoll(argv[2]) : 1024;
  std::string bin = (fs::path(argv[0]).parent_path() / "odonix-server").string();
  std::string dir = (fs::temp_directory_path() / ("odonix-backup-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  int rc = 0;
  try {
    // srv lives inside the try block, so the server has been killed and reaped before remove_all()
    // clears its folder, after an exception as well.
    ServerProcess srv(bin, dir);
    int port = srv.port();
    ok(request(port, "POST", "/api/auth/register", "",
               dump(Json{{"full_name", "Dr Bench"}, {"username", "bench"}, {"password", "bench-pass-1"}})),
       "register");
    std::string token = Json::parse(ok(request(port, "POST", "/api/auth/login", "",
                                               dump(Json{{"username", "bench"}, {"password", "bench-pass-1"}})),
                                       "login")
                                        .body)["token"];
    auto t0 = Clock::now();
    seed(dir, att_mib, att_kib);
    double seed_ms = ms_since(t0);

    // Export.
    double idle = srv.status_mib("VmRSS:");
    // The order matters: resident size first, then the reset, then the request, then the peak.
    // Without the reset the peak could still be one reached during registration, login or seeding.
    srv.reset_peak();
    t0 = Clock::now();
    Reply ex = ok(request(port, "POST", "/api/backup/export", token, dump(Json{{"password", "bench-password"}})), "export");
    double export_ms = ms_since(t0);
    double export_peak = srv.status_mib("VmHWM:");
    double file_mib = static_cast<double>(ex.body.size()) / 1048576.0;
    std::string upload = dir + "/upload.json";
    {
      std::ofstream f(upload, std::ios::binary);
      // The restore wants the exported object with the password added. Everything before the last
      // brace is copied and the brace is written again behind the new member: {"a": 1} becomes
      // {"a": 1, "password": "bench-password"}. It must be the password the export was made with.
      size_t close_at = ex.body.rfind('}');
      f.write(ex.body.data(), static_cast<std::streamsize>(close_at));
      f << ", \"password\": \"bench-password\"}";
    }
    // Swapping with an empty string gives the memory of the exported file back; clear() could keep
    // the capacity.
    std::string().swap(ex.body);

    // Restore of that file over the same data.
    double idle2 = srv.status_mib("VmRSS:");
    srv.reset_peak();
    t0 = Clock::now();
    Reply rs = ok(request(port, "POST", "/api/backup", token, "", upload), "restore");
    double restore_ms = ms_since(t0);
    double restore_peak = srv.status_mib("VmHWM:");
    Json after = Json::parse(rs.body)["after"];

    // Reference: sqlite3 .backup and openssl ChaCha20 over the result, then
    // the same over the database copy and the attachment files together.
    const char* key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    // Key and IV are handed over directly in hex, so openssl derives nothing from a password and
    // the reference times hold the cipher without a key derivation.
    std::string enc = std::string("openssl enc -chacha20 -K ") + key + " -iv 00000000000000000000000000000001";
    t0 = Clock::now();
    run("sqlite3 " + dir + "/data/clinic.db \".backup " + dir + "/ref.db\"");
    run(enc + " -in " + dir + "/ref.db -out " + dir + "/ref.db.enc");
    double ref_db_ms = ms_since(t0);
    // The database is copied again instead of reusing ref.db, so this second time is complete in
    // itself: copy, tar and cipher. tar feeds openssl through a pipe, with no archive written in
    // between.
    t0 = Clock::now();
    run("sqlite3 " + dir + "/data/clinic.db \".backup " + dir + "/ref2.db\"");
    run("tar -cf - -C " + dir + " ref2.db data/files | " + enc + " -out " + dir + "/ref-all.enc");
    double ref_all_ms = ms_since(t0);
    double ref_all_mib = static_cast<double>(fs::file_size(dir + "/ref-all.enc")) / 1048576.0;

    std::printf("### Clinic: 20,000 patients, 200,000 rows in other tables, %lld MiB of attachments (%lld KiB each)\n\n",
                static_cast<long long>(att_mib), static_cast<long long>(att_kib));
    if (att_mib < 500)
      std::printf("Attachments scaled down from 500 MiB to %lld MiB: generating and encrypting 500 MiB took too long on "
                  "this shared 2-core machine. `BACKUP_BENCH_MIB=500 make bench BENCH=backup` runs the full size.\n\n",
                  static_cast<long long>(att_mib));
    std::printf("Seeded in %.0f ms; backup file %.0f MiB; counts after restore: patients %s, attachments %s.\n\n", seed_ms,
                file_mib, dump(after["patients"]).c_str(), dump(after["attachments"]).c_str());
    std::printf("| | time | server peak above idle | server peak | aim for the peak (file + 100 MiB) |\n|---|---|---|---|---|\n");
    std::printf("| POST /api/backup/export (gather, seal, encrypt, base64, send) | %.0f ms | %.0f MiB | %.0f MiB | %.0f MiB |\n",
                export_ms, export_peak - idle, export_peak, file_mib + 100);
    std::printf("| POST /api/backup (upload to disk, check, safety copy + read-back, replace, files) | %.0f ms | %.0f MiB | %.0f MiB | %.0f MiB |\n",
                restore_ms, restore_peak - idle2, restore_peak, file_mib + 100);
    std::printf("| reference: `sqlite3 .backup` + `openssl enc -chacha20` of the database | %.0f ms | | | |\n", ref_db_ms);
    std::printf("| reference: `sqlite3 .backup` + tar of it with the files folder through `openssl enc -chacha20` (%.0f MiB) | %.0f ms | | | |\n",
                ref_all_mib, ref_all_ms);
    std::printf("\nThe export also holds every attachment decrypted and in base64 and derives its key with 200,000 PBKDF2 "
                "rounds; the restore reads the file three times (tag, checks, inserts), writes and re-reads the safety "
                "copy and re-encrypts every medical field and file.\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup_load: %s\n", e.what());
    rc = 1;
  }
  // With an error code remove_all() does not throw, so a failed clean-up leaves the result in rc
  // as it is.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
