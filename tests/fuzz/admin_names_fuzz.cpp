// Fuzz target: one text from the control panel as every check of the
// account, list and routing functions reads it. A name that passes must be
// a single path component (no "/", no NUL, never "." or ".."), a folder path
// must split into such names, shown texts stay short and free of control
// characters, and an accepted expiry has the stored form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/admin/account_names.h"
#include "service/admin/gui_accounts.h"
#include "service/admin/gui_lists.h"

namespace {

bool OneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const bool ok : {IsDomainName(text), IsUserName(text), IsMarkerName(text)}) {
    if (ok && !OneComponent(text)) std::abort();
  }
  if (const auto names = SplitAccountsPath(text)) {
    if (names->size() > 2) std::abort();
    for (const std::string& name : *names) {
      if (!OneComponent(name)) std::abort();
    }
  }
  const std::string shown = ShownText(text);
  if (shown.size() > 64) std::abort();
  for (const unsigned char c : shown) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  if (const auto expiry = ListExpiry(text); expiry && !expiry->empty() && expiry->size() != 19) {
    std::abort();
  }
  if (IsListEntryText(text) && text.find_first_of("'\"\\/; ") != std::string::npos) std::abort();
  (void)IsIpDisplayText(text);
  (void)CheckRoutingText(text);
  return 0;
}
