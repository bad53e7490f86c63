/*
 * Performs the update check. Run form-encodes the report, Exchange posts it over TCP or TLS within
 * one kLimitMs deadline, and Run parses the reply as XML and keeps the first `service` element
 * only when IsNewer finds its version above the service's own. Exchange registers its local socket
 * in fSocket under fLock for its lifetime, so Abort from another thread can interrupt it. fAborted
 * is never cleared here, so after Abort every later Exchange returns at once. Failures give a
 * warning and no offer; interruptions stay silent.
 */
#include "service/maintenance/update_check.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "service/net/socket.h"
#include "service/net/tls.h"

namespace {

constexpr const char* kDefaultPath = "/gateway/check/";

struct TUrl {
  bool tls = false;
  std::string host;
  uint16_t port = 80;
  std::string path = kDefaultPath;
};

std::optional<TUrl> ParseUrl(const std::string& url) {
  TUrl out;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
    out.tls = true;
    out.port = 443;
  } else {
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    out.path = rest.substr(slash);
    rest.resize(slash);
  }
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    // An empty port becomes 0 and is rejected; the digit check also rejects "80x", which strtol
    // alone would read as 80.
    const long value = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
    if (value <= 0 || value > 65535 || port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    out.port = static_cast<uint16_t>(value);
    rest.resize(colon);
  }
  // Rejecting spaces, CR and LF keeps the host and path from breaking the request line and headers
  // built in Exchange.
  if (rest.empty() || rest.find_first_of(" \r\n@") != std::string::npos) return std::nullopt;
  out.host = rest;
  if (out.path.find_first_of(" \r\n") != std::string::npos) return std::nullopt;
  return out;
}

// Unreserved characters stay; every other byte becomes uppercase %XX, with a space as "%20", so
// "<a b>" gives "%3Ca%20b%3E".
std::string FormEncode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Each run of digits is one number and anything else separates: "2.4.1-rc3" gives {2, 4, 1, 3};
// values are capped at 1e9 so long runs cannot overflow.
std::vector<long> Numbers(const std::string& version) {
  std::vector<long> parts;
  long value = -1;
  for (const char c : version) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      if (value > 1000000000) value = 1000000000;
    } else if (value >= 0) {
      parts.push_back(value);
      value = -1;
    }
  }
  if (value >= 0) parts.push_back(value);
  return parts;
}

}  // namespace

TUpdateCheck::TUpdateCheck(TCleanSink sink) : fSink(std::move(sink)) {}

// The shorter list is padded with zeros, so "1.2" equals "1.2.0"; then {1, 10} > {1, 9} by element
// order. A candidate with no digits is never newer.
bool TUpdateCheck::IsNewer(const std::string& candidate, const std::string& own) {
  std::vector<long> a = Numbers(candidate), b = Numbers(own);
  if (a.empty()) return false;
  const size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

// The lock keeps the socket from being unregistered between the check and Interrupt; fAborted
// covers an abort that comes before a socket is registered.
void TUpdateCheck::Abort() {
  std::lock_guard<std::mutex> guard(fLock);
  fAborted = true;
  if (fSocket) fSocket->Interrupt();
}

std::optional<TUpdateOffer> TUpdateCheck::Run(const std::string& url, const std::string& ownVersion,
                                              const std::string& report) {
  const std::optional<std::string> reply = Exchange(url, "data=" + FormEncode(report));
  if (!reply) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_string(reply->c_str())) {
    if (fSink.warning) fSink.warning("Failed parsing the QEL server reply");
    return std::nullopt;
  }
  const pugi::xml_node service =
      doc.find_node([](pugi::xml_node node) { return std::string_view(node.name()) == "service"; });
  if (!service) return std::nullopt;
  TUpdateOffer offer{service.text().get(), service.attribute("date").value()};
  if (!IsNewer(offer.version, ownVersion)) return std::nullopt;
  return offer;
}

std::optional<std::string> TUpdateCheck::Exchange(const std::string& url, const std::string& body) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  const auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
    // Never below 1 ms, even once the deadline has passed.
    return static_cast<int>(std::max<int64_t>(ms, 1));
  };
  const auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
  const std::optional<TUrl> target = ParseUrl(url);
  if (!target) {
    if (fSink.warning) fSink.warning("Failed connecting to the QEL server: invalid address");
    return std::nullopt;
  }
  TTcpSocket sock;
  {
    std::lock_guard<std::mutex> guard(fLock);
    // Checked and registered under Abort's lock, so an abort either finds the socket or is seen
    // here.
    if (fAborted) return std::nullopt;
    fSocket = &sock;
  }
  // Declared after sock, so it clears fSocket before sock is destroyed on every return path.
  struct TUnregister {
    TUpdateCheck& self;
    ~TUnregister() {
      std::lock_guard<std::mutex> guard(self.fLock);
      self.fSocket = nullptr;
    }
  } unregister{*this};

  const auto failConnect = [&] {
    if (!sock.Interrupted() && fSink.warning) fSink.warning("Failed connecting to the QEL server");
    return std::nullopt;
  };
  if (!sock.Connect(target->host, target->port, left())) return failConnect();
  if (target->tls) {
    const auto ctx = TTlsContext::Client(true);
    std::string why;
    if (!ctx || !sock.StartTlsClient(*ctx, target->host, left()) ||
        !sock.TlsPeerVerified(target->host, why)) {
      return failConnect();
    }
  }
  sock.SetTimeout(left());
  // HTTP/1.0 with "Connection: close", so the server ends the reply by closing.
  const std::string request = "POST " + target->path + " HTTP/1.0\r\nHost: " + target->host +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                              "Content-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  if (!sock.SendString(request)) return failConnect();
  const std::string status = sock.RecvLine(left(), 1024);
  if (sock.Interrupted()) return std::nullopt;
  if (status.find("200 OK") == std::string::npos) {
    if (fSink.warning) fSink.warning("Invalid reply from QEL server: " + status);
    return std::nullopt;
  }
  // Headers up to the empty line, then the body up to "</reply>".
  for (int lines = 0; lines < 100 && !expired(); ++lines) {
    const std::string line = sock.RecvLine(left(), 8192);
    if (line.empty()) break;
  }
  std::string reply;
  // Stops at "</reply>", at kMaxReply (possibly exceeded by one packet), at the deadline, or on an
  // empty packet.
  while (reply.find("</reply>") == std::string::npos && reply.size() < kMaxReply && !expired()) {
    const std::string packet = sock.RecvPacket(left());
    if (packet.empty()) break;
    reply += packet;
  }
  if (sock.Interrupted()) return std::nullopt;
  return reply;
}
