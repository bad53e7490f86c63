// Statistics: sessions, messages, volume and infections counted per hour.
//
// Sessions record into memory only: each call adds to one aggregate keyed by
// table, the local date and hour of the session's start and the row's key
// (country; domain, user and type; and the virus), under one short lock and
// without touching the database. A thread of the recorder's own flushes the
// aggregate every 10 s in one transaction: per key one UPDATE adding the
// deltas to one row of that hour and, when no row was there, one INSERT
// carrying them. Several gateways sharing one server may each insert a row
// for a key; reports sum, so the figures stay right.
//
// Outages: a flush that cannot reach the database keeps its deltas, merged
// with newer counts, for the next one; a key the database refuses for
// another reason is logged and dropped. The aggregate holds at most
// kMaxKeys keys; counts for further keys are dropped and reported once per
// flush. At Stop, what the database did not take goes to the pending file
// and is flushed after the next Start. A commit whose answer is lost with
// the connection is tried again: that one batch may then count twice.
//
// Threads: the Count* calls from any thread; Start, Stop, Flush and
// ExpireStats from the owner (Flush also runs on the flush thread; the two
// never overlap). Nothing throws.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/text_util.h"
#include "service/storage/list_store.h"
#include "service/storage/session_sinks.h"

class TSimpleThr;

// What the recorder needs of the configuration, read again at every flush.
// Whether to count at all is the caller's decision (sessions read it from
// the configuration for each call).
struct TStatsSettings {
  int expirationDays = 30;
  int featureCount = 0;                         // configured counter names
  std::map<std::string, int, TCaseLess> slots;  // name → slot (column c<slot>)
  std::vector<std::string> counters;            // names in slot order
};
using TStatsSettingsFn = std::function<TStatsSettings()>;

enum class TStatsTable : uint8_t { Session, Msg, Infection };

// One row's key: table, local date "yyyy-mm-dd" and hour of the event, and
// the key columns (country for sessions; domain, user, type and virus).
struct TStatsKey {
  TStatsTable table = TStatsTable::Session;
  std::string date;
  int hour = 0;
  std::string domain;  // the country of a session row
  std::string user;
  int type = 0;
  std::string virus;

  bool operator==(const TStatsKey&) const = default;
};

struct TStatsKeyHash {
  size_t operator()(const TStatsKey& key) const noexcept;
};

static constexpr int kStatsSlots = 16;

// What a key adds to its row.
struct TStatsDelta {
  int64_t count = 0;
  int64_t size = 0;
  std::array<int64_t, kStatsSlots> c{};
  int64_t firstEvent = 0;  // seconds since the epoch: the new row's expiry counts from it

  void Merge(const TStatsDelta& other);
};

using TStatsAggregate = std::unordered_map<TStatsKey, TStatsDelta, TStatsKeyHash>;

class TStatsRecorder final : public IStatsRecorder {
 public:
  static constexpr size_t kMaxKeys = 100000;
  static constexpr std::chrono::milliseconds kFlushInterval{10000};

  // `pendingFile`: where Stop leaves what the database did not take.
  TStatsRecorder(TDatabaseFn db, TStatsSettingsFn settings, std::string pendingFile,
                 TClockFn clock = SystemClock(), size_t maxKeys = kMaxKeys);
  ~TStatsRecorder() override;
  TStatsRecorder(const TStatsRecorder&) = delete;
  TStatsRecorder& operator=(const TStatsRecorder&) = delete;

  void CountMessage(const std::string& address, int type,
                    std::chrono::system_clock::time_point start,
                    const std::vector<std::string>& names, int64_t size) override;
  void CountInfection(const std::string& address, int type,
                      std::chrono::system_clock::time_point start,
                      const std::string& virus) override;
  void CountSession(const std::string& countryCode, const std::vector<std::string>& names,
                    std::chrono::system_clock::time_point start) override;

  // Loads the pending file of the last run, then flushes every `interval`.
  void Start(std::chrono::milliseconds interval = kFlushInterval);
  // Stops the thread, flushes once more and writes what is left to the
  // pending file. Counts that arrive later are kept for a next Start.
  void Stop();

  // Writes the aggregate now; true when nothing is left waiting.
  bool Flush();
  // Deletes the rows whose expiry has come; how many went (-1: no database).
  int64_t ExpireStats();

  size_t WaitingKeys() const;
  // Reads the settings again (also done by every flush).
  void RefreshSettings();

 private:
  enum class TWriteResult { Done, Unreachable, Refused };

  void Add(TStatsKey key, std::chrono::system_clock::time_point start,
           const std::vector<std::string>* names, int64_t size);
  void Requeue(TStatsAggregate batch);
  TWriteResult WriteBatch(TPGConnection& conn, const TStatsAggregate& batch, bool perKey,
                          TStatsAggregate& unwritten);
  bool WriteKey(TPGConnection& conn, const TStatsKey& key, const TStatsDelta& delta);
  std::string ExpiryText(int64_t firstEvent) const;
  void LoadPending();
  void SavePending();

  const size_t fMaxKeys;
  TDatabaseFn fDb;
  TStatsSettingsFn fSettingsFn;
  std::string fPendingFile;
  TClockFn fClock;

  mutable std::mutex fLock;  // fAggregate, fDropped, fSettings
  TStatsAggregate fAggregate;
  int64_t fDropped = 0;
  TStatsSettings fSettings;

  std::mutex fFlushLock;  // one flush at a time
  bool fPendingLoaded = false;
  std::unique_ptr<TSimpleThr> fThread;
};

// The local date "yyyy-mm-dd" and hour of `t`.
struct TLocalHour {
  std::string date;
  int hour = 0;
};
TLocalHour LocalHourOf(std::chrono::system_clock::time_point t);

// An address split at its last "@" into lower-case domain and user; without
// "@" the domain is empty and the whole text is the user.
void SplitStatsAddress(const std::string& address, std::string& domain, std::string& user);
