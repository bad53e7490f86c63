#include "service/net/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

// ldns/common.h turns bool, true and false into macros unless stdbool.h
// came first, which breaks the standard library headers that follow; keep
// the two in separate blocks so include sorting cannot swap them.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <ldns/ldns.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>

#include "common/text_util.h"
#include "common/unique_fd.h"

namespace {

using TClock = std::chrono::steady_clock;
using TTimePoint = TClock::time_point;

constexpr int kDefaultTimeoutMs = 5000;
// Large enough for the TXT sets SPF look-ups meet, small enough to stay under
// common path MTUs (the size DNS software settled on in 2020).
constexpr uint16_t kEdnsUdpSize = 1232;
// glibc reads at most three servers from resolv.conf; splitting the time-out
// over more would leave each too little.
constexpr size_t kMaxSystemServers = 3;
constexpr const char* kResolvConf = "/etc/resolv.conf";

struct TPktFree {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};
struct TRdfFree {
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};
// ldns hands out plain malloc'ed buffers (wire data, strings).
struct TMallocFree {
  void operator()(void* p) const { std::free(p); }
};
using TPktPtr = std::unique_ptr<ldns_pkt, TPktFree>;
using TRdfPtr = std::unique_ptr<ldns_rdf, TRdfFree>;
using TWirePtr = std::unique_ptr<uint8_t, TMallocFree>;
using TCharPtr = std::unique_ptr<char, TMallocFree>;

ldns_rr_type RrType(TDnsType type) {
  switch (type) {
    case TDnsType::A:
      return LDNS_RR_TYPE_A;
    case TDnsType::AAAA:
      return LDNS_RR_TYPE_AAAA;
    case TDnsType::PTR:
      return LDNS_RR_TYPE_PTR;
    case TDnsType::MX:
      return LDNS_RR_TYPE_MX;
    case TDnsType::TXT:
      return LDNS_RR_TYPE_TXT;
    case TDnsType::SPF:
      return LDNS_RR_TYPE_SPF;
    case TDnsType::NS:
      return LDNS_RR_TYPE_NS;
    case TDnsType::CNAME:
      return LDNS_RR_TYPE_CNAME;
  }
  return LDNS_RR_TYPE_A;
}

TDnsResult Failure(std::string error) {
  TDnsResult result;
  result.error = std::move(error);
  return result;
}

TPktPtr ParseWire(const uint8_t* wire, size_t size) {
  // Shorter than a header cannot be a reply; also keeps a null `wire` away
  // from ldns.
  if (wire == nullptr || size < LDNS_HEADER_SIZE) return nullptr;
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, wire, size) != LDNS_STATUS_OK) {
    ldns_pkt_free(pkt);
    return nullptr;
  }
  return TPktPtr(pkt);
}

// Presentation form without the final dot. ldns escapes every byte that is
// not printable, so a hostile PTR cannot smuggle CR/LF into a header line.
std::optional<std::string> NameText(const ldns_rdf* rdf) {
  if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  const TCharPtr text(ldns_rdf2str(rdf));
  if (!text) return std::nullopt;
  std::string name(text.get());
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::optional<std::string> AddressText(const ldns_rdf* rdf, int family) {
  const auto expected = family == AF_INET ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA;
  const size_t size = family == AF_INET ? 4 : 16;
  if (rdf == nullptr || ldns_rdf_get_type(rdf) != expected || ldns_rdf_size(rdf) != size) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, ldns_rdf_data(rdf), text, sizeof(text)) == nullptr) return std::nullopt;
  return std::string(text);
}

// A TXT or SPF record is a sequence of length-prefixed character-strings;
// ldns gives one rdf per string, each still carrying its length byte.
std::optional<std::string> JoinedStrings(const ldns_rr* rr) {
  std::string joined;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_STR) return std::nullopt;
    const size_t size = ldns_rdf_size(rdf);
    const uint8_t* data = ldns_rdf_data(rdf);
    if (size < 1 || size_t{data[0]} + 1 > size) return std::nullopt;
    joined.append(reinterpret_cast<const char*>(data + 1), data[0]);
  }
  return joined;
}

