#include "core/router.hpp"

namespace odx {

namespace {

// First match wins. A row names the resource, an optional method and first
// sub-segment, and the slot its owner fills at start-up. Owners that are not
// built yet leave their slot empty and the request falls through to 404.
struct RouteRow {
  const char* resource;
  const char* method;  // nullptr: any
  const char* rid;     // nullptr: any
  const char* slot;
};

const RouteRow kRoutes[] = {
    {"approvals", nullptr, nullptr, "approvals"},
    {"team", nullptr, nullptr, "team"},
    {"clinic", nullptr, nullptr, "clinic"},
    {"auth", nullptr, nullptr, "auth"},
    // "events" POST "ticket" is answered by the core itself
    {"users", nullptr, nullptr, "users"},
    {"export", nullptr, nullptr, "export"},
    {"patients", nullptr, nullptr, "patients"},
    {"restore", "POST", nullptr, "restore"},
    {"appointments", nullptr, nullptr, "appointments"},
    {"sync", nullptr, nullptr, "sync"},
    {"wa", nullptr, nullptr, "wa"},
    {"public", nullptr, "booking", "public.booking"},
    {"booking", nullptr, nullptr, "booking"},
    {"update", nullptr, nullptr, "update"},
    {"pnl", nullptr, nullptr, "pnl"},
    {"board", nullptr, nullptr, "board"},
    {"labs", nullptr, nullptr, "labs"},
    {"lab", nullptr, nullptr, "lab"},
    {"salaries", nullptr, nullptr, "salaries"},
    {"expense-summary", nullptr, nullptr, "expenses.extra"},
    {"supplies", nullptr, nullptr, "expenses.extra"},
    {"leads", nullptr, nullptr, "leads"},
    {"plans", nullptr, nullptr, "plans"},
    {"installments", nullptr, nullptr, "installments"},
    {"treatments", nullptr, nullptr, "money"},
    {"payments", nullptr, nullptr, "money"},
    {"invoices", nullptr, nullptr, "money"},
    {"queue", nullptr, nullptr, "queue"},
    {"teeth", nullptr, nullptr, "chart"},
    {"records", nullptr, nullptr, "chart"},
    {"attachments", nullptr, nullptr, "chart"},
    {"doctors", "GET", nullptr, "doctors"},
    {"cases-report", "GET", nullptr, "reports"},
    {"monthly-report", "GET", nullptr, "reports"},
    {"reports", "GET", nullptr, "reports"},
    {"analytics", "GET", nullptr, "reports"},
    {"audit", "GET", nullptr, "audit"},
    {"settings", nullptr, nullptr, "settings"},
    {"backup", nullptr, "auto", "backup.auto"},
    {"backup", nullptr, "gdrive", "backup.gdrive"},
    // Only the backup paths that exist: any other is refused before its
    // (possibly large) body is read.
    {"backup", nullptr, "", "backup"},
    {"backup", "POST", "export", "backup"},
    {"migrate", "POST", "legacy", "migrate"},
    {"sysstatus", "GET", nullptr, "sysstatus"},
    {"inventory", nullptr, nullptr, "backoffice"},
    {"employees", nullptr, nullptr, "backoffice"},
    {"expenses", nullptr, nullptr, "backoffice"},
    {"payroll", nullptr, nullptr, "backoffice"},
};

}  // namespace

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> out;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string normal_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& s : segments) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

const ApiHandler* find_api_route(const Core& core, const std::string& resource,
                                 const std::string& method, const std::string& rid) {
  for (const RouteRow& r : kRoutes) {
    if (resource != r.resource) continue;
    if (r.method && method != r.method) continue;
    if (r.rid && rid != r.rid) continue;
    // The first row that matches decides, whether or not its owner is present.
    return core.route(r.slot);
  }
  return nullptr;
}

}  // namespace odx
