// A real server with one signed-in user of every role, for tests that act as
// the different members of a clinic's staff, and the same clinic with two
// patients on file.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/api.hpp"
#include "support/test_server.hpp"

namespace odx::test {

inline constexpr const char* kStaffRoles[] = {"owner",     "doctor",     "receptionist",
                                              "assistant", "accountant", "branch_manager"};

struct Staffed {
  TestServer s;
  Api api{s.port(), "127.0.0.1", {}};
  std::map<std::string, std::string> tok;  // role -> session token
  std::map<std::string, int64_t> uid;      // role -> user id

  // Users are "u_<role>"; with a title each one's full name is title + role.
  // Sessions outlive any clock a test sets.
  explicit Staffed(std::map<std::string, std::string> env = {}, const std::string& title = "")
      : s(std::move(env)) {
    for (const char* role : kStaffRoles) {
      Json extra = title.empty() ? Json::object() : Json{{"full_name", title + role}};
      uid[role] = seed_user(s.core(), std::string("u_") + role, role, "pass-1234", extra);
      tok[role] = seed_session(s.core(), uid[role], kLongSession);
    }
  }
  Reply call(const std::string& method, const std::string& target, const std::optional<Json>& body = std::nullopt,
             const std::string& role = "owner") {
    return api.call(method, target, body, tok[role]);
  }

  static constexpr int64_t kLongSession = 3650LL * 86400;
};

// A staffed clinic with two patients on file, entered by the owner: Salma
// (phone 0100), whom the tests act on, and Omar, whom her lists must leave out.
struct TwoPatientClinic : Staffed {
  int64_t pid = 0, other = 0;

  explicit TwoPatientClinic(std::map<std::string, std::string> env = {}, const std::string& title = "")
      : Staffed(std::move(env), title) {
    pid = add_patient(Json{{"name", "Salma"}, {"phone", "0100"}});
    other = add_patient(Json{{"name", "Omar"}});
  }
  // A new patient through the API; its id. A refusal throws, failing the test
  // that needed the patient.
  int64_t add_patient(const Json& body) {
    Reply r = call("POST", "/api/patients", body);
    if (r.status != 200) throw std::runtime_error("patient not added: " + r.body);
    return r.json()["id"].get<int64_t>();
  }
};

}  // namespace odx::test
