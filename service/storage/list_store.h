// The good and bad lists in the database (tables email_list and ip_list),
// with the in-memory snapshot that answers look-ups.
//
// Every value travels as a statement parameter; texts are cut to their
// column (reason and str: 32 characters) and a text longer than a column it
// must fit whole (an address, a domain, a user) is refused with a log line.
// A write that succeeded patches the snapshot at once. Without a database
// connection every write does nothing and reports failure (logged by the
// database layer); look-ups go on answering from the last snapshot.
//
// Threads: any thread; each operation borrows its own connection. Two
// simultaneous adds of one address may both insert (harmless for look-ups).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "service/storage/list_cache.h"

#include "service/storage/pg_database.h"

struct TEmailRec {
  bool found = false;
  std::string email;  // the matching entry
  std::string reason;
  std::string expire;
  bool is_good = false;
};

struct TIPRec {
  bool found = false;
  std::string ip;  // the matching entry's text
  std::string reason;
  bool is_good = false;
};

// One row as the administration screens read and edit it.
struct TListRecord {
  std::string text;  // email, or the IP entry's str
  bool is_good = false;
  std::string reason;
  int64_t hits = 0;
  std::string expire;
};

using TDatabaseFn = std::function<std::shared_ptr<TPGDatabase>()>;

// The rows of both tables as the snapshot loads them.
class TDbListSource final : public IListSource {
 public:
  explicit TDbListSource(TDatabaseFn db, TClockFn clock = SystemClock());
  std::optional<TListRows> Load() override;
  std::optional<std::string> Fingerprint() override;

 private:
  TDatabaseFn fDb;
  TClockFn fClock;
};

class TListStore {
 public:
  static constexpr const char* kNoExpiry = "2999-01-01 01:01:01";

  explicit TListStore(TDatabaseFn db, TClockFn clock = SystemClock());

  // The snapshot, to set as the engine's list look-up.
  const std::shared_ptr<TListCache>& Cache() const { return fCache; }

  TEmailRec LookupEmail(const std::string& address) const;
  TIPRec LookupIP(const std::string& ip) const;

  // True when a row was inserted; false for a duplicate (renewed or not), a
  // text under 2 characters or too long, or a failed statement.
  bool AddEmailToList(const std::string& email, const std::string& reason, std::string expire,
                      bool renew, bool is_good);
  bool UpdateEmail(int64_t id, const std::string& email, bool is_good, const std::string& reason,
                   std::string expire);
  std::optional<TListRecord> GetEmailRecord(int64_t id) const;
  bool DeleteEmail(int64_t id);
  bool ClearEmailList(bool is_good);
  // Every unexpired entry of one list, each followed by CRLF.
  std::string GetEmailListText(bool is_good) const;

  // `ip_from` and `ip_to` dotted; an invalid address or a start above the
  // end is refused (false, logged). True when a row was inserted;
  // `listed` (may be null) tells when the range was on the list already.
  bool AddIPToList(const std::string& ip_from, const std::string& ip_to, std::string expire,
                   const std::string& str, const std::string& reason, bool is_good,
                   bool* listed = nullptr);
  bool UpdateIP(int64_t id, int64_t ip_from, int64_t ip_to, bool is_good, const std::string& ip,
                const std::string& reason, std::string expire);
  std::optional<TListRecord> GetIPRecord(int64_t id) const;
  bool DeleteIP(int64_t id);
  bool ClearIPList(bool is_good);
  std::string GetIPListText(bool is_good) const;

 private:
  static constexpr std::chrono::seconds kConnWait{5};

  std::string Now() const;
  TPGConnGuard Conn() const;
  bool Exec(const char* sql, const TPGParams& params) const;
  std::optional<TListRecord> ReadRecord(const char* column, const char* table, int64_t id) const;
  // Every first column of `sql` ($1: the list, $2: now), each followed by CRLF.
  std::string ListText(const char* sql, bool is_good) const;

  TDatabaseFn fDb;
  TClockFn fClock;
  std::shared_ptr<TListCache> fCache;
};

// "yyyy-mm-dd hh:nn:ss" of a time point, in local time.
std::string FormatListTime(std::chrono::system_clock::time_point t);
