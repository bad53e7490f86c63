#include "service/engine/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/log_sink.h"
#include "common/process.h"
#include "common/rw_lock.h"
#include "common/unique_fd.h"
#include "service/admin/gui_srv.h"
#include "service/admin/stats_rpc.h"
#include "service/delivery/mta_thread.h"
#include "service/delivery/release_task.h"
#include "service/delivery/smtp_task.h"
#include "service/engine/sniffer.h"
#include "service/filters/opendkim_verifier.h"
#include "service/maintenance/cpu_monitor.h"
#include "service/maintenance/maintain_thread.h"
#include "service/msg/msg_folders.h"
#include "service/net/dns.h"
#include "service/proxy/noop_thread.h"
#include "service/proxy/tarpit.h"
#include "service/storage/db_engine.h"
#include "service/storage/history_store.h"
#include "service/storage/pg_database.h"
#include "service/storage/quarantine_store.h"
#ifdef CORVANE_HAVE_PHP
#include "service/script/php_script_host.h"
#endif

namespace fs = std::filesystem;

namespace {

// The script host of the build: the embedded PHP engine, or none.
std::shared_ptr<IScriptHost> StartScripts([[maybe_unused]] TCVEngine& engine) {
#ifdef CORVANE_HAVE_PHP
  return StartScriptEngine(engine);
#else
  return nullptr;
#endif
}

void StopScripts([[maybe_unused]] TCVEngine& engine) {
#ifdef CORVANE_HAVE_PHP
  StopScriptEngine(engine);
#endif
}

}  // namespace

std::atomic<bool> ServiceStopping{false};
TEvent StopEvent{true};
std::atomic<int32_t> ActiveSessions{0};
std::atomic<int32_t> SessionCounter{0};

namespace {

std::atomic<TCVEngine*> gEngine{nullptr};

// The temporary folder of one installation inside the configured one:
// "cvsrv4-" and a hash of the configuration folder, so that the start of one
// installation never removes the files of another that names the same
// temporary folder.
std::string WorkFolder(const std::string& tmpPath, const std::string& cfgPath) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : cfgPath) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char name[32];
  std::snprintf(name, sizeof name, "cvsrv4-%08x/", hash);
  return tmpPath + name;
}

constexpr uint32_t kIgnitionIntervalMs = 15000;
// After the stop's grace: how long sessions get to send their closing 421.
constexpr std::chrono::milliseconds kLastRepliesWait{2000};
constexpr size_t kDumpChunk = 1024;

// Routes the shared code's log lines (configuration errors, helper warnings,
// pool errors) into the system log.
class TSysLogSink final : public ILogSink {
 public:
  explicit TSysLogSink(TFileLog& log) : fLog(log) {}
  void Write(TLogKind kind, const std::string& text) noexcept override {
    try {
      switch (kind) {
        case TLogKind::Error:
          fLog.Error(text);
          break;
        case TLogKind::Warning:
          fLog.Warning(text);
          break;
        case TLogKind::Info:
          fLog.Write(text);
          break;
      }
    } catch (const std::exception& e) {
      // The log file itself failed: say so where someone may still look.
      std::fprintf(stderr, "%s (log write failed: %s)\n", text.c_str(), e.what());
    }
  }

 private:
  TFileLog& fLog;
};

std::string ReadCommandOutput(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  TUniqueFd readEnd(fds[0]);
  TUniqueFd writeEnd(fds[1]);
  TSpawnOptions options;
  options.stdoutFd = writeEnd.Get();
  TProcessInfo info;
  if (!SpawnProcess(args, options, info)) return {};
  writeEnd.Reset();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(readEnd.Get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  WaitChild(info.pid, -1);
  return std::string(Trim(out));
}

}  // namespace

TCVEngine* CVEngine() {
  return gEngine.load();
}

// --- ignition ---------------------------------------------------------------

