/*
 * Implements TAccountFolders on raw POSIX descriptors. Every path below the root is walked one
 * name at a time with openat and O_NOFOLLOW from an open parent. Each later lookup, stat,
 * creation, deletion or rename acts relative to such a descriptor, so it hits the folder that was
 * opened. Entries lists one open folder, and the recursive helpers RemoveTree and MarkTree build
 * on it and stop beyond kMaxDepth levels. TFd closes each descriptor when it leaves scope, early
 * returns included.
 */
#include "service/admin/account_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// An owned descriptor.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fFd(fd) {}
  ~TFd() {
    if (fFd >= 0) ::close(fFd);
  }
  // A move hands over ownership and sets the source to -1, so only one TFd closes the descriptor.
  TFd(TFd&& other) noexcept : fFd(std::exchange(other.fFd, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      // Closing the held descriptor first lets OpenPath write `fd = OpenSub(fd.Get(), ...)`; the
      // parent closes only after the child has been opened from it.
      if (fFd >= 0) ::close(fFd);
      fFd = std::exchange(other.fFd, -1);
    }
    return *this;
  }
  int Get() const { return fFd; }
  explicit operator bool() const { return fFd >= 0; }

 private:
  int fFd = -1;
};

// With O_NOFOLLOW, opening a name that is a symbolic link fails, even when the link points at a
// folder.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

TFd OpenSub(int parent, const std::string& name) {
  return TFd(::openat(parent, name.c_str(), kDirFlags));
}

bool IsDirAt(int parent, const std::string& name) {
  struct stat st {};
  // Because links are not followed, a link to a folder counts as a non-folder.
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

struct TEntry {
  std::string name;
  bool dir = false;
};

// The entries of the open folder `fd` but "." and "..", sorted by name.
std::vector<TEntry> Entries(int fd) {
  std::vector<TEntry> out;
  // fdopendir takes over the descriptor it is given and closedir closes it, so working on a dup
  // keeps `fd` open for the caller. The dup shares the read position with `fd`, which is why
  // rewinddir is needed to start from the first entry.
  const int copy = ::dup(fd);
  if (copy < 0) return out;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Each entry is checked with IsDirAt relative to `fd`, so links are listed as non-folders;
    // RemoveTree then unlinks them and never descends into them.
    out.push_back({name, IsDirAt(fd, name)});
  }
  ::closedir(dir);
  // Byte-order sort: "B" comes before "a".
  std::sort(out.begin(), out.end(),
            [](const TEntry& a, const TEntry& b) { return a.name < b.name; });
  return out;
}

// The entry of `fd` equal to `name` without regard to case; "" when none.
std::string FindNoCase(int fd, const std::string& name) {
  // An exact match wins wherever it is; otherwise the first case-insensitive match in sorted order
  // is returned. For example, with "Example.com" and "example.com" present, "EXAMPLE.COM" finds
  // "Example.com".
  std::string found;
  for (const TEntry& e : Entries(fd)) {
    if (e.name == name) return e.name;
    if (found.empty() && ::strcasecmp(e.name.c_str(), name.c_str()) == 0) found = e.name;
  }
  return found;
}

bool HasSubFolder(int parent, const std::string& name) {
  const TFd fd = OpenSub(parent, name);
  // A folder that cannot be opened counts as having no sub-folder.
  if (!fd) return false;
  const auto entries = Entries(fd.Get());
  return std::any_of(entries.begin(), entries.end(), [](const TEntry& e) { return e.dir; });
}

