// Fuzz target: arbitrary DATA streams through the MIME parser, cut into
// chunks of a size chosen by the input. Any input must parse without a crash
// or leak, and the parser must keep the properties the gateway relies on:
// a message nobody changed is written back as it came (line ends made CRLF,
// nothing after a "." line), from its received bytes and from its tree
// alike; the cut of the input does not matter; Size() is the length of the
// output; and the written message can be parsed again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/msg/mime_part.h"
#include "service/msg/msg_stream.h"

namespace {

// What the parser must give back for aInput: each line (ended by LF, a CR
// before the LF dropped; a last piece without LF counts as a line) with
// CRLF, up to a line that is exactly ".".
std::string Expected(std::string_view aInput) {
  std::string out;
  size_t pos = 0;
  while (pos < aInput.size()) {
    size_t end = aInput.find('\n', pos);
    if (end == std::string_view::npos) end = aInput.size();
    std::string_view line = aInput.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == ".") break;
    out.append(line).append("\r\n");
    pos = end + 1;
  }
  return out;
}

std::string Parse(std::string_view aInput, size_t aChunk) {
  TMsg msg;
  TMsgStream stream(msg, true);
  for (size_t pos = 0; pos < aInput.size(); pos += aChunk) stream.Write(aInput.substr(pos, aChunk));
  stream.Finish();
  std::string text = msg.AsText();
  if (msg.Size() != static_cast<int64_t>(text.size())) std::abort();
  if (msg.TreeText() != text) std::abort();
  // Walk the read-only views too.
  (void)msg.GetText("text/plain");
  (void)msg.Schema();
  (void)msg.HasAttach();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size; the rest is the stream.
  const size_t chunk = static_cast<size_t>(data[0] % 64) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string whole = Parse(input, input.size() + 1);
  if (whole != Expected(input)) std::abort();
  if (Parse(input, chunk) != whole) std::abort();
  if (Parse(whole, chunk) != whole) std::abort();
  return 0;
}
