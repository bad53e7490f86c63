#include "service/proxy/noop_thread.h"

#include <algorithm>
#include <string_view>

#include "service/proxy/proxy_task.h"

namespace {

constexpr std::string_view kNoop = "NOOP\r\n";

}  // namespace

TNOOPThr::TNOOPThr(int intervalSec)
    : TSimpleThr(kPassMs), fIntervalMs(int64_t{intervalSec} * 1000) {}

TNOOPThr::~TNOOPThr() {
  StopAndWait();
}

void TNOOPThr::Add(TProxyTask& task) {
  if (Terminated()) return;
  std::lock_guard guard(fCS);
  task.NoopCount = 0;
  task.NoopUnsent = 0;
  // The connection has just been used (the last command of the envelope).
  task.LastNoopAt = std::chrono::steady_clock::now();
  fTasks.push_back(&task);
  task.IsNOOPing = true;
}

void TNOOPThr::Remove(TProxyTask& task) {
  std::lock_guard guard(fCS);
  std::erase(fTasks, &task);
  task.IsNOOPing = false;
}

// Passes come about a second apart, so a NOOP goes out at the pass nearest to
// its due time rather than at the first pass after it: a server that drops a
// connection idle for a little more than the interval keeps it.
bool TNOOPThr::Due(const TProxyTask& task, std::chrono::steady_clock::time_point now) const {
  if (fIntervalMs <= 0) return true;
  const int64_t since =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - task.LastNoopAt).count();
  return since + int64_t{kPassMs} / 2 >= fIntervalMs;
}

void TNOOPThr::Feed(TProxyTask& task, std::chrono::steady_clock::time_point now) {
  if (task.NoopUnsent == 0 && !Due(task, now)) return;
  const std::string_view piece =
      task.NoopUnsent > 0 ? kNoop.substr(kNoop.size() - task.NoopUnsent) : kNoop;
  size_t sent = 0;
  if (!task.ServerSock().TrySend(piece, sent)) return;  // the session finds out itself
  if (sent == 0) return;
  if (sent < piece.size()) {
    task.NoopUnsent = piece.size() - sent;
    return;
  }
  task.NoopUnsent = 0;
  ++task.NoopCount;
  task.LastNoopAt = now;
}

void TNOOPThr::DoWork() {
  std::lock_guard guard(fCS);
  const auto now = std::chrono::steady_clock::now();
  for (TProxyTask* task : fTasks) {
    if (Terminated()) return;
    Feed(*task, now);
  }
}
