/*
 * Prunes dated folder trees through descriptors opened relative to their parents, so the walk
 * never follows a link out of the tree. Clean lists the month names of the root, and CleanMonth
 * lists the day names of each month folder. Both hand expired entries to Remove, which calls
 * RemoveEntryAt to delete a folder depth-first or to unlink anything else. The stop callback is
 * checked around each entry, and a stop leaves the tree partly cleaned with no error reported.
 */
#include "service/maintenance/dated_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace {

// An entry at this depth is not removed and reports failure, and so do all the folders above it.
constexpr int kMaxDepth = 32;  // dated trees are four levels deep
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The names in the open folder `fd` (without "." and ".."); the folder's
// descriptor stays open.
std::vector<std::string> ListNames(int fd) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
  // `fd` open. The duplicate shares the file offset, which is why the listing is rewound.
  const int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool IsFolder(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool RemoveEntryAt(int dirFd, const std::string& name, const std::function<bool()>& stop,
                   bool pause, int depth) {
  if (stop && stop()) return false;
  // Try it as a folder first; O_NOFOLLOW makes a link fail with ELOOP or
  // ENOTDIR, and anything that is no folder goes with a plain unlink.
  TUniqueFd fd(::openat(dirFd, name.c_str(), kDirFlags));
  if (!fd.Valid()) {
    // An entry that is already gone counts as removed. Errors other than "not a folder" or "a
    // link", such as missing permission, count as failure.
    if (errno == ENOENT) return true;
    if (errno != ENOTDIR && errno != ELOOP) return false;
    const bool gone = ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return gone;
  }
  if (depth >= kMaxDepth) return false;
  bool all = true;
  // Every child is tried even after one fails, but the folder itself is removed only when all its
  // children went.
  for (const std::string& child : ListNames(fd.Get())) {
    if (!RemoveEntryAt(fd.Get(), child, stop, pause, depth + 1)) all = false;
    if (stop && stop()) return false;
  }
  fd.Reset();
  if (!all) return false;
  const bool gone = ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return gone;
}

}  // namespace

TDay LocalDay(std::chrono::system_clock::time_point when) {
  const time_t t = std::chrono::system_clock::to_time_t(when);
  tm local{};
  ::localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0.
  return TDay{std::chrono::year{local.tm_year + 1900} /
              std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)} /
              std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::optional<TDay> ParseDay(std::string_view text) {
  // Only digits at fixed positions pass, and ok() then rejects impossible dates, so "2024-02-30"
  // and "2024-13-01" give none.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!AllDigits(y) || !AllDigits(m) || !AllDigits(d)) return std::nullopt;
  const auto num = [](std::string_view s) {
    int v = 0;
    for (const char c : s) v = v * 10 + (c - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{num(y)},
                                        std::chrono::month{static_cast<unsigned>(num(m))},
                                        std::chrono::day{static_cast<unsigned>(num(d))}};
  if (!ymd.ok()) return std::nullopt;
  return TDay{ymd};
}

bool RemoveEntry(int dirFd, const std::string& name, const std::function<bool()>& stop,
                 bool pause) {
  return RemoveEntryAt(dirFd, name, stop, pause, 0);
}

TDatedFolderCleaner::TDatedFolderCleaner(TCleanSink sink, std::function<bool()> stop)
    : fSink(std::move(sink)), fStop(std::move(stop)) {}

void TDatedFolderCleaner::Clean(const std::string& folder, TDay cutoff) {
  TUniqueFd root(::open(folder.c_str(), kDirFlags));
  if (!root.Valid()) return;  // no such folder yet: nothing to clean
  for (const std::string& name : ListNames(root.Get())) {
    if (fStop && fStop()) return;
    // Names that are not month-shaped are skipped without a warning. A month-shaped name is
    // checked by parsing its first day.
    if (name.size() != 7 || name[4] != '-') continue;
    if (!ParseDay(name + "-01")) {
      if (fSink.warning) fSink.warning("Skipped folder with an invalid date: " + folder + name);
      continue;
    }
    if (!IsFolder(root.Get(), name)) {
      // A month "folder" that is a link or a file goes as a plain entry once
      // its whole month has expired; it is never followed.
      const std::chrono::year_month_day first{*ParseDay(name + "-01")};
      // For example, a "2024-01" link goes once the cutoff is after 2024-01-31, such as
      // 2024-02-01.
      const TDay last{first.year() / first.month() / std::chrono::last};
      if (last < cutoff) Remove(root.Get(), name, folder + name);
      continue;
    }
    CleanMonth(root.Get(), folder, name, cutoff);
  }
}

void TDatedFolderCleaner::CleanMonth(int rootFd, const std::string& folder,
                                     const std::string& month, TDay cutoff) {
  TUniqueFd monthFd(::openat(rootFd, month.c_str(), kDirFlags));
  if (!monthFd.Valid()) return;
  // Expired days are collected first and removed only after the listing is complete.
  std::vector<std::string> expired;
  int days = 0;
  for (const std::string& name : ListNames(monthFd.Get())) {
    // Every two-character name counts as a day, even an invalid one, so a month holding only bad
    // day names is kept.
    if (name.size() != 2) continue;
    ++days;
    const std::optional<TDay> date = ParseDay(month + "-" + name);
    if (!date) {
      if (fSink.warning) {
        fSink.warning("Skipped folder with an invalid date: " + folder + month + "/" + name);
      }
      continue;
    }
    if (*date < cutoff) expired.push_back(name);
  }
  // A month with no day names is removed as a whole, along with any other entries it holds. A
  // month emptied by removing its expired days goes only on a later pass, because its days were
  // counted before the removal.
  if (days == 0) {
    monthFd.Reset();
    Remove(rootFd, month, folder + month);
    return;
  }
  for (const std::string& day : expired) {
    if (fStop && fStop()) return;
    Remove(monthFd.Get(), day, folder + month + "/" + day);
  }
}

// A failure is reported only when the entry still exists afterwards and no stop was asked for.
void TDatedFolderCleaner::Remove(int dirFd, const std::string& name, const std::string& path) {
  RemoveEntry(dirFd, name, fStop);
  if (fStop && fStop()) return;
  if (Exists(dirFd, name) && fSink.error) fSink.error("Failed to delete directory: " + path);
}
