/*
 * Counts statistics per hour and key in memory and moves them to the database, or to a pending
 * file at shutdown. Count* calls build a TStatsKey, cutting its texts to fixed lengths, and Add
 * merges it into fAggregate under fLock. Flush runs on the flush thread or for the owner, one at a
 * time under fFlushLock. It swaps the aggregate out, writes it through WriteBatch and WriteKey,
 * and merges it back with Requeue when the database is out of reach. LoadPending feeds the pending
 * file through Requeue at Start, and SavePending writes what is still waiting at Stop, after
 * Stop's last Flush.
 */
#include "service/storage/stats_recorder.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <utility>

#include "common/log_sink.h"
#include "service/delivery/queue_files.h"
#include "service/storage/db_text.h"
#include "service/threads/simple_thread.h"

namespace {

constexpr size_t kCountryChars = 64;
constexpr size_t kKeyTextChars = 255;

// One column of a statement: its name, the parameter's value and type.
struct TColumn {
  std::string name;
  std::string value;
  const char* type;
};
using TColumns = std::vector<TColumn>;

const char* TableName(TStatsTable table) {
  switch (table) {
    case TStatsTable::Session:
      return "stats_session";
    case TStatsTable::Msg:
      return "stats_msg";
    case TStatsTable::Infection:
      return "stats_infection";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer; such a value
  // goes to the session table.
  return "stats_session";
}

// The key columns, in the table's order.
TColumns KeyColumns(const TStatsKey& key) {
  // Quoted names keep words like date, hour, user and type usable as column names; a session row's
  // country travels in key.domain.
  TColumns columns = {{"\"date\"", key.date, "date"},
                      {"\"hour\"", std::to_string(key.hour), "smallint"}};
  if (key.table == TStatsTable::Session) {
    columns.push_back({"country", key.domain, "varchar"});
    return columns;
  }
  columns.push_back({"\"domain\"", key.domain, "varchar"});
  columns.push_back({"\"user\"", key.user, "varchar"});
  columns.push_back({"\"type\"", std::to_string(key.type), "integer"});
  if (key.table == TStatsTable::Infection) columns.push_back({"virus", key.virus, "varchar"});
  return columns;
}

// The counted columns a delta adds to.
TColumns Increments(TStatsTable table, const TStatsDelta& delta) {
  // Count is always written; a zero counter is left out so the statement only touches counters
  // that changed, e.g. c[3]=2 adds the column "c3" with value "2".
  TColumns columns = {{"\"count\"", std::to_string(delta.count), "integer"}};
  if (table == TStatsTable::Infection) return columns;
  if (table == TStatsTable::Msg)
    columns.push_back({"\"size\"", std::to_string(delta.size), "bigint"});
  for (int slot = 0; slot < kStatsSlots; ++slot) {
    if (delta.c[slot] != 0)
      columns.push_back({"c" + std::to_string(slot), std::to_string(delta.c[slot]), "integer"});
  }
  return columns;
}

// Numbered from 1, matching the position of the value in the parameter list: Placeholder(1) is
// "$1".
std::string Placeholder(size_t n) {
  return "$" + std::to_string(n);
}

// --- the pending file: one key per line, tab-separated --------------------------

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone trailing backslash is kept as is; after a backslash, any character other than t, n or
    // r stands for itself, so "\\\\" becomes one backslash.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// Always yields at least one field; "a\t\tb" gives "a", "", "b", and a trailing tab gives an empty
// last field.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

// table, date, hour, type, first event, count, size, the counters, domain, user, virus
constexpr size_t kPendingFields = 10 + kStatsSlots;

// The field order must match ParsePendingLine: numbers first, then the three texts last.
std::string PendingLine(const TStatsKey& key, const TStatsDelta& delta) {
  std::ostringstream line;
  line << static_cast<int>(key.table) << '\t' << Escape(key.date) << '\t' << key.hour << '\t'
       << key.type << '\t' << delta.firstEvent << '\t' << delta.count << '\t' << delta.size;
  for (int64_t value : delta.c) line << '\t' << value;
  line << '\t' << Escape(key.domain) << '\t' << Escape(key.user) << '\t' << Escape(key.virus)
       << '\n';
  return line.str();
}

bool ParsePendingLine(const std::string& line, TStatsKey& key, TStatsDelta& delta) {
  const std::vector<std::string> f = SplitTabs(line);
  // With 16 slots that is 26 fields: the counters sit at 7 to 22 and the texts at 23 to 25.
  if (f.size() != kPendingFields) return false;
  try {
    const int table = std::stoi(f[0]);
    // Rejects any table number outside the enum's three values.
    if (table < 0 || table > 2) return false;
    key.table = static_cast<TStatsTable>(table);
    key.date = Unescape(f[1]);
    key.hour = std::stoi(f[2]);
    key.type = std::stoi(f[3]);
    delta.firstEvent = std::stoll(f[4]);
    delta.count = std::stoll(f[5]);
    delta.size = std::stoll(f[6]);
    for (int slot = 0; slot < kStatsSlots; ++slot) delta.c[slot] = std::stoll(f[7 + slot]);
  } catch (const std::exception&) {
    return false;
  }
  key.domain = Unescape(f[7 + kStatsSlots]);
  key.user = Unescape(f[8 + kStatsSlots]);
  key.virus = Unescape(f[9 + kStatsSlots]);
  // A line is accepted only with a 10-character date like "yyyy-mm-dd" and an hour from 0 to 23.
  return key.date.size() == 10 && key.hour >= 0 && key.hour < 24;
}

}  // namespace

// --- keys -------------------------------------------------------------------------

size_t TStatsKeyHash::operator()(const TStatsKey& key) const noexcept {
  // Mixes every field that operator== compares, so equal keys always hash equally.
  const std::hash<std::string> text;
  size_t h = static_cast<size_t>(key.table) * 31 + static_cast<size_t>(key.hour);
  h = h * 1000003 ^ text(key.date);
  h = h * 1000003 ^ text(key.domain);
  h = h * 1000003 ^ text(key.user);
  h = h * 1000003 ^ static_cast<size_t>(key.type);
  return h * 1000003 ^ text(key.virus);
}

// Counts add up. A firstEvent of 0 means unset, and the earliest non-zero one wins: 0 with 500
// gives 500, 700 with 500 gives 500, and 500 with 0 stays 500.
void TStatsDelta::Merge(const TStatsDelta& other) {
  count += other.count;
  size += other.size;
  for (int slot = 0; slot < kStatsSlots; ++slot) c[slot] += other.c[slot];
  if (firstEvent == 0 || (other.firstEvent != 0 && other.firstEvent < firstEvent))
    firstEvent = other.firstEvent;
}

TLocalHour LocalHourOf(std::chrono::system_clock::time_point t) {
  // Most events of a thread fall into the hour of the one before.
  thread_local time_t cachedFrom = 1, cachedTo = 0;
  thread_local TLocalHour cached;
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs >= cachedFrom && secs < cachedTo) return cached;
  std::tm local{};
  localtime_r(&secs, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  cached = {date, local.tm_hour};
  // The hour's bounds: a time at 10:25:30 gives a range from 10:00:00 to just before 11:00:00.
  cachedFrom = secs - local.tm_min * 60 - local.tm_sec;
  cachedTo = cachedFrom + 3600;
  return cached;
}

void SplitStatsAddress(const std::string& address, std::string& domain, std::string& user) {
  const size_t at = address.rfind('@');
  if (at == std::string::npos) {
    domain.clear();
    user = address;
  } else {
    domain = address.substr(at + 1);
    user = address.substr(0, at);
  }
  for (std::string* text : {&domain, &user}) {
    for (char& ch : *text) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
}

// --- the flush thread -------------------------------------------------------------

namespace {

class TStatsFlushThr final : public TSimpleThr {
 public:
  TStatsFlushThr(TStatsRecorder& recorder, uint32_t intervalMs)
      : TSimpleThr(intervalMs), fRecorder(recorder) {
    // The thread starts with construction, and the destructor stops and waits for it, so
    // destroying this object ends the periodic Flush calls.
    Start();
  }
  ~TStatsFlushThr() override { StopAndWait(); }

 protected:
  void DoStart() override {}
  void DoWork() override { fRecorder.Flush(); }

 private:
  TStatsRecorder& fRecorder;
};

}  // namespace

// --- recording --------------------------------------------------------------------

TStatsRecorder::TStatsRecorder(TDatabaseFn db, TStatsSettingsFn settings, std::string pendingFile,
                               TClockFn clock, size_t maxKeys)
    : fMaxKeys(maxKeys),
      fDb(std::move(db)),
      fSettingsFn(std::move(settings)),
      fPendingFile(std::move(pendingFile)),
      fClock(std::move(clock)) {
  // Loads the slot names before any Count* call can need them.
  RefreshSettings();
}

TStatsRecorder::~TStatsRecorder() {
  // Ends the flush thread while the members its Flush uses still exist.
  fThread.reset();
}

void TStatsRecorder::RefreshSettings() {
  // Calls the settings function outside fLock, so Count* callers don't wait on it; without a
  // function the defaults apply (30 days, no slots).
  TStatsSettings settings = fSettingsFn ? fSettingsFn() : TStatsSettings{};
  std::lock_guard<std::mutex> guard(fLock);
  fSettings = std::move(settings);
}

void TStatsRecorder::CountSession(const std::string& countryCode,
                                  const std::vector<std::string>& names,
                                  std::chrono::system_clock::time_point start) {
  TStatsKey key;
  key.table = TStatsTable::Session;
  // The country is kept in the domain field and cut to 64 characters.
  key.domain = CutChars(ToDbText(countryCode), kCountryChars);
  Add(std::move(key), start, &names, 0);
}

void TStatsRecorder::CountMessage(const std::string& address, int type,
                                  std::chrono::system_clock::time_point start,
                                  const std::vector<std::string>& names, int64_t size) {
  TStatsKey key;
  key.table = TStatsTable::Msg;
  SplitStatsAddress(address, key.domain, key.user);
  key.domain = CutChars(ToDbText(key.domain), kKeyTextChars);
  key.user = CutChars(ToDbText(key.user), kKeyTextChars);
  key.type = type;
  Add(std::move(key), start, &names, size);
}

void TStatsRecorder::CountInfection(const std::string& address, int type,
                                    std::chrono::system_clock::time_point start,
                                    const std::string& virus) {
  TStatsKey key;
  key.table = TStatsTable::Infection;
  SplitStatsAddress(address, key.domain, key.user);
  key.domain = CutChars(ToDbText(key.domain), kKeyTextChars);
  key.user = CutChars(ToDbText(key.user), kKeyTextChars);
  key.type = type;
  key.virus = CutChars(ToDbText(virus), kKeyTextChars);
  // No names, so an infection row only gains a count.
  Add(std::move(key), start, nullptr, 0);
}

void TStatsRecorder::Add(TStatsKey key, std::chrono::system_clock::time_point start,
                         const std::vector<std::string>* names, int64_t size) {
  // Worked out before taking the lock, since the hour cache is thread-local.
  TLocalHour hour = LocalHourOf(start);
  key.date = std::move(hour.date);
  key.hour = hour.hour;
  const int64_t when = std::chrono::system_clock::to_time_t(start);
  std::lock_guard<std::mutex> guard(fLock);
  auto it = fAggregate.find(key);
  if (it == fAggregate.end()) {
    // When the aggregate is full, new keys are dropped and counted in fDropped for the next Flush
    // to report; keys already present still add.
    if (fAggregate.size() >= fMaxKeys) {
      ++fDropped;
      return;
    }
    it = fAggregate.emplace(std::move(key), TStatsDelta{}).first;
    it->second.firstEvent = when;
  } else if (when < it->second.firstEvent) {
    it->second.firstEvent = when;
  }
  TStatsDelta& delta = it->second;
  ++delta.count;
  delta.size += size;
  if (!names) return;
  for (const std::string& name : *names) {
    const auto slot = fSettings.slots.find(name);
    // A name without a slot, or with a slot outside 0 to 15, adds nothing.
    if (slot != fSettings.slots.end() && slot->second >= 0 && slot->second < kStatsSlots)
      ++delta.c[slot->second];
  }
}

size_t TStatsRecorder::WaitingKeys() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fAggregate.size();
}

void TStatsRecorder::Requeue(TStatsAggregate batch) {
  std::lock_guard<std::mutex> guard(fLock);
  // Merges the returned batch into the counts added since the swap; a key that finds no room adds
  // its whole count to fDropped.
  for (auto& [key, delta] : batch) {
    auto it = fAggregate.find(key);
    if (it != fAggregate.end()) {
      it->second.Merge(delta);
    } else if (fAggregate.size() < fMaxKeys) {
      fAggregate.emplace(key, delta);
    } else {
      fDropped += delta.count;
    }
  }
}

// --- writing ----------------------------------------------------------------------

std::string TStatsRecorder::ExpiryText(int64_t firstEvent) const {
  int days = 30;
  {
    std::lock_guard<std::mutex> guard(fLock);
    // Read under fLock, since RefreshSettings may replace fSettings meanwhile.
    days = fSettings.expirationDays;
  }
  // A first event at t with 30 days expires at t plus 720 hours.
  const auto at = std::chrono::system_clock::from_time_t(static_cast<time_t>(firstEvent)) +
                  std::chrono::hours(24) * days;
  return FormatListTime(at);
}

// One upsert in one statement: the deltas go to one row of the key
// (several gateways on one server may each have made one; adding to all
// would count twice), else a new row carries them.
bool TStatsRecorder::WriteKey(TPGConnection& conn, const TStatsKey& key, const TStatsDelta& delta) {
  const std::string table = TableName(key.table);
  TColumns keys = KeyColumns(key);
  TColumns increments = Increments(key.table, delta);
  // Increments are bound first and take $1 to $n, the keys follow, then expire. For a message key
  // with only c0 set: count $1, size $2, c0 $3, date $4, hour $5, domain $6, user $7, type $8,
  // expire $9.
  TPGParams params;
  // "$n::type" of each column, its value a parameter.
  const auto bind = [&params](TColumn& column) {
    params.emplace_back(std::move(column.value));
    return Placeholder(params.size()) + "::" + column.type;
  };
  std::string set, insertColumns, insertValues;
  for (TColumn& column : increments) {
    const std::string value = bind(column);
    set += (set.empty() ? "" : ", ") + column.name + "=" + column.name + "+" + value;
  }
  std::string where, keyColumns, keyValues;
  for (TColumn& column : keys) {
    const std::string value = bind(column);
    where += (where.empty() ? "" : " AND ") + column.name + " = " + value;
    keyColumns += column.name + ", ";
    keyValues += value + ", ";
  }
  TColumn expire{"expire", ExpiryText(delta.firstEvent), "timestamp"};
  keyColumns += "expire";
  keyValues += bind(expire);
  // The INSERT reuses $1 to $n for the increments instead of binding their values a second time.
  for (size_t i = 0; i < increments.size(); ++i) {
    keyColumns += ", " + increments[i].name;
    keyValues += ", " + Placeholder(i + 1) + "::" + increments[i].type;
  }
  // The ctid subquery limits the UPDATE to one row of the key; the INSERT runs only when that
  // UPDATE returned nothing.
  return conn.Query("WITH updated AS (UPDATE " + table + " SET " + set +
                        " WHERE ctid = (SELECT ctid FROM " + table + " WHERE " + where +
                        " LIMIT 1) RETURNING 1) INSERT INTO " + table + " (" + keyColumns +
                        ") SELECT " + keyValues + " WHERE NOT EXISTS (SELECT 1 FROM updated)",
                    params);
}

// The batch in one transaction. `perKey`: each key in a savepoint of its
// own, so a key the database refuses is dropped alone (only after the plain
// pass failed on one: savepoints cost a round trip each).
TStatsRecorder::TWriteResult TStatsRecorder::WriteBatch(TPGConnection& conn,
                                                        const TStatsAggregate& batch, bool perKey,
                                                        TStatsAggregate& unwritten) {
  TPGTransaction transaction(conn);
  // A transaction that cannot begin counts as unreachable, so Flush keeps the batch.
  if (!transaction.Begun()) return TWriteResult::Unreachable;
  for (const auto& [key, delta] : batch) {
    if (perKey && !conn.Query("SAVEPOINT stats_key")) return TWriteResult::Unreachable;
    if (WriteKey(conn, key, delta)) {
      if (perKey && !conn.Query("RELEASE SAVEPOINT stats_key")) return TWriteResult::Unreachable;
      continue;
    }
    // A broken connection counts as unreachable, not as a refusal, so the keys are kept.
    if (conn.IsBroken()) return TWriteResult::Unreachable;
    // In the plain pass the first refusal ends the pass without a commit; Flush then reruns the
    // batch key by key.
    if (!perKey) return TWriteResult::Refused;
    // Undoes only this key and leaves the transaction usable for the rest.
    if (!conn.Query("ROLLBACK TO SAVEPOINT stats_key")) return TWriteResult::Unreachable;
    LogInfo("!Stats: a " + std::string(TableName(key.table)) + " row of " + key.date + " " +
            std::to_string(key.hour) + ":00 was refused and its " + std::to_string(delta.count) +
            " counts dropped");
    // Collects the refused keys; Flush neither writes nor requeues them, so their counts are gone.
    unwritten.emplace(key, delta);
  }
  // A failed commit counts as unreachable, and the whole batch is requeued.
  return transaction.Commit() ? TWriteResult::Done : TWriteResult::Unreachable;
}

bool TStatsRecorder::Flush() {
  std::lock_guard<std::mutex> flushing(fFlushLock);
  // Settings are read again at each flush, so slot and expiry changes apply to the next counts.
  RefreshSettings();
  TStatsAggregate batch;
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> guard(fLock);
    // Swapping lets Count* calls fill a fresh aggregate while this batch is written without fLock.
    batch.swap(fAggregate);
    dropped = std::exchange(fDropped, 0);
  }
  if (dropped > 0) {
    LogInfo("!Stats: " + std::to_string(dropped) + " counts dropped, the database is unavailable");
  }
  // An empty batch returns true without touching the database.
  if (batch.empty()) return true;
  const std::shared_ptr<TPGDatabase> db = fDb ? fDb() : nullptr;
  // Waits up to 5 s for a connection; without a database function or a connection, the result
  // stays Unreachable.
  TPGConnGuard conn = db ? db->GetConn(std::chrono::seconds(5)) : TPGConnGuard{};
  TWriteResult result = TWriteResult::Unreachable;
  if (conn) {
    TStatsAggregate refused;
    result = WriteBatch(*conn, batch, false, refused);
    // The savepoint pass runs only after a refusal, since each savepoint costs a round trip.
    if (result == TWriteResult::Refused) result = WriteBatch(*conn, batch, true, refused);
  }
  if (result != TWriteResult::Done) {
    Requeue(std::move(batch));
    return false;
  }
  // A written batch includes what LoadPending read, so the loaded file is removed.
  if (fPendingLoaded) {
    std::error_code ec;
    std::filesystem::remove(fPendingFile, ec);
    fPendingLoaded = false;
  }
  // True only when no counts arrived while the batch was being written.
  return WaitingKeys() == 0;
}

