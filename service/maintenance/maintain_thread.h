// Keeping the stored data within its lifetimes.
//
// TMaintenance is the hourly pass: expired statistics and database rows,
// quarantine and history folders with their rows, the failed queue, old logs
// and archives, packing past days' logs, and the update check. Its order and
// messages are fixed; "Maintenance completed" ends every pass. Without a
// database connection the rows and the quarantine and history folders (whose
// files and rows go together) wait for a later pass, while the failed queue,
// the logs and the update check still run.
//
// TMaintainThr wakes every 5 s: it reaps one idle pool thread, lets the
// deferred script rebuild run when it is due, and runs the pass when an hour
// (steady clock) has passed since the last one began; the first pass comes
// on the first wake.
//
// Threads: the pass runs on one thread; Stop from any thread makes it end
// between entries and aborts a running packer or update check at once.
// Messages go to the system log only when LogMaintenance is set. Errors: a
// failing step is reported and the pass goes on; nothing throws out of Run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/maintenance/log_packer.h"
#include "service/maintenance/update_check.h"
#include "service/threads/simple_thread.h"

class TPGDatabase;

// Read from the configuration at the start of each pass.
struct TMaintainSettings {
  std::string logsPath, quaraPath, historyPath, failedPath;  // each ending with "/"
  int logLifetimeDays = 30, quarantineLifetimeDays = 14, historyLifetimeDays = 30,
      queueLifetimeDays = 3;
  bool packLogs = true;
  bool logMaintenance = false;
  std::string updateUrl;                     // empty: no update check
  std::vector<std::string> autocleanTables;  // schema tables marked autoclean, in order
};

struct TMaintainEnv {
  std::function<TMaintainSettings()> settings;
  std::function<int64_t()> expireStats;  // expired statistics rows deleted
  std::function<std::shared_ptr<TPGDatabase>()> db;
  std::function<void()> reapThread;      // one idle pool thread
  std::function<void()> rebuildScripts;  // the deferred rebuild, when due
  std::function<void()> closeLogs;       // default: TFileLog::CloseStaleLogs
  std::function<bool(const std::string&, const std::string&)> takeAwayLog;  // default: TFileLog
  std::function<void(const std::string&, const std::string&)> notify;       // id, message
  std::function<std::string()> report;                   // the update check's report (XML)
  std::function<void(const std::string&)> write, error;  // the system log
  std::string version;                                   // the service's own
  std::string packer;                                    // 7zz to run; empty: from PATH
  TClockFn clock = SystemClock();                        // for the dates
};

class TMaintenance {
 public:
  explicit TMaintenance(TMaintainEnv env);

  void Run();  // one whole pass
  void Stop();
  bool Stopping() const { return fStop.load(); }
  TMaintainEnv& Env() { return fEnv; }

 private:
  void Write(const std::string& text) const;
  void Error(const std::string& text) const;
  void Warning(const std::string& text) const;
  TCleanSink Sink() const;
  void CleanDatabase(const TMaintainSettings& s);
  void CleanStore(const std::string& title, const std::string& folder, int days, const char* table);
  void CleanLogs(const TMaintainSettings& s);
  void CheckForUpdates(const TMaintainSettings& s);
  void DeleteRows(const std::string& sql, const std::string& table);

  TMaintainEnv fEnv;
  std::atomic<bool> fStop{false};
  bool fLog = false;
  bool fHasDb = false;
  TDay fToday{};
  TUpdateCheck fUpdate;
};

class TMaintainThr : public TSimpleThr {
 public:
  static constexpr uint32_t kWakeMs = 5000;
  static constexpr std::chrono::hours kPassInterval{1};

  explicit TMaintainThr(TMaintainEnv env, uint32_t wakeMs = kWakeMs);
  ~TMaintainThr() override;

  void Stop() override;
  // Passes begun so far.
  int Passes() const { return fPasses.load(); }

 protected:
  void DoStart() override;
  void DoWork() override;

 private:
  TMaintenance fPass;
  bool fRan = false;
  std::chrono::steady_clock::time_point fLastMaintenance{};
  std::atomic<int> fPasses{0};
};
