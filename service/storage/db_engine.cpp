/*
 * Runs the database server for the service, or only watches an outside one, and builds the
 * database the service needs. StartDBEngine replaces the single global TDBEngine. Its thread sets
 * the connection settings, creates the cluster with initdb when it manages the server, starts and
 * pings the server, prepares the schema, and reports the first result to WaitStarted. The thread
 * then watches: it restarts a managed server that exited, with growing delays, probes the pool
 * every five seconds, and retries a failed preparation once a minute. StopDBEngine shuts the pool
 * down, joins the thread and stops the server.
 */
#include "service/storage/db_engine.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/log_sink.h"
#include "common/text_util.h"
#include "common/unique_fd.h"
#include "service/config/cv_config.h"
#include "common/process.h"

namespace fs = std::filesystem;

namespace {

// Used when the settings give no port and the managed cluster's postgresql.conf has none.
constexpr int kDefaultPort = 5432;
constexpr std::chrono::seconds kStartWait{30};
constexpr std::chrono::seconds kStopWait{30};
constexpr std::chrono::seconds kProbeInterval{5};
constexpr std::chrono::seconds kFirstRestartDelay{5};
// Restart delays double after each restart attempt, giving 5, 10, 20, 40, 60, 60 seconds. They
// fall back to 5 once a probe succeeds.
constexpr std::chrono::seconds kLongestRestartDelay{60};
// How often the watch loop wakes to check the child, the restart time and the probe time.
constexpr std::chrono::milliseconds kWatchTick{250};
constexpr std::chrono::seconds kPrepareRetry{60};
constexpr size_t kLogTailLines = 8;

// Keeps a lone "/", so "/var/pg//" becomes "/var/pg" and "/" stays "/".
std::string NoSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

TUniqueFd OpenServerLog(const std::string& logFile) {
  // Opened for appending, so initdb and every server start write into the one file; it is created
  // with mode 0640 when missing.
  return TUniqueFd(::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
}

// The options of a program that runs with the unprivileged account's rights
// and ends with the thread that started it.
TSpawnOptions RestrictedOptions(int outputFd) {
  TSpawnOptions options;
  options.dropPrivileges = true;
  options.ownProcessGroup = true;
  options.dieWithParent = true;
  options.stdoutFd = outputFd;
  return options;
}

// The last lines of the server's log, for the system log.
void LogServerOutputTail(const std::string& logFile) {
  // Reads at most the last 4096 bytes, so the first line may be cut. Blank lines are dropped and
  // only the last eight others are logged.
  std::ifstream in(logFile, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > 4096 ? size - 4096 : 0;
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // Uses the count actually read in case the file shrank between tellg and read.
  tail.resize(static_cast<size_t>(in.gcount()));
  std::vector<std::string> lines;
  std::istringstream text(tail);
  for (std::string line; std::getline(text, line);) {
    if (!Trim(line).empty()) lines.push_back(std::string(Trim(line)));
  }
  const size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  for (size_t i = first; i < lines.size(); ++i) LogError("pgsql.log: " + lines[i]);
}

std::string DescribeExit(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Every folder above `path` must let the account through.
bool AccountReaches(const fs::path& path, uid_t uid, gid_t gid) {
  // Walks from the parent of `path` up to the root and needs the execute bit of the class that
  // matches the account: owner first, then the primary group, else other. For "/srv/db/pg" it
  // checks "/srv/db", "/srv" and "/".
  for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    const mode_t need = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
    if ((st.st_mode & need) == 0) return false;
    if (dir == dir.root_path()) break;
  }
  return true;
}

// When the service runs as root the data folder belongs to the account the
// server runs under, mode 0700.
bool HandFolderToAccount(const std::string& pgPath) {
  // Without root nothing can change owner, so this step is skipped and counts as success.
  if (::geteuid() != 0) return true;
  uid_t uid = 0;
  gid_t gid = 0;
  if (!RestrictedAccount(uid, gid)) {
    LogError("Can't find the account '" + RestrictedAccountName() + "' for the DB engine");
    return false;
  }
  const std::string folder = NoSlash(pgPath);
  if (!AccountReaches(folder, uid, gid)) {
    LogError("The account '" + RestrictedAccountName() + "' can't reach the DB folder '" + folder +
             "': allow it through the folders above");
    return false;
  }
  // Only the folder itself changes owner and mode, not anything already inside it.
  if (::chown(folder.c_str(), uid, gid) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    LogError("Can't hand the DB folder '" + folder + "' to '" + RestrictedAccountName() +
             "': " + std::strerror(errno));
    return false;
  }
  return true;
}

bool ContainsNoCase(std::string text, std::string_view needle) {
  // Only the text is lower-cased, so callers must pass the needle in lower case.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(needle) != std::string::npos;
}

bool EnsureDatabase(TPGConnection& admin, const std::string& dbName) {
  // Exactly one matching row means the database exists; a failed check falls through to CREATE.
  if (admin.Query("SELECT COUNT(datname) FROM pg_database WHERE datname = $1", {dbName}) &&
      admin.FetchRow() && admin.ValAsInt(0) == 1) {
    return true;
  }
  LogInfo("Creating database ...");
  if (admin.Query("CREATE DATABASE " + admin.QuoteIdentifier(dbName))) return true;
  // Another gateway may create the database between the check and this line, and an "already
  // exists" error counts as success.
  if (ContainsNoCase(admin.LastError(), "already exists")) return true;
  LogDBError("Can't create database");
  return false;
}

// Runs the statements of `items` whose names `listSql` does not find.
bool CreateMissing(TPGConnection& conn,
                   const std::vector<std::pair<std::string, std::string>>& items,
                   const std::string& listSql, const std::string& listError,
                   const std::string& what) {
  if (!conn.Query(listSql)) {
    LogDBError(listError);
    return false;
  }
  // Names are compared without case, so a configured "Quarantine" matches the server's
  // "quarantine" and is not run again.
  std::set<std::string, TCaseLess> found;
  while (conn.FetchRow()) found.insert(conn.ValAsString(0));
  for (const auto& [name, sql] : items) {
    if (found.count(name) != 0) continue;
    // An "already exists" error from a concurrent creator is tolerated; any other error stops the
    // whole run.
    if (!conn.Query(sql) && !ContainsNoCase(conn.LastError(), "already exists")) {
      LogDBError("Can't create " + what + " '" + name + "'");
      return false;
    }
  }
  return true;
}

// Columns older schemas made narrower.
void WidenColumns(TPGConnection& conn) {
  static const struct {
    const char* table;
    const char* column;
    int width;
  } kColumns[] = {
      {"quarantine", "from", 1024},
      {"quarantine", "qid", 20},
      {"quarantine", "sid", 16},
      {"history", "sid", 16},
  };
  // A column is widened only when the lookup finds it with a length limit below the wanted width.
  // A failed lookup skips the column, and a failed ALTER is ignored.
  for (const auto& c : kColumns) {
    if (!conn.Query("SELECT character_maximum_length FROM information_schema.columns "
                    "WHERE table_name = $1 AND column_name = $2",
                    {c.table, c.column}) ||
        !conn.FetchRow() || conn.IsNull(0) || conn.ValAsInt(0) >= c.width) {
      continue;
    }
    conn.Query("ALTER TABLE " + conn.QuoteIdentifier(c.table) + " ALTER COLUMN " +
               conn.QuoteIdentifier(c.column) + " TYPE varchar(" + std::to_string(c.width) + ")");
  }
}

// --- the engine thread ------------------------------------------------------

class TDBEngine {
 public:
  // The thread starts at once and reads fSettings and fHoldPrepare. With a dump pending,
  // preparation is held until someone calls Prepare.
  explicit TDBEngine(TDBEngineSettings settings) : fSettings(std::move(settings)) {
    fHoldPrepare = fSettings.importPending;
    fThread = std::thread([this] { Run(); });
  }
  ~TDBEngine() { Stop(); }
  TDBEngine(const TDBEngine&) = delete;
  TDBEngine& operator=(const TDBEngine&) = delete;

  // Blocks until the first start has answered or given up.
  bool WaitStarted() {
    std::unique_lock lock(fLock);
    // Run reports on each of its paths, so this returns once setup and the first start are over.
    fChanged.wait(lock, [this] { return fStartResult.has_value(); });
    return *fStartResult;
  }

  // fStopping is set under the lock so Sleep cannot miss the wake-up. The atomic fStop serves
  // loops that do not take the lock, such as WaitForServer and initdb's wait. A second call finds
  // the thread already joined.
  void Stop() {
    {
      std::lock_guard lock(fLock);
      fStopping = true;
    }
    fStop = true;
    fChanged.notify_all();
    if (fThread.joinable()) fThread.join();
  }

  // Reached from the engine thread and, through PrepareDatabase(), from other threads;
  // fPrepareLock keeps these runs apart. Clearing fHoldPrepare lets the watch loop retry later
  // failures on its own. The pool is marked ready only after the schema is in place.
  bool Prepare() {
    std::lock_guard prepareLock(fPrepareLock);
    fHoldPrepare = false;
    const std::shared_ptr<TPGDatabase> pool = PGDatabase();
    if (!pool) return false;
    if (!PrepareDatabase(pool->Settings(), fSettings.schema)) return false;
    pool->SetReady(true);
    return true;
  }

  // Returns a copy under the lock because SetUp may write fConnect on the engine thread at the
  // same time.
  TPGSettings Address() {
    std::lock_guard lock(fLock);
    return fConnect;
  }

 private:
  std::string LogFile() const { return fSettings.logsPath + "pgsql.log"; }

  void Report(bool started) {
    {
      std::lock_guard lock(fLock);
      fStartResult = started;
    }
    fChanged.notify_all();
  }

  // Sleeps `span`, waking at once on Stop. True when stopping.
  bool Sleep(std::chrono::milliseconds span) {
    std::unique_lock lock(fLock);
    return fChanged.wait_for(lock, span, [this] { return fStopping; });
  }

  // Unmanaged, the configured settings are used with the given port or 5432. Managed, the host is
  // the data folder, which libpq takes as the socket folder, and the superuser is used without a
  // password. The cluster is created and, when no port is configured, the port is read from
  // postgresql.conf.
  bool SetUp() {
    {
      std::lock_guard lock(fLock);
      fConnect = fSettings.connect;
      fConnect.port = fSettings.port.value_or(kDefaultPort);
      if (fSettings.manage) {
        // The managed server is reached through its private socket folder,
        // as the superuser initdb made.
        fConnect.host = NoSlash(fSettings.pgPath);
        fConnect.user = "postgres";
        fConnect.password.clear();
      }
    }
    if (!fSettings.manage) return true;
    if (fSettings.importPending) MoveOldClusterAside();
    if (!CreateDBCluster(fSettings.pgBinPath, fSettings.pgPath, LogFile(), &fStop)) return false;
    if (!fSettings.port) {
      const int port = ReadEnginePort(fSettings.pgPath);
      std::lock_guard lock(fLock);
      // ReadEnginePort gives -1 for a missing file or a bad value, and then 5432 is used.
      fConnect.port = port > 0 ? port : kDefaultPort;
    }
    return true;
  }

  // A pending dump replaces the cluster; the old one stays beside it until
  // the administrator removes it.
  void MoveOldClusterAside() {
    LogInfo("*************** Importing Database dump ***************");
    // Only a folder holding postgresql.conf, either directly or under "data", is moved. Names are
    // tried in order: "pgsql.before-import", then ".2", ".3" and so on, until one is free. The
    // data folder is created again afterwards for the new cluster.
    const fs::path cluster = fs::path(fSettings.cfgPath) / "pgsql";
    std::error_code ec;
    if (!fs::exists(cluster / "postgresql.conf", ec) &&
        !fs::exists(cluster / "data" / "postgresql.conf", ec)) {
      return;
    }
    fs::path target = fs::path(fSettings.cfgPath) / "pgsql.before-import";
    for (int n = 2; fs::exists(target, ec); ++n) {
      target = fs::path(fSettings.cfgPath) / ("pgsql.before-import." + std::to_string(n));
    }
    LogInfo("Moving old DB cluster to '" + target.string() + "' ...");
    fs::rename(cluster, target, ec);
    if (ec) LogError("Can't move the old DB cluster aside: " + ec.message());
    fs::create_directories(fSettings.pgPath, ec);
  }

  bool SpawnServer() {
    const std::string program = fSettings.pgBinPath + "postgres";
    // Checked before spawning so a missing or non-executable program gets its own log message.
    if (::access(program.c_str(), X_OK) != 0) {
      LogError("Failed starting 'postgres': " + std::string(std::strerror(errno)));
      return false;
    }
    TUniqueFd log = OpenServerLog(LogFile());
    TProcessInfo info;
    // -k puts the socket in the data folder, the same path SetUp put in fConnect.host.
    if (!SpawnProcess({program, "-D", NoSlash(fSettings.pgPath), "-p",
                       std::to_string(fConnect.port), "-k", NoSlash(fSettings.pgPath)},
                      RestrictedOptions(log.Get()), info)) {
      return false;
    }
    // Set only on a successful spawn; -1 means no server child is known.
    fPid = info.pid;
    return true;
  }

  // Waits while the server process lives, at most 30 s, until it answers.
  bool WaitForServer() {
    const std::string port = std::to_string(fConnect.port);
    const char* keys[] = {"host", "port", "dbname", "user", "connect_timeout", nullptr};
    const char* values[] = {fConnect.host.c_str(), port.c_str(), "postgres",
                            fConnect.user.c_str(), "2",          nullptr};
    // Each round pings with a 2 s connect time-out, then asks whether the child has ended (any
    // result other than -1), then sleeps 100 ms. Stop ends the wait at once.
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!fStop && std::chrono::steady_clock::now() < deadline) {
      if (PQpingParams(keys, values, 0) == PQPING_OK) return true;
      if (const int status = WaitChild(fPid, 0); status != -1) {
        fPid = -1;
        LogDBError("DB engine exited: " + DescribeExit(status));
        LogServerOutputTail(LogFile());
        return false;
      }
      if (Sleep(std::chrono::milliseconds(100))) return false;
    }
    // No message is logged when the wait ended because of Stop.
    if (!fStop) LogDBError("DB engine did not answer within 30 s");
    return false;
  }

  bool StartServer() { return SpawnServer() && WaitForServer(); }

  // Escalates in steps: SIGINT with up to 30 s to end, then SIGQUIT with 5 s, then SIGKILL and a
  // wait without limit. Does nothing without a child.
  void StopServer() {
    if (fPid <= 0) return;
    if (::kill(fPid, SIGINT) != 0) {
      LogError(errno == ESRCH   ? "No such process"
               : errno == EPERM ? "Operation not permitted"
                                : "Invalid argument");
    }
    if (WaitChild(fPid, static_cast<int>(kStopWait.count() * 1000)) == -1) {
      ::kill(fPid, SIGQUIT);
      if (WaitChild(fPid, 5000) == -1) {
        ::kill(fPid, SIGKILL);
        WaitChild(fPid, -1);
      }
    }
    fPid = -1;
  }

  // The pool is published before the server first answers, so callers get a pool that is marked
  // down rather than none. Report comes before Watch, so StartDBEngine returns while watching goes
  // on. StopServer runs once Watch returns on Stop.
  void Run() {
    if (!SetUp()) {
      Report(false);
      return;
    }
    auto pool = std::make_shared<TPGDatabase>(fConnect);
    SetPGDatabase(pool);
    bool answered = fSettings.manage ? StartServer() : pool->Probe();
    if (!answered && fSettings.manage) pool->MarkDown("the DB engine does not answer");
    // With a dump pending, a server that answers counts as started without any preparation, which
    // comes later from outside.
    if (answered && !fSettings.importPending) answered = Prepare();
    Report(answered);
    Watch(*pool);
    StopServer();
  }

  void Watch(TPGDatabase& pool) {
    using Clock = std::chrono::steady_clock;
    auto nextProbe = Clock::now() + kProbeInterval;
    constexpr Clock::time_point kNever = Clock::time_point::max();
    Clock::time_point nextPrepare = Clock::now();
    Clock::time_point restartAt = kNever;
    std::chrono::seconds restartDelay = kFirstRestartDelay;
    // A managed server that failed its first start is retried after the first delay.
    if (fSettings.manage && fPid <= 0) restartAt = Clock::now() + restartDelay;
    while (!Sleep(kWatchTick)) {
      if (fSettings.manage && fPid > 0) {
        if (const int status = WaitChild(fPid, 0); status != -1) {
          fPid = -1;
          LogDBError("DB engine exited: " + DescribeExit(status));
          pool.MarkDown("the DB engine exited");
          restartAt = Clock::now() + restartDelay;
        }
      }
      if (fSettings.manage && fPid <= 0 && Clock::now() >= restartAt) {
        // The delay is doubled before the attempt, so the next failure waits longer.
        restartDelay = std::min(restartDelay * 2, kLongestRestartDelay);
        restartAt = kNever;
        if (StartServer()) {
          nextProbe = Clock::now();
        } else {
          // A failed start may leave a child that never answered, and it is ended before the next
          // attempt is scheduled.
          StopServer();
          restartAt = Clock::now() + restartDelay;
        }
      }
      if (Clock::now() >= nextProbe) {
        nextProbe = Clock::now() + kProbeInterval;
        // A successful probe resets the restart delay to 5 s.
        if (pool.Probe()) {
          restartDelay = kFirstRestartDelay;
          // A preparation that failed on a server that answers (rights, a
          // broken statement) is tried again once a minute, not every probe.
          if (!pool.Ready() && !fHoldPrepare && Clock::now() >= nextPrepare) {
            if (!Prepare()) nextPrepare = Clock::now() + kPrepareRetry;
          }
        }
      }
    }
  }

  TDBEngineSettings fSettings;
  TPGSettings fConnect;
  std::thread fThread;
  std::mutex fLock;
  std::condition_variable fChanged;
  // Empty until Run reports; WaitStarted waits for it to be set.
  std::optional<bool> fStartResult;
  // Guarded by fLock and read by Sleep's predicate; fStop carries the same value for loops that
  // take no lock.
  bool fStopping = false;
  std::atomic<bool> fStop{false};
  // True while a dump import is pending; the watch loop does not prepare then.
  std::atomic<bool> fHoldPrepare{false};
  std::mutex fPrepareLock;
  pid_t fPid = -1;
};

// Guards only the gEngine pointer; WaitStarted runs outside it.
std::mutex gEngineLock;
std::unique_ptr<TDBEngine> gEngine;

}  // namespace

// Each element child becomes a (name, statement) pair in document order; text and comment nodes
// are skipped.
TDBSchema SchemaFromConfig(const TSQLConfig& sql) {
  TDBSchema schema;
  for (pugi::xml_node node : sql.NPGTables.children()) {
    if (node.type() == pugi::node_element)
      schema.tables.emplace_back(node.name(), node.text().get());
  }
  for (pugi::xml_node node : sql.NPGIndexes.children()) {
    if (node.type() == pugi::node_element) {
      schema.indexes.emplace_back(node.name(), node.text().get());
    }
  }
  return schema;
}

TDBEngineSettings DBEngineSettingsFromConfig(const TCVConfig& config,
                                             const std::string& pgBinPath) {
  TDBEngineSettings s;
  s.manage = AttrEquals(config.NDB, "start", "1");
  s.pgBinPath = pgBinPath;
  s.pgPath = config.PGPath;
  s.cfgPath = config.CfgPath;
  s.logsPath = config.LogsPath;
  s.importPending = config.HasDump;
  const pugi::xml_node connect = config.NDBConnect;
  // Set only when the attribute parses to a positive number; otherwise the engine chooses the
  // port.
  if (const auto port = ParseInt32(connect.attribute("port").value()); port && *port > 0) {
    s.port = *port;
  }
  s.connect.host = connect.attribute("host").value();
  s.connect.user = connect.attribute("user").as_string("postgres");
  s.connect.password = connect.attribute("password").value();
  s.connect.dbName = connect.attribute("db_name").as_string("corvane");
  // as_string falls back only for a missing attribute, so an empty one is replaced here.
  if (s.connect.dbName.empty()) s.connect.dbName = "corvane";
  s.connect.timeoutSec = ParseInt32(connect.attribute("timeout_sec").value()).value_or(1);
  s.schema = SchemaFromConfig(*config.SQL);
  return s;
}

bool StartDBEngine(const TDBEngineSettings& settings) {
  // Any previous engine is stopped first, so at most one engine and one server run at a time.
  StopDBEngine();
  TDBEngine* engine;
  {
    std::lock_guard lock(gEngineLock);
    gEngine = std::make_unique<TDBEngine>(settings);
    engine = gEngine.get();
  }
  return engine->WaitStarted();
}

bool PrepareDatabase() {
  std::lock_guard lock(gEngineLock);
  // Without an engine this returns false. The lock is held for the whole preparation, so
  // StopDBEngine waits for it to finish.
  return gEngine && gEngine->Prepare();
}

void StopDBEngine() {
  // The pool is shut down first. The engine is then taken out under the lock and destroyed outside
  // it; its destructor joins the thread, which stops the server.
  if (const std::shared_ptr<TPGDatabase> pool = PGDatabase()) pool->Shutdown();
  std::unique_ptr<TDBEngine> engine;
  {
    std::lock_guard lock(gEngineLock);
    engine = std::move(gEngine);
  }
  engine.reset();  // stops the server
  SetPGDatabase(nullptr);
}

// On false, host and port are left as they were.
bool DBEngineAddress(std::string& host, int& port) {
  std::lock_guard lock(gEngineLock);
  if (!gEngine) return false;
  const TPGSettings address = gEngine->Address();
  host = address.host;
  port = address.port;
  return true;
}

bool PrepareDatabase(const TPGSettings& settings, const TDBSchema& schema) {
  // The admin connection holds the lock and creates the database; the second connection, opened
  // after the database exists, creates the tables and indexes.
  TPGConnection admin(settings, false);
  if (!admin.Connect()) {
    LogDBError("Can't connect to DB engine: " + admin.LastError());
    return false;
  }
  // Gateways sharing one server prepare it one at a time.
  const std::string lockKey = "cvsrv4 prepare " + settings.dbName;
  // The lock key includes the database name, so gateways preparing different databases on one
  // server do not wait for each other. A failed lock query returns before anything is created.
  if (!admin.Query("SELECT pg_advisory_lock(hashtext($1))", {lockKey})) return false;
  bool ok = EnsureDatabase(admin, settings.dbName);
  if (ok) {
    TPGConnection conn(settings, true);
    ok = conn.Connect();
    if (!ok) LogDBError("Can't connect to DB engine: " + conn.LastError());
    // The LIKE pattern escapes the underscore, so only relations whose names start with "idx_"
    // count as existing indexes.
    ok = ok &&
         CreateMissing(conn, schema.tables,
                       "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                       "'public'",
                       "Can't get the tables list", "table") &&
         CreateMissing(conn, schema.indexes,
                       "SELECT relname FROM pg_class WHERE relname LIKE 'idx\\_%'",
                       "Can't get the indexes list", "index");
    if (ok) WidenColumns(conn);
  }
  // Reached on every path after the lock was taken, whatever ok is.
  admin.Query("SELECT pg_advisory_unlock(hashtext($1))", {lockKey});
  return ok;
}

bool CreateDBCluster(const std::string& pgBinPath, const std::string& pgPath,
                     const std::string& logFile, const std::atomic<bool>* stop) {
  std::error_code ec;
  // An existing postgresql.conf means the cluster is already there, and initdb is not run again.
  if (fs::exists(pgPath + "postgresql.conf", ec)) return true;
  LogInfo("Creating DB cluster ...");
  fs::create_directories(pgPath, ec);
  if (!fs::is_directory(pgPath, ec)) {
    LogError("Failed creating '" + pgPath + "' directory");
    return false;
  }
  const std::string program = pgBinPath + "initdb";
  if (::access(program.c_str(), X_OK) != 0) {
    LogError("Failed starting 'initdb': " + std::string(std::strerror(errno)));
    return false;
  }
  // The folder is handed to the account before initdb runs under it.
  if (!HandFolderToAccount(pgPath)) return false;
  TUniqueFd log = OpenServerLog(logFile);
  TProcessInfo info;
  // Local socket connections are trusted, while TCP connections need a password.
  if (!SpawnProcess({program, "--locale=C", "-U", "postgres", "-E", "UTF-8", "--auth-local=trust",
                     "--auth-host=scram-sha-256", "-D", NoSlash(pgPath)},
                    RestrictedOptions(log.Get()), info)) {
    LogError("Failed starting 'initdb'");
    return false;
  }
  int status = -1;
  // Polls every 100 ms so that the stop flag can end initdb with SIGTERM; a stopped initdb counts
  // as a failure.
  while ((status = WaitChild(info.pid, 100)) == -1) {
    if (stop != nullptr && *stop) {
      ::kill(info.pid, SIGTERM);
      WaitChild(info.pid, -1);
      return false;
    }
  }
  // Success needs a clean exit with code 0 and a postgresql.conf left behind.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !fs::exists(pgPath + "postgresql.conf", ec)) {
    LogError("Failed creating DB cluster");
    LogServerOutputTail(logFile);
    return false;
  }
  // Only the unix socket in the private folder: no TCP port to collide with
  // or to be reached through.
  std::ofstream conf(pgPath + "postgresql.conf", std::ios::app);
  // Added at the end of the file, where it overrides any earlier listen_addresses line.
  conf << "\nlisten_addresses = ''\n";
  // The stream's state reports a failed open or write.
  return static_cast<bool>(conf);
}

