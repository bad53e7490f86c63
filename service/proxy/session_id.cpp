/*
 * Hands out session numbers and ids under one lock. Next increments the caller's counter and asks
 * the stamp counter for the local-time stamp of the given second, then appends the stamp's number
 * within that second as two upper-case hex digits.
 */
#include "service/proxy/session_id.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

constexpr uint32_t kSessionsPerSecond = 256;

// "yymmddhhnnss" and the daylight-time state, in local time.
std::string SessionStamp(std::time_t seconds) {
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // A negative tm_isdst (unknown) maps to 0, zero to 1 and a positive value to 2, giving the id's
  // two-digit daylight state.
  const int dst = local.tm_isdst < 0 ? 0 : (local.tm_isdst == 0 ? 1 : 2);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.2d%.2d%.2d%.2d%.2d%.2d%.2d",
                (local.tm_year + 1900 - 2000) % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, dst);
  return stamp;
}

}  // namespace

TSessionIds::TSessionIds()
    : fStamps(SessionStamp, kSessionsPerSecond, TStampCounter::TOrder::kByTime) {}

TSessionIds& TSessionIds::Instance() {
  static TSessionIds ids;
  return ids;
}

TSessionIds::TNext TSessionIds::Next(std::atomic<int32_t>& counter,
                                     std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::lock_guard<std::mutex> guard(fLock);
  const TStampCounter::TStamp stamp = fStamps.Next(seconds);
  char suffix[4];
  // The two-digit buffer suffices because the stamp counter allows 256 sessions per second, so the
  // number stays between 0 and FF.
  std::snprintf(suffix, sizeof suffix, "%.2X", static_cast<unsigned>(stamp.number));
  return {++counter, stamp.text + suffix};
}
