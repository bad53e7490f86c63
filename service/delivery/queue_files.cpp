/*
 * Low-level file work for the outbound queue, done with raw POSIX calls and errno results.
 * WriteNewFile is the durable primitive (exclusive create, full write, fsync, checked close).
 * ReplaceFile and the cross-device branch of MoveFile are built on it, so each of them must first
 * remove any file already at the name it is about to create. QueueNames and QueueIdOf map between
 * a queue id and its file names.
 */
#include "service/delivery/queue_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

TQueueNames QueueNames(const std::string& folder, const std::string& id) {
  TQueueNames names;
  names.message = folder + "MTA" + id + ".eml";
  names.hidden = folder + ".MTA" + id + ".eml";
  names.data = folder + "MTA" + id + ".xml";
  names.messageTmp = folder + ".MTA" + id + ".eml.tmp";
  names.dataTmp = folder + ".MTA" + id + ".xml.tmp";
  return names;
}

std::string QueueIdOf(std::string_view name) {
  if (name.starts_with(".")) name.remove_prefix(1);
  // The shortest accepted name is 8 characters, as in "MTA1.eml", so an id is never empty.
  // ".MTA123.eml" loses its dot, becoming 10 characters, and substr(3, 3) gives "123".
  if (!name.starts_with("MTA") || name.size() < 8) return {};
  if (!name.ends_with(".eml") && !name.ends_with(".xml")) return {};
  return std::string(name.substr(3, name.size() - 7));
}

namespace {

int WriteAllFd(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text; the loop resumes after the bytes already written and
    // retries when a signal interrupts it.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

int WriteNewFile(const std::string& path, std::string_view text) {
  // O_EXCL makes the open fail with EEXIST when the path already exists.
  TUniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) return errno;
  int error = WriteAllFd(fd.Get(), text);
  if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
  // Release hands the descriptor over to close, so a failing close is reported here rather than
  // lost in the destructor.
  if (error == 0 && ::close(fd.Release()) != 0) error = errno;
  if (error != 0) ::unlink(path.c_str());
  return error;
}

int ReplaceFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int error = WriteNewFile(tmp, text);
  // rename swaps the contents atomically, so readers see either the old file or the complete new
  // one.
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(tmp.c_str());
  return error;
}

int FsyncFolder(const std::string& folder) {
  TUniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return errno;
  return ::fsync(fd.Get()) == 0 ? 0 : errno;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                          : errno;
}

int MoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  std::string text;
  if (!ReadWholeFile(from, text)) return errno ? errno : EIO;
  ::unlink(to.c_str());
  if (const int error = WriteNewFile(to, text); error != 0) return error;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  text.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // EINTR retries the read; any other read error returns false, leaving whatever text has been
    // read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
  }
}

std::string ReadFileHead(const std::string& path, size_t limit) {
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.Valid()) return text;
  text.resize(limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.Get(), text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error or end of file stops the loop, and the text is cut down to the bytes actually
    // read.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

bool IsNoSpace(int error) {
  return error == ENOSPC || error == EDQUOT;
}
