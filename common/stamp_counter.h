// Time-stamped ids that never repeat: the text of a second ("yymmddhhnnss"
// and the like) and a number within it, for id generators with a fixed
// number of ids per second.
//
// The stamp never goes back: when the clock does (a step back, the repeated
// hour at the end of daylight time) ids stay on the last stamp; when every
// number of a stamp is taken, the ids go on in the next second whose text
// comes later, ahead of the clock, without waiting. Under a sustained rate
// above the numbers per second the stamps run ahead of the clock and fall
// back into step when the rate drops.
//
// Threads: none of its own; the owner serialises calls. Never throws except
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

class TStampCounter {
 public:
  // The stamp text of a second. kByText: the texts order like the seconds
  // except where the text repeats (local time without its daylight-time
  // state); kByTime: every second has its own text (order follows the
  // seconds).
  using TFormat = std::function<std::string(std::time_t)>;
  enum class TOrder { kByText, kByTime };

  TStampCounter(TFormat format, uint32_t perStamp, TOrder order);

  struct TStamp {
    std::string text;
    uint32_t number;  // 0 for the first id of the stamp
  };
  TStamp Next(std::time_t now);

 private:
  bool IsLater(std::time_t second, const std::string& text) const;

  TFormat fFormat;
  uint32_t fPerStamp;
  TOrder fOrder;
  std::string fText;
  std::time_t fSecond = 0;
  uint32_t fNumber = 0;
};