// RFC 2308: a negative answer may be cached for the smaller of the SOA's own
// TTL and its MINIMUM field.
uint32_t NegativeTtl(const ldns_pkt* pkt) {
  const ldns_rr_list* authority = ldns_pkt_authority(pkt);
  for (size_t i = 0; i < ldns_rr_list_rr_count(authority); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(authority, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA || ldns_rr_rd_count(rr) < 7) continue;
    const ldns_rdf* minimum = ldns_rr_rdf(rr, 6);
    if (minimum == nullptr || ldns_rdf_size(minimum) != 4) continue;
    return std::min(ldns_rr_ttl(rr), ldns_rdf2native_int32(minimum));
  }
  return 0;
}

TDnsResult ResultFromPkt(const ldns_pkt* pkt, TDnsType type) {
  TDnsResult result;
  result.rcode = static_cast<int>(ldns_pkt_get_rcode(pkt));
  result.truncated = ldns_pkt_tc(pkt);
  const ldns_rr_type wanted = RrType(type);
  const ldns_rr_list* answer = ldns_pkt_answer(pkt);
  bool haveTtl = false;
  for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answer, i);
    if (ldns_rr_get_type(rr) != wanted || ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN) continue;
    std::optional<std::string> text;
    switch (type) {
      case TDnsType::A:
        text = AddressText(ldns_rr_rdf(rr, 0), AF_INET);
        break;
      case TDnsType::AAAA:
        text = AddressText(ldns_rr_rdf(rr, 0), AF_INET6);
        break;
      case TDnsType::PTR:
      case TDnsType::NS:
      case TDnsType::CNAME:
        text = NameText(ldns_rr_rdf(rr, 0));
        break;
      case TDnsType::MX: {
        const ldns_rdf* preference = ldns_rr_rdf(rr, 0);
        if (preference == nullptr || ldns_rdf_size(preference) != 2) break;
        text = NameText(ldns_rr_rdf(rr, 1));
        if (text) result.mx.push_back({ldns_rdf2native_int16(preference), *text});
        break;
      }
      case TDnsType::TXT:
      case TDnsType::SPF:
        text = JoinedStrings(rr);
        break;
    }
    // A record whose data does not fit its type is dropped, not guessed at.
    if (!text) continue;
    result.answers.push_back(std::move(*text));
    result.ttl = haveTtl ? std::min(result.ttl, ldns_rr_ttl(rr)) : ldns_rr_ttl(rr);
    haveTtl = true;
  }
  if (!haveTtl) result.ttl = NegativeTtl(pkt);
  return result;
}

// What a reply must echo to be taken as the answer to our question. The
// random ID and the connected socket keep blind spoofing expensive; the
// question check catches stale or misrouted replies.
struct TQuestion {
  uint16_t id = 0;
  const ldns_rdf* name = nullptr;
  ldns_rr_type type = LDNS_RR_TYPE_A;
};

bool AnswersQuestion(const ldns_pkt* pkt, const TQuestion& question) {
  if (!ldns_pkt_qr(pkt) || ldns_pkt_id(pkt) != question.id) return false;
  const ldns_rr_list* asked = ldns_pkt_question(pkt);
  const size_t count = ldns_rr_list_rr_count(asked);
  // Some servers leave the question out of an error reply (FORMERR, NOTIMP).
  if (count == 0) return ldns_pkt_get_rcode(pkt) != LDNS_RCODE_NOERROR;
  if (count != 1) return false;
  const ldns_rr* rr = ldns_rr_list_rr(asked, 0);
  const ldns_rdf* owner = ldns_rr_owner(rr);
  return owner != nullptr && ldns_rdf_get_type(owner) == LDNS_RDF_TYPE_DNAME &&
         ldns_dname_compare(owner, question.name) == 0 && ldns_rr_get_type(rr) == question.type;
}

uint16_t RandomId() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof(id), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(id))) return id;
  // Only before the kernel's pool is ready, very early at boot.
  thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<uint16_t>(fallback());
}

