/*
 * Wraps libpq behind three cooperating pieces: TPGConnection runs parameterised statements and
 * reads text results row by row, TPGDatabase keeps a bounded free list of such connections plus a
 * shared outage flag, and TPGConnGuard lends one connection and hands it back. A failed Connect
 * reports to its pool through MarkDown, which drops every idle connection and makes GetConn answer
 * none until Probe succeeds and calls MarkUp. The pool's counters and flags are changed only under
 * fCS, and connections are finished outside that lock. TPGTransaction brackets statements on one
 * lent connection with BEGIN and COMMIT or ROLLBACK.
 */
#include "service/storage/pg_database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>
#include <utility>

#include "common/log_sink.h"
#include "common/text_util.h"
#include "service/storage/db_text.h"

namespace {

// Minimum gap between two "still unreachable" log lines during one outage.
constexpr std::chrono::seconds kOutageLogInterval{60};
constexpr std::chrono::milliseconds kReconnectPause{50};
// Connect attempts per Reconnect, with kReconnectPause between them.
constexpr int kReconnectTries = 2;

// Guards gPool, the process-wide pool returned by PGDatabase().
std::mutex gPoolLock;
std::shared_ptr<TPGDatabase> gPool;

bool ContainsNoCase(const std::string& text, std::string_view needle) {
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                              [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  return it != text.end();
}

// Reads the whole text as a number, else 0: "42" gives 42, while "42abc", "", a null pointer and a
// value outside Int's range all give 0.
template <class Int>
Int ParseOrZero(const char* text) {
  Int value = 0;
  if (text == nullptr) return 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end ? value : 0;
}

// A null handle here means PQconnectdbParams could not allocate one.
std::string ConnError(const pg_conn* conn) {
  if (conn == nullptr) return "out of memory";
  return std::string(Trim(PQerrorMessage(conn)));
}

}  // namespace

void LogDBError(const std::string& text) {
  LogInfo("!DBError: " + text);
}

// --- connection -------------------------------------------------------------

TPGConnection::TPGConnection(TPGSettings settings, bool withDB, TPGDatabase* pool)
    : fSettings(std::move(settings)), fWithDB(withDB), fPool(pool) {}

TPGConnection::~TPGConnection() {
  ClearResult();
  if (fConn) PQfinish(fConn);
}

bool TPGConnection::Connect() {
  ClearResult();
  if (fConn) PQfinish(fConn);
  fConn = nullptr;
  // Keyword/value arrays: a password or name holding blanks or quotes is
  // taken as it is and cannot add keywords of its own.
  const std::string port = std::to_string(fSettings.port);
  // libpq treats a connect_timeout of 0 or less as no limit, so such a setting becomes 1 s.
  const std::string timeout = std::to_string(std::max(1, fSettings.timeoutSec));
  // Without withDB (the probe) the connection goes to the server's own "postgres" database.
  const std::string dbName = fWithDB ? fSettings.dbName : "postgres";
  std::vector<std::pair<const char*, std::string>> params;
  if (!fSettings.host.empty()) params.emplace_back("host", fSettings.host);
  params.emplace_back("port", port);
  params.emplace_back("dbname", dbName);
  params.emplace_back("user", fSettings.user);
  if (!fSettings.password.empty()) params.emplace_back("password", fSettings.password);
  params.emplace_back("connect_timeout", timeout);
  params.emplace_back("client_encoding", "UTF8");
  params.emplace_back("application_name", "cvsrv4");
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : params) {
    keys.push_back(key);
    values.push_back(value.c_str());
  }
  // libpq reads both arrays up to these null entries.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The last argument 0 keeps the dbname value a plain name, never read as a connection string.
  // The strings in params outlive the call.
  fConn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (fConn != nullptr && PQstatus(fConn) == CONNECTION_OK) {
    fLastError.clear();
    return true;
  }
  fLastError = ConnError(fConn);
  // Every failed connect of a pooled connection marks the server down, which starts an outage.
  if (fPool) fPool->MarkDown(fLastError);
  return false;
}

bool TPGConnection::IsConnected() const {
  return fConn != nullptr && PQstatus(fConn) == CONNECTION_OK;
}

bool TPGConnection::IsBroken() const {
  return !IsConnected();
}

