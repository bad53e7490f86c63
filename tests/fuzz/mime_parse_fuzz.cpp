// Fuzz target: arbitrary DATA streams through the MIME parser, cut into
// chunks of a size chosen by the input. Any input must parse without a crash
// or leak, and the parser must keep the properties the gateway relies on:
// the cut of the input does not matter, Size() is the length of AsText(),
// and the written message can be parsed again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/msg/mime_part.h"
#include "service/msg/msg_stream.h"

namespace {

std::string Parse(std::string_view aInput, size_t aChunk) {
  TMsg msg;
  TMsgStream stream(msg);
  for (size_t pos = 0; pos < aInput.size(); pos += aChunk) stream.Write(aInput.substr(pos, aChunk));
  stream.Finish();
  std::string text = msg.AsText();
  if (msg.Size() != static_cast<int64_t>(text.size())) std::abort();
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
  if (Parse(input, chunk) != whole) std::abort();
  (void)Parse(whole, chunk);
  return 0;
}
