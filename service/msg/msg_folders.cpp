/*
 * Keeps the folders the message model may write to as a shared, read-only snapshot behind a mutex,
 * and supplies the path checks and file helpers built on it. SetMsgFolders swaps in a new snapshot
 * and MsgFolders copies the pointer, so a caller keeps the snapshot it got. IsInsideFolder
 * compares lexically normalised absolute paths element by element. CreateUniqueFile and WriteAll
 * raise EMsgFile on failure.
 */
#include "service/msg/msg_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace {

constexpr size_t kMaxExtension = 32;

std::mutex gFoldersLock;

// Built on first use, starting from the system temporary folder, or "/tmp" when that lookup fails
// or is empty, always with a trailing "/". Callers reach the slot only under gFoldersLock.
std::shared_ptr<const TMsgFolders>& FoldersSlot() {
  static std::shared_ptr<const TMsgFolders> folders = [] {
    auto initial = std::make_shared<TMsgFolders>();
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec || tmp.empty()) tmp = "/tmp";
    if (tmp.back() != '/') tmp += '/';
    initial->TmpPath = tmp;
    return initial;
  }();
  return folders;
}

// When making the path absolute fails, the path is kept as given and only normalised, so a
// relative path can keep leading "..".
std::filesystem::path Resolved(std::string_view aPath) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(aPath), ec);
  if (ec) path = std::filesystem::path(aPath);
  return path.lexically_normal();
}

}  // namespace

void SetMsgFolders(TMsgFolders aFolders) {
  // The snapshot is built before locking, so the lock covers only the pointer swap.
  auto folders = std::make_shared<const TMsgFolders>(std::move(aFolders));
  std::lock_guard<std::mutex> guard(gFoldersLock);
  FoldersSlot() = std::move(folders);
}

std::shared_ptr<const TMsgFolders> MsgFolders() {
  std::lock_guard<std::mutex> guard(gFoldersLock);
  return FoldersSlot();
}

std::string CleanSavePath(std::string_view aPath) {
  std::string path(aPath);
  for (char& c : path) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("\"*:<>?|\\").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return path;
}

bool IsInsideFolder(std::string_view aPath, std::string_view aFolder) {
  if (aPath.empty() || aFolder.empty()) return false;
  const std::filesystem::path path = Resolved(aPath);
  const std::filesystem::path folder = Resolved(aFolder);
  // A folder given with its trailing "/" normalises to a path ending in an
  // empty element; compare element by element without it.
  auto folderEnd = folder.end();
  // "/tmp/" gives the elements "/", "tmp" and an empty last one; stepping back drops that empty
  // element from the comparison.
  if (folder.has_relative_path() && folder.filename().empty()) --folderEnd;
  auto it = path.begin();
  for (auto f = folder.begin(); f != folderEnd; ++f, ++it) {
    if (it == path.end() || *it != *f) return false;
  }
  // Something must remain, and it must not be a ".." that climbs back out
  // (lexically_normal keeps leading ".." only for relative paths).
  if (it == path.end()) return false;
  for (; it != path.end(); ++it) {
    if (*it == "..") return false;
  }
  // A path ending in "/" has an empty filename and is rejected, since it names a folder rather
  // than a file.
  return !path.filename().empty();
}

std::string SafeFileExtension(std::string_view aFilename) {
  const size_t slash = aFilename.find_last_of("/\\");
  if (slash != std::string_view::npos) aFilename.remove_prefix(slash + 1);
  const size_t dot = aFilename.rfind('.');
  // "C:\\docs\\a.tar.gz" is cut to "a.tar.gz", and the bytes after the last dot give ".gz";
  // "x.p%f" gives ".p_f".
  if (dot == std::string_view::npos || aFilename == "..") return {};
  std::string ext(aFilename.substr(dot + 1, kMaxExtension));
  for (char& c : ext) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!safe) c = '_';
  }
  return "." + ext;
}

int CreateUniqueFile(const std::string& aBase, const std::string& aSuffix, std::string& aPath) {
  // The bounded retry covers leftovers and names shared by parts of one
  // message; running out of names means something else is wrong.
  constexpr int kMaxTries = 1000;
  for (int n = 0; n < kMaxTries; ++n) {
    std::string path = aBase;
    if (n > 0) path.append("-").append(std::to_string(n));
    path.append(aSuffix);
    // O_EXCL fails with EEXIST on a taken name, so an existing file is never reused or truncated:
    // base "/tmp/x" and suffix ".tmp" try /tmp/x.tmp, then /tmp/x-1.tmp, and so on.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      aPath = std::move(path);
      return fd;
    }
    // Any error other than a taken name stops at once.
    if (errno != EEXIST) throw EMsgFile("Cannot create file " + path + ": " + ErrnoText(errno));
  }
  throw EMsgFile("Cannot create file " + aBase + aSuffix + ": no free name");
}

void WriteAll(int aFd, std::string_view aData, const std::string& aPath) {
  while (!aData.empty()) {
    // A write may take only part of the data; the loop goes on with the rest and retries after
    // EINTR.
    const ssize_t written = ::write(aFd, aData.data(), aData.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw EMsgFile("Cannot write file " + aPath + ": " + ErrnoText(errno));
    }
    aData.remove_prefix(static_cast<size_t>(written));
  }
}

std::string ErrnoText(int aErrno) {
  char buf[256];
  // The char* returned may point into buf or at a static text; it is copied into the result before
  // buf ends.
  return ::strerror_r(aErrno, buf, sizeof buf);
}