bool TPGConnection::InTransaction() const {
  if (fConn == nullptr) return false;
  const PGTransactionStatusType status = PQtransactionStatus(fConn);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

bool TPGConnection::TransactionFailed() const {
  return fConn != nullptr && PQtransactionStatus(fConn) == PQTRANS_INERROR;
}

bool TPGConnection::Check() {
  return IsConnected() && Execute("SELECT 1", {});
}

void TPGConnection::ClearResult() {
  if (fRes) PQclear(fRes);
  fRes = nullptr;
  fRow = -1;
  fNumRows = 0;
}

// Refuses at once while the pool is down, so a dead server costs no connect time-out here;
// otherwise up to two attempts 50 ms apart.
bool TPGConnection::Reconnect() {
  if (fPool && fPool->IsDown()) {
    fLastError = "the DB engine is down";
    return false;
  }
  for (int attempt = 0; attempt < kReconnectTries; ++attempt) {
    LogInfo("Reconnecting...");
    if (Connect()) {
      LogInfo("Reconnected successfully");
      return true;
    }
    // A failed connect marked the server down: the watcher takes over.
    if (fPool && fPool->IsDown()) break;
    std::this_thread::sleep_for(kReconnectPause);
  }
  LogDBError("Failed reconnect, Error: " + fLastError);
  return false;
}

// Sends one statement without reconnecting or logging; Query and Check build on it. Any previous
// result is freed first, so the values read through ValAs* always belong to this statement.
bool TPGConnection::Execute(const std::string& sql, const TPGParams& params) {
  ClearResult();
  // Text already fit for the database is passed as it is; only the rest is
  // converted (into `holders`, which keep it alive for the call).
  std::vector<std::string> holders(params.size() + 1);
  const auto dbChars = [&](const std::string& text, std::string& holder) {
    // Text that is valid UTF-8 without NUL bytes is sent as it is; anything else goes through
    // ToDbText.
    if (IsValidUtf8(text) && text.find('\0') == std::string::npos) return text.c_str();
    holder = ToDbText(text);
    return holder.c_str();
  };
  const char* text = dbChars(sql, holders.back());
  std::vector<const char*> values(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i]) values[i] = dbChars(*params[i], holders[i]);
  }
  // No parameter types (the server infers them), all parameters as text, and the result in text
  // format.
  fRes = PQexecParams(fConn, text, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                      nullptr, 0);
  if (fRes == nullptr) {
    fLastError = ConnError(fConn);
    return false;
  }
  switch (PQresultStatus(fRes)) {
    // A command without rows: fNumRows stays 0 from ClearResult.
    case PGRES_COMMAND_OK:
      fLastError.clear();
      return true;
    case PGRES_EMPTY_QUERY:
    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
    case PGRES_FATAL_ERROR: {
      const char* message = PQresultErrorMessage(fRes);
      // Prefers the result's own message and falls back to the connection's.
      fLastError = std::string(Trim(message && *message ? message : PQerrorMessage(fConn)));
      if (fLastError.empty()) fLastError = "empty statement";
      ClearResult();
      return false;
    }
    // Any other status, such as PGRES_TUPLES_OK, counts as success with rows to read.
    default:
      fNumRows = PQntuples(fRes);
      fLastError.clear();
      return true;
  }
}

// Reconnects first when the handle is missing or lost; Reconnect refuses while the pool is down.
bool TPGConnection::Query(const std::string& sql, const TPGParams& params) {
  ClearResult();
  if (!IsConnected()) {
    if (fConn) LogDBError("Connection to the DB engine failed");
    if (!Reconnect()) return false;
  }
  // Taken before Execute, because after a lost connection PQtransactionStatus reports
  // PQTRANS_UNKNOWN and a transaction would no longer show.
  const bool inTransaction = InTransaction();
  if (Execute(sql, params)) return true;
  // Repeating here would run the statement outside the caller's transaction, so only a statement
  // outside a transaction on a broken connection is repeated.
  if (!IsBroken() || inTransaction) {
    // An error of the statement itself, or a transaction the caller retries.
    if (!ContainsNoCase(fLastError, "already exists")) {
      LogDBError("Query failed: " + sql + ", Error: " + fLastError);
    }
    return false;
  }
  // The server went away under the connection: one reconnect, one repeat.
  LogDBError("Query failed: " + sql + ", Error: " + fLastError);
  if (!Reconnect()) return false;
  if (Execute(sql, params)) return true;
  LogDBError("[R]Query failed: " + sql + ", Error: " + fLastError);
  return false;
}

// fRow starts at -1: with 3 rows the calls return true for rows 0, 1 and 2, then false.
bool TPGConnection::FetchRow() {
  if (fRes == nullptr || fRow + 1 >= fNumRows) return false;
  ++fRow;
  return true;
}

// Any position outside the result counts as NULL, so the ValAs* readers then give "" or 0.
bool TPGConnection::IsNull(int col) const {
  if (fRes == nullptr || fRow < 0 || fRow >= fNumRows || col < 0 || col >= PQnfields(fRes)) {
    return true;
  }
  return PQgetisnull(fRes, fRow, col) != 0;
}

std::string TPGConnection::ValAsString(int col) const {
  if (IsNull(col)) return {};
  // Uses the stored length so values holding NUL bytes are kept whole.
  return std::string(PQgetvalue(fRes, fRow, col),
                     static_cast<size_t>(PQgetlength(fRes, fRow, col)));
}