int MillisUntil(TTimePoint deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

enum class TWait { Ready, TimedOut, Failed };

// Waits for `events` on `fd` until `deadline`; `error` says why when not Ready.
TWait WaitFor(int fd, short events, TTimePoint deadline, std::string& error) {
  for (;;) {
    const int waitMs = MillisUntil(deadline);
    if (waitMs <= 0) {
      error = "timed out";
      return TWait::TimedOut;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, waitMs);
    if (ready > 0) return TWait::Ready;
    if (ready < 0 && errno != EINTR) {
      error = ErrnoText("poll", errno);
      return TWait::Failed;
    }
  }
}

struct TExchange {
  TPktPtr reply;
  std::string error;
};

TUniqueFd OpenSocket(const sockaddr_storage& address, int type) {
  return TUniqueFd(::socket(address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// One UDP exchange with one server. The socket is connected, so the kernel
// drops datagrams from any other address and reports ICMP "port unreachable"
// as ECONNREFUSED, which ends the wait at once. The question goes out a
// second time half-way to the deadline in case a datagram was lost.
TExchange AskUdp(const sockaddr_storage& server, socklen_t length,
                 const std::vector<uint8_t>& query, const TQuestion& question,
                 TTimePoint deadline) {
  TUniqueFd fd = OpenSocket(server, SOCK_DGRAM);
  if (!fd.Valid()) return {nullptr, ErrnoText("socket", errno)};
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), length) != 0) {
    return {nullptr, ErrnoText("connect", errno)};
  }
  const TTimePoint resendAt = TClock::now() + (deadline - TClock::now()) / 2;
  bool resent = false;
  if (::send(fd.Get(), query.data(), query.size(), 0) < 0) {
    return {nullptr, ErrnoText("send", errno)};
  }

  std::vector<uint8_t> buffer(LDNS_MAX_PACKETLEN);
  std::string ignored;  // why the last datagram was not taken, for the time-out text
  for (;;) {
    std::string waitError;
    const TWait wait = WaitFor(fd.Get(), POLLIN, resent ? deadline : resendAt, waitError);
    if (wait == TWait::Failed) return {nullptr, waitError};
    if (wait == TWait::TimedOut) {
      if (resent) return {nullptr, ignored.empty() ? waitError : waitError + " (" + ignored + ")"};
      resent = true;
      if (::send(fd.Get(), query.data(), query.size(), 0) < 0) {
        return {nullptr, ErrnoText("send", errno)};
      }
      continue;
    }
    const ssize_t got = ::recv(fd.Get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return {nullptr, ErrnoText("recv", errno)};
    }
    TPktPtr reply = ParseWire(buffer.data(), static_cast<size_t>(got));
    if (!reply) {
      ignored = "ignored a malformed reply";
      continue;
    }
    if (!AnswersQuestion(reply.get(), question)) {
      ignored = "ignored a reply to another question";
      continue;
    }
    return {std::move(reply), {}};
  }
}

bool SendAll(int fd, const uint8_t* data, size_t size, TTimePoint deadline, std::string& error) {
  while (size > 0) {
    if (WaitFor(fd, POLLOUT, deadline, error) != TWait::Ready) return false;
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      error = ErrnoText("send", errno);
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t size, TTimePoint deadline, std::string& error) {
  while (size > 0) {
    if (WaitFor(fd, POLLIN, deadline, error) != TWait::Ready) return false;
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      error = ErrnoText("recv", errno);
      return false;
    }
    if (got == 0) {
      error = "connection closed by the server";
      return false;
    }
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// One TCP exchange. Every step waits against the same deadline, so a server
// that accepts and then trickles bytes cannot stretch the query.
TExchange AskTcp(const sockaddr_storage& server, socklen_t length,
                 const std::vector<uint8_t>& query, const TQuestion& question,
                 TTimePoint deadline) {
  TUniqueFd fd = OpenSocket(server, SOCK_STREAM);
  if (!fd.Valid()) return {nullptr, ErrnoText("socket", errno)};
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&server), length) != 0) {
    if (errno != EINPROGRESS) return {nullptr, ErrnoText("connect", errno)};
    std::string error;
    if (WaitFor(fd.Get(), POLLOUT, deadline, error) != TWait::Ready) {
      return {nullptr, "connect: " + error};
    }
    int pending = 0;
    socklen_t size = sizeof(pending);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0) pending = errno;
    if (pending != 0) return {nullptr, ErrnoText("connect", pending)};
  }
  std::vector<uint8_t> framed(query.size() + 2);
  framed[0] = static_cast<uint8_t>(query.size() >> 8);
  framed[1] = static_cast<uint8_t>(query.size() & 0xff);
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  std::string error;
  if (!SendAll(fd.Get(), framed.data(), framed.size(), deadline, error)) return {nullptr, error};

  uint8_t prefix[2] = {};
  if (!ReceiveAll(fd.Get(), prefix, sizeof(prefix), deadline, error)) return {nullptr, error};
  std::vector<uint8_t> buffer((size_t{prefix[0]} << 8) | prefix[1]);
  if (!ReceiveAll(fd.Get(), buffer.data(), buffer.size(), deadline, error)) return {nullptr, error};
  TPktPtr reply = ParseWire(buffer.data(), buffer.size());
  if (!reply) return {nullptr, "malformed reply"};
  if (!AnswersQuestion(reply.get(), question)) return {nullptr, "reply to another question"};
  return {std::move(reply), {}};
}

