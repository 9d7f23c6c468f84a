// The clinic's back office: the stock list with its movement log, the staff
// list, general expenses and the simple payroll record per employee and month.
#pragma once
#include <string>

#include "core/core.hpp"

namespace odx {

// The title of the expense a salary payment books: "مرتب <name> — <month>".
std::string salary_expense_title(const std::string& employee_name, const std::string& month);

// Adds the route tables of /api/inventory, /api/employees,
// /api/expenses and /api/payroll.
void init_backoffice(Core& core);
// Indexes the lists and the stock log are read by (create-if-missing).
void setup_backoffice_schema(Conn& c);

}  // namespace odx
