// Session numbers and session ids.
//
// Every SMTP session gets a number from the process-wide session counter and
// a 16-character id: the local time as "yymmddhhnnss", the daylight-time
// state as two digits (00 unknown, 01 standard time, 02 daylight time) and two
// upper-case hexadecimal digits that count sessions started within the same
// second ("00" for the first). Ids never repeat: after "FF" the ids go on in
// the next second, ahead of the clock (see common/stamp_counter.h), as the
// ids name quarantine and queue files.
//
// Thread-safe: one lock serialises the counter and the id state. Never throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/stamp_counter.h"

class TSessionIds {
 public:
  struct TNext {
    int32_t id;
    std::string sid;
  };

  TSessionIds();

  // Draws the next number from `counter` and the id for `now`.
  TNext Next(std::atomic<int32_t>& counter, std::chrono::system_clock::time_point now);

  static TSessionIds& Instance();

 private:
  std::mutex fLock;
  TStampCounter fStamps;
};
