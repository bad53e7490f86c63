/*
 * Builds the text of a delivery-failure report from a TNoticeInput, and exports the two helpers it
 * uses: one takes the enhanced status code from an SMTP reply, the other blanks control bytes.
 * Every address, reply and host name goes through NoControls before it enters the text, so none
 * can end a header line early or add a line. The boundary and the Message-Id both come from
 * noticeId, so it must be set before building.
 */
#include "service/delivery/failure_notice.h"

#include <cctype>

namespace {

// True only for a non-empty range of ASCII digits, so two adjacent dots fail.
bool Digits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The message's header: up to and including its empty line.
std::string HeaderOf(const std::string& message) {
  size_t end = message.find("\r\n\r\n");
  if (end != std::string::npos) return message.substr(0, end + 2);
  // Without an empty line, the cut falls at the last CR LF that starts at or before
  // kNoticeCopyLimit, so no partial line is copied; with no CR LF there the result is "".
  end = message.rfind("\r\n", kNoticeCopyLimit);
  return end == std::string::npos ? std::string() : message.substr(0, end + 2);
}

}  // namespace

std::string NoControls(const std::string& text) {
  std::string clean = text;
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return clean;
}

std::string EnhancedStatus(const std::string& reply, const std::string& fallback) {
  // Example: for "550 5.1.1 No such user" the dots are found at 5 and 7 and the digit scan stops
  // at 9, which returns "5.1.1". The class must be the single digit at index 4 (first == 5), and
  // subject and detail take one to three digits each.
  if (reply.size() < 9 || (reply[3] != ' ' && reply[3] != '-')) return fallback;
  const size_t first = reply.find('.', 4);
  const size_t second = first == std::string::npos ? first : reply.find('.', first + 1);
  if (second == std::string::npos) return fallback;
  size_t end = second + 1;
  while (end < reply.size() && std::isdigit(static_cast<unsigned char>(reply[end]))) ++end;
  const char cls = reply[4];
  if ((cls != '2' && cls != '4' && cls != '5') || first != 5 || !Digits(reply, first + 1, second) ||
      !Digits(reply, second + 1, end) || second - first > 4 || end - second > 4) {
    return fallback;
  }
  return reply.substr(4, end - 4);
}

std::string BuildFailureNotice(const TNoticeInput& in) {
  const std::string boundary = "=_" + in.noticeId + "_report";
  std::string failedList;
  for (const TFailedRecipient& f : in.failed) {
    failedList += (failedList.empty() ? "" : ",") + NoControls(f.address);
  }
  std::string text;
  text += "X-Failed-Recipients: " + failedList + "\r\n";
  text += "X-CV-Notification: Yes\r\n";
  text += "From: Mail Delivery System <Mailer-Daemon@" + NoControls(in.localDomain) + ">\r\n";
  text += "To: " + NoControls(in.sender) + "\r\n";
  text += "Subject: Mail delivery failed: returning message to sender\r\n";
  text += "Message-Id: <" + in.noticeId + "@" + NoControls(in.fqdn) + ">\r\n";
  text += "Date: " + in.date + "\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Auto-Submitted: auto-replied\r\n";
  text += "Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"" +
          boundary + "\"\r\n\r\n";
  text += "This is a MIME-encapsulated message.\r\n\r\n";
  text += "--" + boundary + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
  text += "This message was created automatically by mail delivery software.\r\n\r\n";
  text += "A message that you sent could not be delivered to one or more of its\r\n";
  text += "recipients. This is a permanent error. The following address(es) failed:\r\n\r\n";
  for (const TFailedRecipient& f : in.failed) {
    text += "  " + NoControls(f.address) + "\r\n";
    text += "    Error: " + NoControls(f.reply) + "\r\n";
  }
  text += "\r\n------ This is a copy of the message, including all the headers. ------\r\n\r\n";
  text += "--" + boundary + "\r\nContent-Type: message/delivery-status\r\n\r\n";
  text += "Reporting-MTA: dns; " + NoControls(in.fqdn) + "\r\n";
  for (const TFailedRecipient& f : in.failed) {
    const std::string reply = NoControls(f.reply);
    text += "\r\nFinal-Recipient: rfc822; " + NoControls(f.address) + "\r\n";
    text += "Action: failed\r\n";
    text +=
        "Status: " + (f.expired ? std::string("4.4.7") : EnhancedStatus(reply, "5.0.0")) + "\r\n";
    // A reply that starts with three digits is tagged as an SMTP diagnostic; our own error texts
    // get the X-Corvane type.
    const bool smtpReply = reply.size() >= 3 && Digits(reply, 0, 3);
    text +=
        std::string("Diagnostic-Code: ") + (smtpReply ? "smtp; " : "X-Corvane; ") + reply + "\r\n";
  }
  text += "\r\n--" + boundary + "\r\n";
  // The caller reads at most kNoticeCopyLimit + 1 bytes, so a larger size means the copy was cut,
  // and only the header is sent.
  if (in.original.size() <= kNoticeCopyLimit) {
    text += "Content-Type: message/rfc822\r\n\r\n" + in.original;
  } else {
    text += "Content-Type: text/rfc822-headers\r\n\r\n" + HeaderOf(in.original);
  }
  // The closing boundary must start a line of its own, whatever the copied text ends with.
  if (!text.ends_with("\r\n")) text += "\r\n";
  text += "--" + boundary + "--\r\n";
  return text;
}
