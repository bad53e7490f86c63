// The accounts folder as the "apply to" test and the address natives read
// it: domain folders, mailbox folders and the empty marker files in them,
// kept in memory and compared without regard to case.
//
// Each folder's listing is cached with the folder's modification time and
// looked at again (one stat) at most once per `recheck` interval, so a
// question costs map look-ups, and a marker file an administrator adds or
// removes is seen within that interval. Names from mail are only compared
// with the names a listing holds, never joined to a path: ".", "..", "/"
// or a NUL in a domain or local part find nothing.
//
// Threads: every member may be called from any thread (one mutex).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

class TAccountsTree {
 public:
  explicit TAccountsTree(std::chrono::milliseconds recheck = std::chrono::milliseconds(1000))
      : fRecheck(recheck) {}

  // The tree of the process (the accounts folder is one per gateway).
  static TAccountsTree& Shared();

  // A folder of `domain` exists in `accPath` ("" for the domain: false).
  bool HasDomain(const std::string& accPath, std::string_view domain);
  // Whether `file` exists in `accPath` (domain ""), in the domain's folder
  // (user ""), or in the mailbox folder under it.
  bool HasFile(const std::string& accPath, std::string_view domain, std::string_view user,
               const std::string& file);

 private:
  using TClock = std::chrono::steady_clock;
  struct TFolder {
    bool loaded = false;
    bool exists = false;
    timespec mtime{};
    ino_t inode = 0;
    TClock::time_point checkedAt{};
    std::set<std::string, std::less<>> files;
    std::map<std::string, std::string, std::less<>> folders;  // lower-case name -> name
  };

  const TFolder& Fresh(const std::string& path);
  // The path of a subfolder of `parent` named `name` in any case; "" when none.
  std::string Sub(const std::string& parent, std::string_view name);

  std::chrono::milliseconds fRecheck;
  std::mutex fLock;
  std::unordered_map<std::string, TFolder> fFolders;
};
