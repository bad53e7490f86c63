// The feed of recently finished SMTP sessions for the control panel's live
// page: summaries in arrival order, at most kMaxEntries; each is handed to one
// caller only, and one older than kMaxAge is dropped unseen.
//
// Threads: any thread; one mutex. Add never throws.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "service/admin/gui_sessions.h"
#include "service/admin/session_feed.h"

class TLogSessions final : public ISessionFeed {
 public:
  static constexpr size_t kMaxEntries = 100;
  static constexpr std::chrono::minutes kMaxAge{15};

  explicit TLogSessions(TAdminClock clock = std::chrono::system_clock::now)
      : fClock(std::move(clock)) {}

  void Add(const std::string& summary) override;
  // Takes up to `count` of the oldest entries: "[" + the fresh ones joined
  // with "," + "]".
  std::string GetJS(size_t count);
  size_t Size() const;

 private:
  TAdminClock fClock;
  mutable std::mutex fLock;
  std::deque<std::pair<std::string, std::chrono::system_clock::time_point>> fEntries;
};
