/*
 * Stores quarantined messages as files and indexes them in the quarantine table through a
 * TPendingRows writer. Quarantine, called from session threads, writes the file and then queues a
 * TQuarantineHistory under fQuarantinePending; the thread's DoWork moves the queue into fRows and
 * flushes it under fCS, and DoEnd does the same and saves the spool. The listing page reads index
 * rows from the database and takes the descriptive fields from the session history files.
 */
#include "service/storage/quarantine_store.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>

#include "service/msg/mime_part.h"
#include "service/storage/db_text.h"
#include "service/storage/history_file.h"
#include "service/storage/store_files.h"
#include "service/storage/store_ids.h"

namespace {

// How long GetJS waits for a pooled connection before answering an empty page.
constexpr std::chrono::seconds kConnWait{5};
// Addresses are cut to this length after conversion to database text.
constexpr size_t kMaxAddressText = 1024;

// Counts TQuarantineHistory objects in existence, for StoreCountsText.
std::atomic<int64_t> gQuarantineHistory{0};

// The "m" entry of `qid` in a loaded history document.
pugi::xml_node FindEntry(const pugi::xml_document& doc, const std::string& qid) {
  // On a document without that root or "msgs" element pugixml yields null nodes, so the loop runs
  // zero times and the null node is returned.
  for (pugi::xml_node m : doc.document_element().child("msgs").children("m")) {
    if (qid == m.attribute("qid").value()) return m;
  }
  return {};
}

}  // namespace

int64_t LiveQuarantineHistories() {
  return gQuarantineHistory.load();
}

std::string StoreCountsText() {
  return "gSessionHistory: " + std::to_string(LiveSessionHistories()) +
         "\r\nQuarantineHistory: " + std::to_string(LiveQuarantineHistories()) +
         "\r\ngQuarantineTask: 0\r\n";
}

TQuarantineHistory::TQuarantineHistory(const TQuarantineEntry& entry)
    : dt(entry.dt), sid(entry.sid), qid(entry.qid), from(entry.from), to_(entry.to) {
  ++gQuarantineHistory;
}

TQuarantineHistory::~TQuarantineHistory() {
  --gQuarantineHistory;
}

TQuarantine::TQuarantine(TStoreSettings settings)
    : TSimpleThr(settings.intervalMs),
      fSettings(std::move(settings)),
      fRows(kInsert, fSettings.quaraPath + kSpoolName, fSettings.log) {}

bool TQuarantine::Quarantine(std::unique_ptr<TMsg> msg, const TQuarantineEntry& entry) {
  const std::string path = QuarantineFilePath(fSettings.quaraPath, entry.qid);
  if (!msg || path.empty()) {
    Log("!Error: The message " + PageSafe(entry.qid) + " has no valid quarantine id");
    return false;
  }
  std::string text;
  // The whole message is built in memory before any file is touched, so a message that cannot be
  // read leaves no file behind.
  try {
    std::ostringstream out;
    msg->ToStream(out);
    text = std::move(out).str();
  } catch (const std::exception& e) {
    Log("!Error: Can't read the message " + entry.qid + " to quarantine it: " + e.what());
    return false;
  }
  int error = MakeFolderOf(path);
  // The error codes are errno values, shown through strerror.
  if (error == 0) error = WriteFileDurably(path, text);
  if (error != 0) {
    Log("!Error: Can't write the quarantined message '" + path + "': " + std::strerror(error));
    return false;
  }
  // The index row is queued only after the file was written.
  auto history = std::make_unique<TQuarantineHistory>(entry);
  // A lock of its own, so session threads never wait for a flush running under fCS.
  std::lock_guard<std::mutex> guard(fQuarantinePending);
  fPending.push_back(std::move(history));
  return true;
}

size_t TQuarantine::Pending() const {
  std::lock_guard<std::mutex> guard(fQuarantinePending);
  return fPending.size();
}

void TQuarantine::DoStart() {
  std::lock_guard<std::mutex> guard(fCS);
  fRows.LoadSpool();
}

void TQuarantine::DoWork() {
  std::lock_guard<std::mutex> guard(fCS);
  QueueRows();
  // The database getter may be missing; fRows is then flushed with a null pool.
  fRows.Flush(fSettings.db ? fSettings.db() : nullptr);
}

