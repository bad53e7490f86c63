// Look-ups in the good and bad lists, as a session asks them: is this client
// address, or this sender address, on a list, and why.
//
// The lists themselves (their storage, caching and locking) implement this
// interface; until they are set on the engine a session finds nothing.
// Threads: called from many pool threads at once; implementations lock
// themselves. Must not throw.
#pragma once

#include <optional>
#include <string>

struct TListMatch {
  bool good = false;   // on the good list; else on the bad list
  std::string reason;  // the entry's reason, may be empty
  std::string entry;   // the entry that matched
  std::string expire;  // its expiry, "yyyy-mm-dd hh:nn:ss"
};

class IListLookup {
 public:
  virtual ~IListLookup() = default;
  virtual std::optional<TListMatch> FindIp(const std::string& ip) = 0;
  virtual std::optional<TListMatch> FindEmail(const std::string& address) = 0;
};
