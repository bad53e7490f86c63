/*
 * Runs the maintenance pass and the thread that schedules it. TMaintenance::Run reads the settings
 * once, fixes today's date from the injected clock, then runs the database cleanup, the quarantine
 * and history stores, the failed queue, log deletion and packing, and the update check, checking
 * fStop before each step. fStop is atomic because Stop sets it from another thread; the folder
 * cleaner and the log packer poll it through lambdas, and Stop also aborts the update check. Every
 * message passes through Write, Error or Warning, which stay silent unless the pass's settings
 * turn logging on.
 */
#include "service/maintenance/maintain_thread.h"

#include <pthread.h>

#include <ctime>

#include "service/logs/file_log.h"
#include "service/storage/pg_database.h"

namespace {

// A pass never waits long for a busy pool; the rows wait for the next one.
constexpr std::chrono::seconds kConnWait{5};

// Local time as "YYYY-MM-DD HH:MM:SS", compared with the expire column; the 19 characters and the
// terminator fit the 32-byte buffer.
std::string DbTime(std::chrono::system_clock::time_point when) {
  const time_t t = std::chrono::system_clock::to_time_t(when);
  tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

// fEnv is declared before fUpdate, so it is built first; the sink lambdas capture `this` and read
// fLog and fEnv only when called, so the sink must not outlive this object.
TMaintenance::TMaintenance(TMaintainEnv env) : fEnv(std::move(env)), fUpdate(Sink()) {
  if (!fEnv.closeLogs) fEnv.closeLogs = [] { TFileLog::CloseStaleLogs(); };
  if (!fEnv.takeAwayLog) fEnv.takeAwayLog = &TFileLog::TakeAway;
}

// fLog stays false until Run copies logMaintenance from the settings, so messages before that are
// dropped.
void TMaintenance::Write(const std::string& text) const {
  if (fLog && fEnv.write) fEnv.write(text);
}

void TMaintenance::Error(const std::string& text) const {
  if (fLog && fEnv.error) fEnv.error(text);
}

void TMaintenance::Warning(const std::string& text) const {
  if (fLog && fEnv.write) fEnv.write("!Warning: " + text);
}

TCleanSink TMaintenance::Sink() const {
  return TCleanSink{[this](const std::string& t) { Write(t); },
                    [this](const std::string& t) { Error(t); },
                    [this](const std::string& t) { Warning(t); }};
}

// The flag is set first so the step loops stop, then the in-flight update exchange is interrupted.
void TMaintenance::Stop() {
  fStop = true;
  fUpdate.Abort();
}

// Without a settings source the defaults apply, and their empty paths and URL make the folder, log
// and update steps do no folder, log or network work.
void TMaintenance::Run() {
  const TMaintainSettings s = fEnv.settings ? fEnv.settings() : TMaintainSettings{};
  fLog = s.logMaintenance;
  // Taken once, so every cutoff in the pass uses the same day even when the pass runs past
  // midnight.
  fToday = LocalDay(fEnv.clock());
  Write("Maintenance started");
  try {
    CleanDatabase(s);
    // fHasDb comes from CleanDatabase; quarantine and history are skipped without a connection so
    // their files and rows are removed together.
    if (!fStop && fHasDb) {
      CleanStore("quarantine", s.quaraPath, s.quarantineLifetimeDays, "quarantine");
    }
    if (!fStop && fHasDb) CleanStore("history", s.historyPath, s.historyLifetimeDays, "history");
    if (!fStop) CleanStore("queue", s.failedPath, s.queueLifetimeDays, nullptr);
    if (!fStop) CleanLogs(s);
    if (!fStop) CheckForUpdates(s);
  } catch (const std::exception& e) {
    Error(std::string("Maintenance: ") + e.what());
  }
  Write("Maintenance completed");
}

void TMaintenance::CleanDatabase(const TMaintainSettings& s) {
  Write("Cleaning database ...");
  if (fEnv.expireStats) {
    const int64_t removed = fEnv.expireStats();
    if (removed > 0) Write(std::to_string(removed) + " old stats entries removed");
  }
  const std::shared_ptr<TPGDatabase> db = fEnv.db ? fEnv.db() : nullptr;
  // Waits at most kConnWait; on timeout or without a database the guard is empty and fHasDb ends
  // false.
  TPGConnGuard conn = db ? db->GetConn(kConnWait) : TPGConnGuard{};
  fHasDb = static_cast<bool>(conn);
  if (!fHasDb) return;
  const std::string now = DbTime(fEnv.clock());
  for (const std::string& table : s.autocleanTables) {
    if (fStop) return;
    // These tables are not cleaned by expiry here; history and quarantine rows go with their
    // folders in CleanStore.
    if (table == "stats_session" || table == "stats_msg" || table == "stats_infection" ||
        table == "history" || table == "quarantine") {
      continue;
    }
    if (conn->Query("DELETE FROM " + conn->QuoteIdentifier(table) + " WHERE expire <= $1", {now}) &&
        conn->AffectedRows() > 0) {
      Write(std::to_string(conn->AffectedRows()) + " old entries removed from '" + table + "'");
    }
  }
}

void TMaintenance::DeleteRows(const std::string& sql, const std::string& table) {
  const std::shared_ptr<TPGDatabase> db = fEnv.db ? fEnv.db() : nullptr;
  TPGConnGuard conn = db ? db->GetConn(kConnWait) : TPGConnGuard{};
  if (!conn) return;
  if (conn->Query(sql) && conn->AffectedRows() > 0) {
    Write(std::to_string(conn->AffectedRows()) + " old entries removed from '" + table + "'");
  }
}

void TMaintenance::CleanStore(const std::string& title, const std::string& folder, int days,
                              const char* table) {
  Write("Cleaning " + title + " ...");
  if (!folder.empty()) {
    TDatedFolderCleaner cleaner(Sink(), [this] { return fStop.load(); });
    // With days = 14 the cutoff is the day 14 days before fToday.
    cleaner.Clean(folder, fToday - std::chrono::days{days});
  }
  if (table && !fStop) {
    // `table` comes only from the literals passed in Run and `days` is an integer; the age uses
    // the server's NOW(), not fEnv.clock.
    DeleteRows("DELETE FROM " + std::string(table) + " WHERE dt < NOW() - INTERVAL '" +
                   std::to_string(days) + " day'",
               table);
  }
}

void TMaintenance::CleanLogs(const TMaintainSettings& s) {
  Write("Cleaning logs ...");
  // Stale logs are closed even when no logs folder is configured.
  if (fEnv.closeLogs) fEnv.closeLogs();
  if (s.logsPath.empty()) return;
  const TDay cutoff = fToday - std::chrono::days{s.logLifetimeDays};
  TLogPacker packer(
      Sink(), [this] { return fStop.load(); }, fEnv.packer, fEnv.takeAwayLog);
  // The proxy folder is built by appending, so logsPath must end with "/".
  const std::string folders[] = {s.logsPath, s.logsPath + "proxy/"};
  for (const std::string& folder : folders) {
    if (fStop) return;
    packer.DeleteOldArchives(folder, cutoff);
  }
  // Old archives are deleted in both folders before any packing; packing runs only when packLogs
  // is set.
  if (!s.packLogs) return;
  for (const std::string& folder : folders) {
    if (fStop) return;
    packer.PackLogs(folder, cutoff, fToday);
  }
}

void TMaintenance::CheckForUpdates(const TMaintainSettings& s) {
  Write("Checking for updates ...");
  if (s.updateUrl.empty()) return;
  const std::string report = fEnv.report ? fEnv.report() : "<stats/>";
  const std::optional<TUpdateOffer> offer = fUpdate.Run(s.updateUrl, fEnv.version, report);
  if (!offer) return;
  const std::string message =
      "New version is available: " + offer->version + ", released at " + offer->date;
  if (fEnv.notify) fEnv.notify("new_version", message);
  Write("+ " + message);
}

// --- thread --------------------------------------------------------------------

TMaintainThr::TMaintainThr(TMaintainEnv env, uint32_t wakeMs)
    : TSimpleThr(wakeMs), fPass(std::move(env)) {}

TMaintainThr::~TMaintainThr() {
  StopAndWait();
}

void TMaintainThr::DoStart() {
  ::pthread_setname_np(::pthread_self(), "cv-maint");
}

// The pass is stopped first so a running step ends before the base thread is stopped.
void TMaintainThr::Stop() {
  fPass.Stop();
  TSimpleThr::Stop();
}

void TMaintainThr::DoWork() {
  try {
    const auto tick = std::chrono::steady_clock::now();
    TMaintainEnv& env = fPass.Env();
    if (env.reapThread) env.reapThread();
    if (env.rebuildScripts) env.rebuildScripts();
    if (Terminated()) return;
    // fRan makes the first wake run a pass; tick is taken before the chores, so the hour is
    // measured from the start of the previous pass.
    if (!fRan || tick - fLastMaintenance > kPassInterval) {
      fRan = true;
      ++fPasses;
      fPass.Run();
      fLastMaintenance = tick;
    }
  } catch (...) {
    // A failing wake ends quietly; the next one comes in 5 s.
  }
}
