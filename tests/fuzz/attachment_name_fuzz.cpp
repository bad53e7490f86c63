// Fuzz target: Content-Disposition and Content-Type values as senders write
// them, through the attachment name decoder (RFC 2231 parameters and
// continuations, RFC 2047 words). Any input must decode without a crash; a
// value without "*", "=?" and "%" gives back a plain parameter unchanged in
// length or shorter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/msg/mime_filename.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string name = DecodedParamOf(input, "filename");
  if (input.find_first_of("*%?") == std::string_view::npos && name.size() > input.size()) {
    std::abort();
  }
  (void)DecodedParamOf(input, "name");
  return 0;
}
