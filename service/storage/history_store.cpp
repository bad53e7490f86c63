/*
 * Stores each finished session as an XML file plus one history row, and reads them back for the
 * pages. Sessions queue their records under fHistoryPending. The writer thread takes the whole
 * batch, writes each file, and hands the row to fRows, which writes it to the database or keeps it
 * in a spool across restarts. GetJS selects rows with SQL, then loads each row's file to build the
 * page's array text.
 */
#include "service/storage/history_store.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <sstream>

#include "service/storage/db_text.h"
#include "service/storage/history_file.h"
#include "service/storage/store_files.h"
#include "service/storage/store_ids.h"

namespace {

// The longest GetJS waits for a pooled connection before it answers with an empty page.
constexpr std::chrono::seconds kConnWait{5};
constexpr size_t kMaxAddressText = 1024;

std::string AfterFirst(const std::string& text) {
  // Drops the first character of the list; an empty list stays empty.
  return text.empty() ? std::string() : text.substr(1);
}

}  // namespace

int64_t IPv4Number(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return static_cast<int64_t>(ntohl(address.s_addr));
}

std::string StoreTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::vector<std::string> HistoryRow(const TSessionHistory& record) {
  const pugi::xml_node info = record.NInfo;
  // The order must match kInsert's $1..$8. The id is parsed and printed again, so a missing or
  // malformed id goes to the database as a number.
  return {std::to_string(ParseInt(info.attribute("id").value())),
          info.attribute("sid").value(),
          std::to_string(IPv4Number(info.attribute("cip").value())),
          CutChars(ToDbText(AfterFirst(record.Senders)), kMaxAddressText),
          CutChars(ToDbText(AfterFirst(record.Recipients)), kMaxAddressText),
          CutChars(ToDbText(record.Country), 64),
          StoreTimeText(record.dt),
          ToDbText(record.Attr)};
}

// fRows is built from fSettings, which is declared and moved into first; reading `settings` here
// would see a moved-from string.
THistory::THistory(TStoreSettings settings)
    : TSimpleThr(settings.intervalMs),
      fSettings(std::move(settings)),
      fRows(kInsert, fSettings.historyPath + kSpoolName, fSettings.log) {}

void THistory::QueueForStore(std::unique_ptr<TSessionHistory> record) {
  if (!record) return;
  // The log is closed and the test log printed before the lock, so the lock only covers the push.
  record->CloseLog();
  std::string testLog;
  const bool isTest = static_cast<bool>(record->NInfo.attribute("is_test"));
  if (isTest) {
    std::ostringstream out;
    record->NLog.print(out, "  ");
    testLog = out.str();
  }
  std::lock_guard<std::mutex> guard(fHistoryPending);
  fPending.push_back(std::move(record));
  // Only the most recent test session's log is kept; an earlier one not yet taken is replaced.
  if (isTest) fTestLog = std::move(testLog);
}

std::string THistory::TakeTestLog() {
  std::lock_guard<std::mutex> guard(fHistoryPending);
  return std::exchange(fTestLog, {});
}

size_t THistory::Pending() const {
  std::lock_guard<std::mutex> guard(fHistoryPending);
  return fPending.size();
}

void THistory::DoStart() {
  std::lock_guard<std::mutex> guard(fCS);
  fRows.LoadSpool();
}

void THistory::DoWork() {
  std::lock_guard<std::mutex> guard(fCS);
  WriteFiles();
  // Files are written before rows are flushed, so a row written in this pass refers to a file
  // already on disk.
  fRows.Flush(fSettings.db ? fSettings.db() : nullptr);
}

void THistory::DoEnd() {
  std::lock_guard<std::mutex> guard(fCS);
  WriteFiles();
  fRows.Flush(fSettings.db ? fSettings.db() : nullptr);
  // The spool is saved after the last flush, so it holds only the rows the database did not take.
  fRows.SaveSpool();
}

void THistory::WriteFiles() {
  std::vector<std::unique_ptr<TSessionHistory>> records;
  {
    std::lock_guard<std::mutex> guard(fHistoryPending);
    // The batch is swapped out so sessions can keep queueing while this thread does disk I/O.
    records.swap(fPending);
  }
  for (std::unique_ptr<TSessionHistory>& record : records) {
    const std::string sid = record->NInfo.attribute("sid").value();
    const std::string path = SessionFilePath(fSettings.historyPath, sid);
    if (path.empty()) {
      if (fSettings.log) fSettings.log("!Error: A session record without a valid id is dropped");
      continue;
    }
    int error = MakeFolderOf(path);
    // A session record needs no sync: the writer must keep up with
    // thousands of sessions a second, and a crash costs records, not mail.
    if (error == 0) error = WriteFileDurably(path, record->ToText(), false);
    if (error != 0) {
      if (fSettings.log) {
        fSettings.log("!Error: Can't save the history file '" + path +
                      "': " + std::strerror(error));
      }
      // A record whose file fails is logged and then discarded with the batch; no row is added and
      // it is not tried again.
      continue;
    }
    fRows.Add(HistoryRow(*record));
    // Frees the XML tree now instead of when the whole batch is finished.
    record.reset();
  }
}

