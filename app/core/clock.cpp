/*
 * Supplies the server's time and does its calendar arithmetic. Both now functions look at one
 * atomic override first, so fixing the clock moves seconds and milliseconds together. Dates are
 * worked out in the server's local zone, and month texts are cut from date texts. The month
 * functions parse without checking, so text from outside has to pass valid_month before it reaches
 * them.
 */
#include "core/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/fields.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace odx {

namespace {
// INT64_MIN means "real clock".
std::atomic<int64_t> g_fixed{INT64_MIN};
}  // namespace

int64_t now_ms() {
  int64_t f = g_fixed.load(std::memory_order_relaxed);
  // The override is held in seconds, so a clock fixed at 5 reads 5000 here.
  if (f != INT64_MIN) return f * 1000;
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t now_ts() {
  int64_t f = g_fixed.load(std::memory_order_relaxed);
  if (f != INT64_MIN) return f;
  return static_cast<int64_t>(std::time(nullptr));
}

void set_test_clock(std::optional<int64_t> ts) { g_fixed.store(ts ? *ts : INT64_MIN); }

LocalDate local_date(int64_t ts) {
  std::tm tm = platform::local_tm(ts);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string local_date_str(int64_t ts) {
  LocalDate d = local_date(ts);
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
  return b;
}

std::string local_month_str(int64_t ts) { return local_date_str(ts).substr(0, 7); }

int64_t local_midnight(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // -1 lets mktime decide whether daylight saving applies on that day; a fixed 0 would put summer
  // midnights an hour off in zones that observe it.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

std::string local_datetime_str(int64_t ts) {
  std::tm tm = platform::local_tm(ts);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

int weekday(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;  // noon: safe from daylight-saving gaps
  tm.tm_isdst = -1;
  mktime(&tm);
  // tm_wday counts from Sunday = 0, so Sunday gives (0 + 6) % 7 = 6 and Monday gives (1 + 6) % 7 =
  // 0.
  return (tm.tm_wday + 6) % 7;
}

bool valid_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  // The digit check above has to come first: std::stoi throws on text with no number.
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = mdays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

bool valid_month(const std::string& s) {
  if (s.size() != 7 || s[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6})
    if (s[i] < '0' || s[i] > '9') return false;
  int m = (s[5] - '0') * 10 + (s[6] - '0');
  return m >= 1 && m <= 12;
}

std::string shift_month(const std::string& month, int n) {
  int y = std::stoi(month.substr(0, 4)), m = std::stoi(month.substr(5, 2)) + n;
  // Floor division: month 0 is December of the year before.
  int carry = (m - 1 >= 0) ? (m - 1) / 12 : -((12 - m) / 12);
  // For "2026-01" and n = -1, m is 0 and carry is -1, which gives 2025 and month 12. With n = 13,
  // m is 14 and carry is 1, which gives 2027-02.
  y += carry;
  m -= carry * 12;
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d", y, m);
  return b;
}

std::pair<int64_t, int64_t> month_range(const std::string& month) {
  int y = std::stoi(month.substr(0, 4)), m = std::stoi(month.substr(5, 2));
  // December asks for month 13, which mktime normalises to January of the next year.
  return {local_midnight(y, m, 1), local_midnight(y, m + 1, 1)};
}

namespace {
// Up to six digits: longer runs are refused rather than overflowing.
std::optional<int> small_number(std::string_view s) {
  std::string t = trim(s);
  // Six digits also keep the later sum within int: 999999 * 60 + 999999 is about 61 million.
  if (t.size() > 6) return std::nullopt;
  auto v = parse_id(t);
  return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}
}  // namespace

std::optional<int> hhmm_mins(std::string_view v) {
  if (v.empty()) return 9 * 60;
  size_t colon = v.find(':');
  if (colon == std::string_view::npos || v.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto h = small_number(v.substr(0, colon)), m = small_number(v.substr(colon + 1));
  if (!h || !m) return std::nullopt;
  return *h * 60 + *m;
}

bool valid_hhmm(std::string_view v) {
  auto m = hhmm_mins(v);
  // "24:00" gives 1440 and passes, while "24:01" gives 1441 and fails.
  return m && *m >= 0 && *m <= 1440;
}

}  // namespace odx
