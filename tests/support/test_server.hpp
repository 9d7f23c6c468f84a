// A real server on an ephemeral loopback port with a temporary data folder,
// started in this process so tests can also fix the clock.
#pragma once
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "startup.hpp"

namespace odx::test {

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
};

class TestServer {
 public:
  // env entries override the defaults (port 0, data under the temp folder).
  // The program folder holds a small static client and a file outside it.
  explicit TestServer(std::map<std::string, std::string> env = {}, bool start_now = true);
  ~TestServer();
  void start();

  TempDir dir;
  std::string program_dir;
  std::ostringstream out;  // what the server printed
  std::unique_ptr<Server> server;
  int port() const { return server->port(); }
  Core& core() { return server->core(); }

 private:
  std::thread thread_;
};

// Writes text to a file, creating parent folders.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

}  // namespace odx::test
