// Feeds arbitrary bytes through the whole request path: head parser, guards,
// framing, body limits, the JSON body reader and routing, as one connection
// would. Replies go nowhere; a crash, a leak or undefined behaviour is a find.
#include <cstdint>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  fuzz::run_connection(in, false);
  fuzz::read_body(in);  // with a body as large as the input
  return 0;
}
