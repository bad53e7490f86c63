/*
 * Appends timestamped log lines to one file per day in "<base>/<service>/", named
 * "<prefix>-YYYY-MM-DD.txt", and also keeps the most recent lines in an in-memory ring. Write and
 * WriteFromBuf build a block under fCS. They stamp it (StampFor), put a header before every line
 * (BuildHeader, AppendLines), then FlushBlock adds the block to the ring under fCSBuf and writes
 * it, opening the day's file when needed. Every instance links itself into a process-wide registry
 * so that CloseStaleLogs and TakeAway can reach all open files. Locks are taken in the order
 * registry, then fCS, then fCSBuf.
 */
#include "service/logs/file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace {

// The registry is an intrusive list headed by a trivially destructible
// pointer, so it is usable during static destruction whatever the order.
constinit std::mutex gRegistryLock;
// Each constructor pushes itself at the head of this list and each destructor unlinks itself, both
// under gRegistryLock.
constinit TFileLog* gRegistryHead = nullptr;

// Group-readable, not world-readable: session lines carry addresses.
constexpr mode_t kFileMode = 0640;

std::string WithSlash(std::string_view folder) {
  std::string result(folder);
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

void CreateFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows when the file is opened
}

void AppendNumber(std::string& out, int64_t value) {
  // -1 is written as "-", e.g. a session id of -1 shows as "-" in the header.
  if (value == -1) {
    out += '-';
    return;
  }
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

TFileLog::TFileLog(std::string_view serviceName, std::string_view basePath, std::string_view prefix,
                   TClockFn clock)
    : fPrefix(prefix.empty() ? std::string() : std::string(prefix) + "-"),
      fServiceDir(WithSlash(serviceName)),
      fClock(std::move(clock)),
      fBasePath(WithSlash(basePath) + fServiceDir),
      fBuf(kBufLines) {
  // Errors are ignored here; OpenFor retries the folder on ENOENT.
  CreateFolder(fBasePath);
  std::lock_guard<std::mutex> guard(gRegistryLock);
  fRegNext = gRegistryHead;
  if (fRegNext) fRegNext->fRegPrev = this;
  gRegistryHead = this;
}

TFileLog::~TFileLog() {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  if (fRegPrev) {
    fRegPrev->fRegNext = fRegNext;
  } else {
    gRegistryHead = fRegNext;
  }
  if (fRegNext) fRegNext->fRegPrev = fRegPrev;
}

void TFileLog::CloseStaleLogs() {
  std::lock_guard<std::mutex> guard(gRegistryLock);
  for (TFileLog* log = gRegistryHead; log; log = log->fRegNext) log->CloseLog();
}

bool TFileLog::TakeAway(const std::string& path, const std::string& newPath) {
  // Every log's lock, taken in registry order under the registry lock (as
  // CloseStaleLogs does), so no writer has the file open or opens it while
  // it moves. Writers hold one log lock at a time, so this cannot deadlock.
  std::lock_guard<std::mutex> guard(gRegistryLock);
  std::vector<std::unique_lock<std::mutex>> locks;
  for (TFileLog* log = gRegistryHead; log; log = log->fRegNext) {
    locks.emplace_back(log->fCS);
    // Forcing fPrevDay to 0 makes the next write reopen, which creates a fresh file at `path`.
    // Returns whether the rename succeeded.
    if (log->fFile.Valid() && log->fPath == path) {
      log->CloseFile();
      log->fPrevDay = 0;
    }
  }
  return ::rename(path.c_str(), newPath.c_str()) == 0;
}

void TFileLog::Write(std::string_view message, int sid, pugi::xml_node history,
                     std::string_view prefix, int64_t tick) {
  // An empty message writes nothing, not even a header line.
  if (message.empty()) return;
  std::string historyText;
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> guard(fCS);
    const TStamp& stamp = StampFor(fClock());
    BuildHeader(stamp, sid, tick, prefix);
    fBlock.clear();
    AppendLines(message);
    failure = FlushBlock(stamp);
    // The block is copied under the lock but attached to `history` only after release, so XML work
    // never holds up other writers. A file error is rethrown only after the ring and the history
    // already got the block.
    if (history) historyText = fBlock;
  }
  if (history) history.append_child("l").text().set(historyText.c_str());
  if (failure) std::rethrow_exception(failure);
}