int64_t TStatsRecorder::ExpireStats() {
  const std::shared_ptr<TPGDatabase> db = fDb ? fDb() : nullptr;
  TPGConnGuard conn = db ? db->GetConn(std::chrono::seconds(5)) : TPGConnGuard{};
  // -1 also comes back when a DELETE fails, even after earlier tables were already cleaned.
  if (!conn) return -1;
  // Rows expire against the injected clock's time, not the system time.
  const std::string now = FormatListTime(fClock());
  int64_t deleted = 0;
  for (TStatsTable table : {TStatsTable::Session, TStatsTable::Msg, TStatsTable::Infection}) {
    if (!conn->Query(std::string("DELETE FROM ") + TableName(table) + " WHERE expire <= $1",
                     {now})) {
      return -1;
    }
    deleted += conn->AffectedRows();
  }
  return deleted;
}

// --- start, stop and the pending file ---------------------------------------------

void TStatsRecorder::Start(std::chrono::milliseconds interval) {
  // Loads the file before the thread exists, so its counts go into the first flush.
  LoadPending();
  fThread = std::make_unique<TStatsFlushThr>(*this, static_cast<uint32_t>(interval.count()));
}

void TStatsRecorder::Stop() {
  // Stopping the thread first means no periodic flush runs alongside the last Flush and the save.
  fThread.reset();
  Flush();
  SavePending();
}

