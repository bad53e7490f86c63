// Fuzz target: a list pattern and a text (split at the first newline), as an
// administrator or a script may add them and a session may send them. Any
// input must match or not without a crash and in linear-times-pattern time;
// for patterns without character sets the answer is checked against a plain
// backtracking matcher on short inputs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/storage/list_match.h"

namespace {

char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool Reference(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (Reference(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern.front() != '?' && FoldAscii(pattern.front()) != FoldAscii(text.front())) return false;
  return Reference(text.substr(1), pattern.substr(1));
}

bool PlainAscii(std::string_view s) {
  for (const unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '[') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view pattern = input.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? "" : input.substr(nl + 1);
  const bool matched = MatchWildcard(text, pattern);
  if (pattern.size() <= 12 && text.size() <= 16 && PlainAscii(pattern) && PlainAscii(text) &&
      pattern != "*" && matched != Reference(text, pattern)) {
    std::abort();
  }
  const std::string folded = FoldListText(input);
  if (FoldListText(folded) != folded) std::abort();
  const TListAddress parts = SplitListAddress(input);
  if (parts.domain.size() + parts.user.size() > input.size()) std::abort();
  return 0;
}