TIgnitionThr::TIgnitionThr(TCVEngine& engine) : TSimpleThr(kIgnitionIntervalMs), fEngine(engine) {
  Start();
}

TIgnitionThr::~TIgnitionThr() {
  StopAndWait();
}

void TIgnitionThr::DoStart() {
  // 1. The anti-spam engine, when enabled.
  fEngine.StartSniffer();
  if (fEngine.Config->HasDump) {
    fEngine.ImportDump();
    // 2. Then the database is prepared (created if missing, tables, indexes)
    //    and the maintenance thread is created (maintenance).
    PrepareDatabase();
    fEngine.StartMaintenance();
  }
  // 3. The listeners.
  if (fEngine.Proxy) fEngine.Proxy->StartListen();
}

// --- engine -----------------------------------------------------------------

TCVEngine::TCVEngine(const TCVLocation& location, TClockFn clock) : fClock(std::move(clock)) {
  TCVEngine* expected = nullptr;
  if (!gEngine.compare_exchange_strong(expected, this)) {
    throw std::logic_error("a second engine was created while one exists");
  }
  // 1. The main configuration fixes every folder; the file is read later.
  Config = std::make_unique<TCVConfig>(location);
  Config->OnLogsPathChanged = [this] { ResetLogs(); };
  // 2. The routing table; Vars is a member.
  Routing = std::make_unique<TRouting>(Config->CfgPath);
  Routing->SetErrorCallback([this](const std::string& message) {
    if (SysLog) SysLog->Error(message);
  });
  // 3. The country database.
  Countries = std::make_unique<TCountryDb>(TCountryDb::EnsureCountryDatabase(Config->CfgPath));
  // 4. The three daily logs.
  OpenLogs();
  // 5. The filter repository and custom filter definitions.
  CreateFilterFiles();
  // 6. The reader of the redirect map (transparency).
}

TCVEngine::~TCVEngine() {
  if (fIgnition) Stop();
  ScriptRebuilder.reset();
  CustomFilters.reset();
  Repository.reset();
  CloseLogs();
  Countries.reset();
  Routing.reset();
  Config.reset();
  gEngine.store(nullptr);
}

void TCVEngine::OpenLogs() {
  const std::string folder = Config->LogsPath;
  SysLog = std::make_unique<TFileLog>("", folder, "SRV", fClock);
  PhpLog = std::make_unique<TFileLog>("", folder, "PHP", fClock);
  MtaLog = std::make_unique<TFileLog>("", folder, "MTA", fClock);
  SetLogSink(std::make_shared<TSysLogSink>(*SysLog));
}

void TCVEngine::CloseLogs() {
  SetLogSink(nullptr);
  SysLog.reset();
  PhpLog.reset();
  MtaLog.reset();
}

void TCVEngine::ResetLogs() {
  // Logs are written from every thread: move them rather than recreate them.
  for (TFileLog* log : {SysLog.get(), PhpLog.get(), MtaLog.get()}) {
    if (log) log->SetBasePath(Config->LogsPath);
  }
  if (Proxy) Proxy->Log().SetBasePath(Config->LogsPath);
}

bool TCVEngine::LoadCfgs() {
  fLoadError.clear();
  try {
    if (!Config->Load()) {
      fLoadError = !Config->LoadError().empty()        ? Config->LoadError()
                   : !Config->SQL->LoadError().empty() ? Config->SQL->LoadError()
                                                       : "Can't load the main configuration";
    }
  } catch (const std::exception& e) {
    fLoadError = std::string("Can't load the main configuration: ") + e.what();
    SysLog->Error(fLoadError);
  }
  // The message model writes only into the folders of the configuration,
  // its temporary files into a folder of this configuration's own (several
  // installations may name the same temporary folder).
  SetMsgFolders({WorkFolder(Config->TmpPath, Config->CfgPath),
                 {Config->QuaraPath, Config->QueuePath, Config->FailedPath, Config->HistoryPath}});
  if (fLoadError.empty()) ClearWorkFolder();
  // The routing table, then the repository and the custom filter definitions.
  try {
    Routing->Load();
  } catch (const std::exception& e) {
    SysLog->Error(std::string("Can't load the routing table: ") + e.what());
  }
  LoadFilterFiles();
  UpgradeFilterReferences();
  return fLoadError.empty();
}

