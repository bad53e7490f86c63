// Regenerates the seven event scripts in the data folder from the active
// filter list, and keeps the configuration's DKIM flag in step with it.
//
// A rebuild renders under the main configuration's read lock (and the
// repository's), then writes without any lock: each script goes to a
// temporary file renamed over the old one, after the old one was copied to
// E + ".php.backup". A run that opens a script sees the whole old or the
// whole new file, and a script that runs for seconds holds up nobody.
// One rebuild runs at a time. Scripts, backups and list files are readable
// by the owner only.
//
// Deferred rebuild: saving the filter list stamps its tick; the first check
// (RebuildIfDue, from every script run and every session start) more than
// two seconds later claims the rebuild; other threads go on with the old
// scripts meanwhile. A rebuild clears the tick only if no save came while it
// ran.
//
// Errors: a repository or filter list that cannot be read leaves the scripts
// as they are; every problem goes to the system log.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class TCVConfig;
class TRepository;
struct TRenderedScripts;

class TScriptRebuilder {
 public:
  static constexpr int64_t kSettleMs = 2000;

  TScriptRebuilder(TCVConfig& config, TRepository& repository);

  // Regenerates all seven scripts. With `takeLocks` it takes the
  // configuration's read lock itself; without, the caller holds it. False
  // when nothing was written (the inputs could not be read).
  bool RebuildScripts(bool takeLocks);
  // Rebuilds when the filter list was saved more than two seconds ago and no
  // other thread is rebuilding.
  void RebuildIfDue();
  // HasDKIMFilter = the list holds the DKIM filter, active.
  void UpdateDkimFlag();

 private:
  bool Rebuild(bool takeLocks);
  bool Render(TRenderedScripts& out, int64_t& seenTick);
  void WriteScripts(const TRenderedScripts& rendered);

  TCVConfig& fConfig;
  TRepository& fRepository;
  std::mutex fOneAtATime;
  std::atomic<int64_t> fNextTryMs{0};  // after a failed deferred rebuild
};

// Writes `text` to `path` through a temporary file in the same folder renamed
// over it, readable by the owner only. Throws std::runtime_error.
void ReplaceFileAtomically(const std::string& path, const std::string& text);
