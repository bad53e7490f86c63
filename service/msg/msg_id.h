// Message ids: the local time as "yymmddhhnnss" followed by a four-digit
// upper-case hexadecimal counter of the ids made within that second ("0000"
// for the first). Ids never repeat within a process: when 65536 ids were made
// in one second, or when the clock goes back (also in the hour repeated at
// the end of daylight time), the ids go on in a later second without waiting
// (see common/stamp_counter.h).
//
// Each TMsgIds object has its own state (messages and the delivery queue keep
// separate ones) under its own lock; `Next` is safe from any thread and never
// blocks beyond that lock. The clock is injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/stamp_counter.h"

class TMsgIds {
 public:
  explicit TMsgIds(TClockFn clock = SystemClock());

  std::string Next();

 private:
  TClockFn fClock;
  std::mutex fLock;
  TStampCounter fStamps;
};

// The process-wide generator of message ids.
std::string NewMsgId();
