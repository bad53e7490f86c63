// Fuzz target: an SPF record and its macros as a domain publishes them. The
// input is parsed, expanded as a macro string (both forms), and evaluated as
// the TXT record of every name asked about, so includes and redirects loop
// back into it: every input must give a result within the look-up limits,
// never a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/net/spf.h"

namespace {

class TEchoResolver final : public ISpfResolver {
 public:
  explicit TEchoResolver(std::string record) : fRecord(std::move(record)) {}
  TDnsResult Query(const std::string&, TDnsType type, int) override {
    if (++fQueries > 200) std::abort();  // the limits must stop any record long before
    TDnsResult result;
    result.rcode = 0;
    switch (type) {
      case TDnsType::TXT:
        result.answers.push_back(fRecord);
        break;
      case TDnsType::A:
        result.answers.push_back("192.0.2.1");
        break;
      case TDnsType::MX:
        result.mx.push_back({10, "mx.example.com"});
        result.answers.push_back("mx.example.com");
        break;
      case TDnsType::PTR:
        result.answers.push_back("host.example.com");
        break;
      default:
        break;
    }
    return result;
  }

 private:
  std::string fRecord;
  int fQueries = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TSpfRecord record;
  std::string error;
  (void)ParseSpfRecord(text, record, error);

  TSpfMacroContext context;
  context.sender = "user@example.com";
  context.local = "user";
  context.senderDomain = context.domain = "example.com";
  context.ip = "192.0.2.1";
  context.helo = "mx.example.com";
  for (const bool explanation : {false, true}) {
    const auto expanded = ExpandSpfMacros(text, context, explanation);
    if (expanded && expanded->size() > text.size() * 64 + 1024) std::abort();
  }

  TEchoResolver resolver(text);
  TSpfRequest request{"192.0.2.1", "user@example.com", "mx.example.com"};
  const TSpfOutcome outcome = CheckSpf(resolver, request);
  if (static_cast<int>(outcome.result) < 0 || static_cast<int>(outcome.result) > 6) std::abort();
  if (outcome.lookups > 11) std::abort();
  return 0;
}
