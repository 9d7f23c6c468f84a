/*
 * Runs the server inside the test process, on its own thread and in a throwaway folder. The
 * constructor writes a small program folder, loads the settings from the given map and creates the
 * server; start() then launches the serving thread, and the destructor stops and joins it. The
 * folder is declared first in TestServer, so it is deleted after the server is gone.
 */
#include "support/test_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace odx::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "odonix-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable buffer.
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code remove_all reports failure without throwing, which matters in a destructor.
  fs::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TestServer::TestServer(std::map<std::string, std::string> env, bool start_now) {
  program_dir = dir.path + "/app";
  write_file(program_dir + "/static/index.html", "<!doctype html><title>index</title>");
  write_file(program_dir + "/static/book.html", "<!doctype html><title>book</title>");
  write_file(program_dir + "/static/app.js", "console.log('app');");
  write_file(program_dir + "/static/sw.js", "self.addEventListener('fetch', () => {});");
  write_file(program_dir + "/static/manifest.webmanifest", "{}");
  // The length is explicit because the data begins with a zero byte, where a plain C string would
  // end.
  write_file(program_dir + "/static/favicon.ico", std::string("\0\0\1\0", 4));
  write_file(program_dir + "/static/sub/Style.CSS", "body{}");
  write_file(program_dir + "/secret.txt", "outside the static folder");
  write_file(program_dir + "/static-other/leak.txt", "sibling folder with a shared prefix");
  // try_emplace leaves a value from the caller alone and only fills gaps.
  env.try_emplace("ODONIX_PORT", "0");
  env.try_emplace("ODONIX_DATA", dir.path + "/data");
  Config cfg = load_config(program_dir, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  server = std::make_unique<Server>(std::move(cfg));
  server->core().sse_heartbeat_ms = 300;  // a heartbeat without waiting 20 seconds
  if (start_now) start();
}

// Call it once, and only after passing start_now as false: assigning over a running thread
// terminates the process.
void TestServer::start() {
  server->start(out);
  thread_ = std::thread([this] { server->serve(); });
}

TestServer::~TestServer() {
  // serve() has to return before the join can finish, so stop comes first.
  if (server) server->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace odx::test