// The last "port" line wins; commented lines start with "#" and fail the prefix test. Worked
// example: "port = '5433'  # x" is cut to "'5433'", unquoted, and gives 5433. No port line gives
// 5432, and a value that does not parse or lies outside 1 to 65535 gives -1.
int ReadEnginePort(const std::string& pgPath) {
  std::ifstream in(pgPath + "postgresql.conf");
  if (!in) {
    LogDBError("Can't find 'postgresql.conf'");
    return -1;
  }
  std::optional<std::string> value;
  for (std::string line; std::getline(in, line);) {
    std::string_view rest = Trim(line);
    if (rest.size() < 4 || rest.compare(0, 4, "port") != 0) continue;
    rest.remove_prefix(4);
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t' && rest.front() != '=') {
      continue;  // another setting that starts with "port"
    }
    rest = Trim(rest);
    if (!rest.empty() && rest.front() == '=') rest = Trim(rest.substr(1));
    const size_t end = rest.find_first_of(" \t#");
    std::string text(rest.substr(0, end));
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
      text = text.substr(1, text.size() - 2);
    }
    value = text;
  }
  if (!value) return kDefaultPort;
  const std::optional<int32_t> port = ParseInt32(*value);
  if (!port || *port <= 0 || *port > 65535) {
    LogDBError("Invalid DB engine port");
    return -1;
  }
  return *port;
}
