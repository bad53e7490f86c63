// Fuzz target: an answer of the administration server as the control panel
// reads it. Any input gives a value, a fault or a refusal, never a crash; a
// value written back out reads again as the same kind of value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/xmlrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  TRpcResponse response;
  try {
    response = ParseMethodResponse(body);
  } catch (const ERpcFault&) {
    return 0;
  }
  if (response.isFault) return 0;
  try {
    const TRpcResponse again = ParseMethodResponse(WriteResponse(response.value));
    if (again.isFault || again.value.Kind() != response.value.Kind()) std::abort();
  } catch (const ERpcFault&) {
    std::abort();
  }
  return 0;
}
