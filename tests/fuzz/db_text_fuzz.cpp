// Fuzz target: bytes from a session on their way into a statement parameter.
// Whatever comes in, what goes to the database is valid UTF-8 without NUL
// bytes (the server would refuse the statement otherwise), valid UTF-8 input
// stays as it is, and a cut to a column width keeps whole characters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/storage/db_text.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = ToDbText(input);
  Require(IsValidUtf8(text));
  Require(text.find('\0') == std::string::npos);
  if (IsValidUtf8(input) && input.find('\0') == std::string_view::npos) Require(text == input);
  for (const size_t width : {0u, 1u, 16u, 32u}) {
    const std::string cut = CutChars(text, width);
    Require(IsValidUtf8(cut));
    Require(cut.size() <= text.size() && text.compare(0, cut.size(), cut) == 0);
  }
  return 0;
}
