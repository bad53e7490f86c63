// Log housekeeping of one folder: deleting expired daily logs and archives,
// and packing the text logs of past days into "<log>.zip" with 7zz.
//
// Packing never loses a line. The day's text is first taken away from the
// writers under their locks (moved into the folder's ".packing/" staging
// folder), so a late line starts a new text of that day; the packer writes a
// temporary archive (a copy of the existing one when late lines are added,
// under a numbered entry name "<day log>.<n>.txt"), and only an exit status
// of 0 and a passing "7zz t" let it replace the archive and the staged text
// be deleted. Otherwise the temporary archive goes and the text is put back
// (or stays staged, and the next pass packs it). A stop ends the packer and
// removes its temporary archive.
//
// Threads: one packer per thread (the maintenance thread). Blocking: runs
// 7zz at the lowest CPU priority and waits for it, checking the stop flag
// every 100 ms. Errors: reported through the sink; nothing throws.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/maintenance/dated_folders.h"

class TLogPacker {
 public:
  // `program` is the 7zz to run; empty: found on PATH. `takeAway(from, to)`
  // moves a log file out of the writers' reach (TFileLog::TakeAway).
  TLogPacker(TCleanSink sink, std::function<bool()> stop, std::string program = {},
             std::function<bool(const std::string&, const std::string&)> takeAway = {});

  // Deletes "*.zip" daily archives of `folder` dated before `cutoff`.
  void DeleteOldArchives(const std::string& folder, TDay cutoff);
  // Deletes text logs dated before `cutoff` and packs those before `today`.
  void PackLogs(const std::string& folder, TDay cutoff, TDay today);

  // The date in a daily log or archive name: "yyyy-mm-dd" + `ext` or
  // "<prefix>-yyyy-mm-dd" + `ext`. None for other names.
  static std::optional<TDay> DateOfName(const std::string& name, const std::string& ext);
  // The first program named `name` in PATH, or "".
  static std::string FindOnPath(const std::string& name);

 private:
  void PackStaged(const std::string& folder, const std::string& entry, const std::string& log);
  bool AddToArchive(const std::string& staging, const std::string& tmp, const std::string& entry);
  std::vector<std::string> ArchiveEntries(const std::string& archive);
  // Runs the packer in `workDir`; its exit code, or -1 (not run, killed, stopped).
  int Run(const std::vector<std::string>& args, const std::string& workDir, int outFd = -1);
  void Delete(const std::string& folder, const std::vector<std::string>& names);

  TCleanSink fSink;
  std::function<bool()> fStop;
  std::string fProgram;
  std::function<bool(const std::string&, const std::string&)> fTakeAway;
};
