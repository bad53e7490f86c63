// Texts the administration server shows: durations and moments.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Uptime: "< 1m" under a minute, else days, hours, minutes, each "<n><unit> "
// with units of count 0 left out ("2d 5m ").
std::string UptimeText(std::chrono::system_clock::duration span);
// A count of seconds: "0s", "< 1m" below a minute, else years (365 days),
// days, hours, minutes from the largest present, always ending with the
// seconds ("1h 1m 0s ").
std::string SecondsText(int64_t seconds);
// "yyyy-mm-dd hh:nn:ss" local time; a moment never set (the epoch) is
// "1899-12-30 00:00:00".
std::string MomentText(std::chrono::system_clock::time_point moment);
