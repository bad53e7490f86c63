// Message ids: the local time as "yymmddhhnnss" followed by a four-digit
// upper-case hexadecimal counter of the ids made within that second ("0000"
// for the first). When 65536 ids were made in one second the generator
// waits 1001 ms and goes on in the next second.
//
// Each TMsgIds object has its own state (messages and the delivery queue keep
// separate ones) under its own lock; `Next` is safe from any thread and may
// block for the 1001 ms pause. Clock and pause are injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/clock.h"

class TMsgIds {
 public:
  using TSleepFn = std::function<void(std::chrono::milliseconds)>;

  explicit TMsgIds(TClockFn clock = SystemClock(), TSleepFn sleep = {});

  std::string Next();

 private:
  std::string Stamp() const;

  TClockFn fClock;
  TSleepFn fSleep;
  std::mutex fLock;
  std::string fLastStamp;
  uint16_t fCounter = 0;
};

// The process-wide generator of message ids.
std::string NewMsgId();
