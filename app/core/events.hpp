// Live events: one unbounded queue per open event stream, and the one-use
// tickets that let a browser open a stream without an Authorization header.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json.hpp"

namespace odx {

class EventQueue {
 public:
  void push(std::string msg);
  // Waits up to timeout_ms for a message; nullopt when none came.
  std::optional<std::string> pop(int timeout_ms);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
};

class EventHub {
 public:
  std::shared_ptr<EventQueue> subscribe();
  void unsubscribe(const std::shared_ptr<EventQueue>& q);
  // {"type": ..., "payload": ...} with non-ASCII escaped, into every queue.
  // Never waits on a slow browser: each stream writes on its own thread.
  void broadcast(const std::string& type, const Json& payload = Json::object());
  size_t size();

 private:
  std::mutex mu_;  // guards clients_
  std::list<std::shared_ptr<EventQueue>> clients_;
};

class TicketStore {
 public:
  // Stores a fresh 48-hex ticket for the session token, valid for 60 seconds.
  std::string issue(const std::string& token);
  // Removes the ticket; its token when it was stored and has not expired.
  std::optional<std::string> take(const std::string& ticket);
  size_t size();

 private:
  struct Entry {
    std::string token;
    int64_t expires;
  };
  std::mutex mu_;  // guards map_
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace odx
