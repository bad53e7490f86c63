/*
 * Checks a user name and password against the credentials file. Check reads the file on each call
 * and stops at the first line, other than blanks and "#" comments, whose text before the first
 * colon equals the user. HashMatches then recomputes the crypt hash, using the stored hash as the
 * salt, and compares the two in full.
 */
#include "service/proxy/relay_auth.h"

#include <crypt.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "common/text_util.h"

namespace {

bool HashMatches(const std::string& password, const std::string& hash) {
  if (hash.empty() || hash[0] != '$') return false;  // only modern salted hashes
  auto data = std::make_unique<crypt_data>();
  const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (computed == nullptr || computed[0] == '*') return false;
  const size_t n = hash.size();
  if (std::strlen(computed) != n) return false;
  // Every byte is compared without stopping early, so the time taken does not depend on where the
  // first mismatch lies.
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  return diff == 0;
}

}  // namespace

bool TRelayAuth::Check(const std::string& user, const std::string& password) const {
  if (user.empty()) return false;
  std::ifstream in(fPath);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') continue;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(0, colon) != user) continue;
    // Only the first line for the user counts; a later line for the same user is never read, even
    // when this one fails.
    return HashMatches(password, std::string(text.substr(colon + 1)));
  }
  return false;
}