void TCVEngine::CreateFilterFiles() {
  const auto toSysLog = [this](const std::string& message) { SysLog->Error(message); };
  Repository = std::make_unique<TRepository>(Config->ApiPath + "repository.xml",
                                             Config->DataPath + "custom_respository.xml");
  Repository->SetErrorCallback(toSysLog);
  Repository->CustomRepository.SetErrorCallback(toSysLog);
  CustomFilters = std::make_unique<TCustomFilters>(Config->ApiPath + "custom.xml");
  CustomFilters->SetErrorCallback(toSysLog);
  ScriptRebuilder = std::make_unique<TScriptRebuilder>(*Config, *Repository);
}

void TCVEngine::LoadFilterFiles() {
  // The data folder may have moved with the configuration just read.
  const std::string custom = Config->DataPath + "custom_respository.xml";
  if (Repository->CustomRepository.Filename() != custom) {
    Repository->CustomRepository.SetFilename(custom);
  }
  Repository->Load();
  CustomFilters->Load();
}

void TCVEngine::ClearWorkFolder() {
  // Only once per engine, before any session runs: what is in the folder
  // then was left by a process that ended without cleaning up (killed, or
  // crashed) - spill files of large messages, extracted attachments.
  if (fWorkFolderCleared) return;
  fWorkFolderCleared = true;
  const std::string folder = MsgFolders()->TmpPath;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code removeError;
    fs::remove_all(entry.path(), removeError);
    if (removeError) {
      SysLog->Warning("Can't remove '" + entry.path().string() + "': " + removeError.message());
    }
  }
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, ec);
}

void TCVEngine::UpgradeFilterReferences() {
  TProxyFilters& filters = *Config->Filters;
  bool changed = false;
  for (pugi::xml_node entry : filters.NFilters.children()) {
    if (AttrEquals(entry, "cid", "avirus") && AttrEquals(entry, "fid", "clamav095")) {
      entry.attribute("fid").set_value("clamav");
      changed = true;
    }
  }
  if (!changed) return;
  try {
    filters.Save();
  } catch (const std::exception& e) {
    SysLog->Error(std::string("Can't save filters: ") + e.what());
  }
}

void TCVEngine::Setup() {
  RebuildFiltersIfAsked();
  ScriptRebuilder->UpdateDkimFlag();
}

void TCVEngine::RebuildFiltersIfAsked() {
  const std::string marker = Config->CfgPath + "rebuild.txt";
  std::error_code ec;
  if (!fs::exists(marker, ec)) return;
  SysLog->Write("Rebuilding filters ...");
  {
    TReadGuard guard(Config->Lock());
    ScriptRebuilder->RebuildScripts(false);
  }
  fs::remove(marker, ec);
  if (ec) SysLog->Error("Can't delete '" + marker + "': " + ec.message());
}

