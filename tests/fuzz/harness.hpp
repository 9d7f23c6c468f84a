// What the fuzz targets share: a server core with every component wired, a
// stream that reads from memory, and the loop a connection runs.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "components.hpp"
#include "core/errors.hpp"
#include "core/handler.hpp"
#include "core/schema.hpp"

namespace fuzz {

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

// One core per fuzzing process. With the components wired, bodies reach the
// JSON reader the way a real request's do (no session exists, so every route
// stops at its login check, after the body is read); without them, every API
// path is unknown and the body limit is small, as the first target always ran.
inline odx::Core& make_core(bool wired) {
  std::string dir = std::filesystem::temp_directory_path() /
                    ("odonix-fuzz-" + std::to_string(getpid()) + (wired ? "-wired" : ""));
  std::filesystem::create_directories(dir + "/app/static");
  std::string data = dir + "/data";
  odx::Config cfg = odx::load_config(dir + "/app", [&](const char* n) -> const char* {
    if (std::string(n) == "ODONIX_DATA") return data.c_str();
    if (std::string(n) == "ODONIX_MAX_BODY" && !wired) return "4096";
    return nullptr;
  });
  odx::prepare_data_dirs(cfg);
  auto* core = new odx::Core(cfg);
  if (wired) odx::init_components(*core);
  auto lease = core->db();
  odx::init_core_schema(*lease);
  if (wired) odx::setup_component_schemas(*core, *lease);
  return *core;
}

inline odx::Core& core(bool wired) {
  static odx::Core& plain = make_core(false);
  if (!wired) return plain;
  static odx::Core& full = make_core(true);
  return full;
}

// The bytes as one connection: parse a head, handle, repeat; the head is
// read from the buffer and a body from the stream, as the server does.
inline void run_connection(const std::string& in, bool wired) {
  odx::Core& c = core(wired);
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
}

// The JSON body reader on its own.
inline void read_body(const std::string& body) {
  odx::Request req;
  std::string empty;
  MemoryStream io("");
  odx::H h(core(false), req, io, empty);
  h.raw_body = body;
  try {
    (void)h.read_json();
  } catch (const odx::BadInput&) {
  }
}

}  // namespace fuzz
