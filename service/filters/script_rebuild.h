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
// Deferred rebuild: saving the filter list stamps its tick and wakes the
// rebuilder's own thread (Wake), which rebuilds two seconds after the last
// save. RebuildIfDue (from every script run and every session start) only
// checks the tick and wakes that thread, so no session ever waits for a
// rebuild. A rebuild clears the tick only if no save came while it ran.
//
// Errors: a repository or filter list that cannot be read leaves the scripts
// as they are; every problem goes to the system log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TCVConfig;
class TRepository;
struct TRenderedScripts;

class TScriptRebuilder {
 public:
  static constexpr int64_t kSettleMs = 2000;

  TScriptRebuilder(TCVConfig& config, TRepository& repository);
  ~TScriptRebuilder();
  TScriptRebuilder(const TScriptRebuilder&) = delete;
  TScriptRebuilder& operator=(const TScriptRebuilder&) = delete;

  // Regenerates all seven scripts. With `takeLocks` it takes the
  // configuration's read lock itself; without, the caller holds it. False
  // when nothing was written (the inputs could not be read).
  bool RebuildScripts(bool takeLocks);
  // Wakes the background rebuild when the filter list has unsaved-to-script
  // changes; returns at once.
  void RebuildIfDue();
  // Tells the background thread that the filter list was saved.
  void Wake();
  // Number of rebuilds the background thread completed (tests, figures).
  int64_t BackgroundRebuilds() const { return fBackgroundRebuilds.load(); }
  // HasDKIMFilter = the list holds the DKIM filter, active.
  void UpdateDkimFlag();

 private:
  bool Rebuild(bool takeLocks);
  bool Render(TRenderedScripts& out, int64_t& seenTick);
  void WriteScripts(const TRenderedScripts& rendered);
  void BackgroundLoop();
  int64_t Tick();

  TCVConfig& fConfig;
  TRepository& fRepository;
  std::mutex fOneAtATime;
  std::atomic<int64_t> fNextTryMs{0};  // after a failed deferred rebuild
  std::atomic<int64_t> fBackgroundRebuilds{0};
  std::mutex fWakeLock;
  std::condition_variable fWakeCv;
  bool fWoken = false, fStopping = false;
  std::thread fThread;  // last: started once every member above exists
};

// Writes `text` to `path` through a temporary file in the same folder renamed
// over it, readable by the owner only. Throws std::runtime_error.
void ReplaceFileAtomically(const std::string& path, const std::string& text);