void TCVEngine::Start() {
  // 1. Counters and flags.
  SessionsTotal = 0;
  SpamTotal = 0;
  EmailsTotal = 0;
  SpamPercent = 0;
  ServiceStopping = false;
  Started = fClock();
  // 2. Database engine: waits only while the server may still answer; the
  //    gateway runs without it otherwise and its thread keeps trying.
  if (StartDBEngine(DBEngineSettingsFromConfig(*Config, PgBinPath()))) {
    SysLog->Write("DB engine started");
  }
  StartLists();
  StartDkim();
  // 3. Script engine, unless a host was given (tests give their own).
  if (!Scripts) Scripts = StartScripts(*this);
#ifdef CORVANE_HAVE_PHP
  if (auto host = std::dynamic_pointer_cast<TPhpScriptHost>(Scripts)) {
    host->SetRegenerateHook([this] { RebuildScriptsIfDue(); });
  }
#endif
  // 4. Resource monitor, history and quarantine writers, keep-alive thread
  //    (maintenance, storage, proxy); then the worker pool.
  CpuThr = std::make_unique<TStartedThr<TCpuThr>>();
  StartStores();
  StartStatistics();
  NoopThr = std::make_unique<TStartedThr<TNOOPThr>>(Config->NOOPInterval);
  if (!Pool) Pool = std::make_unique<TQueuePool>(fClock);
  // 5. Stop event and session counters.
  StopEvent.Reset();
  ActiveSessions = 0;
  SessionCounter = 0;
  // 6. Tarpit thread (proxy), with room for its descriptors.
  StartTarpit();
  // 7. DKIM verification library, once per process (scanner bindings).
  // 8. Maintenance thread, unless a database import is pending: then the
  //    ignition thread creates it after the import (maintenance). It is
  //    made after step 11 below: its passes read the listener owner and the
  //    administration server, which must exist before its thread runs.
  // 9. Listener owner, not listening yet.
  Proxy = std::make_unique<TProxy>(*Config, *Pool, Config->LogsPath);
  SysLog->Write("Corvane engine started");
  // 11. Administration server, listening; its feed takes the finished
  //     sessions from the first one (the listeners open later).
  StartGuiSrv();
  if (!Config->HasDump) StartMaintenance();
  // 12. Delivery thread.
  if (!Delivery) {
    Mta = StartMtaThread(*this);
    Delivery = Mta;
  }
  // 13. The one-shot start-up thread.
  fIgnition = std::make_unique<TIgnitionThr>(*this);
}

void TCVEngine::StartDkim() {
  if (DkimFactory) return;  // tests give their own
  if (!StartDkimLibrary()) {
    SysLog->Write("!Can't load DKIM library 'libopendkim'");
    return;
  }
  DkimFactory = [this]() -> std::unique_ptr<IDkimVerifier> {
    std::optional<TDnsClient> dns;
    {
      TReadGuard guard(Config->Lock());
      dns.emplace(DnsSettingsFrom(*Config));
    }
    return MakeDkimVerifier(*dns);
  };
}

std::function<void(const std::string&, bool)> TCVEngine::SnifferLog() {
  return [this](const std::string& text, bool error) { SysLog->Write(error ? "!" + text : text); };
}

void TCVEngine::StartSniffer() {
  TSnifferSettings settings;
  {
    TReadGuard guard(Config->Lock());
    if (!Config->SnfActive) return;
    settings.internal = Config->SnfInternal;
    settings.path = Config->SnfPath;
    if (Config->SnfConfig && Config->SnfConfig->NXCI) {
      settings.xciPort = Config->SnfConfig->NXCI.attribute("port").as_int(0);
    }
  }
  TSniffer::Shared().Start(settings, SnifferLog());
}

void TCVEngine::StartTarpit() {
  const uint64_t files = RaiseOpenFilesLimit();
  TTarpitSettings settings = TTarpitSettings::FromConfig(*Config);
  settings.stopping = [] { return ServiceStopping.load(); };
  if (files > 0 && settings.maxConnections > 0 &&
      files < static_cast<uint64_t>(settings.maxConnections) + 256) {
    SysLog->Warning("The open-files limit (" + std::to_string(files) + ") leaves little room for " +
                    std::to_string(settings.maxConnections) + " tarpit connections");
  }
  TarpitThr = std::make_unique<TStartedThr<TTarpitThr>>(
      TTarpitThr::LoadText(Config->CfgPath + TTarpitThr::kTextFile), std::move(settings));
}

// The lists answer sessions from memory: loaded now when the database is
// there, so a normal start checks clients against them from its first
// session; kept fresh by their own thread.
void TCVEngine::StartLists() {
  if (!ListStore) ListStore = std::make_shared<TListStore>([] { return PGDatabase(); }, fClock);
  if (!Lists) Lists = ListStore->Cache();
  ListStore->Cache()->Reload();
  fListRefresh = std::make_unique<TStartedThr<TListRefreshThr>>(*ListStore->Cache());
}