void TFileLog::Error(std::string_view message, int sid, int64_t tick) {
  Write(std::string("!Error: ").append(message), sid, {}, {}, tick);
}

void TFileLog::Warning(std::string_view message, int sid, int64_t tick) {
  Write(std::string("!Warning: ").append(message), sid, {}, {}, tick);
}

void TFileLog::WriteFromBuf(const TLogBuf& buf, int sid, pugi::xml_node history) {
  std::vector<std::string> historyBlocks;
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> guard(fCS);
    fBlock.clear();
    TStamp blockStamp;  // the day the collected block belongs to
    // Each flush writes the lines collected for one day. Only the first error is kept, and later
    // blocks are still attempted.
    const auto flush = [&] {
      std::exception_ptr error = FlushBlock(blockStamp);
      if (error && !failure) failure = error;
      if (history) historyBlocks.push_back(fBlock);
      fBlock.clear();
    };
    for (const TLogEntry& entry : buf) {
      if (entry.Text.empty()) continue;
      const TStamp& stamp = StampFor(entry.Rec.DT);
      // A day change between entries flushes first, so every line lands in the file of its own
      // entry's date, not the current date.
      if (!fBlock.empty() && stamp.DayKey != blockStamp.DayKey) flush();
      blockStamp = stamp;
      BuildHeader(stamp, sid, entry.Rec.Tick, entry.Rec.Prefix);
      AppendLines(entry.Text);
    }
    if (!fBlock.empty()) flush();
  }
  for (const std::string& block : historyBlocks) {
    history.append_child("l").text().set(block.c_str());
  }
  if (failure) std::rethrow_exception(failure);
}

std::string TFileLog::GetBuf(int64_t previousPos, int64_t* nextPos) const {
  std::lock_guard<std::mutex> guard(fCSBuf);
  if (nextPos) *nextPos = fBufPos;
  const int64_t held = std::min<int64_t>(fBufPos, kBufLines);
  // Compared before subtracting so a wild position cannot overflow.
  const int64_t first = std::max(previousPos, fBufPos - held);
  if (first >= fBufPos) return {};
  size_t size = 0;
  for (int64_t n = first; n < fBufPos; ++n) size += fBuf[n % kBufLines].size() + 1;
  std::string result;
  result.reserve(size);
  for (int64_t n = first; n < fBufPos; ++n) {
    result += fBuf[n % kBufLines];
    result += '\n';
  }
  return result;
}

int64_t TFileLog::BufPos() const {
  std::lock_guard<std::mutex> guard(fCSBuf);
  return fBufPos;
}

void TFileLog::CloseLog() {
  std::lock_guard<std::mutex> guard(fCS);
  if (!fFile.Valid()) return;
  // Called from CloseStaleLogs: it closes only when the clock's day differs from the open file's
  // day, so a file for today stays open.
  if (StampFor(fClock()).DayKey != fPrevDay) CloseFile();
}

void TFileLog::Reset() {
  std::lock_guard<std::mutex> guard(fCS);
  CloseFile();
}

void TFileLog::SetBasePath(std::string_view folder) {
  std::lock_guard<std::mutex> guard(fCS);
  fBasePath = WithSlash(folder) + fServiceDir;
  CreateFolder(fBasePath);
  CloseFile();
}

std::string TFileLog::BasePath() const {
  std::lock_guard<std::mutex> guard(fCS);
  return fBasePath;
}

bool TFileLog::IsOpen() const {
  std::lock_guard<std::mutex> guard(fCS);
  return fFile.Valid();
}

const TFileLog::TStamp& TFileLog::StampFor(std::chrono::system_clock::time_point when) {
  const time_t sec =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  // Cached per whole second, so lines written within one second reuse the formatted text.
  if (fStampValid && sec == fStamp.Sec) return fStamp;
  struct tm local {};
  // If the conversion fails, zeroed fields yield year 1900, month 1, day 0.
  if (!::localtime_r(&sec, &local)) local = {};
  fStamp.Sec = sec;
  fStamp.Year = local.tm_year + 1900;
  fStamp.Month = local.tm_mon + 1;
  fStamp.Day = local.tm_mday;
  // DayKey is YYYYMMDD as a number, so a change of day, month or year always changes it.
  fStamp.DayKey = fStamp.Year * 10000 + fStamp.Month * 100 + fStamp.Day;
  const int len =
      std::snprintf(fStamp.Text, sizeof fStamp.Text, "%.2d-%.2d-%.2d %.2d:%.2d:%.2d\t", fStamp.Year,
                    fStamp.Month, fStamp.Day, local.tm_hour, local.tm_min, local.tm_sec);
  // The text ends in a tab. Len is clamped to the buffer in case snprintf reports a truncated
  // length.
  fStamp.Len = len > 0 ? std::min<size_t>(static_cast<size_t>(len), sizeof fStamp.Text - 1) : 0;
  fStampValid = true;
  return fStamp;
}

