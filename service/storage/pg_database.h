// The PostgreSQL client layer: one connection (`TPGConnection`), the pool of
// at most 50 that every subsystem borrows from (`TPGDatabase`, the
// process-wide one reached through `PGDatabase()`), the guard that lends a
// connection, and the transaction guard.
//
// Use:
//   std::shared_ptr<TPGDatabase> db = PGDatabase();
//   if (!db) return;                              // no database configured
//   TPGConnGuard conn = db->GetConn();
//   if (!conn) return;                            // server down: skip the work
//   if (!conn->Query("SELECT reason FROM ip_list WHERE ip_from <= $1", {std::to_string(ip)}))
//     return;                                     // logged already
//   while (conn->FetchRow()) use(conn->ValAsString(0));
//   // the guard hands the connection back in every case
//
// Values are never written into the SQL text: they travel as parameters
// ($1, $2, ...; std::nullopt is NULL), identifiers go through
// QuoteIdentifier. Parameters that are not valid UTF-8 are read as
// Windows-1252 (see db_text.h).
//
// Outages: the first connect that fails marks the server down. From then on
// GetConn answers none at once, so no caller waits for a dead server; the
// database engine's thread probes the server every 5 s and marks it up again
// ("Reconnected successfully"). A statement that fails because the server
// went away is repeated once on a fresh connection, except inside a
// transaction: there the caller retries the whole batch.
//
// Errors never raise: operations return false or none, and the database
// errors go to the system log as "!DBError: " lines.
//
// Threads: any thread may call GetConn; a lent connection belongs to one
// thread until its guard hands it back. No statement runs under the pool lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

// Where and as whom to connect.
struct TPGSettings {
  std::string host;  // a host name or address, or a folder holding the unix socket
  int port = 5432;
  std::string user = "postgres";
  std::string password;
  std::string dbName = "corvane";
  int timeoutSec = 5;  // connect time-out
};

// One statement parameter; std::nullopt is SQL NULL.
using TPGParam = std::optional<std::string>;
using TPGParams = std::vector<TPGParam>;

class TPGDatabase;

// Logs one database error: "!DBError: " + text.
void LogDBError(const std::string& text);

class TPGConnection {
 public:
  // `withDB`: connect to `settings.dbName`, else to the server's "postgres"
  // database. `pool` (may be null) learns about failed connects.
  TPGConnection(TPGSettings settings, bool withDB, TPGDatabase* pool = nullptr);
  ~TPGConnection();
  TPGConnection(const TPGConnection&) = delete;
  TPGConnection& operator=(const TPGConnection&) = delete;

  // Closes any previous handle and connects; true when the server took it.
  bool Connect();
  bool IsConnected() const;

  // Runs one statement. True for a command (rows affected in AffectedRows)
  // or a query (rows read with FetchRow); false when it failed (logged,
  // except for "already exists", which callers that create things treat as
  // done; the text is in LastError).
  bool Query(const std::string& sql, const TPGParams& params = {});

  // Advances to the next row of the last result; false after the last one.
  bool FetchRow();
  int NumRows() const { return fNumRows; }
  // Column `col` (0-based) of the current row.
  bool IsNull(int col) const;
  std::string ValAsString(int col) const;
  int32_t ValAsInt(int col) const;    // 0 when not a number
  int64_t ValAsInt64(int col) const;  // 0 when not a number
  bool ValAsBool(int col) const;      // the text is "t"
  int64_t AffectedRows() const;       // of the last command; 0 without one

  // The error of the last failed statement or connect, trimmed.
  const std::string& LastError() const { return fLastError; }

  // `name` quoted as an SQL identifier (for names that come from files);
  // empty when there is no connection.
  std::string QuoteIdentifier(const std::string& name);

  // A transaction is open (or failed and not yet rolled back).
  bool InTransaction() const;
  // The open transaction failed: only ROLLBACK is left.
  bool TransactionFailed() const;
  // One trivial statement, without logging or reconnecting: is the server there?
  bool Check();
  // The connection is gone (the server went away or never answered).
  bool IsBroken() const;

 private:
  bool Execute(const std::string& sql, const TPGParams& params);
  bool Reconnect();
  void ClearResult();

