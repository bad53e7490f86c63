// The gateway's own part of a direct-mode upstream connection, before the
// client's commands go there: its EHLO, STARTTLS when the server entry asks
// for TLS, EHLO again over TLS, and later XCLIENT with the client's real
// facts. None of the upstream's replies reach the client.
//
// Server entry settings:
//  * "tls": "off" (none, the client's commands go to the upstream as they
//    are), "opportunistic" (STARTTLS when the upstream offers it), or
//    "required" (an upstream that does not offer it, or whose handshake
//    fails, is not used).
//  * "tls_verify" = "1": the upstream's certificate must chain to a trusted
//    authority and name the entry's host; otherwise the connection is not
//    used. Off by default: servers behind a gateway often have self-signed
//    certificates.
//  * "xclient" = "1": when the upstream's EHLO reply announces XCLIENT, the
//    client's address, port, host name, HELO name and protocol are sent with
//    it once the client has greeted (see XclientCommand).
//
// Used by the session's own thread only. Nothing here ends the session:
// results say what happened and the caller decides.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

class TProxyTask;

enum class TUpstreamTls { Off, Opportunistic, Required };

struct TUpstreamPolicy {
  TUpstreamTls tls = TUpstreamTls::Off;
  bool verify = false;
  bool xclient = false;
  // Anything to do before the client's commands go upstream.
  bool Active() const { return tls != TUpstreamTls::Off || xclient; }
};

// The settings of a server entry; a missing or unknown "tls" reads as off.
TUpstreamPolicy ReadUpstreamPolicy(pugi::xml_node entry);

// An EHLO reply (CR LF or LF lines) has a line whose keyword (the text after
// the code and its separator, up to a space) is `keyword`, in any case.
bool EhloAnnounces(std::string_view reply, std::string_view keyword);

// The client facts XCLIENT carries; empty texts go out as "[UNAVAILABLE]".
struct TXclientFacts {
  std::string addr, port, name, helo, proto;
};

// "XCLIENT ADDR=... PORT=... NAME=... HELO=... PROTO=...", each value
// xtext-encoded (RFC 3461). A value longer than 255 bytes (a client's HELO
// name, say) is sent as unavailable instead.
std::string XclientCommand(const TXclientFacts& facts);
std::string XtextEncode(std::string_view text);

class TUpstreamLeg {
 public:
  enum class TResult {
    Ready,  // go on with this connection
    NoTls,  // TLS was required and could not be had
    Failed  // the upstream refused, closed or did not answer
  };

  explicit TUpstreamLeg(TProxyTask& task) : fTask(task) {}

  // On a connection whose 220 greeting was read: EHLO as `localName`, then
  // STARTTLS and EHLO again as the policy says. `why` tells a failure.
  TResult Prepare(const TUpstreamPolicy& policy, const std::string& host,
                  const std::string& localName, std::string& why);
  // The upstream's last EHLO reply announced XCLIENT.
  bool XclientOffered() const { return fXclient; }
  // Sends XCLIENT and reads the upstream's new greeting; false (with the
  // reply in `why`) when it was refused or did not come.
  bool SendXclient(const TXclientFacts& facts, std::string& why);

 private:
  bool Command(const std::string& line, int expected);
  bool Ehlo(const std::string& localName);

  TProxyTask& fTask;
  bool fStartTls = false;
  bool fXclient = false;
};
