// Self-service password and recovery routes, user administration, per-user
// permission overrides, and the rule that security changes end sessions.
#include <gtest/gtest.h>

#include <functional>

#include "core/clock.hpp"
#include "security/access.hpp"
#include "security/accounts.hpp"
#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {
namespace {

// Exercises the account routes as an owner, as a manager and as the users themselves, then checks
// replies against the rows in users, sessions and audit. The fixture gives each test its own
// server with one owner signed in, and requests go through as() or as_owner(), so that cases
// differ just in token, method, path and body. Several tests are tables of cases run on one
// server, where a refused case must leave the data as it was for the cases after it. Whether a
// session still lives is asked through me(), which sends a real request with its token.
const char kOwnerOnly[] = "only the owner can manage owner accounts";

// srv must be declared before api, which takes its port. SetUp runs before each body, so the owner
// "boss" counts in any total over users.
struct UsersTest : ::testing::Test {
  TestServer srv;
  Api api{srv.port(), "127.0.0.1", {}};
  int64_t owner = 0;
  std::string owner_tok;
  void SetUp() override {
    owner = seed_user(srv.core(), "boss", "owner");
    owner_tok = seed_session(srv.core(), owner);
  }
  void TearDown() override { set_test_clock(std::nullopt); }

  // Without a body argument the request is sent with no JSON at all, which is not the same as
  // sending an empty object.
  Reply as(const std::string& tok, const std::string& method, const std::string& path,
           const std::optional<Json>& body = std::nullopt) {
    return api.call(method, path, body, tok);
  }
  Reply as_owner(const std::string& method, const std::string& path,
                 const std::optional<Json>& body = std::nullopt) {
    return as(owner_tok, method, path, body);
  }
  // Returns the status itself: 200 while the token's session is valid, 401 once it has ended.
  int me(const std::string& tok) { return as(tok, "GET", "/api/auth/me").status; }
  // Reads the table directly, so it also finds soft-deleted users that the routes answer with 404.
  // The id must exist, because the result is dereferenced unchecked.
  Json user_row(int64_t id) { return *row(srv.core(), "users", id); }
  std::string uri(int64_t id, const std::string& tail = "") {
    return "/api/users/" + std::to_string(id) + tail;
  }
};

TEST_F(UsersTest, SetRecoveryAndChangePasswordNeedTheCurrentPassword) {
  int64_t sara = seed_user(srv.core(), "sara", "doctor", "old-pass-1");
  std::string tok = seed_session(srv.core(), sara);

  Reply wrong = as(tok, "POST", "/api/auth/set-recovery", Json{{"current_password", "old-pass-2"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json()["error"], "current password is wrong");
  Reply set = as(tok, "POST", "/api/auth/set-recovery", Json{{"current_password", "old-pass-1"}});
  ASSERT_EQ(set.status, 200) << set.body;
  std::string code = set.json()["recovery_code"];
  // The row is compared with a value derived from the code the client received, so the two must
  // belong together.
  EXPECT_EQ(user_row(sara)["recovery_lookup"], recovery_lookup(*srv.core().db(), code));
  EXPECT_EQ(user_row(sara)["pw_algo"], "pbkdf2");  // a password check here never upgrades
  // Setting a recovery code leaves the session alone, unlike the password change below.
  EXPECT_EQ(me(tok), 200);

  // The second entry gives the right current password, so its 400 concerns the new one: "short"
  // has five characters, one below the minimum.
  const std::pair<Json, std::pair<int, const char*>> refusals[] = {
      {{{"current", "old-pass-2"}, {"new", "new-pass-1"}}, {403, "current password is wrong"}},
      {{{"current", "old-pass-1"}, {"new", "short"}}, {400, "password must be at least 6 characters"}},
  };
  for (const auto& [body, want] : refusals) {
    Reply r = as(tok, "POST", "/api/auth/change-password", body);
    EXPECT_EQ(r.status, want.first);
    EXPECT_EQ(r.json()["error"], want.second);
  }
  Reply ok = as(tok, "POST", "/api/auth/change-password", Json{{"current", "old-pass-1"}, {"new", "new-pass-1"}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["note"], "all sessions invalidated - login again");
  EXPECT_EQ(me(tok), 401);  // the token used for the call ends at once
  // api.login() gives an empty string when it obtains no token, so this line means refused and the
  // next means accepted.
  EXPECT_EQ(api.login("sara", "old-pass-1"), "");
  EXPECT_NE(api.login("sara", "new-pass-1"), "");
}

TEST_F(UsersTest, EverySecurityChangeEndsTheUsersSessions) {
  // One change to an account and its expected effect on the sessions. act returns the reply of its
  // last request, and that one must succeed.
  struct Case {
    const char* name;
    std::function<Reply(int64_t id, const std::string& tok)> act;
    bool session_survives;
  };
  // The returned function holds its own copy of body, because the Json passed in is a temporary
  // that is gone before the function runs.
  auto put = [&](const Json& body) {
    return [this, body](int64_t id, const std::string&) { return as_owner("PUT", uri(id), body); };
  };
  // Sending the same role again still ends the sessions, although nothing changes. An unknown role
  // next to a null full name is answered with 200 but not applied, so there the sessions stay.
  const Case cases[] = {
      {"deactivated and reactivated",
       [&](int64_t id, const std::string& t) {
         // Switching the account on again matters: with an active account, a 401 afterwards shows
         // that the session itself ended and not just that the user was inactive.
         as_owner("PUT", uri(id), Json{{"active", false}});
         return as_owner("PUT", uri(id), Json{{"active", true}});
       },
       false},
      {"password set by an administrator", put(Json{{"password", "set-by-admin"}}), false},
      {"role changed", put(Json{{"role", "doctor"}}), false},
      {"same role sent again", put(Json{{"role", "receptionist"}}), false},
      {"renamed", put(Json{{"username", "renamed-user"}}), false},
      {"deleted", [&](int64_t id, const std::string&) { return as_owner("DELETE", uri(id)); }, false},
      {"own password change",
       [&](int64_t, const std::string& t) {
         // This is the one change the user makes, with the token that is about to end; "pass-1234"
         // is the password seeded below.
         return as(t, "POST", "/api/auth/change-password", Json{{"current", "pass-1234"}, {"new", "pass-5678"}});
       },
       false},
      {"full name only", put(Json{{"full_name", "New Name"}}), true},
      {"null full name and an invalid role", put(Json{{"full_name", nullptr}, {"role", "janitor"}}), true},
      {"new recovery code", put(Json{{"recovery_code", true}}), true},
      {"permissions changed",
       [&](int64_t id, const std::string&) { return as_owner("PUT", uri(id, "/perms"), Json{{"perms", {"lab"}}}); },
       true},
  };
  int n = 0;
  std::map<std::string, int64_t> ids;
  for (const Case& c : cases) {
    // Each case gets a new user, and its id is kept under the case name for the checks after the
    // loop. The seeded override makes it visible whether a role change drops it.
    int64_t id = ids[c.name] = seed_user(srv.core(), "target" + std::to_string(++n), "receptionist", "pass-1234",
                           Json{{"perms_allow", R"(["audit.read"])"}});
    std::string tok = seed_session(srv.core(), id);
    std::string other = seed_session(srv.core(), id);
    Reply r = c.act(id, tok);
    EXPECT_EQ(r.status, 200) << c.name << " " << r.body;
    int want = c.session_survives ? 200 : 401;
    EXPECT_EQ(me(tok), want) << c.name;
    EXPECT_EQ(me(other), want) << c.name;  // every session of the user, not only the caller's
    if (!c.session_survives) {
      // The rows must be gone, not merely refused, so that nothing could bring the old tokens back
      // to life.
      EXPECT_EQ(srv.core().db()->scalar("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {id}), 0) << c.name;
    }
  }
  // The owner made most of these changes, and his own session must not end with those of the users
  // he changed.
  EXPECT_EQ(me(owner_tok), 200);
  // Re-sending the role kept the overrides; a real change started from the new role's defaults.
  EXPECT_EQ(user_row(ids["same role sent again"])["perms_allow"], R"(["audit.read"])");
  // The account is now a doctor with no overrides, so a permission granted to the receptionist
  // does not follow into the new role.
  EXPECT_EQ(user_row(ids["role changed"])["perms_allow"], "");
  EXPECT_EQ(user_row(ids["role changed"])["role"], "doctor");
  // The invalid role was dropped without an error, so the stored one must be unchanged.
  EXPECT_EQ(user_row(ids["null full name and an invalid role"])["role"], "receptionist");
}

TEST_F(UsersTest, OnlyTheOwnerManagesOwnerAccounts) {
  Core& core = srv.core();
  // The manager is granted users.admin explicitly, so the 403 answers below come from the rule
  // about owners and not from a missing permission.
  int64_t manager = seed_user(core, "manager", "branch_manager", "pass-1234",
                              Json{{"perms_allow", R"(["users.admin"])"}});
  std::string mtok = seed_session(core, manager);
  // A second owner exists throughout, so the refusals to demote or delete oneself do not depend on
  // being the last owner.
  int64_t owner2 = seed_user(core, "owner2", "owner");
  int64_t clerk = seed_user(core, "clerk", "receptionist");
  struct Case {
    const char* name;
    std::string tok, method, path;
    std::optional<Json> body;
    int status;
    const char* error;
  };
  // The cases share these accounts, and all of them are refused. If one went through, later rows
  // could fail for the wrong reason, such as an owner already deleted.
  const Case cases[] = {
      {"create an owner", mtok, "POST", "/api/users",
       Json{{"username", "new-owner"}, {"password", "pass-1234"}, {"role", "owner"}}, 403, kOwnerOnly},
      {"edit an owner", mtok, "PUT", uri(owner2), Json{{"full_name", "x"}}, 403, kOwnerOnly},
      {"promote to owner", mtok, "PUT", uri(clerk), Json{{"role", "owner"}}, 403, kOwnerOnly},
      {"delete an owner", mtok, "DELETE", uri(owner2), std::nullopt, 403, kOwnerOnly},
      {"deactivate oneself", owner_tok, "PUT", uri(owner), Json{{"active", false}}, 400,
       "cannot demote or deactivate your own owner account"},
      {"demote oneself", owner_tok, "PUT", uri(owner), Json{{"role", "doctor"}}, 400,
       "cannot demote or deactivate your own owner account"},
      {"delete oneself", owner_tok, "DELETE", uri(owner), std::nullopt, 400, "cannot delete yourself"},
      {"a manager deletes himself", mtok, "DELETE", uri(manager), std::nullopt, 400, "cannot delete yourself"},
      {"unknown user", owner_tok, "PUT", uri(999), Json{{"full_name", "x"}}, 404, "user not found"},
      {"not an id", owner_tok, "DELETE", "/api/users/abc", std::nullopt, 404, "user not found"},
      {"no such method", owner_tok, "POST", uri(clerk), Json::object(), 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    Reply r = as(c.tok, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    // The text is compared too, because several rules answer with the same status: a 400 may mean
    // demoting or deleting oneself.
    EXPECT_EQ(r.json()["error"], c.error) << c.name;
  }
  // "owner2 full" is the name seed_user gave the account, so the refused edit wrote nothing.
  EXPECT_EQ(user_row(owner2)["full_name"], "owner2 full");
  EXPECT_EQ(user_row(owner)["active"], 1);
  // What a non-owner administrator may do.
  EXPECT_EQ(as(mtok, "PUT", uri(clerk), Json{{"role", "doctor"}}).status, 200);
  // The clerk is deleted last, since the role change above needs the account to exist.
  EXPECT_EQ(as(mtok, "DELETE", uri(clerk)).status, 200);
}

TEST_F(UsersTest, CreationValidatesAndNamesStayUnique) {
  Core& core = srv.core();
  int64_t sara = seed_user(core, "sara", "doctor");
  // Marked deleted directly in the table, so the row and its name are still there when new
  // accounts are compared with it.
  seed_user(core, "gone", "doctor", "pass-1234", Json{{"deleted_at", 5}, {"active", 0}});
  // The members of more are merged in last, so they add to the name and password or replace them.
  auto create = [&](const std::string& un, const std::string& pw = "pass-1234", const Json& more = Json::object()) {
    Json b = {{"username", un}, {"password", pw}};
    b.update(more);
    return as_owner("POST", "/api/users", b);
  };
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // The requests are sent while this array is being built, in the order written; the loop below
  // only checks stored replies. When name and password are both bad, the password message wins.
  const Case cases[] = {
      {"short name", create("ab"), "invalid user data"},
      {"unknown role", create("abc", "pass-1234", Json{{"role", "janitor"}}), "invalid user data"},
      {"short password", create("abc", "12345"), "password must be at least 6 characters"},
      {"both wrong: the policy speaks", create("ab", "12345"), "password must be at least 6 characters"},
      {"same name in other case", create(" SARA "), "username exists"},
      {"a deleted account still holds its exact name", create("gone"), "username exists"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, 400) << c.name;
    EXPECT_EQ(c.reply.json()["error"], c.error) << c.name;
  }
  Reply ok = create(" Gone ", "pass-1234", Json{{"full_name", nullptr}});  // other case than the deleted one
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The local variable hides the helper row() for the rest of this test; user_row() still works.
  Json row = user_row(ok.json()["id"]);
  EXPECT_EQ(row["username"], "Gone");
  // No role was sent, so the new account gets this default.
  EXPECT_EQ(row["role"], "receptionist");
  // An explicit null is stored as an empty string and not as NULL.
  EXPECT_EQ(row["full_name"], "");
  EXPECT_EQ(row["pw_algo"], "argon2id");
  EXPECT_EQ(row["recovery_lookup"], recovery_lookup(*core.db(), ok.json()["recovery_code"]));
  // The four are boss, sara, the deleted gone and the new Gone; none of the refused requests added
  // a row.
  EXPECT_EQ(srv.core().db()->scalar("SELECT COUNT(*) FROM users"), 4);

  // Renaming compares with every other account, deleted ones too.
  const std::pair<const char*, const char*> renames[] = {
      {"GONE", "username exists"}, {"gONe", "username exists"}, {"ab", "invalid user data"}};
  // Neither "GONE" nor "gONe" equals a stored name exactly, so these refusals come from comparing
  // without regard to case.
  for (const auto& [name, error] : renames) {
    Reply r = as_owner("PUT", uri(sara), Json{{"username", name}});
    EXPECT_EQ(r.json()["error"], error) << name;
  }
  // The new name is trimmed before it is stored, just as at creation.
  EXPECT_EQ(as_owner("PUT", uri(sara), Json{{"username", "  Sara2 "}}).status, 200);
  EXPECT_EQ(user_row(sara)["username"], "Sara2");
  // A refusal part-way commits nothing: the valid full name below is not kept.
  EXPECT_EQ(as_owner("PUT", uri(sara), Json{{"full_name", "Kept?"}, {"username", "boss"}}).status, 400);
  // The full name came with a taken username in one request, so it must still be the seeded one.
  EXPECT_EQ(user_row(sara)["full_name"], "sara full");
}

TEST_F(UsersTest, ListingAndDeletion) {
  Core& core = srv.core();
  // The allow list is seeded out of order on purpose: the listing below must return it sorted.
  int64_t doc = seed_user(core, "doc", "doctor", "pass-1234",
                          Json{{"perms_allow", R"(["crm", "audit.read"])"}, {"perms_deny", R"(["lab"])"}});
  int64_t clerk = seed_user(core, "clerk", "receptionist");
  std::string clerk_tok = seed_session(core, clerk);
  Reply del = as_owner("DELETE", uri(clerk));
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.json(), Json::parse(R"({"ok": true, "soft_deleted": true})"));
  // Deletion keeps the row and sets two marks, the time and the inactive flag.
  Json gone = user_row(clerk);
  EXPECT_FALSE(gone["deleted_at"].is_null());
  EXPECT_EQ(gone["active"], 0);
  EXPECT_EQ(me(clerk_tok), 401);
  EXPECT_EQ(api.login("clerk", "pass-1234"), "");
  // An edit cannot revive a deleted account, because the route no longer finds it.
  EXPECT_EQ(as_owner("PUT", uri(clerk), Json{{"active", true}}).status, 404);

  Reply list = as_owner("GET", "/api/users");
  ASSERT_EQ(list.status, 200);
  Json j = list.json();
  // Only boss and doc remain; the deleted clerk is left out of the listing.
  ASSERT_EQ(j["users"].size(), 2u);
  EXPECT_EQ(j["users"][0]["id"], owner);
  Json d = j["users"][1];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a list, so an added member fails here as well as a missing or moved
  // one. That makes any column newly sent to clients a deliberate change.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "role", "full_name", "active", "created_at",
                                            "last_login", "perms_allow", "perms_deny", "perms"}));
  EXPECT_EQ(d["id"], doc);
  EXPECT_EQ(d["perms_allow"], Json::parse(R"(["audit.read", "crm"])"));
  EXPECT_EQ(d["perms_deny"], Json::parse(R"(["lab"])"));
  EXPECT_EQ(j["sensitive"], Json::parse(R"(["users.admin", "updates.admin", "backup.admin"])"));
  // A fixed count, so adding or removing a permission means changing this number too.
  EXPECT_EQ(j["all_perms"].size(), 29u);
  // The owner's defaults are the full list in the same order, so a new permission must reach the
  // owner as well.
  EXPECT_EQ(j["role_defaults"]["owner"], j["all_perms"]);
  EXPECT_EQ(j["role_defaults"]["assistant"], Json::parse(R"(["inventory.write", "lab", "queue.write"])"));
  std::vector<std::string> roles;
  for (auto it = j["role_defaults"].begin(); it != j["role_defaults"].end(); ++it) roles.push_back(it.key());
  EXPECT_EQ(roles, (std::vector<std::string>{"owner", "doctor", "receptionist", "accountant", "assistant",
                                             "branch_manager"}));
  auto c = core.db();
  // The audit table keeps entity_id as text, hence the conversion of the number.
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM audit WHERE action = 'soft_delete' AND entity_id = ?",
                      {std::to_string(clerk)}),
            1);
}

// -------------------------------------------------------------- permissions

TEST_F(UsersTest, GrantingASensitivePermissionNeedsConfirmation) {
  int64_t clerk = seed_user(srv.core(), "clerk", "receptionist");
  // Starting from the role's own set leaves backup.admin as the single difference, so it alone can
  // cause the refusal.
  PermSet wanted = role_perms("receptionist");
  wanted.insert("backup.admin");
  Json body = {{"perms", perm_list(wanted)}};
  // Null stands for leaving the field out. The text "true" and the number 1 must be refused like
  // false, so only a JSON true confirms.
  for (const Json& confirm : {Json(nullptr), Json("true"), Json(1), Json(false)}) {
    Json b = body;
    if (!confirm.is_null()) b["confirm_sensitive"] = confirm;
    Reply r = as_owner("PUT", uri(clerk, "/perms"), b);
    EXPECT_EQ(r.status, 409) << dump(confirm);
    // The reply lists what needs confirming, so a client can ask about exactly those permissions.
    EXPECT_EQ(r.json(), Json::parse(R"({"error": "sensitive permissions need confirmation",
                                        "sensitive": ["backup.admin"]})"));
  }
  // Four refusals must have stored nothing, or the confirmed request below would find the
  // permission already held.
  EXPECT_EQ(user_row(clerk)["perms_allow"], "");
  body["confirm_sensitive"] = true;
  Reply ok = as_owner("PUT", uri(clerk, "/perms"), body);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["added"], Json::parse(R"(["backup.admin"])"));
  // Only the part beyond the role is stored, as JSON text; the receptionist's defaults do not
  // appear.
  EXPECT_EQ(user_row(clerk)["perms_allow"], R"(["backup.admin"])");
  // Already held: the same set again needs no confirmation and changes nothing.
  body.erase("confirm_sensitive");
  // The confirmation depends on what a request adds to the permissions held now, and this one adds
  // nothing.
  Reply same = as_owner("PUT", uri(clerk, "/perms"), body);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.json()["added"], Json::array());
  EXPECT_EQ(same.json()["removed"], Json::array());
}