std::optional<sockaddr_storage> NumericAddress(const std::string& host, int port,
                                               socklen_t& length) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric only: no look-up, so this never blocks and never recurses into DNS.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

// "a.b.c.d", "a.b.c.d:port", "[v6]", "[v6]:port" or a bare IPv6 address.
bool SplitHostPort(std::string_view entry, int defaultPort, std::string& host, int& port) {
  port = defaultPort;
  std::string_view portText;
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(entry.substr(1, close - 1));
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const size_t colon = entry.find(':');
    host = std::string(entry.substr(0, colon));
    portText = entry.substr(colon + 1);
    if (portText.empty()) return false;
  } else {
    host = std::string(entry);
  }
  if (!portText.empty()) {
    const auto parsed = ParseInt32(portText);
    if (!parsed || *parsed < 1 || *parsed > 65535) return false;
    port = *parsed;
  }
  return !host.empty();
}

std::vector<std::string> SystemServers() {
  std::vector<std::string> servers;
  std::ifstream in(kResolvConf);
  std::string line;
  while (servers.size() < kMaxSystemServers && std::getline(in, line)) {
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    std::vector<std::string> words;
    for (const auto& word : Split(line, ' ')) {
      if (!word.empty()) words.push_back(word);
    }
    if (words.size() >= 2 && words[0] == "nameserver") servers.push_back(words[1]);
  }
  return servers;
}

std::string EndpointText(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof(host), port,
                    sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return address.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                       : std::string(host) + ":" + port;
}

// ldns reads "\DDD" escapes, would stop at a NUL (asking about a shorter
// name than the caller's) and takes "" for the root. Names built from mail
// (SPF targets, blocklist keys) must mean exactly what they say, so any of
// those, blanks and control bytes are refused before ldns sees the name.
bool IsPlainName(const std::string& name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || byte == '\\';
  });
}

// For error texts that end up in logs.
std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  return out;
}

bool IsServerTrouble(int rcode) {
  return rcode == LDNS_RCODE_SERVFAIL || rcode == LDNS_RCODE_NOTIMPL || rcode == LDNS_RCODE_REFUSED;
}

}  // namespace