void TStatsRecorder::LoadPending() {
  std::lock_guard<std::mutex> flushing(fFlushLock);
  std::string text;
  if (fPendingFile.empty() || !ReadWholeFile(fPendingFile, text)) return;
  TStatsAggregate pending;
  size_t bad = 0;
  std::istringstream lines(text);
  // Lines with the same key are merged, not stored twice.
  for (std::string line; std::getline(lines, line);) {
    TStatsKey key;
    TStatsDelta delta;
    if (ParsePendingLine(line, key, delta)) {
      pending[key].Merge(delta);
    } else if (!line.empty()) {
      ++bad;
    }
  }
  if (bad > 0) LogWarning("Stats: " + std::to_string(bad) + " unreadable lines in " + fPendingFile);
  // Goes through Requeue, so fMaxKeys holds for loaded keys too.
  Requeue(std::move(pending));
  // Marks the file for removal once a flush succeeds.
  fPendingLoaded = true;
}

void TStatsRecorder::SavePending() {
  std::lock_guard<std::mutex> flushing(fFlushLock);
  std::string text;
  {
    std::lock_guard<std::mutex> guard(fLock);
    for (const auto& [key, delta] : fAggregate) text += PendingLine(key, delta);
  }
  // Without a file name the counts stay in memory for a later Start.
  if (fPendingFile.empty()) return;
  if (text.empty()) {
    std::error_code ec;
    // Nothing is left to save: a file loaded at Start is removed, since a flush has taken its
    // contents.
    if (fPendingLoaded) std::filesystem::remove(fPendingFile, ec);
    return;
  }
  const int error = ReplaceFile(fPendingFile, text);
  if (error != 0) {
    LogError("Can't write '" + fPendingFile + "': " + std::strerror(error) +
             "; the statistics not yet written are lost");
    return;
  }
  std::lock_guard<std::mutex> guard(fLock);
  // The aggregate is cleared only once the file holds it, so a later Flush doesn't write those
  // counts a second time.
  fAggregate.clear();
}
