/*
 * Drives the gateway's own dialogue with an upstream server through the session task's send and
 * reply calls. Prepare sends EHLO and records from its reply whether STARTTLS and XCLIENT are
 * announced. Depending on the policy, it then upgrades the socket to TLS and sends EHLO again, and
 * that second reply sets both flags anew. SendXclient later sends the client's facts, formatted by
 * XclientCommand with each value passed through XtextEncode. The two flags are the only state kept
 * between calls, so XclientOffered means something only after Prepare has run.
 */
#include "service/proxy/upstream_leg.h"

#include "common/config_store.h"
#include "common/text_util.h"
#include "service/config/cv_config.h"
#include "service/net/tls.h"
#include "service/proxy/proxy.h"
#include "service/proxy/proxy_task.h"
#include "service/proxy/smtp_text.h"

namespace {

// Values that are empty or longer than this many raw bytes are replaced by kUnavailable, which is
// sent without encoding.
constexpr size_t kMaxXclientValue = 255;
constexpr const char* kUnavailable = "[UNAVAILABLE]";

// Client contexts for the process (they hold no per-connection state); the
// one that knows the system's authorities only where a check is asked for.
std::shared_ptr<TTlsContext> UpstreamTlsContext(bool verify) {
  // Function-local statics, so each context is created once, on first use, with thread-safe
  // initialisation; a null result is caught at the handshake in Prepare.
  static const std::shared_ptr<TTlsContext> plain = TTlsContext::Client();
  static const std::shared_ptr<TTlsContext> checking = TTlsContext::Client(true);
  return verify ? checking : plain;
}

}  // namespace

// Each line loses its first four characters (code and separator, e.g. "250-"), and the keyword
// runs up to the first space or CR. For example, "250 XCLIENT ADDR NAME\r\n" yields "XCLIENT".
// Lines of four characters or fewer are skipped.
bool EhloAnnounces(std::string_view reply, std::string_view keyword) {
  size_t at = 0;
  while (at < reply.size()) {
    size_t end = reply.find('\n', at);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(at, end - at);
    if (line.size() > 4) {
      line.remove_prefix(4);
      const size_t stop = line.find_first_of(" \r");
      if (SameText(line.substr(0, stop), keyword)) return true;
    }
    at = end + 1;
  }
  return false;
}

TUpstreamPolicy ReadUpstreamPolicy(pugi::xml_node entry) {
  TUpstreamPolicy policy;
  const std::string tls = entry.attribute("tls").value();
  // Any other value, including a missing attribute, leaves the default Off.
  if (SameText(tls, "opportunistic")) policy.tls = TUpstreamTls::Opportunistic;
  if (SameText(tls, "required")) policy.tls = TUpstreamTls::Required;
  policy.verify = AttrEquals(entry, "tls_verify", "1");
  policy.xclient = AttrEquals(entry, "xclient", "1");
  return policy;
}

std::string XtextEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Only a lower bound: every escaped byte takes three characters.
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII other than '+' and '=' passes unchanged. Anything else becomes '+' and two
    // uppercase hex digits: a space gives "+20", '=' gives "+3D", byte 0xE9 gives "+E9".
    if (byte >= '!' && byte <= '~' && byte != '+' && byte != '=') {
      out.push_back(c);
    } else {
      out.push_back('+');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

std::string XclientCommand(const TXclientFacts& facts) {
  const auto value = [](const std::string& text) {
    // The 255 limit is checked before encoding, so an encoded value may still reach three times
    // that length.
    if (text.empty() || text.size() > kMaxXclientValue) return std::string(kUnavailable);
    return XtextEncode(text);
  };
  return "XCLIENT ADDR=" + value(facts.addr) + " PORT=" + value(facts.port) +
         " NAME=" + value(facts.name) + " HELO=" + value(facts.helo) +
         " PROTO=" + value(facts.proto);
}

bool TUpstreamLeg::Command(const std::string& line, int expected) {
  // False either when the send fails or when the reply code differs from `expected`; LastReply
  // keeps whatever was read, for the callers' messages.
  if (!fTask.SendCommandLf(line)) return false;
  return fTask.ReadReply({expected});
}

bool TUpstreamLeg::Ehlo(const std::string& localName) {
  if (!Command("EHLO " + localName, 250)) return false;
  fStartTls = EhloAnnounces(fTask.LastReply(), "STARTTLS");
  fXclient = EhloAnnounces(fTask.LastReply(), "XCLIENT");
  return true;
}

TUpstreamLeg::TResult TUpstreamLeg::Prepare(const TUpstreamPolicy& policy, const std::string& host,
                                            const std::string& localName, std::string& why) {
  // Cleared first so that a refused EHLO leaves neither capability announced.
  fStartTls = fXclient = false;
  if (!Ehlo(localName)) {
    why = "EHLO refused: " + std::string(TrimRightControls(fTask.LastReply()));
    return TResult::Failed;
  }
  // Off means no STARTTLS, even when the upstream offers it.
  if (policy.tls == TUpstreamTls::Off) return TResult::Ready;
  if (!fStartTls) {
    if (policy.tls == TUpstreamTls::Opportunistic) return TResult::Ready;
    why = "the server does not offer STARTTLS";
    return TResult::NoTls;
  }
  if (!Command("STARTTLS", 220)) {
    // An empty reply is treated as no answer, and that fails the connection whatever the policy.
    if (fTask.LastReply().empty()) {
      why = "no reply to STARTTLS";
      return TResult::Failed;
    }
    why = "STARTTLS refused: " + std::string(TrimRightControls(fTask.LastReply()));
    // A refusal leaves the connection usable in clear, if that is allowed.
    return policy.tls == TUpstreamTls::Required ? TResult::NoTls : TResult::Ready;
  }
  const std::shared_ptr<TTlsContext> context = UpstreamTlsContext(policy.verify);
  TTcpSocket& socket = fTask.ServerSock();
  // The configured handshake timeout is multiplied by 1000 for the socket call, e.g. 30 becomes
  // 30000.
  const int timeout = fTask.Proxy().Config().TimeoutHandshake * 1000;
  // A failed handshake gives NoTls whatever the policy; falling back to clear text is only done
  // after a refusal.
  if (!context || !socket.StartTlsClient(*context, host, timeout)) {
    why = "TLS handshake failed: " + socket.LastErrorDesc();
    return TResult::NoTls;
  }
  // TlsPeerVerified writes its own reason into `why`; it is then prefixed here.
  if (policy.verify && !socket.TlsPeerVerified(host, why)) {
    why = "certificate not verified: " + why;
    return TResult::NoTls;
  }
  // Over TLS the server's capabilities count afresh (RFC 3207).
  if (!Ehlo(localName)) {
    why = "EHLO over TLS refused: " + std::string(TrimRightControls(fTask.LastReply()));
    return TResult::Failed;
  }
  return TResult::Ready;
}

bool TUpstreamLeg::SendXclient(const TXclientFacts& facts, std::string& why) {
  fXclient = false;  // once per connection: the upstream greets anew after it
  // The upstream must answer XCLIENT with a fresh 220 greeting.
  if (Command(XclientCommand(facts), 220)) return true;
  why = std::string(TrimRightControls(fTask.LastReply()));
  if (why.empty()) why = "no reply";
  return false;
}
