// Fuzz target: an address text as a client sends it in MAIL FROM or RCPT TO,
// or as it stands in a header. Any input must give an address, never a crash,
// and a parsed address must stay inside its character sets: the parts end up
// in logs, script variables, list files and the accounts-folder look-up, so a
// space, quote, slash or control byte leaking through would be an injection.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/msg/email_addr.h"

namespace {

bool AllOf(const std::string& text, bool (*pred)(unsigned char)) {
  for (const unsigned char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const TEmailAddr addr(input);

  Require(addr.IsEmpty() == (addr.User().empty() && addr.Domain().empty()));
  Require(addr.User().size() + addr.Domain().size() <= size);
  Require(input.find(addr.User()) != std::string_view::npos);
  Require(AllOf(addr.Domain(), TEmailAddr::IsDomainChar));
  if (!addr.Domain().empty()) Require(AllOf(addr.User(), TEmailAddr::IsUserChar));

  // A filtered address written as text parses back to itself.
  if (AllOf(addr.User(), TEmailAddr::IsUserChar)) {
    const TEmailAddr again(addr.AsText());
    Require(again.User() == addr.User() && again.Domain() == addr.Domain());
  }

  // Without an accounts folder only a bare mailbox name counts as local.
  Require(addr.IsLocal("") == (addr.Domain().empty() && !addr.User().empty()));

  TEmailList list;
  list.AddEmail(input);
  list.AddRaw(addr.Domain(), addr.User());
  Require(list.AsText() == addr.AsText() + "," + addr.AsText());
  Require(&list.LastAddress() == &list[1]);
  return 0;
}