int32_t TPGConnection::ValAsInt(int col) const {
  return IsNull(col) ? 0 : ParseOrZero<int32_t>(PQgetvalue(fRes, fRow, col));
}

int64_t TPGConnection::ValAsInt64(int col) const {
  return IsNull(col) ? 0 : ParseOrZero<int64_t>(PQgetvalue(fRes, fRow, col));
}

bool TPGConnection::ValAsBool(int col) const {
  // The text result format writes booleans as "t" or "f".
  return ValAsString(col) == "t";
}

int64_t TPGConnection::AffectedRows() const {
  // PQcmdTuples gives "" for commands without a row count, which parses as 0.
  return fRes == nullptr ? 0 : ParseOrZero<int64_t>(PQcmdTuples(fRes));
}

std::string TPGConnection::QuoteIdentifier(const std::string& name) {
  if (!IsConnected()) return {};
  const std::string text = ToDbText(name);
  // The name is converted to database text first; the quoted copy is libpq memory, freed through
  // PQfreemem.
  char* quoted = PQescapeIdentifier(fConn, text.c_str(), text.size());
  if (quoted == nullptr) return {};
  std::string result(quoted);
  PQfreemem(quoted);
  return result;
}

// --- guards -----------------------------------------------------------------

TPGConnGuard::TPGConnGuard(std::shared_ptr<TPGDatabase> pool, std::unique_ptr<TPGConnection> conn)
    : fPool(std::move(pool)), fConn(std::move(conn)) {}

// Hands back the connection this guard already holds before taking over the other's.
TPGConnGuard& TPGConnGuard::operator=(TPGConnGuard&& other) noexcept {
  if (this != &other) {
    Release();
    fPool = std::move(other.fPool);
    fConn = std::move(other.fConn);
  }
  return *this;
}

void TPGConnGuard::Release(bool keep) {
  if (!fConn) return;
  // A transaction left open (an early return, an exception) must not reach
  // the next borrower.
  if (keep && !fConn->IsBroken() && fConn->InTransaction()) keep = fConn->Query("ROLLBACK");
  keep = keep && !fConn->IsBroken();
  if (fPool) fPool->SetConn(std::move(fConn), keep);
  // Both pointers are cleared so a second Release (such as the destructor after an explicit one)
  // does nothing.
  fConn.reset();
  fPool.reset();
}

TPGTransaction::TPGTransaction(TPGConnection& conn) : fConn(conn) {
  // When BEGIN fails, fOpen stays false: Commit returns false and the destructor sends nothing.
  fOpen = fConn.Query("BEGIN");
}

TPGTransaction::~TPGTransaction() {
  if (fOpen && !fConn.IsBroken()) fConn.Query("ROLLBACK");
}

bool TPGTransaction::Commit() {
  if (!fOpen) return false;
  // Cleared first so the destructor never sends a second ROLLBACK after any outcome of Commit.
  fOpen = false;
  if (fConn.IsBroken()) return false;
  // COMMIT of a failed transaction answers like a success but rolls back.
  if (fConn.TransactionFailed()) {
    fConn.Query("ROLLBACK");
    return false;
  }
  // A COMMIT that still leaves a transaction open is treated as a failure.
  return fConn.Query("COMMIT") && !fConn.InTransaction();
}

// --- pool -------------------------------------------------------------------

TPGDatabase::TPGDatabase(TPGSettings settings) : fSettings(std::move(settings)) {}

TPGDatabase::~TPGDatabase() {
  Shutdown();
}

// Loops under fCS until it can lend an idle connection, open a new one in a free slot, or must
// answer none.
TPGConnGuard TPGDatabase::GetConn(std::chrono::milliseconds wait) {
  const bool forever = wait == std::chrono::milliseconds::max();
  // Adding milliseconds::max() to now() would overflow, so waiting forever uses the largest time
  // point instead.
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(fCS);
  for (;;) {
    // Checked again after every wake-up, since SetReady, MarkDown and Shutdown wake all waiters.
    if (fShutDown || !fReady || fDown) return {};
    if (!fFreeConnections.empty()) {
      std::unique_ptr<TPGConnection> conn = std::move(fFreeConnections.front());
      fFreeConnections.pop_front();
      return TPGConnGuard(shared_from_this(), std::move(conn));
    }
    if (fCount < kMaxConnections) {
      // Reserves the slot before unlocking, so concurrent callers together never exceed
      // kMaxConnections while connects run outside the lock.
      ++fCount;
      lock.unlock();
      auto conn = std::make_unique<TPGConnection>(fSettings, true, this);
      if (conn->Connect()) return TPGConnGuard(shared_from_this(), std::move(conn));
      // Gives the reserved slot back; the failed Connect has already marked the server down.
      SetConn(std::move(conn), false);
      return {};
    }
    if (forever) {
      fReturned.wait(lock);
    } else if (fReturned.wait_until(lock, deadline) == std::cv_status::timeout) {
      return {};
    }
  }
}

