/*
 * Replaces whole files so that readers see either the old or the new content: text is written to a
 * uniquely named hidden file in the same folder, optionally fsynced, closed, renamed over the
 * target, and the folder is then fsynced. MakeFolderOf prepares the folder beforehand, and
 * ReadSmallFile reads a regular file back while enforcing a size cap. Errors come back as errno
 * values rather than exceptions.
 */
#include "service/storage/store_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/unique_fd.h"

namespace fs = std::filesystem;

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // With a slash, the result keeps it ("a/b.txt" gives "a/"); with no slash, it is the current
  // folder ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string TempNameFor(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The process id and a per-process counter keep concurrent writers, in this process or others,
  // on different names. Staying in the target's folder keeps the rename within one filesystem,
  // where rename replaces the target in one step.
  return folder + "." + name + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

int FsyncFolder(const std::string& folder) {
  TUniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return errno;
  return ::fsync(fd.Get()) == 0 ? 0 : errno;
}

}  // namespace

int MakeFolderOf(const std::string& path) {
  std::error_code ec;
  fs::create_directories(FolderOf(path), ec);
  return ec ? (ec.value() != 0 ? ec.value() : EIO) : 0;
}

int WriteFileDurably(const std::string& path, std::string_view text, bool sync) {
  const std::string tmp = TempNameFor(path);
  // O_EXCL makes the open fail if the name already exists, instead of writing into another
  // writer's file; the file is created readable only by its owner.
  TUniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) return errno;
  int error = WriteAll(fd.Get(), text);
  if (error == 0 && sync && ::fsync(fd.Get()) != 0) error = errno;
  // Close errors are checked too, because a deferred write error can surface only at close.
  if (error == 0 && fd.Close() != 0) error = errno;
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    return error;
  }
  // The folder fsync makes the rename itself survive a crash, not just the file's data.
  return sync ? FsyncFolder(FolderOf(path)) : 0;
}

bool ReadSmallFile(const std::string& path, size_t limit, std::string& text) {
  text.clear();
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The size is checked before reading and again while reading, so a file that grows after fstat
  // still cannot exceed the limit.
  if (static_cast<uint64_t>(st.st_size) > limit) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) return false;
  }
}
