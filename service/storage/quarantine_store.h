// The quarantine: every quarantined message as a ".eml" file in the dated
// folder of its qid below `quaraPath`, indexed by one row of the table
// quarantine. Its descriptive data live in the "m" entry of the session's
// history file that carries the qid.
//
// Quarantine writes the message file on the caller's (the session's)
// thread before the session answers: under a temporary name, every write
// checked, fsync'd, renamed and the folder fsync'd. Only then is the index
// entry queued; the writer thread, woken every 2 s, writes the rows (see
// pending_rows.h for outages, refusals and the spool at a stop).
//
// Threads: Quarantine and the pages from any thread; the writer is the only
// one writing rows. Errors: never thrown; logged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/storage/history_store.h"
#include "service/storage/pending_rows.h"
#include "service/storage/session_sinks.h"
#include "service/storage/store_listing.h"
#include "service/threads/simple_thread.h"

// The index entry of a quarantined message until its row is queued.
class TQuarantineHistory {
 public:
  TQuarantineHistory(const TQuarantineEntry& entry);
  ~TQuarantineHistory();
  TQuarantineHistory(const TQuarantineHistory&) = delete;
  TQuarantineHistory& operator=(const TQuarantineHistory&) = delete;

  std::string dt, sid, qid, from, to_;
};

// TQuarantineHistory objects in existence ("QuarantineHistory: ").
int64_t LiveQuarantineHistories();

class TQuarantine : public TSimpleThr, public IQuarantine {
 public:
  static constexpr const char* kInsert =
      "INSERT INTO quarantine (qid,sid,\"from\",\"to\",dt) VALUES ($1,$2,$3,$4,$5)";
  static constexpr const char* kSpoolName = "quarantine_rows.spool";

  explicit TQuarantine(TStoreSettings settings);

  bool Quarantine(std::unique_ptr<TMsg> msg, const TQuarantineEntry& entry) override;

  // One page of quarantined messages (request fields "page", "per_page",
  // "max_subj", "qid", "domain", "user", "type", "date").
  std::string GetJS(const TListingRequest& request) const;
  // The release status of message `qid` in the history file of session
  // `sid`: its "status" attribute (0 when absent or not a number), -1 when
  // an id is not one, the file does not load or has no such entry.
  int GetStatus(const std::string& sid, const std::string& qid) const;

  size_t Pending() const;
  const TPendingRows& Rows() const { return fRows; }

 protected:
  void DoStart() override;
  void DoWork() override;
  void DoEnd() override;

 private:
  void QueueRows();
  void Log(const std::string& text) const {
    if (fSettings.log) fSettings.log(text);
  }

  TStoreSettings fSettings;
  mutable std::mutex fQuarantinePending;
  std::vector<std::unique_ptr<TQuarantineHistory>> fPending;
  std::mutex fCS;
  TPendingRows fRows;
};

// "gSessionHistory: ", "QuarantineHistory: " and "gQuarantineTask: " with
// their counts, each line ending with CR LF.
std::string StoreCountsText();
