// The session history store: every finished session's record as an XML
// file in the dated folder of its sid below `historyPath`, indexed by one
// row of the table history.
//
// A session hands its record over (QueueForStore appends it under a lock
// and returns); the writer thread, woken every 2 s, writes each pending
// record's file first (always, whether the database is there or not) and
// then its row. Rows wait while the database cannot be reached and are
// written in order once it is back (see pending_rows.h). At a stop every
// pending file is written and the rows are tried once more; rows still
// waiting are kept in a spool file for the next start.
//
// Threads: QueueForStore and the pages from any thread; the writer is the
// only one writing files and rows. Errors: never thrown; logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/storage/pending_rows.h"
#include "service/storage/session_history.h"
#include "service/storage/session_sinks.h"
#include "service/storage/store_listing.h"
#include "service/threads/simple_thread.h"

struct TStoreSettings {
  std::string historyPath;  // ends with "/"
  std::string quaraPath;    // ends with "/"
  TStoreDbFn db;
  TStoreLogFn log;
  uint32_t intervalMs = 2000;
};

class THistory : public TSimpleThr, public IHistoryStore {
 public:
  static constexpr const char* kInsert =
      "INSERT INTO history (uid,sid,ip,\"from\",\"to\",country,dt,attr) "
      "VALUES ($1,$2,$3,$4,$5,$6,$7,$8)";
  static constexpr const char* kSpoolName = "history_rows.spool";

  explicit THistory(TStoreSettings settings);

  void QueueForStore(std::unique_ptr<TSessionHistory> record) override;

  // One page of session history (request fields "page", "per_page",
  // "max_subj", "ssid", "domain", "user", "type", "date").
  std::string GetJS(const TListingRequest& request) const;
  // The "log" element of the session's file as XML text; "" when the sid is
  // not one or the file does not load.
  std::string GetLog(const std::string& sid) const;
  // The log of the last stored test session, handed out once.
  std::string TakeTestLog();

  size_t Pending() const;
  const TPendingRows& Rows() const { return fRows; }

 protected:
  void DoStart() override;
  void DoWork() override;
  void DoEnd() override;

 private:
  void WriteFiles();
  std::string Record(pugi::xml_node info, const std::string& sid, const std::string& uid,
                     int64_t ip, const std::string& country, const std::string& dt,
                     const std::string& attr, const pugi::xml_document& doc, int64_t maxSubj) const;

  TStoreSettings fSettings;
  mutable std::mutex fHistoryPending;
  std::vector<std::unique_ptr<TSessionHistory>> fPending;
  std::string fTestLog;
  std::mutex fCS;  // the writer's own work
  TPendingRows fRows;
};

// The index row of a record: uid, sid, ip, from, to, country, dt, attr.
std::vector<std::string> HistoryRow(const TSessionHistory& record);
// A dotted IPv4 address as a number; 0 for anything else.
int64_t IPv4Number(const std::string& text);
// "yyyy-mm-dd hh:nn:ss" of a time point, in local time.
std::string StoreTimeText(std::chrono::system_clock::time_point t);
