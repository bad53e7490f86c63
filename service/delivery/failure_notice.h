// The delivery-failure notice the queue sends back to a sender: a
// multipart/report (RFC 3464) with a readable text, one delivery-status
// record per failed recipient and the failed message (message/rfc822 when
// it fits in kCopyLimit bytes, else its header as text/rfc822-headers).
// The text comes out in SMTP transfer form: CR LF lines, no line that is a
// lone ".", the copied message kept in the (stuffed) form it is queued in.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <vector>

struct TFailedRecipient {
  std::string address;
  std::string reply;     // the server's reply or our own error text
  bool expired = false;  // the retry window ran out
};

struct TNoticeInput {
  std::string noticeId;  // queue id of the notice itself
  std::string fqdn, localDomain;
  std::string sender;  // the failed message's sender: the notice's recipient
  std::vector<TFailedRecipient> failed;
  std::string original;  // the queued message file (at most kCopyLimit + 1 bytes are looked at)
  std::string date;      // RFC 5322 date
};

inline constexpr size_t kNoticeCopyLimit = 32768;

std::string BuildFailureNotice(const TNoticeInput& input);
// "5.1.1" from "550 5.1.1 No such user"; `fallback` when the reply has no
// enhanced status code.
std::string EnhancedStatus(const std::string& reply, const std::string& fallback);
// The text with every control byte (and DEL) replaced by a space.
std::string NoControls(const std::string& text);
