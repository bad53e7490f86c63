#include "common/stamp_counter.h"

namespace {

// Longest run of seconds whose texts repeat earlier ones: the repeated hour
// of a daylight-time change, with room to spare.
constexpr int kMaxSecondsAhead = 2 * 3600;

}  // namespace

TStampCounter::TStampCounter(TFormat format, uint32_t perStamp, TOrder order)
    : fFormat(std::move(format)), fPerStamp(perStamp == 0 ? 1 : perStamp), fOrder(order) {}

bool TStampCounter::IsLater(std::time_t second, const std::string& text) const {
  if (fText.empty()) return true;
  return fOrder == TOrder::kByTime ? second > fSecond : text > fText;
}

TStampCounter::TStamp TStampCounter::Next(std::time_t now) {
  std::string text = fFormat(now);
  if (IsLater(now, text)) {
    fText = std::move(text);
    fSecond = now;
    fNumber = 0;
    return {fText, 0};
  }
  if (fNumber + 1 < fPerStamp) return {fText, ++fNumber};
  // Every number of this stamp is taken: borrow the next later second.
  std::time_t second = fSecond + 1;
  text = fFormat(second);
  for (int i = 0; i < kMaxSecondsAhead && !IsLater(second, text); ++i) text = fFormat(++second);
  fText = std::move(text);
  fSecond = second;
  fNumber = 0;
  return {fText, 0};
}
