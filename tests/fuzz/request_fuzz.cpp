// Feeds arbitrary bytes through the whole request path: head parser, guards,
// framing, body limits, the JSON body reader and routing, as one connection
// would. Replies go nowhere; a crash, a leak or undefined behaviour is a find.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/handler.hpp"
#include "core/schema.hpp"

namespace {

class MemoryStream : public odx::Stream {
 public:
  explicit MemoryStream(std::string in) : in_(std::move(in)) { peer_ip_ = "127.0.0.1"; }
  long read_some(char* buf, size_t n) override {
    size_t k = std::min(n, in_.size() - pos_);
    std::copy(in_.data() + pos_, in_.data() + pos_ + k, buf);
    pos_ += k;
    return static_cast<long>(k);
  }
  bool write_all(const char*, size_t) override { return true; }

 private:
  std::string in_;
  size_t pos_ = 0;
};

odx::Core& core() {
  static odx::Core* c = [] {
    std::string dir = std::filesystem::temp_directory_path() / ("odonix-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/app/static");
    odx::Config cfg = odx::load_config(dir + "/app", [&](const char* n) -> const char* {
      static std::string data = dir + "/data";
      static std::string small = "4096";
      if (std::string(n) == "ODONIX_DATA") return data.c_str();
      if (std::string(n) == "ODONIX_MAX_BODY") return small.c_str();
      return nullptr;
    });
    odx::prepare_data_dirs(cfg);
    auto* core = new odx::Core(cfg);
    auto lease = core->db();
    odx::init_core_schema(*lease);
    return core;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  odx::Core& c = core();
  std::string in(reinterpret_cast<const char*>(data), size);
  // the same loop a connection runs: parse a head, handle, repeat
  std::string buf = in;
  MemoryStream io("");
  for (int i = 0; i < 8; ++i) {
    odx::Request req;
    size_t used = 0;
    if (odx::parse_head(buf, req, used) != odx::ParseStatus::done) break;
    buf.erase(0, used);
    odx::H h(c, req, io, buf);
    h.handle();
    if (h.close_connection || !req.keep_alive()) break;
  }
  // the JSON body reader on its own, with a body as large as the input
  odx::Request req;
  std::string empty;
  odx::H h(c, req, io, empty);
  h.raw_body = in;
  try {
    (void)h.read_json();
  } catch (const odx::BadInput&) {
  }
  return 0;
}