// The history and quarantine writers, unless a test set its own stores.
void TCVEngine::StartStores() {
  TStoreSettings settings;
  settings.historyPath = Config->HistoryPath;
  settings.quaraPath = Config->QuaraPath;
  settings.db = [] { return PGDatabase(); };
  settings.log = [this](const std::string& text) { SysLog->Write(text); };
  if (!HistoryStore) {
    HistoryWriter = std::make_shared<TStartedThr<THistory>>(settings);
    HistoryStore = HistoryWriter;
  }
  if (!Quarantine) {
    QuarantineWriter = std::make_shared<TStartedThr<TQuarantine>>(settings);
    Quarantine = QuarantineWriter;
  }
}

// Both writers have stored what they held (files, then rows or the spool).
void TCVEngine::StopStores() {
  if (HistoryWriter && HistoryStore == HistoryWriter) HistoryStore.reset();
  if (QuarantineWriter && Quarantine == QuarantineWriter) Quarantine.reset();
  HistoryWriter.reset();
  QuarantineWriter.reset();
}

// Sessions count into memory; the recorder's thread writes the counts every
// 10 s. Its pending file holds what a stop could not write.
void TCVEngine::StartStatistics() {
  auto settings = [this] { return StatsSettings(); };
  if (!Statistics) {
    Statistics = std::make_shared<TStatsRecorder>([] { return PGDatabase(); }, settings,
                                                  Config->DataPath + "stats.pending", fClock);
  }
  if (!StatsRecorder) StatsRecorder = Statistics;
  if (!StatsReports)
    StatsReports = std::make_shared<TStatsReports>([] { return PGDatabase(); }, settings);
  Statistics->Start();
}

void TCVEngine::StopStatistics() {
  if (Statistics) Statistics->Stop();
}

TStatsSettings TCVEngine::StatsSettings() const {
  TStatsSettings settings;
  TReadGuard guard(Config->Lock());
  settings.expirationDays = Config->StatsExpirationDays;
  settings.featureCount = Config->StatsFeatureCount;
  settings.slots.insert(Config->StatsCountersByName.begin(), Config->StatsCountersByName.end());
  const int count =
      std::clamp(Config->StatsFeatureCount, 0, static_cast<int>(Config->StatsCounters.size()));
  settings.counters.assign(Config->StatsCounters.begin(), Config->StatsCounters.begin() + count);
  return settings;
}

