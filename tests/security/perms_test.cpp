// Effective permissions: role defaults, allow/deny overrides and the owner.
#include <gtest/gtest.h>

#include "security/access.hpp"

namespace odx {
namespace {

// Builds user rows in memory and compares the permissions computed from them with sets spelled out
// in the tests. A role supplies the starting set, the allow list adds to it and the deny list is
// taken away last, except for the owner, who keeps the full set. Overrides are passed as JSON
// text, not arrays, and a null argument leaves its column out of the row. The closing test checks
// which fields of a full row reach the public view.
Json user(const std::string& role, const Json& allow = nullptr, const Json& deny = nullptr) {
  Json u = {{"id", 7}, {"username", "u"}, {"role", role}};
  if (!allow.is_null()) u["perms_allow"] = allow;
  if (!deny.is_null()) u["perms_deny"] = deny;
  return u;
}

TEST(Permissions, RoleDefaultsFollowTheTable) {
  struct Case {
    const char* role;
    PermSet want;
  };
  // The empty last set shows that a role without defaults yields no permissions and no error.
  const Case cases[] = {
      {"assistant", {"inventory.write", "lab", "queue.write"}},
      {"accountant",
       {"employees.read", "expenses.write", "finance.read", "inventory.write", "payments.write",
        "payroll.read", "payroll.write", "profit.read", "reports.read"}},
      {"doctor",
       {"appointments.write", "attachments.write", "clinical.read", "inventory.write", "lab",
        "patients.delete", "patients.medical", "patients.write", "queue.write", "treatments.write",
        "whatsapp.send"}},
      {"janitor", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(role_perms(c.role), c.want) << c.role;
  // No role but the owner holds a sensitive permission by default.
  for (const char* role : ROLES) {
    if (std::string(role) == "owner") continue;
    for (const char* s : SENSITIVE_PERMS) EXPECT_FALSE(role_perms(role).count(s)) << role << " " << s;
  }
  EXPECT_EQ(role_perms("owner").size(), PERMS.size());
  // The total is fixed, so adding or removing a permission has to be matched here.
  EXPECT_EQ(PERMS.size(), 29u);
}

TEST(Permissions, OverridesAddAndRemoveAndDenyWins) {
  PermSet base = role_perms("receptionist");
  struct Case {
    const char* name;
    Json allow, deny;
    PermSet added, removed;
  };
  // Where a name is in both lists, added and removed stay empty and the result must equal the
  // plain defaults. The text {"a": 1} is valid JSON but not a list, and counts as empty just like
  // broken text.
  const Case cases[] = {
      {"allow and deny", R"(["audit.read"])", R"(["patients.write"])", {"audit.read"},
       {"patients.write"}},
      {"name in both lists is denied", R"(["audit.read"])", R"(["audit.read"])", {}, {}},
      {"unknown names are ignored", R"(["no.such", "audit.read"])", R"(["also.none"])",
       {"audit.read"}, {}},
      {"unreadable text is the empty set", "not json", "{\"a\": 1}", {}, {}},
      {"empty text", "", "", {}, {}},
  };
  for (const Case& c : cases) {
    // The expectation starts from the live defaults, so a change to the receptionist's role does
    // not by itself break these cases.
    PermSet want = base;
    for (const auto& p : c.added) want.insert(p);
    for (const auto& p : c.removed) want.erase(p);
    Json u = user("receptionist", c.allow, c.deny);
    EXPECT_EQ(user_perms(&u), want) << c.name;
  }
}

TEST(Permissions, OwnerKeepsEverythingAndNoUserHasNothing) {
  Json owner = user("owner", "[]", R"(["users.admin", "backup.admin"])");
  EXPECT_EQ(user_perms(&owner), all_perms());
  EXPECT_TRUE(has_perm(owner, "users.admin"));
  EXPECT_TRUE(user_perms(nullptr).empty());
  // The role brings no defaults of its own, yet the allow list still counts.
  Json stranger = user("visitor", R"(["lab"])");
  EXPECT_EQ(user_perms(&stranger), PermSet{"lab"});
}

TEST(Permissions, PublicUserCarriesNoSecrets) {
  Json row = {{"id", 3},
              {"username", "sara"},
              {"pw_hash", "$argon2id$..."},
              {"pw_salt", "abcd"},
              {"pw_algo", "argon2id"},
              {"role", "doctor"},
              {"full_name", "Sara"},
              {"active", 1},
              {"created_at", 100},
              {"token_version", 4},
              {"recovery_hash", "x"},
              {"recovery_lookup", "y"},
              {"recovery_updated_at", 5},
              {"pw_updated_at", 6},
              {"perms_allow", R"(["audit.read"])"},
              {"perms_deny", "[]"}};
  Json pub = public_user(row);
  std::vector<std::string> keys;
  for (auto it = pub.begin(); it != pub.end(); ++it) keys.push_back(it.key());
  // Comparing the whole list makes any extra column fail, not just the known secrets. Order counts
  // too: the row has role before full_name, the public form has it after.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "full_name", "role", "active",
                                            "created_at", "last_login", "perms"}));
  EXPECT_TRUE(pub["last_login"].is_null());  // a missing column reads as null
  EXPECT_TRUE(pub["perms"].is_array());
  // The list holds effective permissions, so a name granted only through perms_allow must appear
  // in it.
  EXPECT_NE(std::find(pub["perms"].begin(), pub["perms"].end(), Json("audit.read")),
            pub["perms"].end());
}

}  // namespace
}  // namespace odx
