// Treatments, payments (refunds are negative payments pointing back at the
// payment they refund) and invoices. What a patient owes is always worked out
// from treatments and payments, never stored.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.hpp"

namespace odx {

// Money comparisons allow this much, so sums of reals that differ only in
// their last bits compare equal.
inline constexpr double MONEY_TOLERANCE = 0.001;
// Largest amount, cost, price, quantity or discount accepted: far above any
// clinic's figures, low enough that sums of millions of rows stay finite.
inline constexpr double MONEY_MAX = 1e12;
// Largest number of items on one invoice.
inline constexpr size_t MAX_INVOICE_ITEMS = 1000;

// The note prefix that ties a refund to the payment it refunds:
// "refund-of:<id>: ".
std::string refund_prefix(int64_t payment_id);

// What each of these patients owes: the costs of their live treatments less
// all their live payments (refunds count negative), rounded to 2 decimals.
// Every id given has an entry. One query for the whole set.
std::unordered_map<int64_t, double> patient_balances(Conn& c, const std::vector<int64_t>& patient_ids);

// Adds the route tables of /api/treatments, /api/payments, /api/invoices.
// The three lists also take ?patient=<id> (as the chart's lists do), so a
// patient file reads its own rows rather than the whole clinic's; without it
// they answer every live row. A value that is not an id is a 400.
void init_money(Core& core);
// Indexes the lists and balances are read by (create-if-missing).
void setup_money_schema(Conn& c);

}  // namespace odx