// A connection not kept is destroyed after fCS is released, so PQfinish never runs under the pool
// lock.
void TPGDatabase::SetConn(std::unique_ptr<TPGConnection> conn, bool back) {
  if (!conn) return;
  std::unique_ptr<TPGConnection> doomed;
  {
    std::lock_guard lock(fCS);
    if (back && !fShutDown && !fDown) {
      fFreeConnections.push_back(std::move(conn));
    } else {
      doomed = std::move(conn);
      // Only a connection that is not put back leaves the count; one returned during a shutdown or
      // outage is destroyed here.
      --fCount;
    }
  }
  // Wakes one GetConn waiter: a connection or a slot has become free.
  fReturned.notify_one();
}

bool TPGDatabase::Exec(const std::string& sql, const TPGParams& params) {
  // Waits without a limit for a free slot; the guard hands the connection back on return.
  TPGConnGuard conn = GetConn();
  return conn && conn->Query(sql, params);
}

int TPGDatabase::ConnCount() const {
  std::lock_guard lock(fCS);
  return fCount;
}

bool TPGDatabase::Ready() const {
  std::lock_guard lock(fCS);
  return fReady;
}

void TPGDatabase::SetReady(bool ready) {
  {
    std::lock_guard lock(fCS);
    fReady = ready;
  }
  fReturned.notify_all();
}

bool TPGDatabase::IsDown() const {
  std::lock_guard lock(fCS);
  return fDown;
}

void TPGDatabase::MarkDown(const std::string& error) {
  // Idle connections move here and are finished after the lock is released.
  std::deque<std::unique_ptr<TPGConnection>> discarded;
  bool began = false;
  bool remind = false;
  {
    std::lock_guard lock(fCS);
    began = !fDown;
    fDown = true;
    const auto now = std::chrono::steady_clock::now();
    // For example, an outage logged at 0 s is logged again by a failure at 65 s but not at 30 s,
    // and the next reminder needs 125 s or later.
    remind = !began && now - fLastOutageLog >= kOutageLogInterval;
    if (began || remind) fLastOutageLog = now;
    discarded.swap(fFreeConnections);
    // Lent connections stay counted until their guards return them through SetConn, which then
    // destroys them.
    fCount -= static_cast<int>(discarded.size());
  }
  fReturned.notify_all();
  if (began) LogDBError("Can't connect to DB engine: " + error);
  if (remind) LogDBError("DB engine still unreachable: " + error);
}

void TPGDatabase::MarkUp() {
  bool was = false;
  {
    std::lock_guard lock(fCS);
    was = fDown;
    fDown = false;
  }
  fReturned.notify_all();
  if (was) LogInfo("Reconnected successfully");
}

// fProbeLock serialises probes with Shutdown. The probe connection has no pool, so Probe itself
// reports a failed connect through MarkDown; it is kept between probes and rebuilt after any
// failure.
bool TPGDatabase::Probe() {
  std::lock_guard probeLock(fProbeLock);
  if (!fProbe || fProbe->IsBroken()) {
    fProbe = std::make_unique<TPGConnection>(fSettings, false);
    if (!fProbe->Connect()) {
      MarkDown(fProbe->LastError());
      fProbe.reset();
      return false;
    }
  }
  if (!fProbe->Check()) {
    MarkDown(fProbe->LastError());
    fProbe.reset();
    return false;
  }
  MarkUp();
  return true;
}

void TPGDatabase::Shutdown() {
  std::deque<std::unique_ptr<TPGConnection>> idle;
  {
    std::lock_guard lock(fCS);
    fShutDown = true;
    idle.swap(fFreeConnections);
    fCount -= static_cast<int>(idle.size());
  }
  fReturned.notify_all();
  // Taken after fCS is released, so a running probe finishes before fProbe is destroyed.
  std::lock_guard probeLock(fProbeLock);
  fProbe.reset();
}

// --- process-wide pool ------------------------------------------------------

std::shared_ptr<TPGDatabase> PGDatabase() {
  std::lock_guard lock(gPoolLock);
  return gPool;
}

void SetPGDatabase(std::shared_ptr<TPGDatabase> db) {
  // The old pool is released only after gPoolLock is dropped, so its destructor, which shuts it
  // down, runs outside that lock.
  std::shared_ptr<TPGDatabase> old;
  {
    std::lock_guard lock(gPoolLock);
    old = std::exchange(gPool, std::move(db));
  }
}

int DBConnCount() {
  // The copy keeps the pool alive while it is counted, even if it is replaced meanwhile.
  const std::shared_ptr<TPGDatabase> db = PGDatabase();
  return db ? db->ConnCount() : 0;
}
