/*
 * Cuts the RCPT TO argument into a path, and a local part and domain split at the last "@". It
 * then decides whether that path is a plain mailbox of a local domain. It refuses source routes,
 * "@", "%" or "!" in the local part, and domains that are not dot-separated letters, digits and
 * hyphens.
 */
#include "service/proxy/relay_recipient.h"

#include "common/text_util.h"

namespace {

bool IsHostNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool IsHostName(std::string_view domain) {
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  if (domain.find("..") != std::string_view::npos) return false;
  for (const char c : domain) {
    if (!IsHostNameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

TRcptPath ParseRcptPath(std::string_view params) {
  std::string_view text = Trim(params);
  TRcptPath rcpt;
  if (!text.empty() && text.front() == '<') {
    const size_t close = text.find('>');
    // Without a closing ">" everything after "<" is kept. For example "<a@b> SIZE=10" gives "a@b",
    // and "<a@b" gives "a@b" too.
    text = text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    text = text.substr(0, text.find(' '));
  }
  rcpt.path = std::string(text);
  const size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    rcpt.localPart = std::string(text.substr(0, at));
    rcpt.domain = std::string(text.substr(at + 1));
  }
  return rcpt;
}

bool IsPlainLocalRecipient(const TRcptPath& rcpt,
                           const std::function<bool(const std::string& domain)>& isLocalDomain) {
  // A non-empty local part means the path is non-empty, so front() is in range; a path starting
  // with "@" is a source route.
  if (rcpt.localPart.empty() || rcpt.path.front() == '@') return false;
  if (rcpt.localPart.find_first_of("@%!") != std::string::npos) return false;
  if (!IsHostName(rcpt.domain)) return false;
  return isLocalDomain(rcpt.domain);
}
