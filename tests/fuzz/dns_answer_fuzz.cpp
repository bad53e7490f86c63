// Fuzz target: a DNS reply as it arrives from the network, read for every
// record type the gateway asks for. Any input must give a result, never a
// crash, and names must come out escaped: a PTR or MX host ends up in
// Received: headers and logs, so a raw control byte there would be an
// injection.
#include <cstdint>
#include <cstdlib>

#include "service/net/dns.h"

namespace {

bool IsPrintableName(const std::string& name) {
  for (const unsigned char c : name) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

void Check(const TDnsResult& result, TDnsType type) {
  if ((result.rcode == -1) != !result.error.empty()) std::abort();
  if (result.rcode < -1 || result.rcode > 15) std::abort();
  if (type == TDnsType::MX) {
    if (result.mx.size() != result.answers.size()) std::abort();
    for (const auto& mx : result.mx) {
      if (!IsPrintableName(mx.host) && !mx.host.empty()) std::abort();
    }
  } else if (!result.mx.empty()) {
    std::abort();
  }
  if (type == TDnsType::PTR || type == TDnsType::MX) {
    for (const auto& name : result.answers) {
      if (!name.empty() && !IsPrintableName(name)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const TDnsType type :
       {TDnsType::A, TDnsType::AAAA, TDnsType::PTR, TDnsType::MX, TDnsType::TXT, TDnsType::SPF}) {
    Check(ParseDnsAnswer(data, size, type), type);
  }
  return 0;
}
