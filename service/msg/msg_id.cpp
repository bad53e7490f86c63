/*
 * Makes message ids from a local-time stamp and a per-second counter kept by a TStampCounter, one
 * per TMsgIds under its own lock; NewMsgId uses a single process-wide generator.
 */
#include "service/msg/msg_id.h"

#include <cstdio>
#include <ctime>

namespace {

// The 0x10000 ids per second match the four hex digits, 0000 to FFFF.
constexpr uint32_t kIdsPerSecond = 0x10000;

// tm_year counts from 1900, so modulo 100 keeps the last two digits of the year; 9:05:07 gives
// "090507" at the end.
std::string MsgStamp(std::time_t seconds) {
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%.2d%.2d%.2d%.2d%.2d%.2d", local.tm_year % 100,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

TMsgIds::TMsgIds(TClockFn clock)
    : fClock(std::move(clock)), fStamps(MsgStamp, kIdsPerSecond, TStampCounter::TOrder::kByText) {}

std::string TMsgIds::Next() {
  // The clock is read before locking, so the lock covers only the counter.
  const std::time_t now = std::chrono::system_clock::to_time_t(fClock());
  std::lock_guard<std::mutex> guard(fLock);
  const TStampCounter::TStamp stamp = fStamps.Next(now);
  char suffix[8];
  // A counter of 10 gives "000A".
  std::snprintf(suffix, sizeof suffix, "%.4X", stamp.number);
  return stamp.text + suffix;
}

std::string NewMsgId() {
  static TMsgIds ids;
  return ids.Next();
}
