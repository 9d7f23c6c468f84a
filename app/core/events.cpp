/*
 * Fans messages out to subscriber queues and keeps short-lived tickets that stand for a session
 * token. broadcast copies one text into each subscribed queue, and the holder of a queue pops from
 * it at its own pace.
 */
#include "core/events.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace odx {

void EventQueue::push(std::string msg) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    q_.push_back(std::move(msg));
  }
  // Notified after unlocking, so the woken reader finds the mutex free.
  cv_.notify_one();
}

std::optional<std::string> EventQueue::pop(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  // The condition is tested first, so a message already queued returns without waiting, and a
  // spurious wake-up goes back to waiting.
  if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !q_.empty(); }))
    return std::nullopt;
  std::string m = std::move(q_.front());
  q_.pop_front();
  return m;
}

std::shared_ptr<EventQueue> EventHub::subscribe() {
  auto q = std::make_shared<EventQueue>();
  std::lock_guard<std::mutex> lk(mu_);
  clients_.push_back(q);
  return q;
}

// Until this is called the hub keeps filling the queue; afterwards the caller's shared_ptr still
// keeps it alive.
void EventHub::unsubscribe(const std::shared_ptr<EventQueue>& q) {
  std::lock_guard<std::mutex> lk(mu_);
  clients_.remove(q);
}

void EventHub::broadcast(const std::string& type, const Json& payload) {
  Json msg = Json::object();
  msg["type"] = type;
  // A payload that is not an object is replaced by an empty one.
  msg["payload"] = payload.is_object() ? payload : Json::object();
  std::string text = dump(msg, JsonAscii::escaped);
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& q : clients_) q->push(text);
}

size_t EventHub::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return clients_.size();
}

std::string TicketStore::issue(const std::string& token) {
  std::string t = random_hex(24);
  int64_t now = now_ts();
  std::lock_guard<std::mutex> lk(mu_);
  // Tickets never presented are dropped once expired, so the map stays small.
  for (auto it = map_.begin(); it != map_.end();)
    it = it->second.expires <= now ? map_.erase(it) : std::next(it);
  // Issued at 1000, a ticket expires at 1060: take accepts it at 1059 and refuses it at 1060.
  map_[t] = Entry{token, now + 60};
  return t;
}

std::optional<std::string> TicketStore::take(const std::string& ticket) {
  Entry e;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = map_.find(ticket);
    if (it == map_.end()) return std::nullopt;
    e = std::move(it->second);
    // Erased under the same lock as the lookup, even if expired, so two callers cannot both use
    // one ticket.
    map_.erase(it);
  }
  if (e.expires <= now_ts()) return std::nullopt;
  return e.token;
}

size_t TicketStore::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return map_.size();
}

}  // namespace odx
