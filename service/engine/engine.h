// The gateway engine: the process-wide object that owns the configuration,
// the three daily logs, the global script variables, the worker pool and every
// long-lived worker, and brings them up and down in a fixed order.
//
// Threads: `Start` and `Stop` run on the service's main thread; the ignition
// thread does the slow start-up work after `Start` returned. Counters are
// atomics. The engine is reachable from every subsystem through `CVEngine()`
// while it exists (one at a time per process).
//
// Errors: configuration problems are logged to the system log by each file.
// `LoadCfgs` reports a main configuration that cannot be read, so that the
// service does not start on it; `Setup` and `Start` go on regardless.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/event.h"
#include "service/admin/session_feed.h"
#include "service/config/cv_config.h"
#include "service/delivery/delivery_queue.h"
#include "service/delivery/routing.h"
#include "service/filters/dkim_verifier.h"
#include "service/filters/repository.h"
#include "service/filters/script_rebuild.h"
#include "service/logs/file_log.h"
#include "service/net/country_db.h"
#include "service/proxy/proxy.h"
#include "service/script/script_host.h"
#include "service/storage/list_lookup.h"
#include "service/storage/list_store.h"
#include "service/storage/session_sinks.h"
#include "service/storage/stats_recorder.h"
#include "service/storage/stats_reports.h"
#include "service/threads/queue_pool.h"
#include "service/threads/simple_thread.h"
#include "service/vars/vars.h"

// Process-wide state beside the engine.
extern std::atomic<bool> ServiceStopping;    // true from the start of Stop
extern TEvent StopEvent;                     // manual reset; signalled by Stop
extern std::atomic<int32_t> ActiveSessions;  // open SMTP sessions
extern std::atomic<int32_t> SessionCounter;  // source of session numbers

class TCVEngine;
class TMtaThr;
class TqelGuiSrv;
class TTarpitThr;
class TNOOPThr;
class TMaintainThr;
class TCpuThr;
class THistory;
class TQuarantine;
TCVEngine* CVEngine();

// One-shot start-up work that must not delay the service's "started" report:
// the anti-spam engine, a pending database import, then the listeners.
class TIgnitionThr final : public TSimpleThr {
 public:
  explicit TIgnitionThr(TCVEngine& engine);
  ~TIgnitionThr() override;

 protected:
  void DoStart() override;
  void DoWork() override {}

 private:
  TCVEngine& fEngine;
};

class TCVEngine {
 public:
  explicit TCVEngine(const TCVLocation& location = {}, TClockFn clock = SystemClock());
  ~TCVEngine();
  TCVEngine(const TCVEngine&) = delete;
  TCVEngine& operator=(const TCVEngine&) = delete;

  // Loads the configuration files. False when the main configuration could
  // not be read (malformed, truncated, a required element missing); the
  // reason is in LoadError() and in the system log. A service must not start
  // on such a configuration. The first load also empties the temporary
  // folder of what a killed process left there.
  bool LoadCfgs();
  const std::string& LoadError() const { return fLoadError; }
  void Setup();
  void Start();
  void Stop();

  void OpenLogs();
  void CloseLogs();
  void ResetLogs();  // the logs folder moved: next lines go to the new folder

  // Imports the program folder's "dump.sql" with psql into the managed
  // server (through its socket, as the unprivileged account, stopping at the
  // first error), relaying its output to the system log; deletes the file
  // when the import succeeded. Runs on the ignition thread.
  void ImportDump();
  // Folder of the PostgreSQL programs (setting CORVANE_PG_BINDIR, else
  // pg_config --bindir, else Debian's PostgreSQL 15 folder), ending with "/".
  static std::string PgBinPath();