void TCVEngine::Stop() {
  // 1. Start-up work ends first.
  fIgnition.reset();
  // 2. Administration server stops listening, then the listeners;
  //    open sessions drain: idle ones close with 421, a message being
  //    received or confirmed gets the grace to finish.
  //    Its open connections end here too, so no call reaches a subsystem the
  //    steps below take down.
  if (GuiSrv) {
    GuiSrv->StopListening();
    GuiSrv->CloseConnections();
  }
  try {
    if (Proxy) {
      Proxy->StopListen();
      Proxy->DrainSessions(std::chrono::seconds(Config->StopGraceSec));
    }
  } catch (const std::exception& e) {
    SysLog->Error(std::string("Can't stop the listeners: ") + e.what());
  }
  // 3. Everyone waiting on the stop event wakes; sessions still receiving a
  //    message answer 421 themselves before the pool stops them.
  ServiceStopping = true;
  StopEvent.Set();
  if (Proxy) Proxy->WaitForSessions(kLastRepliesWait);
  // 4. Maintenance thread stops (maintenance): a pass ends between entries,
  //    a running packer or update check at once.
  if (Maintenance) Maintenance->StopAndWait();
  // 5. Running tasks are told to stop.
  if (Pool) Pool->Shutdown();
  // 6. Tarpit thread (proxy): its clients are closed.
  if (TarpitThr) TarpitThr->StopAndWait();
  // 7. History, delivery, quarantine, resource monitor: told to stop in this
  //    order, waited for, destroyed (storage, maintenance).
  if (HistoryWriter) HistoryWriter->StopAndWait();
  StopStatistics();
  if (Mta) {
    Mta->StopAndWait();
    if (Delivery == Mta) Delivery.reset();
    Mta.reset();
  }
  if (QuarantineWriter) QuarantineWriter->StopAndWait();
  StopStores();
  CpuThr.reset();
  // 8-9. Keep-alive thread stops; maintenance thread destroyed (maintenance).
  //    The tarpit and keep-alive threads are destroyed with the pool below:
  //    a task still ending may hand a client over or take its task back.
  if (NoopThr) NoopThr->StopAndWait();
  Maintenance.reset();
  // 10. The administration server is destroyed (its connections ended at 2).
  GuiSrv.reset();
  // 11. Database engine stops; the lists' refresher first.
  fListRefresh.reset();
  StopDBEngine();
  SysLog->Write("DB engine stopped");
  // 12. Script engine stops; PHP itself is shut down when the process ends.
  StopScripts(*this);
  // 13. Anti-spam engine (scanners).
  TSniffer::Shared().Stop(SnifferLog());
  // 14. The pool ends once no task runs.
  if (Pool) {
    Pool->WaitForAllTasks();
    Pool.reset();
  }
  TarpitThr.reset();
  NoopThr.reset();
  // 15. Listener owner.
  Proxy.reset();
  SysLog->Write("Corvane engine stopped");
}

void TCVEngine::StartMaintenance() {
  if (Maintenance) return;
  TMaintainEnv env;
  env.settings = [this] {
    TMaintainSettings s;
    TReadGuard guard(Config->Lock());
    s.logsPath = Config->LogsPath;
    s.quaraPath = Config->QuaraPath;
    s.historyPath = Config->HistoryPath;
    s.failedPath = Config->FailedPath;
    s.logLifetimeDays = Config->LogLifetimeDays;
    s.quarantineLifetimeDays = Config->QuarantineLifetimeDays;
    s.historyLifetimeDays = Config->HistoryLifetimeDays;
    s.queueLifetimeDays = Config->QueueLifetimeDays;
    s.packLogs = Config->PackLogs;
    s.logMaintenance = Config->LogMaintenance;
    s.updateUrl = Config->UpdateUrl;
    if (Config->SQL) {
      for (pugi::xml_node table : Config->SQL->NPGTables.children()) {
        if (table.type() == pugi::node_element && AttrEquals(table, "autoclean", "1")) {
          s.autocleanTables.emplace_back(table.name());
        }
      }
    }
    return s;
  };
  env.expireStats = [this] { return Statistics ? Statistics->ExpireStats() : int64_t{0}; };
  env.db = [] { return PGDatabase(); };
  env.reapThread = [this] {
    if (Pool) Pool->KillDeadThreads(1);
  };
  env.rebuildScripts = [this] { RebuildScriptsIfDue(); };
  env.notify = [this](const std::string& id, const std::string& message) {
    if (GuiSrv) GuiSrv->SetNotification(id, message);
  };
  env.report = [this] { return UpdateReport(); };
  env.write = [this](const std::string& text) { SysLog->Write(text); };
  env.error = [this](const std::string& text) { SysLog->Error(text); };
  env.version = Config->CVVersion;
  env.clock = fClock;
  Maintenance = std::make_unique<TStartedThr<TMaintainThr>>(std::move(env));
}

