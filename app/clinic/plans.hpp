// Treatment plans (priced quotations worked through item by item, each done
// item becoming a treatment), the clinic's price list per treatment type, and
// installment schedules whose dues are paid with ordinary payments linked by
// their sync identity.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "core/core.hpp"

namespace odx {

inline constexpr std::array<const char*, 4> PLAN_STATUSES = {"proposed", "accepted", "completed", "cancelled"};
// The treatment type keys, in the order the money screens list them.
inline constexpr std::array<const char*, 11> TYPES = {"checkup", "filling", "filling_root", "root",
                                                      "extract", "crown",   "implant",      "clean",
                                                      "ortho",   "whiten",  "other"};
// Longest schedule accepted, in monthly dues.
inline constexpr int MAX_INSTALLMENTS = 60;
// Most items one plan may be sent with.
inline constexpr size_t MAX_PLAN_ITEMS = 500;

// Adds the "plans" and "installments" route tables and fills the core's
// payment_changed seam.
void init_plans(Core& core);
// The three tables, the links column older databases lack, and the indexes
// the lists read. Runs before the sync set-up, which tracks these tables.
void setup_plans_schema(Conn& c);

// The date n months after a "YYYY-MM-DD" date, the day capped at the length
// of the target month (2024-01-31 + 1 = 2024-02-29). Throws BadInput when the
// date is not a real calendar day.
std::string add_months(const std::string& date, int n);

// Recomputes what each installment linked to this payment has received, after
// the payment was refunded or deleted. Runs inside the caller's transaction.
void payment_changed(Conn& c, int64_t payment_id);

// Unpaid live installments due on or before today + days_ahead (local date),
// of live patients who have not opted out of messages, by due date: each in
// the installment form plus patient_name, phone and optout.
Json due_installments(Conn& c, int days_ahead);

}  // namespace odx
