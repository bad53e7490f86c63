/*
 * Syntax checks on values from the pages and dialogs: session and message ids, country codes, list
 * ids, list addresses, loopback hosts and connection names. Each check looks only at the
 * characters, or at the address that inet_pton parses. Nothing is looked up or stored.
 */
#include "panel/core/validators.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>

namespace PanelCheck {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Example: "12345678901234ab" passes. Letters in the first 14 places, or a length other than 16,
// fail.
bool IsSessionId(std::string_view text) {
  if (text.size() != 16) return false;
  return std::all_of(text.begin(), text.begin() + 14, IsDigit) &&
         std::all_of(text.begin() + 14, text.end(), IsHex);
}

// Exactly 20 bytes: a session id, '-' at index 16 and three hex digits. Example:
// "12345678901234ab-0f3".
bool IsMessageId(std::string_view text) {
  return text.size() == 20 && IsSessionId(text.substr(0, 16)) && text[16] == '-' &&
         std::all_of(text.begin() + 17, text.end(), IsHex);
}

bool IsCountryCode(std::string_view text) {
  return text.size() == 2 && IsAsciiLetter(text[0]) && IsAsciiLetter(text[1]);
}

// Zero, negatives and values above INT_MAX, such as 2147483648, are refused.
bool IsPositiveId(long long value) {
  return value > 0 && value <= INT_MAX;
}

bool IsListAddress(std::string_view text) {
  if (text.empty() || text.size() > 320) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Only space, control bytes and DEL are refused here. Bytes at 0x80 and above pass, so UTF-8
    // text is accepted.
    if (u <= 0x20 || u == 0x7F) return false;
  }
  const size_t at = text.find('@');
  // There must be exactly one '@', not first and not last: "a@b" passes, while "@b", "a@" and
  // "a@b@c" fail.
  return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
         text.find('@', at + 1) == std::string_view::npos;
}

bool IsLoopbackHost(std::string_view host) {
  std::string name(host);
  // Brackets are removed only as a pair, so "[::1]" is tested as "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// An empty name returns "" and so counts as valid. Only the first bad character is reported.
std::string ConnectionNameError(std::string_view name) {
  for (const char c : name) {
    if (!IsAsciiLetter(c) && !IsDigit(c) && c != '_') {
      return std::string("Invalid character '") + c + "'";
    }
  }
  return {};
}

}  // namespace PanelCheck
