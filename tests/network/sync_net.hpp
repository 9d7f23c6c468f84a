// Several installations on loopback for sync tests: each a real server with
// its own data folder, key folder and port; the first one is the hub that
// issues keys, the others sync with it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "network/sync.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {

struct Site {
  TestServer s;
  Api api{s.port(), "127.0.0.1", {}};
  std::string owner;  // session token of the owner
  int64_t owner_id = 0;
  explicit Site(const std::string& owner_name = "boss") {
    owner_id = seed_user(s.core(), owner_name, "owner");
    owner = seed_session(s.core(), owner_id);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(const_cast<TestServer&>(s).port()); }
  Reply call(const std::string& m, const std::string& target, const std::optional<Json>& body = std::nullopt) {
    return api.call(m, target, body, owner);
  }
  // POST that must succeed; its answer.
  Json post(const std::string& target, const Json& body) {
    Reply r = call("POST", target, body);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.status == 200 ? r.json() : Json::object();
  }
  int64_t patient(const std::string& name, const Json& extra = Json::object()) {
    Json b = extra;
    b["name"] = name;
    return post("/api/patients", b).value("id", int64_t(0));
  }
  // A plain hub key issued here.
  std::string issue_key(const std::string& name = "branch") {
    Reply r = call("POST", "/api/sync/keys", Json{{"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["key"];
  }
  void connect(const std::string& hub_url, const std::string& key) {
    Reply r = call("PUT", "/api/sync/config", Json{{"url", hub_url}, {"key", key}, {"enabled", false}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Json sync() { return sync_once(s.core()); }
  Json q(const std::string& sql, const Params& p = {}) { return s.core().db()->query(sql, p); }
  Json one(const std::string& sql, const Params& p = {}) {
    auto r = s.core().db()->one(sql, p);
    return r ? *r : Json();
  }
  int64_t count(const std::string& sql, const Params& p = {}) {
    return s.core().db()->scalar(sql, p).get<int64_t>();
  }
  int64_t state(const char* k) { return count("SELECT v FROM sync_state WHERE k=?", {k}); }
};

// Runs one statement on a site's database and commits it.
inline void exec(Site& s, const std::string& sql, const Params& p = {}) {
  auto c = s.s.core().db();
  c->exec(sql, p);
  c->commit();
}

// hub + n clients, each client configured with its own key.
struct Net {
  std::vector<std::unique_ptr<Site>> sites;
  explicit Net(int clients) {
    sites.push_back(std::make_unique<Site>());
    for (int i = 0; i < clients; ++i) {
      sites.push_back(std::make_unique<Site>());
      sites.back()->connect(hub().url(), hub().issue_key("branch " + std::to_string(i + 1)));
    }
  }
  Site& hub() { return *sites[0]; }
  Site& client(int i) { return *sites[i + 1]; }
  // One pass of the client, which must succeed.
  Json sync(int i) {
    Json r = client(i).sync();
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r;
  }
};

}  // namespace odx::test
