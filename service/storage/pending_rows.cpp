/*
 * Queues rows for one table in a deque and writes them in transactions of kBatch rows, with up to
 * kRowsPerStatement rows per INSERT. Rows still waiting at a stop are carried across the restart
 * in a spool file. The constructor derives the statement head and column count from `insertSql`;
 * InsertFor builds multi-row statements from them, and Fits uses the count to turn away rows of
 * another width. When a batch is refused, Flush and WriteBatch switch to one row per statement to
 * find and drop the bad row. Counted follows every change of fRows so Waiting stays current.
 */
#include "service/storage/pending_rows.h"

#include <unistd.h>

#include <chrono>

#include "service/storage/store_files.h"

namespace {

constexpr std::chrono::seconds kConnWait{5};
constexpr size_t kMaxSpoolBytes = size_t{1} << 30;

// One field of a spool line: backslash, tab, CR and LF escaped.
void AppendField(std::string& line, const std::string& field) {
  for (char c : field) {
    switch (c) {
      case '\\':
        line += "\\\\";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      default:
        line += c;
    }
  }
}

// Starts with one empty field and opens another at each tab: "a\tb" gives two fields, "a\t" gives
// "a" and "". After a backslash, any other character stands for itself, and a backslash at the
// very end is kept.
TPendingRows::TRow ParseLine(std::string_view line) {
  TPendingRows::TRow row(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      row.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      row.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      row.back() += c;
    }
  }
  return row;
}

}  // namespace

// A limit of 0 is taken as 1.
TPendingRows::TPendingRows(std::string insertSql, std::string spoolPath, TStoreLogFn log,
                           size_t limit)
    : fInsertSql(std::move(insertSql)),
      fSpoolPath(std::move(spoolPath)),
      fLog(std::move(log)),
      fLimit(limit == 0 ? 1 : limit) {
  // Counts the '$' after the last "VALUES ": "VALUES ($1,$2,$3)" gives 3 columns. Without "VALUES
  // " the head stays empty.
  const size_t values = fInsertSql.rfind("VALUES ");
  if (values != std::string::npos) {
    fInsertHead = fInsertSql.substr(0, values + 7);
    for (size_t i = values; i < fInsertSql.size(); ++i) fColumns += fInsertSql[i] == '$' ? 1 : 0;
  }
}

// With 3 columns and 2 rows this gives the head plus "($1,$2,$3),($4,$5,$6)". One row, or an empty
// head, uses `insertSql` as given.
std::string TPendingRows::InsertFor(size_t rows) const {
  if (rows == 1 || fInsertHead.empty()) return fInsertSql;
  std::string sql = fInsertHead;
  size_t param = 1;
  for (size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ",(";
    for (size_t c = 0; c < fColumns; ++c) {
      if (c > 0) sql += ',';
      sql += '$' + std::to_string(param++);
    }
    sql += ')';
  }
  return sql;
}

// A row of the wrong width is dropped without being counted. Beyond the limit the oldest rows go,
// counted for the next flush's report.
void TPendingRows::Add(TRow row) {
  if (!Fits(row)) return;
  fRows.push_back(std::move(row));
  while (fRows.size() > fLimit) {
    fRows.pop_front();
    ++fDropped;
    ++fDroppedTotal;
  }
  Counted();
}

bool TPendingRows::Flush(const std::shared_ptr<TPGDatabase>& db) {
  if (fDropped > 0) {
    if (fLog) {
      fLog("!Error: " + std::to_string(fDropped) +
           " index rows waiting for the database were dropped (too many waiting); their files "
           "stay");
    }
    fDropped = 0;
  }
  // A refusal in multi-row mode retries the same batch row by row. A refusal row by row has
  // removed the bad row, so it goes back to multi-row. A fresh connection is borrowed for each
  // batch.
  bool oneByOne = false;
  while (!fRows.empty()) {
    if (!db) return false;
    TPGConnGuard conn = db->GetConn(kConnWait);
    if (!conn) return false;
    switch (WriteBatch(*conn, oneByOne)) {
      case TBatch::Unreachable:
        return false;
      case TBatch::Refused:
        oneByOne = !oneByOne;
        break;
      case TBatch::Written:
        oneByOne = false;
        break;
    }
  }
  return true;
}

TPendingRows::TBatch TPendingRows::WriteBatch(TPGConnection& conn, bool oneByOne) {
  // Rows leave fRows only after the commit, so any failure leaves the batch waiting; 1000 rows
  // with a step of 100 take 10 statements.
  const size_t count = std::min(fRows.size(), kBatch);
  const size_t step = oneByOne ? 1 : kRowsPerStatement;
  TPGTransaction transaction(conn);
  if (!transaction.Begun()) return TBatch::Unreachable;
  for (size_t at = 0; at < count; at += step) {
    const size_t n = std::min(step, count - at);
    TPGParams params;
    params.reserve(n * fColumns);
    for (size_t i = at; i < at + n; ++i)
      params.insert(params.end(), fRows[i].begin(), fRows[i].end());
    if (conn.Query(InsertFor(n), params)) continue;
    if (conn.IsBroken()) return TBatch::Unreachable;
    if (!oneByOne) return TBatch::Refused;  // again row by row, to find the one
    // The transaction is lost: this row goes, the others are tried again.
    LogDBError("the index row of '" + fRows[at].front() + "' is refused and dropped");
    fRows.erase(fRows.begin() + static_cast<std::ptrdiff_t>(at));
    Counted();
    return TBatch::Refused;
  }
  if (!transaction.Commit()) return TBatch::Unreachable;
  fRows.erase(fRows.begin(), fRows.begin() + static_cast<std::ptrdiff_t>(count));
  fWritten += count;
  Counted();
  return TBatch::Written;
}

// Rows stay in memory after saving, and the file is replaced whole rather than appended to.
void TPendingRows::SaveSpool() {
  if (fRows.empty()) {
    ::unlink(fSpoolPath.c_str());
    return;
  }
  std::string text;
  for (const TRow& row : fRows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += '\t';
      AppendField(text, row[i]);
    }
    text += '\n';
  }
  int error = MakeFolderOf(fSpoolPath);
  if (error == 0) error = WriteFileDurably(fSpoolPath, text);
  if (error != 0) {
    if (fLog) {
      fLog("!Error: Can't save " + std::to_string(fRows.size()) + " waiting index rows to '" +
           fSpoolPath + "'");
    }
    return;
  }
  if (fLog) {
    fLog(std::to_string(fRows.size()) + " index rows are kept in '" + fSpoolPath +
         "' for the next start");
  }
}

// Blank lines and lines of the wrong width are skipped. Spool rows go first, so when the total
// passes the limit they are the ones dropped. When ReadSmallFile fails, nothing changes and the
// file is not removed.
void TPendingRows::LoadSpool() {
  std::string text;
  if (!ReadSmallFile(fSpoolPath, kMaxSpoolBytes, text)) return;
  std::deque<TRow> rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      TRow row = ParseLine(std::string_view(text).substr(start, end - start));
      if (Fits(row)) rows.push_back(std::move(row));
    }
    start = end + 1;
  }
  for (TRow& row : fRows) rows.push_back(std::move(row));
  fRows = std::move(rows);
  while (fRows.size() > fLimit) {
    fRows.pop_front();
    ++fDropped;
    ++fDroppedTotal;
  }
  Counted();
  ::unlink(fSpoolPath.c_str());
}