TDnsClient::TDnsClient(TDnsSettings settings)
    : fTimeoutMs(settings.timeoutMs > 0 ? settings.timeoutMs : kDefaultTimeoutMs),
      fUseTcp(settings.useTcp) {
  std::vector<std::string> entries;
  std::string text = settings.server;
  for (char& c : text) {
    if (c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  for (const auto& word : Split(text, ' ')) {
    if (!word.empty()) entries.push_back(word);
  }
  const bool system = entries.empty();
  if (system) {
    entries = SystemServers();
    // The C library's rule for a resolv.conf without servers.
    if (entries.empty()) entries.push_back("127.0.0.1");
  }
  for (const auto& entry : entries) {
    std::string host;
    int port = 53;
    TEndpoint endpoint;
    std::optional<sockaddr_storage> address;
    if (SplitHostPort(entry, system ? 53 : settings.port, host, port)) {
      address = NumericAddress(host, port, endpoint.length);
    }
    if (!address) {
      // A system entry we cannot use is skipped as the C library would; a
      // configured one is a mistake the administrator should see.
      if (system) continue;
      fServers.clear();
      fConfigError = "invalid DNS server \"" + entry + "\" (expected an IP address)";
      return;
    }
    endpoint.address = *address;
    fServers.push_back(endpoint);
  }
  if (fServers.empty()) fConfigError = std::string("no usable DNS server in ") + kResolvConf;
}

std::vector<std::string> TDnsClient::Servers() const {
  std::vector<std::string> out;
  for (const auto& server : fServers) out.push_back(EndpointText(server.address, server.length));
  return out;
}

TDnsResult TDnsClient::Query(const std::string& name, TDnsType type) const {
  return Query(name, type, fTimeoutMs);
}

TDnsResult TDnsClient::Query(const std::string& name, TDnsType type, int timeoutMs) const {
  if (timeoutMs <= 0 || timeoutMs > fTimeoutMs) timeoutMs = fTimeoutMs;
  const TTimePoint deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  if (!fConfigError.empty()) return Failure(fConfigError);
  if (!IsPlainName(name)) return Failure("invalid DNS name \"" + Printable(name) + "\"");
  TRdfPtr qname(ldns_dname_new_frm_str(name.c_str()));
  if (!qname) return Failure("invalid DNS name \"" + Printable(name) + "\"");
  const TRdfPtr owner(ldns_rdf_clone(qname.get()));
  TPktPtr packet(ldns_pkt_query_new(qname.release(), RrType(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!packet || !owner) return Failure("out of memory building a DNS query");
  const TQuestion question{RandomId(), owner.get(), RrType(type)};
  ldns_pkt_set_id(packet.get(), question.id);
  ldns_pkt_set_edns_udp_size(packet.get(), kEdnsUdpSize);
  uint8_t* raw = nullptr;
  size_t rawSize = 0;
  if (ldns_pkt2wire(&raw, packet.get(), &rawSize) != LDNS_STATUS_OK) {
    std::free(raw);
    return Failure("cannot encode a DNS query for \"" + name + "\"");
  }
  const TWirePtr owned(raw);
  const std::vector<uint8_t> query(raw, raw + rawSize);

  std::optional<TDnsResult> troubled;  // a SERVFAIL/REFUSED kept while others are tried
  std::string lastError = "no DNS server to ask";
  for (size_t i = 0; i < fServers.size(); ++i) {
    const TEndpoint& server = fServers[i];
    const TTimePoint now = TClock::now();
    if (now >= deadline) break;
    // Each remaining server gets an equal share of what is left; one that
    // fails fast (refused) hands its share on.
    const TTimePoint sliceEnd = now + (deadline - now) / static_cast<int>(fServers.size() - i);
    TExchange exchange = fUseTcp ? AskTcp(server.address, server.length, query, question, sliceEnd)
                                 : AskUdp(server.address, server.length, query, question, sliceEnd);
    const std::string where = EndpointText(server.address, server.length);
    if (!exchange.reply) {
      lastError = "DNS " + where + (fUseTcp ? " (TCP): " : ": ") + exchange.error;
      continue;
    }
    if (!fUseTcp && ldns_pkt_tc(exchange.reply.get())) {
      // The same server over TCP, within what is left of the whole query:
      // falling back must not add a second time-out.
      TExchange full = AskTcp(server.address, server.length, query, question, deadline);
      if (!full.reply) {
        lastError = "DNS " + where + ": answer truncated, TCP failed: " + full.error;
        continue;
      }
      exchange = std::move(full);
    }
    TDnsResult result = ResultFromPkt(exchange.reply.get(), type);
    if (IsServerTrouble(result.rcode) && i + 1 < fServers.size()) {
      if (!troubled) troubled = std::move(result);
      continue;
    }
    return result;
  }
  if (troubled) return *troubled;
  return Failure(lastError + " (" + name + ")");
}

std::string TDnsClient::ReversePtr(const std::string& ip) const {
  const std::string name = ReverseName(ip);
  if (name.empty()) return {};
  const TDnsResult result = Query(name, TDnsType::PTR);
  if (result.rcode != 0 || result.answers.empty()) return {};
  return result.answers.front();
}

TDnsResult ParseDnsAnswer(const uint8_t* wire, size_t size, TDnsType type) {
  const TPktPtr pkt = ParseWire(wire, size);
  if (!pkt) return Failure("malformed DNS reply");
  return ResultFromPkt(pkt.get(), type);
}

std::string ReverseName(std::string_view ip) {
  const std::string text(ip);
  const auto v4Name = [](const uint8_t* b) {
    return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
           std::to_string(b[0]) + ".in-addr.arpa";
  };
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return v4Name(reinterpret_cast<const uint8_t*>(&v4.s_addr));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
  // Dual-stack listeners report IPv4 clients as ::ffff:a.b.c.d; their PTR
  // records live under in-addr.arpa.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v4Name(v6.s6_addr + 12);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 15; i >= 0; --i) {
    name += kHex[v6.s6_addr[i] & 0x0f];
    name += '.';
    name += kHex[v6.s6_addr[i] >> 4];
    name += '.';
  }
  return name + "ip6.arpa";
}
