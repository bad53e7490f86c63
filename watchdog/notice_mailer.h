// Sends one notice message through an account of "email_accounts".
//
// The conversation: greeting, EHLO (HELO when refused), STARTTLS whenever the
// server offers it, then EHLO again over TLS. The server's certificate must
// check out against the system's authorities and name the server unless the
// server is on loopback; a certificate that does not ends the attempt before
// anything else is sent. AUTH (PLAIN, else LOGIN) is used when the account
// has a user name, and only over TLS or to a server on loopback: a password
// never crosses the network in clear. Passwords never appear in `why`.
//
// Blocking: every step waits at most kStepTimeoutMs; `stop` ends a wait at
// once.
#pragma once

#include <chrono>
#include <string>

#include "common/wd_config.h"

class TStopToken;

struct TNotice {
  std::string to;
  std::string subject;
  std::string body;      // lines separated by "\n"
  std::string heloName;  // our name in EHLO
};

class TNoticeMailer {
 public:
  static constexpr int kStepTimeoutMs = 30000;

  // True when the message was accepted; otherwise `why` says what failed.
  static bool Send(const TWdAccount& account, const TNotice& notice, TStopToken& stop,
                   std::string& why);

  // The message as sent (headers, CR LF lines, dot-stuffed, final dot line).
  static std::string BuildMessage(const std::string& from, const TNotice& notice,
                                  std::chrono::system_clock::time_point when);
  // The server is this machine: "localhost" or an address in 127.0.0.0/8.
  static bool IsLoopback(const std::string& host);
  // A password may go to `host` on a connection with (or without) TLS.
  static bool MayAuthenticate(bool tls, const std::string& host);
};