// The load figures the update check sends along.
std::string TCVEngine::UpdateReport() {
  TResourceFigures& figures = TResourceFigures::Process();
  figures.RefreshMemory();
  figures.RefreshThreads();
  const TProcFigures f = figures.Get();
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(fClock() - Started.load()).count();
  pugi::xml_document doc;
  pugi::xml_node stats = doc.append_child("stats");
  stats.append_child("version").text().set(Config->CVVersion.c_str());
  stats.append_child("uptime").text().set(static_cast<long long>(uptime));
  stats.append_child("sessions").text().set(SessionsTotal.load());
  stats.append_child("con_peak").text().set(Proxy ? Proxy->PeakSessions() : 0);
  stats.append_child("mem").text().set(static_cast<long long>(f.mem));
  stats.append_child("mem_peak").text().set(static_cast<long long>(f.memPeak));
  stats.append_child("mtc").text().set(static_cast<long long>(f.threadsPeak));
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

void TCVEngine::StartGuiSrv() {
  try {
    GuiSrv = std::make_unique<TqelGuiSrv>(*this);
    if (!SessionFeed) SessionFeed = GuiSrv->Feed();
    if (StatsReports) {
      GuiSrv->StatsReporter = [reports = StatsReports](const TRpcParams& p, TRpcValue& r) {
        AnswerStatsReport(*reports, p, r);
      };
    }
    GuiSrv->TestMailStarter = [this](const TProbeRequest& probe) { StartTestMail(*this, probe); };
    GuiSrv->ReleaseStarter = [this](const std::string& sid, const std::string& qid) {
      return StartRelease(*this, sid, qid);
    };
    GuiSrv->Listen();
  } catch (const std::exception& e) {
    SysLog->Error(std::string("Can't start the administration server: ") + e.what());
  }
}

void TCVEngine::CountSpamSession() {
  const int32_t spam = ++SpamTotal;
  const int32_t sessions = SessionsTotal.load();
  SpamPercent = sessions > 0 ? static_cast<int32_t>(std::lround(100.0 * spam / sessions)) : 0;
}

std::string TCVEngine::PgBinPath() {
  const char* configured = std::getenv("CORVANE_PG_BINDIR");
  if (configured && *configured) return WithSlash(configured);
  const std::string fromPgConfig = ReadCommandOutput({"/usr/bin/pg_config", "--bindir"});
  if (!fromPgConfig.empty()) return WithSlash(fromPgConfig);
  return "/usr/lib/postgresql/15/bin/";
}

void TCVEngine::ImportDump() {
  SysLog->Write("Importing DB data ...");
  const std::string dump = Config->BinPath + "dump.sql";
  std::string host;
  int port = 0;
  if (!DBEngineAddress(host, port)) {
    SysLog->Error("Can't import '" + dump + "': the DB engine is not running");
    return;
  }
  // The file is opened here and read by psql from its standard input, so the
  // unprivileged account needs no right to the program folder.
  TUniqueFd input(::open(dump.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.Valid()) {
    SysLog->Error("Can't open '" + dump + "': " + std::strerror(errno));
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  TUniqueFd readEnd(fds[0]);
  TUniqueFd writeEnd(fds[1]);
  TSpawnOptions options;
  options.stdinFd = input.Get();
  options.stdoutFd = writeEnd.Get();
  options.dropPrivileges = true;
  TProcessInfo info;
  const bool started = SpawnProcess({PgBinPath() + "psql", "-h", host, "-p", std::to_string(port),
                                     "-U", "postgres", "-v", "ON_ERROR_STOP=1", "-f", "-"},
                                    options, info);
  writeEnd.Reset();
  int status = -1;
  if (started) {
    // Each chunk of output is one log entry; the log splits it into lines.
    char buf[kDumpChunk];
    for (;;) {
      pollfd pfd{readEnd.Get(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
      if (n <= 0) break;  // end of output: the import has ended
      SysLog->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    status = WaitChild(info.pid, -1);
  }
  if (status == 0) {
    std::error_code ec;
    fs::remove(dump, ec);
  } else {
    // The dump stays for the next start; the cluster from before the import
    // stays in "pgsql.before-import".
    SysLog->Error("Importing '" + dump + "' failed");
  }
  Config->HasDump = false;
}
