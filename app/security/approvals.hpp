// Approvals of sensitive actions: money changes and a few deletions made by
// junior roles are stored as pending requests instead of running, and run
// later, with the approver's session, when an approver accepts them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/core.hpp"

namespace odx {

// The request header that lets a replay of an approved request through:
// "<row id>:<one-time secret>".
inline constexpr const char* APPROVAL_HEADER = "X-Odonix-Approval";
// Decided rows stay in the lists this long after they were created.
inline constexpr int64_t APPROVALS_HISTORY = 604800;
inline constexpr int APPROVALS_LIST_LIMIT = 200;

// Which rule holds a write, if any: its kind, the permission a requester
// needs for the rule to apply, and the role (besides the approvers) that is
// exempt and may also decide ("" for none).
struct ApprovalRule {
  std::string kind, perm, extra_role;
};
// The rule of the table for a method and a normalised path (the lab-cost test
// is not part of it: it needs the body and the stored order).
std::optional<ApprovalRule> approval_rule(const std::string& method, const std::string& path);
// The lab-cost test for writes no rule holds: whether a lab-order write
// changes what the clinic owes its lab (a cancelled order counts as cost 0).
bool lab_cost_needs_approval(Conn& c, const std::string& method, const std::string& path, const Json& body);
// Amounts in summaries: thousands separated by commas, no decimals; a value
// that is not a number is shown as given.
std::string fmt_amount(const Json& v);
// The JSON text stored for a request: keys sorted at every level, non-ASCII
// kept as it is.
std::string sorted_body_text(const Json& body);

// Fills the interceptor slot and adds the "approvals" route table.
void init_approvals(Core& core);
// pending_actions and its index (create-if-missing).
void setup_approvals_schema(Conn& c);

}  // namespace odx
