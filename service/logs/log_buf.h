// Lines of one SMTP session collected in memory, to be written to the session
// log as one group when the session ends (TFileLog::WriteFromBuf), so a busy
// log file shows each session's lines together instead of interleaved.
//
// Threads: a buffer belongs to the one thread that runs its session; it has no
// locking of its own. Nothing blocks. Appending may throw std::bad_alloc only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How a collected line is to be headed when it is finally written: the
// caller's prefix, when the line was produced and the session's tick then.
struct TLogRec {
  std::string Prefix;
  std::chrono::system_clock::time_point DT;
  int64_t Tick = -1;  // milliseconds since the session began; -1 prints "-"
};

struct TLogEntry {
  std::string Text;
  TLogRec Rec;
};

class TLogBuf {
 public:
  using TEntries = std::vector<TLogEntry>;

  // Keeps `message` as it is (it may hold several lines; splitting and cutting
  // happen when it is written). An empty message is ignored. A default `dt`
  // (the clock's epoch) stands for "now".
  void Write(std::string_view message, int64_t tick = -1, std::string_view prefix = {},
             std::chrono::system_clock::time_point dt = {});

  size_t Count() const { return fEntries.size(); }
  bool Empty() const { return fEntries.empty(); }
  void Clear() { fEntries.clear(); }

  const TLogEntry& operator[](size_t index) const { return fEntries[index]; }
  TEntries::const_iterator begin() const { return fEntries.begin(); }
  TEntries::const_iterator end() const { return fEntries.end(); }

 private:
  TEntries fEntries;
};