TEST_F(UsersTest, OverridesAreStoredAsTheDifferenceFromTheRole) {
  int64_t doc = seed_user(srv.core(), "doc", "doctor");
  std::string doc_tok = seed_session(srv.core(), doc);
  // One default is taken away and one foreign permission added, so that both override columns are
  // used.
  PermSet wanted = role_perms("doctor");
  wanted.erase("patients.write");
  wanted.insert("audit.read");
  Reply r = as_owner("PUT", uri(doc, "/perms"), Json{{"perms", perm_list(wanted)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["perms"], perm_list(wanted));
  EXPECT_EQ(r.json()["added"], Json::parse(R"(["audit.read"])"));
  EXPECT_EQ(r.json()["removed"], Json::parse(R"(["patients.write"])"));
  // The allow column holds what the role lacks, and the deny column below holds what the role has
  // but this user does not.
  EXPECT_EQ(user_row(doc)["perms_allow"], R"(["audit.read"])");
  EXPECT_EQ(user_row(doc)["perms_deny"], R"(["patients.write"])");
  // The doctor's session keeps working and the next request sees the change.
  EXPECT_EQ(as(doc_tok, "GET", "/api/audit").status, 200);

  // Reads back the parts and the result: the role's defaults plus allow minus deny must equal
  // perms.
  Json got = as_owner("GET", uri(doc, "/perms")).json();
  EXPECT_EQ(got["role"], "doctor");
  EXPECT_EQ(got["allow"], Json::parse(R"(["audit.read"])"));
  EXPECT_EQ(got["deny"], Json::parse(R"(["patients.write"])"));
  EXPECT_EQ(got["role_defaults"], perm_list(role_perms("doctor")));
  EXPECT_EQ(got["perms"], perm_list(wanted));

  // "ignored" is not a list and would be refused with 400 by itself, so the 200 shows that reset
  // is handled before perms is looked at.
  Reply reset = as_owner("PUT", uri(doc, "/perms"), Json{{"reset", true}, {"perms", "ignored"}});
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.json()["perms"], perm_list(role_perms("doctor")));
  // A reset writes an empty JSON list, while an account without overrides starts with an empty
  // string; code reading the column has to accept both.
  EXPECT_EQ(user_row(doc)["perms_allow"], "[]");
  // The same token now gets 403 and not 401: the session survived, and the permission was looked
  // up anew.
  EXPECT_EQ(as(doc_tok, "GET", "/api/audit").status, 403);
  // The signs are relative to what the user held before each change, so the reset shows the first
  // entry reversed: +audit.read becomes -audit.read.
  Json details = srv.core().db()->query("SELECT detail FROM audit WHERE action = 'permissions' ORDER BY id");
  EXPECT_EQ(details, Json::parse(R"([{"detail": "+audit.read -patients.write"},
                                     {"detail": "reset to role; +patients.write -audit.read"}])"));
}

TEST_F(UsersTest, PermissionRefusals) {
  Core& core = srv.core();
  int64_t owner2 = seed_user(core, "owner2", "owner");
  int64_t doc = seed_user(core, "doc", "doctor");
  int64_t gone = seed_user(core, "gone", "doctor", "pass-1234", Json{{"deleted_at", 5}});
  // The owner has no overrides seeded, and still the effective set is the complete list.
  EXPECT_EQ(as_owner("GET", uri(owner2, "/perms")).json()["perms"], perm_list(all_perms()));
  // Besides the refused method and the ids not found, the rows cover an empty list for an owner, a
  // string in place of a list, a list with one unknown name, and no perms at all. One unknown name
  // refuses the whole list.
  const std::tuple<std::string, std::string, Json, int, const char*> cases[] = {
      {"PUT", uri(owner2, "/perms"), Json{{"perms", Json::array()}}, 400, "the owner always has every permission"},
      {"PUT", uri(doc, "/perms"), Json{{"perms", "lab"}}, 400, "perms must be a list of known permissions"},
      {"PUT", uri(doc, "/perms"), Json{{"perms", {"lab", "no.such"}}}, 400, "perms must be a list of known permissions"},
      {"PUT", uri(doc, "/perms"), Json::object(), 400, "perms must be a list of known permissions"},
      {"DELETE", uri(doc, "/perms"), nullptr, 405, "method not allowed"},
      {"GET", uri(gone, "/perms"), nullptr, 404, "user not found"},
      {"GET", "/api/users/x/perms", nullptr, 404, "user not found"},
  };
  for (const auto& [method, path, body, status, error] : cases) {
    // A null in the table means that no body is sent. Both arms need the type std::optional<Json>,
    // so the second is spelled out.
    Reply r = as_owner(method, path, body.is_null() ? std::nullopt : std::optional<Json>(body));
    EXPECT_EQ(r.status, status) << method << " " << path;
    EXPECT_EQ(r.json()["error"], error) << method << " " << path;
  }
}

// --------------------------------------------------------------- user shape

// Every member name anywhere in a reply.
void collect_keys(const Json& v, std::set<std::string>& out) {
  // Goes down through objects and arrays; any other value ends the recursion without adding
  // anything. The set keeps a name once, however often it occurs.
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.insert(it.key());
      collect_keys(it.value(), out);
    }
  else if (v.is_array())
    for (const Json& e : v) collect_keys(e, out);
}

