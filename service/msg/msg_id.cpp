#include "service/msg/msg_id.h"

#include <cstdio>
#include <ctime>
#include <thread>

namespace {

constexpr uint16_t kLastCounter = 0xFFFF;
constexpr std::chrono::milliseconds kExhaustedPause{1001};

}  // namespace

TMsgIds::TMsgIds(TClockFn clock, TSleepFn sleep)
    : fClock(std::move(clock)), fSleep(std::move(sleep)) {
  if (!fSleep) fSleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

std::string TMsgIds::Stamp() const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(fClock());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%.2d%.2d%.2d%.2d%.2d%.2d", local.tm_year % 100,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string TMsgIds::Next() {
  std::lock_guard<std::mutex> guard(fLock);
  const std::string stamp = Stamp();
  if (stamp != fLastStamp) {
    fLastStamp = stamp;
    fCounter = 0;
  } else {
    if (fCounter == kLastCounter) {
      // Every id of this second is taken: go on in the next one.
      fCounter = 0;
      fSleep(kExhaustedPause);
      fLastStamp = Stamp();
    }
    ++fCounter;
  }
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "%.4X", static_cast<unsigned>(fCounter));
  return fLastStamp + suffix;
}

std::string NewMsgId() {
  static TMsgIds ids;
  return ids.Next();
}
