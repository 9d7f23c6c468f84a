// The clinic's book of appointments with its conflict check, the day's
// waiting queue with its live events, and the list of bookable doctors.
#pragma once
#include <array>
#include <optional>
#include <string>

#include "core/core.hpp"

namespace odx {

// Queue entry statuses in flow order; the first six are active, the last
// three close the visit.
inline constexpr std::array<const char*, 9> QUEUE_STATUSES = {
    "scheduled", "checked_in", "waiting", "called", "in_consultation", "treatment",
    "completed", "cancelled",  "no_show"};
// Appointment statuses a request may set.
inline constexpr std::array<const char*, 4> APPT_STATUSES = {"upcoming", "done", "cancelled", "no_show"};

// Adds the "appointments", "queue" and "doctors" route tables.
void init_appointments(Core& core);
// The queue's chair column and the indexes the lists and the check read by.
void setup_appointments_schema(Conn& c);

// The duration an appointment is checked and stored with: missing, null, empty,
// a number 0 or text that is not a whole number mean 30; a fraction is cut.
// The result may lie outside 1..720; the check refuses that.
int appt_duration(const Json& v);

// The refusal of a candidate appointment (columns of the appointments table
// plus an optional force), or nullopt when it may be booked. exclude_id is the
// appointment being edited; user (may be null) decides whether force lifts the
// working hours and holidays. Reads the settings and the day's bookings on c:
// callers that write afterwards hold a write transaction from before the call.
std::optional<std::string> appt_conflict_error(Conn& c, const Json& appt, std::optional<int64_t> exclude_id,
                                               const Json* user);

}  // namespace odx
