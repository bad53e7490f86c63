/*
 * Answers whether folders and files exist under the accounts folder from a per-path listing cache.
 * HasDomain and HasFile take the one mutex, then walk down level by level: Sub matches a subfolder
 * name against the parent's listing in any case, and Fresh returns that listing, re-reading the
 * folder only when the recheck interval has passed and its existence, modification time or inode
 * changed. Fresh joins `path + name` with no separator, so every path it is given must end in "/".
 * Sub's results always do.
 */
#include "service/filters/accounts_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "common/text_util.h"

namespace {

// A bound on the folders kept: the cache starts over when it is reached.
constexpr size_t kMaxFolders = 100000;

struct TDirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

TAccountsTree& TAccountsTree::Shared() {
  static TAccountsTree tree;
  return tree;
}

const TAccountsTree::TFolder& TAccountsTree::Fresh(const std::string& path) {
  // When the cache is full and the path is new, the whole map is dropped rather than one entry.
  // This invalidates references returned earlier, so each caller uses a listing before its next
  // Fresh call.
  if (fFolders.size() >= kMaxFolders && !fFolders.count(path)) fFolders.clear();
  TFolder& folder = fFolders[path];
  const TClock::time_point now = TClock::now();
  // Within fRecheck of the last check, the cached listing is returned with no system call, even if
  // the folder has changed since.
  if (folder.loaded && now - folder.checkedAt < fRecheck) return folder;
  folder.checkedAt = now;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Same existence, modification time and inode means the listing is still current. Touching the
  // folder, or replacing it with another one (new inode), forces a re-read.
  if (folder.loaded && exists == folder.exists && st.st_mtim.tv_sec == folder.mtime.tv_sec &&
      st.st_mtim.tv_nsec == folder.mtime.tv_nsec && st.st_ino == folder.inode) {
    return folder;
  }
  folder.loaded = true;
  folder.exists = exists;
  folder.mtime = exists ? st.st_mtim : timespec{};
  folder.inode = exists ? st.st_ino : 0;
  folder.files.clear();
  folder.folders.clear();
  if (!exists) return folder;
  const std::unique_ptr<DIR, TDirClose> dir(::opendir(path.c_str()));
  // A folder that exists but cannot be opened is recorded with empty listings until it changes.
  if (!dir) return folder;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some filesystems report no type, and stat follows links, so a link to a folder counts as a
    // folder. An entry whose stat fails is skipped.
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat es {};
      if (::stat((path + name).c_str(), &es) != 0) continue;
      type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISREG(es.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // Key is the lower-case name, value the name on disk, so Sub can rebuild the real path. Of
      // two names differing only in case, emplace keeps the first one read.
      folder.folders.emplace(AsciiLower(name), name);
    } else if (type == DT_REG) {
      folder.files.insert(name);
    }
  }
  return folder;
}

std::string TAccountsTree::Sub(const std::string& parent, std::string_view name) {
  if (name.empty()) return {};
  const TFolder& folder = Fresh(parent);
  const auto found = folder.folders.find(AsciiLower(name));
  return found == folder.folders.end() ? std::string() : parent + found->second + "/";
}

bool TAccountsTree::HasDomain(const std::string& accPath, std::string_view domain) {
  if (accPath.empty()) return false;
  std::lock_guard<std::mutex> guard(fLock);
  return !Sub(accPath, domain).empty();
}

bool TAccountsTree::HasFile(const std::string& accPath, std::string_view domain,
                            std::string_view user, const std::string& file) {
  if (accPath.empty()) return false;
  std::lock_guard<std::mutex> guard(fLock);
  if (domain.empty()) return Fresh(accPath).files.count(file) != 0;
  const std::string domainPath = Sub(accPath, domain);
  if (domainPath.empty()) return false;
  if (user.empty()) return Fresh(domainPath).files.count(file) != 0;
  const std::string userPath = Sub(domainPath, user);
  return !userPath.empty() && Fresh(userPath).files.count(file) != 0;
}
