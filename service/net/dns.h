// DNS look-ups for the whole gateway: the reverse name of a client, blocklist
// queries, SPF and MX records for delivery.
//
// A TDnsClient sends one question to the configured server(s) over UDP (or
// TCP) and returns the rcode, the answers of the asked type and their TTL.
// ldns builds the question and parses the answer; the socket work is done here
// so that one deadline covers everything a query does: every server tried,
// the retransmission and the switch to TCP when an answer comes back
// truncated all share the same `timeoutMs`. Query therefore returns within
// the time-out plus scheduling noise, never a multiple of it. With several
// servers each gets an equal share of what is left when its turn comes; one
// that refuses the connection at once passes its share on, and a SERVFAIL,
// REFUSED or NOTIMP answer moves on to the next server (and is returned only
// when no other server answers). A reply counts only if it echoes the random
// query ID and the question; anything else is ignored while waiting goes on.
//
// Threads: TDnsClient is immutable after construction; Query and ReversePtr
// may run on any number of threads at once (each query owns its sockets and
// ldns objects). ParseDnsAnswer and the other free functions are pure.
// Blocking: Query and ReversePtr block up to the time-out; nothing else
// blocks except the constructor, which reads /etc/resolv.conf when no server
// is configured.
// Errors: nothing throws for bad input or network trouble; a query that got
// no usable answer has rcode -1 and a text for the log in `error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

enum class TDnsType { A, AAAA, PTR, MX, TXT, SPF, NS, CNAME };

struct TMxRecord {
  uint16_t preference = 0;
  std::string host;
};

struct TDnsResult {
  // DNS rcode (0 NOERROR, 2 SERVFAIL, 3 NXDOMAIN, ...); -1 when no answer was
  // received: time-out, network error, malformed reply, bad server or name.
  int rcode = -1;
  // Smallest TTL of the answers; with no answers, the negative-caching TTL
  // from the authority SOA when the server sent one, else 0.
  uint32_t ttl = 0;
  // Records of the asked type only (a CNAME leading to them is skipped):
  //  A/AAAA  the address as text;
  //  PTR/MX/NS/CNAME  the host name without the trailing dot, non-printable bytes
  //          escaped as \DDD (the root name, a "null MX", is "");
  //  TXT/SPF the character-strings of one record joined, raw bytes.
  std::vector<std::string> answers;
  std::vector<TMxRecord> mx;  // MX only, in the server's order
  // The reply had TC set. Only ParseDnsAnswer shows this: Query asks a
  // truncated answer again over TCP and fails rather than return it cut short.
  bool truncated = false;
  std::string error;
};

struct TDnsSettings {
  // "" = the system's resolvers from /etc/resolv.conf. Otherwise one or more
  // IP addresses separated by ',', ';' or blanks, each optionally with its
  // own port: "192.0.2.1", "192.0.2.1:5353", "[2001:db8::1]:5353", "::1".
  // Host names are not accepted: resolving them would need DNS itself.
  std::string server;
  int port = 53;         // for entries without a port of their own
  int timeoutMs = 5000;  // whole query; <= 0 means the default 5000
  bool useTcp = false;
};

class TDnsClient {
 public:
  explicit TDnsClient(TDnsSettings settings);

  // `name` with or without the final dot. Names with blanks, control bytes,
  // backslashes or empty labels are refused without asking (rcode -1): they
  // come from mail and must not be read as escapes or cut at a NUL.
  TDnsResult Query(const std::string& name, TDnsType type) const;
  // The same with a shorter deadline: `timeoutMs` above the configured one,
  // or <= 0, means the configured one.
  TDnsResult Query(const std::string& name, TDnsType type, int timeoutMs) const;
  int TimeoutMs() const { return fTimeoutMs; }

  // First PTR name of an IPv4 or IPv6 address, "" when there is none or the
  // address is not valid.
  std::string ReversePtr(const std::string& ip) const;

  // The servers a query goes to, as "address:port"; empty when the setting
  // was unusable (then every query fails with `ConfigError()`).
  std::vector<std::string> Servers() const;
  const std::string& ConfigError() const { return fConfigError; }

 private:
  struct TEndpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
  };

  std::vector<TEndpoint> fServers;
  std::string fConfigError;
  int fTimeoutMs;
  bool fUseTcp;
};

// Turns a DNS reply in wire format into a result for `type`. Never trusts the
// input: a reply ldns cannot parse gives rcode -1.
TDnsResult ParseDnsAnswer(const uint8_t* wire, size_t size, TDnsType type);

// "203.0.113.7" -> "7.113.0.203.in-addr.arpa"; IPv6 gives the nibble form
// under ip6.arpa, except IPv4-mapped addresses ("::ffff:203.0.113.7"), which
// give the IPv4 name. "" when `ip` is not an address.
std::string ReverseName(std::string_view ip);

// Settings from the values of the main configuration (DNSHost, DNSTimeout,
// DNSUseTCP). A template so cv_net need not link the configuration library:
// any type with those three members will do.
template <class TConfig>
TDnsSettings DnsSettingsFrom(const TConfig& config) {
  TDnsSettings settings;
  settings.server = config.DNSHost;
  settings.timeoutMs = config.DNSTimeout;
  settings.useTcp = config.DNSUseTCP;
  return settings;
}