void TQuarantine::DoEnd() {
  std::lock_guard<std::mutex> guard(fCS);
  QueueRows();
  fRows.Flush(fSettings.db ? fSettings.db() : nullptr);
  // Rows still pending after the last flush are saved to the spool.
  fRows.SaveSpool();
}

void TQuarantine::QueueRows() {
  std::vector<std::unique_ptr<TQuarantineHistory>> entries;
  {
    std::lock_guard<std::mutex> guard(fQuarantinePending);
    // Takes the whole queue at once, so the conversions below run without blocking Quarantine.
    entries.swap(fPending);
  }
  for (const std::unique_ptr<TQuarantineHistory>& e : entries) {
    fRows.Add({e->qid, e->sid, CutChars(ToDbText(e->from), kMaxAddressText),
               CutChars(ToDbText(e->to_), kMaxAddressText), e->dt});
  }
}

int TQuarantine::GetStatus(const std::string& sid, const std::string& qid) const {
  if (!IsQuarantineId(qid)) return -1;
  pugi::xml_document doc;
  if (!LoadSessionFile(SessionFilePath(fSettings.historyPath, sid), doc)) return -1;
  const pugi::xml_node entry = FindEntry(doc, qid);
  if (!entry) return -1;
  return static_cast<int>(ParseInt(entry.attribute("status").value()));
}

std::string TQuarantine::GetJS(const TListingRequest& request) const {
  struct TRow {
    std::string qid, sid, dt;
  };
  const std::shared_ptr<TPGDatabase> db = fSettings.db ? fSettings.db() : nullptr;
  if (!db) return EmptyPageText();
  TPaging paging;
  std::vector<TRow> rows;
  {
    TPGConnGuard conn = db->GetConn(kConnWait);
    if (!conn) return EmptyPageText();
    bool ok = true;
    if (!request.id.empty()) {
      paging = MakePaging(request, 1);
      // An invalid id sends no query and yields an empty list.
      ok = IsQuarantineId(request.id) &&
           conn->Query("SELECT qid,sid,\"from\",\"to\",dt FROM quarantine WHERE qid = $1",
                       {request.id});
    } else {
      const std::optional<TListingFilter> filter = BuildListingFilter(request);
      if (!filter) return EmptyPageText();
      if (!conn->Query("SELECT COUNT(qid) FROM quarantine WHERE " + filter->sql, filter->params) ||
          !conn->FetchRow()) {
        return EmptyPageText();
      }
      paging = MakePaging(request, conn->ValAsInt64(0));
      TPGParams params = filter->params;
      // Placeholders go on after the filter's: with 2 filter parameters LIMIT is $3 and OFFSET $4.
      const size_t next = params.size() + 1;
      params.push_back(std::to_string(paging.limit));
      params.push_back(std::to_string(paging.offset));
      ok = conn->Query("SELECT qid,sid,\"from\",\"to\",dt FROM quarantine WHERE " + filter->sql +
                           " ORDER BY qid DESC LIMIT $" + std::to_string(next) + " OFFSET $" +
                           std::to_string(next + 1),
                       params);
    }
    while (ok && conn->FetchRow()) {
      rows.push_back({conn->ValAsString(0), conn->ValAsString(1), conn->ValAsString(4)});
    }
  }
  std::string records;
  for (const TRow& row : rows) {
    // Rows whose history file or "m" entry is missing are left out of the page.
    if (!IsQuarantineId(row.qid)) continue;
    pugi::xml_document doc;
    if (!LoadSessionFile(SessionFilePath(fSettings.historyPath, row.sid), doc)) continue;
    const pugi::xml_node entry = FindEntry(doc, row.qid);
    if (!entry) continue;
    const TEntryTexts texts = EntryTexts(entry, request.maxSubj);
    records +=
        ",[\"" + row.qid + "\"," + std::to_string(ParseInt(entry.attribute("status").value())) +
        ",\"" + PageSafe(row.dt) + "\",\"" + texts.from + "\",\"" + texts.to + "\",\"" +
        texts.subject + "\"," + std::to_string(texts.size) + ",\"" +
        PageSafe(entry.attribute("last_error").value()) + "\",\"" + PageSafe(row.sid) + "\"]";
  }
  return PageText(paging, records);
}
