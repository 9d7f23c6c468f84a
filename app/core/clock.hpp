// The one clock of the server. Tests fix it; everything else reads it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace odx {

// Whole epoch seconds (fraction dropped).
int64_t now_ts();
// Epoch milliseconds (sync stamps).
int64_t now_ms();
// Fixes the clock at ts seconds (tests); nullopt returns to the real clock.
void set_test_clock(std::optional<int64_t> ts);

// Local calendar helpers (the server's local time zone).
struct LocalDate {
  int year, month, day;  // month 1..12
};
LocalDate local_date(int64_t ts);
std::string local_date_str(int64_t ts);   // "YYYY-MM-DD"
std::string local_month_str(int64_t ts);  // "YYYY-MM"
// Epoch seconds of local midnight starting the given day (day may overflow: mktime normalises).
int64_t local_midnight(int year, int month, int day);
// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_datetime_str(int64_t ts);
// Monday = 0 ... Sunday = 6.
int weekday(int year, int month, int day);
// True when "YYYY-MM-DD" names a real calendar day.
bool valid_date(const std::string& s);
// True when s is four digits, a hyphen and two digits with a month of 1..12.
bool valid_month(const std::string& s);
// The month n months after "YYYY-MM" (n may be negative), as "%04d-%02d".
// The month must be valid.
std::string shift_month(const std::string& month, int n);
// Epoch seconds of local midnight starting the month, and starting the next
// one: the month's time range, end excluded. The month must be valid.
std::pair<int64_t, int64_t> month_range(const std::string& month);

// Minutes of the day of an "HH:MM" text: hours and minutes as digits (blanks
// around each allowed) around exactly one colon. Empty counts as 09:00, the
// clinic's customary first hour; anything else gives nullopt. Minutes over 59
// are not refused here (9:60 is 600): callers that need a clock time check.
std::optional<int> hhmm_mins(std::string_view v);
// A working-hours value: hhmm_mins gives a value within 0..1440 (24:00 passes).
bool valid_hhmm(std::string_view v);

}  // namespace odx
