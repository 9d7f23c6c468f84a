// The money picture of a month: each employee's salary (fixed base, a
// doctor's commission on production net of lab costs, deductions and
// additions) and paying it, the month's expenses by category, buying
// materials (an expense that also stocks the inventory), and profit and loss
// built only from money collected and expenses recorded.
#pragma once
#include <array>
#include <string>

#include "core/core.hpp"

namespace odx {

// Expense categories in the order the client shows them. Empty or unknown
// categories count as "other".
inline constexpr std::array<const char*, 13> EXPENSE_CATS = {
    "rent",        "salaries", "utilities", "supplies", "lab",       "equipment", "maintenance",
    "marketing",   "sterilization", "software", "taxes", "transport", "other"};

// One employee's salary for a month ("YYYY-MM"), and the month's sheet with
// its totals: month, rows, gross, commissions, deductions, net.
Json salary_sheet(Conn& c, const std::string& month);

// Adds the route tables of /api/salaries, /api/pnl, /api/expense-summary and
// /api/supplies.
void init_salaries(Core& core);
// The salary_adjust table and the indexes the month's sums read.
void setup_salaries_schema(Conn& c);

}  // namespace odx
