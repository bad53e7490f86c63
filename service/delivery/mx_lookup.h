// Where a delivery connects: the addresses of a fixed host, or of a
// domain's mail exchangers in preference order (RFC 5321 5.1), every address
// of each, the domain's own address only when it has no MX record. All names
// are resolved through the gateway's DNS client, which honours the
// configured server, time-out and transport.
//
// Threads: a TMxLookup is used by one delivery task. Blocking: each query
// waits up to the DNS time-out.
// Errors: the result tells a temporary failure (time-out, SERVFAIL, no
// answer) from a permanent one (NXDOMAIN, null MX, no address at all).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/net/dns.h"

struct TMailServer {
  std::string name;     // host name as looked up (for the log)
  std::string address;  // dotted IPv4 address
  uint16_t port = 25;
};

struct TMxResult {
  enum class TKind { Found, Temporary, Permanent } kind = TKind::Temporary;
  std::vector<TMailServer> servers;
  std::string error;
};

class TMxLookup {
 public:
  explicit TMxLookup(const TDnsSettings& settings) : fDns(settings) {}

  TMxResult Exchangers(const std::string& domain, uint16_t port) const;
  TMxResult Host(const std::string& host, uint16_t port) const;

 private:
  // Appends the IPv4 addresses of `name`; the DNS rcode (-1 without answer).
  int AddAddresses(const std::string& name, uint16_t port, std::vector<TMailServer>& out) const;

  TDnsClient fDns;
};
