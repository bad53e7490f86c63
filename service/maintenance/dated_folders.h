// Removal of the expired parts of a dated folder tree: month folders named
// "yyyy-mm" holding day folders named "dd" (which hold hour folders and
// files), as the quarantine, history and failed-queue folders are laid out.
//
// Nothing here follows a symbolic link: the walk opens every folder relative
// to its parent with O_NOFOLLOW and removes entries with unlinkat, so a link
// (also a day or month "folder" that is a link) is removed as a link and
// nothing outside the cleaned folder is touched.
//
// Threads: one cleaner per thread. Blocking: file-system calls and a pause of
// 1 ms after each removed entry, so a large clean-up does not monopolise the
// disk. Errors: reported through the sink; nothing throws.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A calendar day as a day count (local dates, no time zone arithmetic).
using TDay = std::chrono::sys_days;

// The local date of `when`.
TDay LocalDay(std::chrono::system_clock::time_point when);
// "yyyy-mm-dd" (exactly), or none when it is not a valid date.
std::optional<TDay> ParseDay(std::string_view text);

struct TCleanSink {
  std::function<void(const std::string&)> write;    // progress
  std::function<void(const std::string&)> error;    // failures
  std::function<void(const std::string&)> warning;  // skipped entries
};

// Removes `name` under the open folder `dirFd`: a folder with everything in
// it, anything else (a link too) as a plain entry. Stops early when `stop`
// says so. True when the entry is gone.
bool RemoveEntry(int dirFd, const std::string& name, const std::function<bool()>& stop,
                 bool pause = true);

class TDatedFolderCleaner {
 public:
  TDatedFolderCleaner(TCleanSink sink, std::function<bool()> stop);

  // Removes the day folders of `folder` dated before `cutoff`, and month
  // folders that hold no day folder at all. A month or day name that is no
  // valid date is skipped with a warning.
  void Clean(const std::string& folder, TDay cutoff);

 private:
  void CleanMonth(int rootFd, const std::string& folder, const std::string& month, TDay cutoff);
  void Remove(int dirFd, const std::string& name, const std::string& path);

  TCleanSink fSink;
  std::function<bool()> fStop;
};
