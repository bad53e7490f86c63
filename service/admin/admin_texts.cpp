/*
 * Turns durations and moments into the short texts the administration server shows; each function
 * stands alone and keeps no state.
 */
#include "service/admin/admin_texts.h"

#include <ctime>

std::string UptimeText(std::chrono::system_clock::duration span) {
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(span).count();
  if (minutes < 1) return "< 1m";
  // Splits whole minutes into days, leftover hours and leftover minutes: 1505 minutes gives
  // 1505/1440 = 1 day, 1505/60 % 24 = 1 hour and 1505 % 60 = 5 minutes, so "1d 1h 5m ".
  const int64_t parts[] = {minutes / 1440, minutes / 60 % 24, minutes % 60};
  const char units[] = {'d', 'h', 'm'};
  std::string text;
  for (int i = 0; i < 3; ++i) {
    if (parts[i] != 0) text += std::to_string(parts[i]) + units[i] + ' ';
  }
  return text;
}

std::string SecondsText(int64_t seconds) {
  if (seconds <= 0) return "0s";
  if (seconds < 60) return "< 1m";
  constexpr int64_t kSizes[] = {365 * 86400, 86400, 3600, 60};
  constexpr char kUnits[] = {'y', 'd', 'h', 'm'};
  std::string text;
  int64_t rest = seconds;
  for (int i = 0; i < 4; ++i) {
    // Leading units larger than the value are skipped, but once one unit is written every later
    // one is written, even as 0: 3660 seconds skips years and days and gives "1h 1m 0s ".
    if (text.empty() && rest < kSizes[i]) continue;
    text += std::to_string(rest / kSizes[i]) + kUnits[i] + ' ';
    rest %= kSizes[i];
  }
  return text + std::to_string(rest) + "s ";
}

std::string MomentText(std::chrono::system_clock::time_point moment) {
  // A zero count is the epoch itself and gets the fixed text instead of a local-time conversion.
  if (moment.time_since_epoch().count() == 0) return "1899-12-30 00:00:00";
  const std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}