void TFileLog::BuildHeader(const TStamp& stamp, int sid, int64_t tick, std::string_view prefix) {
  fHeader.assign(stamp.Text, stamp.Len);
  // In short mode the header is only the timestamp; otherwise it adds session id, tick and the
  // optional prefix, separated by tabs.
  if (IsShort.load(std::memory_order_relaxed)) return;
  AppendNumber(fHeader, sid);
  fHeader += '\t';
  AppendNumber(fHeader, tick);
  fHeader += '\t';
  if (!prefix.empty()) {
    fHeader += prefix;
    fHeader += ' ';
  }
}

// Every line gets its own copy of the header and is cut to kMaxLineLen bytes. CRLF, a lone CR and
// a lone LF each end a line; "a\n\nb" gives three lines, the middle one empty, while a trailing
// break adds no empty line.
void TFileLog::AppendLines(std::string_view message) {
  size_t pos = 0;
  while (pos < message.size()) {
    // A plain scan: find_first_of tests each byte with a call per byte.
    size_t end = pos;
    while (end < message.size() && message[end] != '\r' && message[end] != '\n') ++end;
    fBlock += fHeader;
    fBlock.append(message.data() + pos, std::min(end - pos, kMaxLineLen));
    fBlock += "\r\n";
    if (end == message.size()) break;
    const bool crlf = message[end] == '\r' && end + 1 < message.size() && message[end + 1] == '\n';
    pos = end + (crlf ? 2 : 1);
  }
}

std::exception_ptr TFileLog::FlushBlock(const TStamp& stamp) {
  // The ring is updated before the file is touched, so the ring keeps the lines even when opening
  // or writing fails.
  AddToRing(fBlock);
  try {
    if (stamp.DayKey != fPrevDay || !fFile.Valid()) OpenFor(stamp);
    WriteBlock();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void TFileLog::OpenFor(const TStamp& stamp) {
  CloseFile();
  char date[48];
  std::snprintf(date, sizeof date, "%.2d-%.2d-%.2d.txt", stamp.Year, stamp.Month, stamp.Day);
  fPath = fBasePath + fPrefix + date;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  // O_APPEND makes every write go to the end even if another process appends to the same file.
  int fd = ::open(fPath.c_str(), kFlags, kFileMode);
  if (fd < 0 && errno == ENOENT) {
    // The folder went away (or could not be made before): make it now.
    CreateFolder(fBasePath);
    fd = ::open(fPath.c_str(), kFlags, kFileMode);
  }
  if (fd < 0) {
    throw std::runtime_error("cannot open log file '" + fPath + "': " + std::strerror(errno));
  }
  fFile.Reset(fd);
  fPrevDay = stamp.DayKey;
}

void TFileLog::WriteBlock() {
  size_t done = 0;
  // Loops over partial writes and retries on EINTR; any other error throws with the path.
  while (done < fBlock.size()) {
    const ssize_t n = ::write(fFile.Get(), fBlock.data() + done, fBlock.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write log file '" + fPath + "': " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

void TFileLog::CloseFile() {
  fFile.Reset();
  // Resetting fPrevDay forces the next FlushBlock to call OpenFor.
  fPrevDay = 0;
}

void TFileLog::AddToRing(std::string_view block) {
  std::lock_guard<std::mutex> guard(fCSBuf);
  // Lines hold no CR (the splitting removed them), so each CR starts "\r\n".
  size_t pos = 0;
  // Each "\r\n"-ended line of the block takes one slot, overwriting the oldest once fBufPos passes
  // kBufLines.
  while (pos < block.size()) {
    const size_t end = block.find('\r', pos);
    // assign() keeps the slot's capacity: a full ring allocates nothing more.
    fBuf[static_cast<size_t>(fBufPos % kBufLines)].assign(block.data() + pos, end - pos);
    ++fBufPos;
    pos = end + 2;
  }
}
