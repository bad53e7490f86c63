// The folders and marker files of the accounts tree, changed only through
// descriptors: every step below the accounts folder is opened with
// O_NOFOLLOW relative to its parent, so neither a symbolic link nor a name
// can lead a change outside the tree, and deletion removes links, never
// what they point at. Callers pass names checked by account_names.h.
//
// Names are case-sensitive on disk, but a domain or user that differs from
// an existing folder only in case counts as that folder: creating it reuses
// the folder, renaming onto it is refused.
//
// Threads: no state besides the path; concurrent changes of one folder are
// left to the file system. Errors: operations answer false (or a result
// code); nothing is thrown.
#pragma once

#include <string>
#include <vector>

class TAccountFolders {
 public:
  static constexpr int kMaxDepth = 16;

  // `accPath` is the accounts folder (ending with "/").
  explicit TAccountFolders(std::string accPath) : fRoot(std::move(accPath)) {}

  struct TListing {
    std::vector<std::string> names;  // sub-folders, sorted
    std::vector<bool> empty;         // per name: holds no folder
    std::vector<bool> checked;       // per name: holds `marker` (only when one was given)
  };
  // The sub-folders of the folder `path` (names below the accounts folder);
  // empty when it does not exist.
  TListing List(const std::vector<std::string>& path, const std::string& marker) const;

  // Creates the folder `path` and its missing parents.
  bool Create(const std::vector<std::string>& path) const;
  // Deletes the folder `name` in `parent` with everything in it.
  bool Remove(const std::vector<std::string>& parent, const std::string& name) const;

  enum class TRename { Done, Missing, Exists, Failed };
  TRename Rename(const std::vector<std::string>& parent, const std::string& oldName,
                 const std::string& newName) const;

  // Creates (`present`) or deletes the empty file `marker` in the folder
  // `path`, and with `recursive` first in every folder below it.
  bool SetMarker(const std::vector<std::string>& path, const std::string& marker, bool present,
                 bool recursive) const;

 private:
  std::string fRoot;
};
