// The clinical stores under load, against the real server program started as
// a process of its own (so its memory is its own):
//  1. a 15 MiB attachment uploaded and downloaded over HTTP, against the
//     openssl command line doing the same work on the same bytes (writing
//     them, ChaCha20 over them, HMAC-SHA256 of the result), in the same run;
//  2. the server's peak memory while 4 such uploads arrive at once;
//  3. a patient file opened as the client opens it (the patient, the chart,
//     the records, the attachments) with 32 charted teeth, 2,000 history rows
//     and 300 records whose texts are decrypted: median and p99.
// Arguments: rounds of part 1 (default 5), rounds of part 3 (default 200).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "load_support.hpp"
#include "security/odoncrypto.hpp"

using namespace odx;
using bench::Clock;
using bench::median;
using bench::ms_since;
namespace fs = std::filesystem;

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

// One request over a fresh connection.
Reply request(int port, const std::string& method, const std::string& target, const std::string& token,
              const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  const std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                     (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Header and body go out one after the other from their own buffers, which avoids joining a 20
  // MiB body to its header in a third string. A partial send() continues at off; an empty body
  // passes through without a call.
  for (const std::string* part : {&head, &body})
    for (size_t off = 0; off < part->size();) {
      ssize_t n = ::send(fd, part->data() + off, part->size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      off += static_cast<size_t>(n);
    }
  std::string got;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = got.find("\r\n\r\n");
  // In "HTTP/1.1 200" the code begins at offset 9 and ends at 12, so a shorter reply holds no full
  // code. atoi() below stops at the first character that is not a digit.
  if (got.size() < 12 || end == std::string::npos) throw std::runtime_error("short reply");
  return {std::atoi(got.c_str() + 9), got.substr(end + 4)};
}

// Lets a call be wrapped around request() and its body used at once. Any status other than 200
// becomes an exception that names the step and carries at most 200 bytes of the reply.
Reply ok(Reply r, const char* what) {
  if (r.status != 200) throw std::runtime_error(std::string(what) + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
  return r;
}

// The server program beside this one, on a free port over a temporary folder.
class ServerProcess {
 public:
  ServerProcess(const std::string& bin, const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    // The child points its standard output at the pipe and sets the two variables after the fork,
    // which leaves the benchmark's own environment as it was. Port 0 leaves the choice to the
    // system; the parent learns the port from the start message.
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      setenv("ODONIX_PORT", "0", 1);
      setenv("ODONIX_DATA", (dir + "/data").c_str(), 1);
      execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl() fails. _exit() skips the exit handlers and stdio buffers
      // inherited from the parent, and ending the child closes the pipe, so the parent's read()
      // returns 0 and the constructor throws.
      _exit(127);
    }
    // If the parent kept this write end open, read() would block instead of returning 0 when the
    // child dies before it is ready.
    close(fds[1]);
    std::string out;
    char buf[512];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("server did not start: " + out);
      out.append(buf, static_cast<size_t>(n));
      size_t at = out.find("running at http://127.0.0.1:");
      // The message may arrive in pieces, so the text is collected in out and searched again after
      // each read. The port is taken once a space follows it, which proves that its digits are
      // complete.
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
  // Resident memory figures of /proc/<pid>/status, in MiB.
  double status_mib(const char* key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size() + 1) / 1024.0;
    return 0;
  }
  // Starts a new high-water mark from the current resident size.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

int run(const char* cmd) {
  int rc = std::system(cmd);
  if (rc != 0) throw std::runtime_error(std::string("failed: ") + cmd);
  return rc;
}

// Sorts its own copy, so the caller's samples keep their order. The index is p * n rounded down
// and capped at the last element: 200 samples at 0.99 give index 198, the second largest, and 5
// samples give index 4, the largest. v needs at least one sample.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int loads = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string bin = (fs::path(argv[0]).parent_path() / "odonix-server").string();
  std::string dir = (fs::temp_directory_path() / ("odonix-chart-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  int rc = 0;
  try {
    // The server must end before its folder is removed at the bottom; leaving the try block, by an
    // exception too, runs the destructor first.
    ServerProcess srv(bin, dir);
    int port = srv.port();
    ok(request(port, "POST", "/api/auth/register", "",
               dump(Json{{"full_name", "Dr Bench"}, {"username", "bench"}, {"password", "bench-pass-1"}})),
       "register");
    std::string token =
        Json::parse(ok(request(port, "POST", "/api/auth/login", "",
                               dump(Json{{"username", "bench"}, {"password", "bench-pass-1"}})), "login").body)["token"];
    int64_t pid = Json::parse(ok(request(port, "POST", "/api/patients", token, dump(Json{{"name", "مريضة القياس"}})),
                                 "patient").body)["id"];

    // ---- 1. 15 MiB up and down against openssl on the same bytes
    const size_t size = 15728640;
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    std::mt19937_64 rng(42);
    // min() cuts the last piece so that the length comes out at exactly size, even if size is
    // changed to something that is not a multiple of 8.
    while (bytes.size() < size) {
      uint64_t v = rng();
      bytes.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, size - bytes.size()));
    }
    // Base64 turns 3 bytes into 4, so the 15 MiB become 20 MiB of text in the JSON body. It is
    // built once, outside the timed rounds.
    std::string body = dump(Json{{"patient_id", pid}, {"filename", "panorama.png"}, {"data_b64", b64encode(bytes)}});
    std::string plain = dir + "/plain.bin", enc = dir + "/enc.bin";
    const char* key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    std::string cmd_enc = std::string("openssl enc -chacha20 -K ") + key + " -iv 00000000000000000000000000000001 -in " +
                          plain + " -out " + enc;
    std::string cmd_mac = std::string("openssl dgst -sha256 -mac HMAC -macopt hexkey:") + key + " " + enc + " > /dev/null";
    // The same body for a patient that does not exist: refused once the core
    // has read and parsed it, which shows what the route itself adds.
    std::string refused = dump(Json{{"patient_id", 999999}, {"filename", "panorama.png"}, {"data_b64", b64encode(bytes)}});
    std::vector<double> up, down, both, ref, parse_only;
    for (int r = 0; r < rounds; ++r) {
      auto tp = Clock::now();
      // A 400 is the expected answer here. Any other status would mean that the time does not
      // stand for reading and parsing alone, so the run stops.
      if (request(port, "POST", "/api/attachments", token, refused).status != 400) throw std::runtime_error("not refused");
      parse_only.push_back(ms_since(tp));

      // t0 spans the upload and the download, t1 the download alone. Both times are taken before
      // the bytes are compared, so the check costs neither of them anything.
      auto t0 = Clock::now();
      int64_t id = Json::parse(ok(request(port, "POST", "/api/attachments", token, body), "upload").body)["id"];
      up.push_back(ms_since(t0));
      auto t1 = Clock::now();
      Reply d = ok(request(port, "GET", "/api/attachments/" + std::to_string(id), token), "download");
      down.push_back(ms_since(t1));
      both.push_back(ms_since(t0));
      if (d.body != bytes) throw std::runtime_error("download differs");

      t0 = Clock::now();
      {
        // The inner block closes the file, and so flushes it, before openssl opens it by name. The
        // HMAC runs after the cipher because it reads the cipher's output file.
        std::ofstream f(plain, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      run(cmd_enc.c_str());
      run(cmd_mac.c_str());
      ref.push_back(ms_since(t0));
    }
    std::printf("### 15 MiB attachment, upload + download, against openssl on the same bytes\n\n");
    std::printf("| | median of %d |\n|---|---|\n", rounds);
    std::printf("| server: POST /api/attachments (base64 in JSON, decode, sniff, encrypt, write, row) | %.0f ms |\n", median(up));
    std::printf("| of which the core reading and parsing the 20 MiB JSON body (the same body refused for an unknown patient) | %.0f ms |\n", median(parse_only));
    std::printf("| server: GET /api/attachments/<id> (read, verify, decrypt, send) | %.0f ms |\n", median(down));
    // This is the median of the sums measured per round, so it need not equal the upload and
    // download medians added together.
    std::printf("| **server: upload + download** | **%.0f ms** |\n", median(both));
    std::printf("| reference: file write + `openssl enc -chacha20` + `openssl dgst -sha256 -hmac` | %.0f ms |\n", median(ref));
    std::printf("| ratio (aim: at most 2) | %.2f |\n\n", median(both) / median(ref));

    // ---- 2. peak memory of 4 uploads at once
    double idle = srv.status_mib("VmRSS:");
    srv.reset_peak();
    std::vector<std::thread> ts;
    // request() opens a connection of its own for each thread, so the four uploads can overlap.
    // The threads share body and token by reference and do not change them.
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ok(request(port, "POST", "/api/attachments", token, body), "upload"); });
    for (auto& t : ts) t.join();
    double peak = srv.status_mib("VmHWM:");
    // The same four bodies refused after the parse: the core's share of the peak.
    double idle2 = srv.status_mib("VmRSS:");
    // Without a second reset the peak of the stored uploads would still stand and hide the lower
    // one of the refused bodies.
    srv.reset_peak();
    // The threads have been joined, so they may be destroyed; clearing a vector that holds a
    // running std::thread would end the program.
    ts.clear();
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { request(port, "POST", "/api/attachments", token, refused); });
    for (auto& t : ts) t.join();
    double peak2 = srv.status_mib("VmHWM:");
    std::printf("### Server memory during 4 simultaneous 15 MiB uploads\n\n");
    std::printf("| | resident before | peak during | peak above before | aim (below 4 x 3 x 15 MiB) |\n|---|---|---|---|---|\n");
    std::printf("| 4 uploads stored | %.0f MiB | %.0f MiB | %.0f MiB | 180 MiB |\n", idle, peak, peak - idle);
    std::printf("| the same 4 bodies read and parsed, then refused (unknown patient) | %.0f MiB | %.0f MiB | %.0f MiB | |\n\n",
                idle2, peak2, peak2 - idle2);

    // ---- 3. a patient file with 32 teeth, 2,000 history rows, 300 records
    const char* statuses[] = {"filling", "root", "crown", "needs", "implant", "extracted", "healthy"};
    // Fills in 11 to 18, 21 to 28, 31 to 38 and 41 to 48: four groups of eight, 32 names in all.
    std::vector<std::string> teeth;
    for (int q = 1; q <= 4; ++q)
      for (int p = 1; p <= 8; ++p) teeth.push_back(std::to_string(q * 10 + p));
    // 2,000 writes over 32 teeth touch each tooth 62 or 63 times. When a tooth comes round again i
    // has grown by 32, which moves the status on by 32 % 7 = 4 places, so each write changes the
    // tooth's status instead of repeating it.
    for (int i = 0; i < 2000; ++i)
      ok(request(port, "PUT", "/api/teeth?patient=" + std::to_string(pid), token,
                 dump(Json{{"tooth", teeth[i % 32]}, {"status", statuses[i % 7]}, {"surfaces", Json::array({"occlusal"})}})),
         "tooth");
    // i % 3 deals out the kinds evenly, 100 records of each, and the number at the end of the text
    // makes each record different.
    for (int i = 0; i < 300; ++i)
      ok(request(port, "POST", "/api/records", token,
                 dump(Json{{"patient_id", pid},
                           {"kind", i % 3 == 0 ? "prescription" : i % 3 == 1 ? "diagnosis" : "note"},
                           {"text", "التهاب عصب حاد في الضرس ٣٦ مع ألم عند المضغ، يحتاج علاج جذور — زيارة " + std::to_string(i)},
                           {"med", "أموكسيسيلين ٥٠٠ مجم"}, {"dose", "كبسولة كل ٨ ساعات"},
                           {"instructions", "بعد الأكل لمدة ٥ أيام، مع مضمضة بالماء والملح"}})),
         "record");
    std::string q = "?patient=" + std::to_string(pid);
    // The order counts: the separate measurement below picks the records by their index, 2.
    std::vector<std::string> targets = {"/api/patients/" + std::to_string(pid), "/api/teeth" + q, "/api/records" + q,
                                        "/api/attachments" + q};
    std::vector<double> file, recs;
    size_t reply_bytes = 0;
    for (int r = 0; r < loads + 5; ++r) {
      auto t0 = Clock::now();
      // Set back in each round, so the size printed at the end is that of one opening of the file
      // and not the sum of them.
      reply_bytes = 0;
      for (const auto& t : targets) reply_bytes += ok(request(port, "GET", t, token), "load").body.size();
      if (r >= 5) file.push_back(ms_since(t0));  // the first rounds warm the caches
      // The records are fetched a second time for their own figure. That request lies outside the
      // time of the four reads, which is already stored.
      t0 = Clock::now();
      ok(request(port, "GET", targets[2], token), "records");
      if (r >= 5) recs.push_back(ms_since(t0));
    }
    std::printf("### Opening a patient file: 32 charted teeth, 2,000 history rows, 300 records\n\n");
    std::printf("| | median | p99 |\n|---|---|---|\n");
    std::printf("| the four reads of the file in turn (patient, teeth, records, attachments; %.0f kB) | %.2f ms | %.2f ms |\n",
                reply_bytes / 1e3, median(file), pct(file, 0.99));
    std::printf("| of which GET /api/records (300 records, text and instructions decrypted) | %.2f ms | %.2f ms |\n\n",
                median(recs), pct(recs, 0.99));
    std::printf("%d rounds after 5 warm-up rounds, a fresh connection per request.\n", loads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chart_load: %s\n", e.what());
    rc = 1;
  }
  fs::remove_all(dir);
  return rc;
}
