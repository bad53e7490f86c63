// Index rows waiting for the database, written in order by one writer
// thread: one transaction per batch, retried at each wake while the
// database cannot be reached. A row the database refuses (a constraint, a
// bad value) is logged and dropped, so one bad row never blocks the rest.
// At most `limit` rows wait; beyond that the oldest are dropped and one log
// line per flush gives their number. At a stop, rows still waiting go to a
// spool file, read back at the next start.
//
// Threads: one owner thread (the store's writer); the counts may be read
// from any thread. Errors: never thrown; database errors are logged by the
// database layer as "!DBError: " lines, the rest through `log`.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/storage/pg_database.h"

using TStoreDbFn = std::function<std::shared_ptr<TPGDatabase>()>;
using TStoreLogFn = std::function<void(const std::string&)>;

class TPendingRows {
 public:
  using TRow = std::vector<std::string>;

  static constexpr size_t kDefaultLimit = 100000;
  static constexpr size_t kBatch = 1000;            // rows per transaction
  static constexpr size_t kRowsPerStatement = 100;  // rows per INSERT

  // `insertSql` is "INSERT INTO t (columns) VALUES ($1,...,$n)": one
  // parameter per column of a row.
  TPendingRows(std::string insertSql, std::string spoolPath, TStoreLogFn log,
               size_t limit = kDefaultLimit);

  void Add(TRow row);
  // Writes waiting rows until none is left or the database cannot be
  // reached; true when none is left.
  bool Flush(const std::shared_ptr<TPGDatabase>& db);
  // Rows still waiting go to the spool file (replaced; removed when none
  // waits).
  void SaveSpool();
  // Rows of a spool file go before any waiting row; the file is removed.
  void LoadSpool();

  size_t Waiting() const { return fWaiting.load(); }
  uint64_t Written() const { return fWritten.load(); }
  uint64_t Dropped() const { return fDroppedTotal.load(); }

 private:
  enum class TBatch { Written, Unreachable, Refused };
  // One batch in one transaction, several rows per statement, or
  // `oneByOne`, where a refused row is found, logged and removed.
  TBatch WriteBatch(TPGConnection& conn, bool oneByOne);
  // The INSERT of `rows` rows.
  std::string InsertFor(size_t rows) const;
  bool Fits(const TRow& row) const { return row.size() == fColumns; }
  void Counted() { fWaiting.store(fRows.size()); }

  std::string fInsertSql;
  std::string fInsertHead;  // up to "VALUES "
  size_t fColumns = 0;
  std::string fSpoolPath;
  TStoreLogFn fLog;
  size_t fLimit;
  std::deque<TRow> fRows;
  uint64_t fDropped = 0;  // since the last flush's report
  std::atomic<size_t> fWaiting{0};
  std::atomic<uint64_t> fWritten{0}, fDroppedTotal{0};
};
