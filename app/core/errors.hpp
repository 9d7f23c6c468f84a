// Error kinds that cross the request handler.
#pragma once
#include <stdexcept>
#include <string>

namespace odx {

// Invalid client input: becomes a 400 reply carrying the message.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The browser went away while we wrote: nothing more is done for the request.
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("client closed the connection") {}
};

}  // namespace odx
