/*
 * Keeps the feed in a deque under one mutex. Add appends and trims the oldest entries, and GetJS
 * removes from the front, so each summary is returned to at most one caller.
 */
#include "service/admin/log_sessions.h"

void TLogSessions::Add(const std::string& summary) {
  try {
    const auto now = fClock();
    std::lock_guard<std::mutex> guard(fLock);
    fEntries.emplace_back(summary, now);
    while (fEntries.size() > kMaxEntries) fEntries.pop_front();
  } catch (...) {
    // Out of memory: the panel misses one entry.
  }
}

std::string TLogSessions::GetJS(size_t count) {
  const auto now = fClock();
  std::string joined;
  std::lock_guard<std::mutex> guard(fLock);
  for (size_t i = 0; i < count && !fEntries.empty(); ++i) {
    auto& [text, added] = fEntries.front();
    // A stale entry is removed but not returned, and it still counts toward `count`. A call can
    // therefore return fewer entries than asked even when fresh ones remain.
    if (added + kMaxAge > now) {
      if (!joined.empty()) joined += ',';
      joined += text;
    }
    fEntries.pop_front();
  }
  return "[" + joined + "]";
}

size_t TLogSessions::Size() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fEntries.size();
}
