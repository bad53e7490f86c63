// Credentials of the clients that may authenticate (AUTH LOGIN) on a relay
// listener. The file "smtp_users" in the configuration folder holds one
// "user:hash" line per account, the hash in crypt(3) form as written by
// `openssl passwd -6` or `mkpasswd -m sha-512`; "#" starts a comment line.
// Without the file nobody can authenticate.
//
// Threads: Check reads the file on each call (authentications are rare and
// edits take effect at once) and may run on many threads at a time.
// Errors: an unreadable file or a malformed line counts as no match.
#pragma once

#include <string>

class TRelayAuth {
 public:
  explicit TRelayAuth(std::string path) : fPath(std::move(path)) {}

  static constexpr const char* kFileName = "smtp_users";

  bool Check(const std::string& user, const std::string& password) const;

 private:
  std::string fPath;
};
