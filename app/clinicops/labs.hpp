// Outside dental labs: the directory with each lab's price list, the orders
// sent to them for patients, and each lab's account (what its orders cost
// against what was paid to it). Every order with a cost is mirrored into the
// clinic's expenses, so the month's figures see lab work without a second entry.
#pragma once
#include <array>
#include <string>

#include "core/core.hpp"

namespace odx {

// Kinds of lab work, in the order the client lists them.
inline constexpr std::array<const char*, 18> LAB_WORK = {
    "crown_zirconia", "crown_emax",      "crown_pfm",        "crown_temp",  "bridge",          "veneer",
    "inlay_onlay",    "implant_crown",   "post_core",        "denture_full", "denture_partial", "flexible_denture",
    "night_guard",    "ortho_appliance", "retainer",         "surgical_guide", "whitening_tray", "other"};
// Order statuses in their usual flow; fitted and cancelled close an order.
inline constexpr std::array<const char*, 6> LAB_STATUS = {"sent",   "in_progress", "received",
                                                          "fitted", "remake",      "cancelled"};

// Adds the route tables of /api/lab (orders) and /api/labs (directory, statements, payments).
void init_labs(Core& core);
// The three lab tables, their later columns and indexes, then the start-up
// pass that links orders from before the directory existed to a lab of
// their name. Commits.
void setup_labs_schema(Conn& c);

}  // namespace odx
