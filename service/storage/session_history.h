// The history record of one SMTP session: an XML document "session" with
// the session's facts ("info"), one "m" element per message ("msgs") and the
// session's log lines ("log"), plus the texts the history index needs. The
// session fills it while it runs and hands it to the history store at its
// end; the store decides the file name and writes it.
//
// Threads: owned by one session until handed over. Errors: a document that
// lacks one of the three elements fails to load (reported through the
// error callback); a new record has all three, empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/config_store.h"

class TSessionHistory : public TGlobalSyncConfig {
 public:
  // The record keeps at most this many bytes of log lines.
  static constexpr size_t kMaxLogBytes = 1024 * 1024;

  explicit TSessionHistory(std::string fileName = {});
  ~TSessionHistory() override;

  pugi::xml_node NInfo, NMsgs, NLog;

  std::chrono::system_clock::time_point dt;  // the session's start
  std::string Senders, Recipients;           // each message's, after "|"
  std::string Attr;                          // comma-separated statistics names
  std::string Country;

  // Where the session's next log write of `lines` lines goes: "log" while
  // the record holds less than kMaxLogBytes of lines, else none (the lines
  // are counted as left out).
  pugi::xml_node LogSink(size_t lines);
  // After a write into LogSink's element: what went past the bound is cut
  // (at a line end) and counted.
  void LogWritten();
  // Ends the log with one line that says how many lines were left out
  // (nothing when none was); called once, when the record is handed over.
  void CloseLog();

 protected:
  bool FindNodes() override;
  void SetDefaults() override;

 private:
  size_t fLogBytes = 0;
  int64_t fLogLeftOut = 0;
  pugi::xml_node fLogMark;  // the last log element before the current write
};

// TSessionHistory objects in existence ("gSessionHistory: ").
int64_t LiveSessionHistories();
// The lines a log message becomes (split at line ends).
size_t LogLineCount(std::string_view message);
