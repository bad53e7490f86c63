// Sender Policy Framework (RFC 7208): whether a client address may send mail
// for a domain, on the gateway's own DNS layer.
//
// CheckSpf evaluates the "v=spf1" record of the sender's domain (or of the
// HELO name for the null sender) with all mechanisms, modifiers and macros,
// within the RFC's processing limits: 10 terms that query DNS, 10 MX names
// per "mx", 10 PTR names per "ptr", 2 void look-ups, and one time budget for
// everything it asks. DNS goes through an ISpfResolver so tests can serve
// zone data from a table; TDnsSpfResolver asks a TDnsClient.
//
// Threads: CheckSpf is re-entrant; a resolver is used by one check at a time
// unless it says otherwise (TDnsSpfResolver is safe for any number).
// Errors: nothing throws for bad input; every outcome is a result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/net/dns.h"

enum class TSpfResult {
  None = 0,
  Pass = 1,
  Fail = 2,
  SoftFail = 3,
  Neutral = 4,
  PermError = 5,
  TempError = 6
};

const char* SpfResultName(TSpfResult result);

class ISpfResolver {
 public:
  virtual ~ISpfResolver() = default;
  // rcode -1 for a time-out or no answer, as TDnsClient.
  virtual TDnsResult Query(const std::string& name, TDnsType type, int timeoutMs) = 0;
};

class TDnsSpfResolver final : public ISpfResolver {
 public:
  explicit TDnsSpfResolver(const TDnsClient& dns) : fDns(dns) {}
  TDnsResult Query(const std::string& name, TDnsType type, int timeoutMs) override {
    return fDns.Query(name, type, timeoutMs);
  }

 private:
  const TDnsClient& fDns;
};

struct TSpfRequest {
  std::string ip;      // the client, IPv4 or IPv6 text
  std::string sender;  // MAIL FROM address without brackets; "" for the null sender
  std::string helo;
  std::string receiver = "unknown";  // %{r}
  int timeoutMs = 20000;             // the whole check
};

struct TSpfOutcome {
  TSpfResult result = TSpfResult::None;
  std::string mechanism;    // the term that decided ("-all", "default", ...)
  std::string explanation;  // fail only: the domain's exp= text, expanded
  int lookups = 0;          // terms that queried DNS
  std::string error;        // why a permerror or temperror came about
};

TSpfOutcome CheckSpf(ISpfResolver& resolver, const TSpfRequest& request);

// --- the parts below are exposed for tests and fuzzing ---------------------

// One term of a record, as parsed.
struct TSpfTerm {
  enum TKind { All, Include, A, Mx, Ptr, Ip4, Ip6, Exists, Redirect, Exp, Unknown } kind = Unknown;
  char qualifier = '+';
  std::string text;              // the term as written
  std::string targetDomain;      // as written, macros unexpanded
  std::vector<uint8_t> address;  // ip4 (4 bytes) / ip6 (16 bytes)
  int cidr4 = 32;
  int cidr6 = 128;
};

struct TSpfRecord {
  std::vector<TSpfTerm> terms;  // mechanisms in order
  std::optional<TSpfTerm> redirect, exp;
};

// Parses a record starting with "v=spf1"; false with `error` on a syntax
// error anywhere in it.
bool ParseSpfRecord(std::string_view record, TSpfRecord& out, std::string& error);

// The values macros expand to.
struct TSpfMacroContext {
  std::string sender, local, senderDomain, domain, ip, helo, receiver;
  std::string readableIp;  // %{c}; %{i} is the dotted form
  bool ipv6 = false;
  std::string validatedName = "unknown";  // %{p}
  long long timestamp = 0;
};

// Expands a macro-string; `explanation` allows c, r, t and spaces. nullopt
// on a syntax error.
std::optional<std::string> ExpandSpfMacros(std::string_view text, const TSpfMacroContext& context,
                                           bool explanation);
