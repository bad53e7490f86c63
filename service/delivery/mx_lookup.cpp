/*
 * Turns a mail domain or a fixed host into the IPv4 addresses a delivery connects to. Exchangers
 * asks DNS for MX records, orders them and resolves each exchanger through AddAddresses, which
 * appends A-record answers to the result's servers vector. Host resolves one name or a bracketed
 * literal the same way. The result kind depends on whether any address was found and on the DNS
 * rcodes seen along the way.
 */
#include "service/delivery/mx_lookup.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/text_util.h"

namespace {

bool IsIPv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// "[192.0.2.1]", an address literal of a mail domain.
std::string AddressLiteral(const std::string& text) {
  // Only a bracketed IPv4 literal is unwrapped; any other text, such as "[::1]" or a plain name,
  // yields "" and is then treated as a name.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    const std::string inner = text.substr(1, text.size() - 2);
    if (IsIPv4(inner)) return inner;
  }
  return {};
}

}  // namespace

int TMxLookup::AddAddresses(const std::string& name, uint16_t port,
                            std::vector<TMailServer>& out) const {
  // A dotted address needs no query: it serves as both the logged name and the address, and counts
  // as rcode 0.
  if (IsIPv4(name)) {
    out.push_back({name, name, port});
    return 0;
  }
  const TDnsResult result = fDns.Query(name, TDnsType::A);
  for (const std::string& address : result.answers) out.push_back({name, address, port});
  return result.rcode;
}

TMxResult TMxLookup::Host(const std::string& host, uint16_t port) const {
  TMxResult result;
  const std::string literal = AddressLiteral(host);
  const int rcode = AddAddresses(literal.empty() ? host : literal, port, result.servers);
  if (!result.servers.empty()) {
    result.kind = TMxResult::TKind::Found;
  } else if (rcode == 3 || rcode == 0) {
    result.kind = TMxResult::TKind::Permanent;
    result.error = "Host not found: " + host;
  } else {
    result.error = "DNS lookup failed for " + host;
  }
  return result;
}

TMxResult TMxLookup::Exchangers(const std::string& domain, uint16_t port) const {
  // A bracketed literal skips the MX query entirely.
  if (!AddressLiteral(domain).empty()) return Host(domain, port);
  TMxResult result;
  const TDnsResult mx = fDns.Query(domain, TDnsType::MX);
  if (mx.rcode == 3) {
    result.kind = TMxResult::TKind::Permanent;
    result.error = "Domain not found: " + domain;
    return result;
  }
  if (mx.rcode != 0) {
    result.error = "DNS lookup failed for " + domain + (mx.error.empty() ? "" : ": " + mx.error);
    return result;
  }
  if (mx.mx.empty()) return Host(domain, port);  // no MX: the domain's own address
  std::vector<TMxRecord> records = mx.mx;
  // A null MX (RFC 7505): the domain takes no mail.
  if (records.size() == 1 && records[0].host.empty()) {
    result.kind = TMxResult::TKind::Permanent;
    result.error = "Domain does not accept mail (null MX): " + domain;
    return result;
  }
  // Lower preference comes first and equal preferences are ordered by CompareText on the host. For
  // example, (20, b) and (10, a) become a, then b.
  std::stable_sort(records.begin(), records.end(), [](const TMxRecord& a, const TMxRecord& b) {
    return a.preference != b.preference ? a.preference < b.preference
                                        : CompareText(a.host, b.host) < 0;
  });
  bool temporary = false;
  for (const TMxRecord& record : records) {
    if (record.host.empty()) continue;
    const int rcode = AddAddresses(record.host, port, result.servers);
    // If any exchanger's lookup failed with a code other than NOERROR or NXDOMAIN, an empty result
    // becomes Temporary, because a retry may still find addresses.
    temporary = temporary || (rcode != 0 && rcode != 3);
  }
  if (!result.servers.empty()) {
    result.kind = TMxResult::TKind::Found;
  } else {
    result.kind = temporary ? TMxResult::TKind::Temporary : TMxResult::TKind::Permanent;
    result.error = "No address for the mail exchangers of " + domain;
  }
  return result;
}