  TPGSettings fSettings;
  bool fWithDB;
  TPGDatabase* fPool;
  pg_conn* fConn = nullptr;
  pg_result* fRes = nullptr;
  int fRow = -1;
  int fNumRows = 0;
  std::string fLastError;
};

// A lent connection. Hands it back when it goes out of scope: rolled back
// first when a transaction is open or failed, destroyed when broken.
class TPGConnGuard {
 public:
  TPGConnGuard() = default;
  TPGConnGuard(std::shared_ptr<TPGDatabase> pool, std::unique_ptr<TPGConnection> conn);
  ~TPGConnGuard() { Release(); }
  TPGConnGuard(TPGConnGuard&& other) noexcept = default;
  TPGConnGuard& operator=(TPGConnGuard&& other) noexcept;

  explicit operator bool() const { return fConn != nullptr; }
  TPGConnection* operator->() const { return fConn.get(); }
  TPGConnection& operator*() const { return *fConn; }
  // Hands the connection back now (`keep` false: destroy it instead).
  void Release(bool keep = true);

 private:
  std::shared_ptr<TPGDatabase> fPool;
  std::unique_ptr<TPGConnection> fConn;
};

// BEGIN on construction; Commit() commits; leaving the scope without a
// commit rolls back. For batch writers: when Begin or Commit fails, retry
// the whole batch later (a statement inside a transaction is never repeated
// on another connection).
class TPGTransaction {
 public:
  explicit TPGTransaction(TPGConnection& conn);
  ~TPGTransaction();
  TPGTransaction(const TPGTransaction&) = delete;
  TPGTransaction& operator=(const TPGTransaction&) = delete;

  bool Begun() const { return fOpen; }
  bool Commit();

 private:
  TPGConnection& fConn;
  bool fOpen = false;
};

class TPGDatabase : public std::enable_shared_from_this<TPGDatabase> {
 public:
  static constexpr int kMaxConnections = 50;

  explicit TPGDatabase(TPGSettings settings);
  ~TPGDatabase();
  TPGDatabase(const TPGDatabase&) = delete;
  TPGDatabase& operator=(const TPGDatabase&) = delete;

  const TPGSettings& Settings() const { return fSettings; }

  // A connection to the gateway's database, or none: the database is not
  // prepared yet, the server is down, the pool shut down, or `wait` passed
  // with all 50 connections lent out (the default waits until one returns).
  TPGConnGuard GetConn(std::chrono::milliseconds wait = std::chrono::milliseconds::max());
  // `back`: put it on the free list, still connected; else destroy it.
  void SetConn(std::unique_ptr<TPGConnection> conn, bool back);

  // Runs one statement that returns no rows on a lent connection.
  bool Exec(const std::string& sql, const TPGParams& params = {});

  // Connections in existence, idle or lent out.
  int ConnCount() const;
  // The database exists with its tables: GetConn lends connections.
  bool Ready() const;
  void SetReady(bool ready);
  bool IsDown() const;

  // A connect failed: the server counts as down, idle connections are
  // discarded. Logs when an outage begins and once a minute while it lasts.
  void MarkDown(const std::string& error);
  // A statement reached the server again: ends an outage.
  void MarkUp();
  // One trivial statement on a connection of its own: the watcher's check.
  bool Probe();

  // Idle connections are finished, waiting callers get none, no more are lent.
  void Shutdown();

 private:
  TPGSettings fSettings;
  mutable std::mutex fCS;
  std::condition_variable fReturned;
  std::deque<std::unique_ptr<TPGConnection>> fFreeConnections;
  int fCount = 0;
  bool fReady = false;
  bool fDown = false;
  bool fShutDown = false;
  std::chrono::steady_clock::time_point fLastOutageLog{};
  std::mutex fProbeLock;
  std::unique_ptr<TPGConnection> fProbe;
};

// The process-wide pool: none before StartDBEngine and after StopDBEngine.
std::shared_ptr<TPGDatabase> PGDatabase();
void SetPGDatabase(std::shared_ptr<TPGDatabase> db);
// Connections in existence in the process-wide pool ("db con: ").
int DBConnCount();
