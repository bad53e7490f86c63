/*
 * Stores a copy of a session's line and its heading, using the current time when `dt` is left at
 * its default.
 */
#include "service/logs/log_buf.h"

void TLogBuf::Write(std::string_view message, int64_t tick, std::string_view prefix,
                    std::chrono::system_clock::time_point dt) {
  if (message.empty()) return;
  if (dt == std::chrono::system_clock::time_point{}) dt = std::chrono::system_clock::now();
  fEntries.push_back({std::string(message), TLogRec{std::string(prefix), dt, tick}});
}
