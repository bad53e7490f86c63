// Plain-text daily log files: the system, script and delivery logs and the
// session log. Each object writes "<folder><prefix>yyyy-mm-dd.txt" for the
// current local day, switching files at midnight on the first line of the new
// day, and keeps the last 500 lines it wrote in memory so the control panel
// can follow the log remotely (GetBuf/BufPos). A session's lines may also be
// collected in a TLogBuf and written as one group when the session ends.
//
// Threads: every log is written by many threads at once. Writing and switching
// files are serialised by one lock per log; the in-memory ring has a lock of
// its own, so following a log never waits for file output. The session's
// history element passed to Write/WriteFromBuf is filled after the file lock
// is released; it belongs to the calling session's thread. Every object sits
// in a process-wide list (its own lock) from construction to destruction, so
// the maintenance thread can close finished daily files (CloseStaleLogs).
//
// Blocking: Write and WriteFromBuf block on write(2) to the log file (no sync
// to disk) and on other writers of the same log. GetBuf and BufPos only copy.
//
// Errors: a file that cannot be created, opened or written raises
// std::runtime_error (path and system error text) to the writer. The lines are
// in the ring and the history element all the same, and the next line tries
// the file again. Nothing here writes to the process-wide log sink, because
// the system log is usually that sink.
#pragma once

#include <pugixml.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "service/logs/log_buf.h"

class TFileLog {
 public:
  static constexpr size_t kBufLines = 500;    // lines kept for remote following
  static constexpr size_t kMaxLineLen = 127;  // bytes of a line that are kept

  // Files go to `basePath` (a trailing "/" is added when missing), or to its
  // subfolder `serviceName` when that is not empty; the folder is created
  // when missing (a failure shows at the first line). `prefix` is put before
  // the date in the file name, followed by "-" when not empty.
  TFileLog(std::string_view serviceName, std::string_view basePath, std::string_view prefix,
           TClockFn clock = SystemClock());
  ~TFileLog();
  TFileLog(const TFileLog&) = delete;
  TFileLog& operator=(const TFileLog&) = delete;

  // Writes `message`, split into lines at CR, LF or CR LF (a final line break
  // adds no empty line; empty lines between breaks are kept), each line cut to
  // kMaxLineLen bytes and headed with the local time, the session number and
  // the session's tick ("-" for -1) and `prefix` plus a space when not empty.
  // All lines of one call reach the file in one write, so they stay together.
  // When `history` is not null, the written block is appended to it as the
  // text of a child element "l". An empty message writes nothing.
  void Write(std::string_view message, int sid = -1, pugi::xml_node history = {},
             std::string_view prefix = {}, int64_t tick = -1);
  void Error(std::string_view message, int sid = -1, int64_t tick = -1);    // "!Error: "
  void Warning(std::string_view message, int sid = -1, int64_t tick = -1);  // "!Warning: "

  // Writes a session's collected lines in order, each with its own time, tick
  // and prefix and the given session number. Lines go to the file of their
  // own day; `history` gets one "l" element per file the group touched.
  void WriteFromBuf(const TLogBuf& buf, int sid = -1, pugi::xml_node history = {});

  // The lines added since position `previousPos` (at most the kBufLines held),
  // each followed by "\n", with their headers; "" when nothing is new. Store
  // `*nextPos` (or BufPos()) as the next call's `previousPos`; `nextPos`
  // matches the text returned, BufPos() may already have moved on.
  std::string GetBuf(int64_t previousPos, int64_t* nextPos = nullptr) const;
  int64_t BufPos() const;  // lines ever added to the ring

  // Closes the file when the local day has changed since it was opened, so a
  // finished daily file is not held open until the next line arrives.
  void CloseLog();
  // Closes the file and forgets its day: the next line chooses its file afresh.
  void Reset();
  // Moves the log to another folder (the service subfolder is kept), creates
  // it and Resets.
  void SetBasePath(std::string_view folder);
  std::string BasePath() const;
  bool IsOpen() const;

  // CloseLog on every log of the process.
  static void CloseStaleLogs();
  // Moves the file `path` to `newPath` while no log of the process writes:
  // a log holding it open closes it first, and the next line for that day
  // starts a new file. False (errno set) when the rename failed.
  static bool TakeAway(const std::string& path, const std::string& newPath);

  // Lines carry the time stamp only: no session number, tick or prefix.
  std::atomic<bool> IsShort{false};

 private:
  // Local time of one second, with the date-time part of the header ready.
  struct TStamp {
    time_t Sec = 0;
    int Year = 0;
    int Month = 0;
    int Day = 0;
    int DayKey = 0;  // yyyymmdd
    char Text[64] = {};
    size_t Len = 0;
  };

  // All below run with fCS held.
  const TStamp& StampFor(std::chrono::system_clock::time_point when);
  void BuildHeader(const TStamp& stamp, int sid, int64_t tick, std::string_view prefix);
  void AppendLines(std::string_view message);
  std::exception_ptr FlushBlock(const TStamp& stamp);
  void OpenFor(const TStamp& stamp);
  void WriteBlock();
  void CloseFile();
  void AddToRing(std::string_view block);  // takes fCSBuf

  const std::string fPrefix;
  const std::string fServiceDir;  // service name plus "/", or empty
  const TClockFn fClock;

  mutable std::mutex fCS;  // guards everything down to fBlock
  std::string fBasePath;
  std::string fPath;
  int fPrevDay = 0;  // yyyymmdd of the open file; 0 = no file chosen yet
  TUniqueFd fFile;
  TStamp fStamp;  // cache: localtime_r at most once per second
  bool fStampValid = false;
  std::string fHeader;  // reused so a line costs no allocation
  std::string fBlock;

  mutable std::mutex fCSBuf;      // guards the ring
  std::vector<std::string> fBuf;  // circular; line n sits at n % kBufLines
  int64_t fBufPos = 0;

  // Process-wide list of logs, under the registry lock.
  TFileLog* fRegPrev = nullptr;
  TFileLog* fRegNext = nullptr;
};
