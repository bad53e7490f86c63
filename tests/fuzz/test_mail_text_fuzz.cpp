// Fuzz target: the text of a test mail as the control panel sends it, cut
// into the blocks that go after DATA. Whatever the text, every line must
// leave as one CR LF-ended line (a stray CR or LF would change where the
// server sees lines end), blocks stay within their limit unless one line is
// longer, and without `asWritten` no line can end the message early.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/delivery/smtp_task.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Check(const std::string& input, bool asWritten, size_t limit) {
  std::string joined;
  for (const std::string& block : MessageBlocks(input, asWritten, limit)) {
    Require(block.size() >= 2 && block.ends_with("\r\n"));
    if (block.size() > limit) Require(block.find("\r\n") == block.size() - 2);
    joined += block;
  }
  size_t at = 0;
  while (at < joined.size()) {
    const size_t end = joined.find("\r\n", at);
    Require(end != std::string::npos);
    const std::string_view line(joined.data() + at, end - at);
    Require(line.find_first_of("\r\n") == std::string_view::npos);
    if (!asWritten) Require(line != ".");
    at = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Check(input, false, 16383);
  Check(input, true, 64);
  return 0;
}
