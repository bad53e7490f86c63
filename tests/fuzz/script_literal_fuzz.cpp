// Fuzz target: the script literal texts of the administration server's
// answers, as the control panel reads them. Any input gives JSON text or a
// refusal, never a crash; accepted output is itself accepted and unchanged
// when read again (it is plain JSON), and holds no raw control character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel/core/script_literal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = TScriptLiteral::ToJson(text);
  if (!json) return 0;
  for (const char c : *json) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  const auto again = TScriptLiteral::ToJson(*json);
  if (!again || *again != *json) std::abort();
  return 0;
}