TEST_F(UsersTest, ClientsNeverSeeHashesSaltsRecoveryDataOrTokenVersions) {
  Core& core = srv.core();
  int64_t doc = seed_user(core, "doc", "doctor", "pass-1234", Json{{"token_version", 7}});
  std::vector<Reply> replies;
  // A real login is used here, so that the reply which hands out a token is examined like the
  // others.
  replies.push_back(api.call("POST", "/api/auth/login", Json{{"username", "doc"}, {"password", "pass-1234"}}));
  std::string tok = replies.back().json()["token"];
  replies.push_back(as_owner("POST", "/api/users", Json{{"username", "new1"}, {"password", "pass-1234"}}));
  replies.push_back(as(tok, "GET", "/api/auth/me"));
  replies.push_back(as_owner("GET", "/api/users"));
  replies.push_back(as_owner("GET", uri(doc, "/perms")));
  replies.push_back(as_owner("PUT", uri(doc, "/perms"), Json{{"perms", {"lab"}}}));
  replies.push_back(as(tok, "GET", "/api/doctors"));
  replies.push_back(as_owner("GET", "/api/audit"));
  // This reply carries a new recovery code, which the client may see; what is derived from it may
  // not appear.
  replies.push_back(as_owner("PUT", uri(doc), Json{{"recovery_code", true}}));

  const std::set<std::string> forbidden = {"pw_hash", "pw_salt", "pw_algo", "token_version", "recovery_hash",
                                           "recovery_lookup", "recovery_updated_at", "pw_updated_at", "token_hash"};
  // Read after the last request, so it includes the hashes those requests wrote, such as the ones
  // for new1 and for the new recovery code.
  Json stored = core.db()->query("SELECT pw_hash, pw_salt, recovery_hash, recovery_lookup FROM users");
  // The column holds the hash of a token, so the token in the login reply is no match and does not
  // trip the check below.
  Json tokens = core.db()->query("SELECT token FROM sessions");
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    std::set<std::string> keys;
    collect_keys(r.json(), keys);
    // Checks member names at any depth, which catches a forbidden field even when its value is
    // empty or null.
    for (const auto& k : forbidden) EXPECT_EQ(keys.count(k), 0u) << k << " in " << r.body;
    // Looks for the stored values themselves, in case one leaks under another name. Strings below
    // 16 characters are skipped, because an empty one is found in any text and a short one could
    // match by chance.
    for (const Json& u : stored)
      for (auto it = u.begin(); it != u.end(); ++it)
        if (it->is_string() && it->get<std::string>().size() >= 16) {
          EXPECT_EQ(r.body.find(it->get<std::string>()), std::string::npos) << it.key() << " in " << r.body;
        }
    for (const Json& t : tokens) EXPECT_EQ(r.body.find(t["token"].get<std::string>()), std::string::npos);
  }
}

}  // namespace
}  // namespace odx::test