bool IsFileAt(int parent, const std::string& name, const std::string& file) {
  const TFd fd = OpenSub(parent, name);
  struct stat st {};
  return fd && ::fstatat(fd.Get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

bool RemoveTree(int parent, const std::string& name, int depth) {
  // Called with depth 0, so folders more than 16 levels below `name` are refused. The `... && ok`
  // order runs every removal even after a failure.
  if (depth > TAccountFolders::kMaxDepth) return false;
  bool ok = true;
  {
    const TFd fd = OpenSub(parent, name);
    if (!fd) return false;
    for (const TEntry& e : Entries(fd.Get())) {
      ok = (e.dir ? RemoveTree(fd.Get(), e.name, depth + 1)
                  : ::unlinkat(fd.Get(), e.name.c_str(), 0) == 0) &&
           ok;
    }
  }
  // The block above closes the folder's descriptor before the folder is removed. AT_REMOVEDIR
  // fails if any entry could not be deleted, so the result is then false.
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

bool Mark(int fd, const std::string& marker, bool present) {
  // Deleting a marker that is already gone counts as success.
  if (!present) return ::unlinkat(fd, marker.c_str(), 0) == 0 || errno == ENOENT;
  // Creating opens any existing marker without truncating it. O_NOFOLLOW refuses a link by that
  // name, and O_NONBLOCK makes the open fail on a FIFO with no reader instead of waiting.
  const TFd file(
      ::openat(fd, marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  return static_cast<bool>(file);
}

bool MarkTree(int fd, const std::string& marker, bool present, int depth) {
  if (depth > TAccountFolders::kMaxDepth) return false;
  bool ok = true;
  // Sub-folders are handled first and the folder itself last. Failures do not stop the walk, and a
  // sub-folder that cannot be opened counts as a failure.
  for (const TEntry& e : Entries(fd)) {
    if (!e.dir) continue;
    const TFd sub = OpenSub(fd, e.name);
    ok = sub && MarkTree(sub.Get(), marker, present, depth + 1) && ok;
  }
  return Mark(fd, marker, present) && ok;
}

}  // namespace

namespace {

// The folder `path` below `root`, each step without following links.
TFd OpenPath(const std::string& root, const std::vector<std::string>& path) {
  // Only the root is opened following links. An empty path gives the root; the first step that
  // fails ends the walk and returns an invalid TFd.
  TFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : path) {
    if (!fd) break;
    fd = OpenSub(fd.Get(), name);
  }
  return fd;
}

}  // namespace

// The vectors run in parallel by index; `checked` stays empty when no marker is given.
TAccountFolders::TListing TAccountFolders::List(const std::vector<std::string>& path,
                                                const std::string& marker) const {
  TListing listing;
  const TFd fd = OpenPath(fRoot, path);
  if (!fd) return listing;
  for (const TEntry& e : Entries(fd.Get())) {
    if (!e.dir) continue;
    listing.names.push_back(e.name);
    listing.empty.push_back(!HasSubFolder(fd.Get(), e.name));
    if (!marker.empty()) listing.checked.push_back(IsFileAt(fd.Get(), e.name, marker));
  }
  return listing;
}

bool TAccountFolders::Create(const std::vector<std::string>& path) const {
  ::mkdir(fRoot.c_str(), 0755);
  TFd fd(::open(fRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : path) {
    if (!fd) return false;
    // Reuses a folder that differs only in case; for example, {"Example.com"} with "example.com"
    // on disk opens "example.com". EEXIST is accepted for a folder created between the lookup and
    // mkdirat. A file by that name makes OpenSub fail, so the call returns false.
    std::string existing = FindNoCase(fd.Get(), name);
    if (existing.empty()) {
      if (::mkdirat(fd.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) return false;
      existing = name;
    }
    fd = OpenSub(fd.Get(), existing);
  }
  return static_cast<bool>(fd);
}

bool TAccountFolders::Remove(const std::vector<std::string>& parent,
                             const std::string& name) const {
  const TFd fd = OpenPath(fRoot, parent);
  // IsDirAt comes first, so a file or link named `name` is refused rather than unlinked.
  return fd && IsDirAt(fd.Get(), name) && RemoveTree(fd.Get(), name, 0);
}

TAccountFolders::TRename TAccountFolders::Rename(const std::vector<std::string>& parent,
                                                 const std::string& oldName,
                                                 const std::string& newName) const {
  const TFd fd = OpenPath(fRoot, parent);
  if (!fd || !IsDirAt(fd.Get(), oldName)) return TRename::Missing;
  const std::string existing = FindNoCase(fd.Get(), newName);
  // Renaming a folder to another case of its own name is a rename.
  if (!existing.empty() && existing != oldName) return TRename::Exists;
  // RENAME_NOREPLACE makes the kernel refuse an existing target, including an exact name that
  // appears after the case check. For example, renaming "example.com" to "Example.com" passes the
  // check, since FindNoCase returns the old name.
  if (::renameat2(fd.Get(), oldName.c_str(), fd.Get(), newName.c_str(), RENAME_NOREPLACE) != 0) {
    return errno == EEXIST ? TRename::Exists : TRename::Failed;
  }
  return TRename::Done;
}

bool TAccountFolders::SetMarker(const std::vector<std::string>& path, const std::string& marker,
                                bool present, bool recursive) const {
  const TFd fd = OpenPath(fRoot, path);
  if (!fd) return false;
  // With `recursive`, every folder below `path` is marked before `path` itself.
  return recursive ? MarkTree(fd.Get(), marker, present, 0) : Mark(fd.Get(), marker, present);
}