std::string THistory::GetLog(const std::string& sid) const {
  pugi::xml_document doc;
  if (!LoadSessionFile(SessionFilePath(fSettings.historyPath, sid), doc)) return {};
  std::ostringstream out;
  doc.document_element().child("log").print(out, "  ");
  return out.str();
}

std::string THistory::Record(pugi::xml_node info, const std::string& sid, const std::string& uid,
                             int64_t ip, const std::string& country, const std::string& dt,
                             const std::string& attr, const pugi::xml_document& doc,
                             int64_t maxSubj) const {
  std::string messages;
  for (pugi::xml_node m : doc.document_element().child("msgs").children("m")) {
    const TEntryTexts texts = EntryTexts(m, maxSubj);
    messages += ",[" + std::to_string(texts.size) + ",\"" + texts.from + "\",\"" + texts.to +
                "\",\"" + texts.subject + "\",\"" + PageSafe(m.attribute("qid").value()) + "\"," +
                std::to_string(ParseInt(m.attribute("exceed").value())) + "]";
  }
  // Removes the comma that led the first message, so two messages become "[...],[...]".
  if (!messages.empty()) messages.erase(0, 1);
  return ",[\"" + PageSafe(sid) + "\",\"" + PageSafe(uid) + "\"," + std::to_string(ip) + ",\"" +
         PageSafe(country) + "\",\"" + PageSafe(dt) + "\",\"" + PageSafe(attr) + "\",[" + messages +
         "]," + std::to_string(ParseInt(info.attribute("dur").value())) + "]";
}

std::string THistory::GetJS(const TListingRequest& request) const {
  struct TRow {
    std::string sid, uid, country, dt, attr;
    int64_t ip = 0;
  };
  const std::shared_ptr<TPGDatabase> db = fSettings.db ? fSettings.db() : nullptr;
  if (!db) return EmptyPageText();
  TPaging paging;
  std::vector<TRow> rows;
  {
    TPGConnGuard conn = db->GetConn(kConnWait);
    // The connection guard lives only in this block, so it is released before the files are read
    // below.
    if (!conn) return EmptyPageText();
    bool ok = true;
    if (!request.id.empty()) {
      paging = MakePaging(request, 1);
      if (IsSessionId(request.id)) {
        ok = conn->Query("SELECT sid,uid,ip,country,dt,attr FROM history WHERE sid = $1",
                         {request.id});
      } else {
        // A sid that fails IsSessionId selects nothing but still gives a one-row paging.
        ok = false;
      }
    } else {
      const std::optional<TListingFilter> filter = BuildListingFilter(request);
      if (!filter) return EmptyPageText();
      if (!conn->Query("SELECT COUNT(sid) FROM history WHERE ip > 0 AND " + filter->sql,
                       filter->params) ||
          !conn->FetchRow()) {
        return EmptyPageText();
      }
      paging = MakePaging(request, conn->ValAsInt64(0));
      TPGParams params = filter->params;
      // LIMIT and OFFSET are numbered after the filter's own parameters: with two filter
      // parameters they become $3 and $4.
      const size_t next = params.size() + 1;
      params.push_back(std::to_string(paging.limit));
      params.push_back(std::to_string(paging.offset));
      ok = conn->Query("SELECT sid,uid,ip,country,dt,attr FROM history WHERE ip > 0 AND " +
                           filter->sql + " ORDER BY sid DESC LIMIT $" + std::to_string(next) +
                           " OFFSET $" + std::to_string(next + 1),
                       params);
    }
    while (ok && conn->FetchRow()) {
      // TRow's fields are declared in the order sid, uid, country, dt, attr, ip, so the column
      // indices read 0,1,3,4,5,2.
      rows.push_back({conn->ValAsString(0), conn->ValAsString(1), conn->ValAsString(3),
                      conn->ValAsString(4), conn->ValAsString(5), conn->ValAsInt64(2)});
    }
  }
  std::string records;
  for (const TRow& row : rows) {
    pugi::xml_document doc;
    // A row whose file is gone or does not load is skipped, so a page can hold fewer records than
    // its paging counted.
    if (!LoadSessionFile(SessionFilePath(fSettings.historyPath, row.sid), doc)) continue;
    records += Record(doc.document_element().child("info"), row.sid, row.uid, row.ip, row.country,
                      row.dt, row.attr, doc, request.maxSubj);
  }
  return PageText(paging, records);
}
