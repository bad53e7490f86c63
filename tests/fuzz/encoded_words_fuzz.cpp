// Fuzz target: header texts and bodies as senders write them, through the MIME
// decoders. Any input must decode without a crash, and the decoders must keep
// the properties the message model relies on: text without "=?" comes back
// unchanged, the base64 body decoder gives the same bytes however the body is
// split, quoted-printable never grows its input and decodes what
// EncodeQuotedPrintable makes back to the original bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/msg/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string utf8 = DecodeEncodedWords(input);
  const std::string latin1 = DecodeEncodedWords(input, "ISO-8859-1");
  if (input.find("=?") == std::string_view::npos && (utf8 != input || latin1 != input)) {
    std::abort();
  }

  const std::string whole = DecodeBase64Body(input);
  if (whole.size() > input.size()) std::abort();
  const size_t chunk = size == 0 ? 1 : static_cast<size_t>(data[0] % 13) + 1;
  TBase64Decoder decoder;
  std::string pieces;
  for (size_t pos = 0; pos < input.size(); pos += chunk)
    decoder.Feed(input.substr(pos, chunk), pieces);
  decoder.Finish(pieces);
  if (pieces != whole) std::abort();

  if (DecodeQuotedPrintable(input).size() > input.size()) std::abort();
  const std::string encoded = EncodeQuotedPrintable(input);
  if (DecodeQuotedPrintable(encoded) != input) std::abort();
  return 0;
}