  std::unique_ptr<TCVConfig> Config;
  std::unique_ptr<TRouting> Routing;
  std::unique_ptr<TFileLog> SysLog, PhpLog, MtaLog;
  TVars Vars{true};
  std::unique_ptr<TQueuePool> Pool;
  std::unique_ptr<TCountryDb> Countries;
  std::unique_ptr<TProxy> Proxy;
  // Condemned clients are held here; upstream connections kept alive during
  // message scripts. Stopped with the engine, destroyed once no task runs.
  std::unique_ptr<TTarpitThr> TarpitThr;
  std::unique_ptr<TNOOPThr> NoopThr;
  // The hourly clean-up (created at start, or by the ignition thread after a
  // database import) and the CPU monitor the status view reads.
  std::unique_ptr<TMaintainThr> Maintenance;
  std::unique_ptr<TCpuThr> CpuThr;
  // Creates the maintenance thread once.
  void StartMaintenance();
  // Set before Start: the script host runs the event scripts, the lists
  // answer the sessions' look-ups. Without them no script runs and no
  // address is found on a list.
  std::shared_ptr<IScriptHost> Scripts;
  std::shared_ptr<IListLookup> Lists;
  // The good and bad lists in the database; sessions look up through Lists,
  // which is this store's snapshot unless a test gave its own.
  std::shared_ptr<TListStore> ListStore;
  // Set before Start by the subsystems that take finished messages and
  // sessions; a session skips what is not there (see session_sinks.h).
  std::shared_ptr<IStatsRecorder> StatsRecorder;
  // The statistics the engine records itself (StatsRecorder unless a test
  // set its own), and the reports read from them.
  std::shared_ptr<TStatsRecorder> Statistics;
  std::shared_ptr<TStatsReports> StatsReports;
  // The statistics settings of the configuration, read under its lock.
  TStatsSettings StatsSettings() const;
  std::shared_ptr<IQuarantine> Quarantine;
  std::shared_ptr<IHistoryStore> HistoryStore;
  // The stores the engine started (pages, status and test log for the
  // administration server); none when a test set its own.
  std::shared_ptr<THistory> HistoryWriter;
  std::shared_ptr<TQuarantine> QuarantineWriter;
  // The outbound queue: the delivery thread the engine starts, unless a test
  // set its own queue before Start.
  std::shared_ptr<IDeliveryQueue> Delivery;
  std::shared_ptr<TMtaThr> Mta;
  std::shared_ptr<ISessionFeed> SessionFeed;
  // The administration server (the control panel's only way in).
  std::unique_ptr<TqelGuiSrv> GuiSrv;
  std::function<std::unique_ptr<IDkimVerifier>()> DkimFactory;

  std::atomic<int32_t> SessionsTotal{0}, SpamTotal{0}, EmailsTotal{0}, SpamPercent{0};
  std::atomic<std::chrono::system_clock::time_point> Started{};

  // Starts the Message Sniffer engine when it is enabled (ignition thread).
  void StartSniffer();

  // Counts a spam session and refreshes SpamPercent.
  void CountSpamSession();

  // The filter repository (with the administrator's additions merged in),
  // the custom-filter catalogue, and what turns the filter list into the
  // event scripts.
  std::unique_ptr<TRepository> Repository;
  std::unique_ptr<TCustomFilters> CustomFilters;
  std::unique_ptr<TScriptRebuilder> ScriptRebuilder;
  // The deferred script rebuild after a save of the filter list; called
  // before script runs and when a session starts.
  void RebuildScriptsIfDue() {
    if (ScriptRebuilder) ScriptRebuilder->RebuildIfDue();
  }

 private:
  void UpgradeFilterReferences();
  void RebuildFiltersIfAsked();
  void CreateFilterFiles();
  void LoadFilterFiles();

  void ClearWorkFolder();
  void StartLists();
  void StartStores();
  void StopStores();
  void StartStatistics();
  void StopStatistics();
  void StartGuiSrv();
  void StartTarpit();
  void StartDkim();
  std::function<void(const std::string&, bool)> SnifferLog();
  std::string UpdateReport();

  TClockFn fClock;
  std::unique_ptr<TIgnitionThr> fIgnition;
  std::unique_ptr<TListRefreshThr> fListRefresh;
  std::string fLoadError;
  bool fWorkFolderCleared = false;
};
