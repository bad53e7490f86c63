// The keep-alive thread: while a session runs its message script, which may
// call slow scanners, its upstream connection hears "NOOP" every interval so
// that the server does not drop it for idleness. The session registers the
// task before the script and removes it afterwards; it then reads exactly one
// reply for every NOOP sent (TProxyTask::EndKeepAlive), so that no late NOOP
// answer is taken for the answer to a later command. The client hears
// nothing meanwhile.
//
// A pass runs every second. A NOOP is sent without waiting: one that cannot go
// out now waits for the next pass and is not counted; one that went out in
// part is finished first (by the next pass, or by the session when it takes
// the task back).
//
// Threads: Add and Remove are called from pool threads. The pass holds the
// lock while it writes, so after Remove returns the session alone uses its
// upstream socket again; since no write waits, Remove never waits long.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "service/threads/simple_thread.h"

class TProxyTask;

class TNOOPThr : public TSimpleThr {
 public:
  static constexpr uint32_t kPassMs = 1000;

  // `intervalSec` between NOOPs on one connection; 0 or less: every pass.
  explicit TNOOPThr(int intervalSec);
  ~TNOOPThr() override;

  // Ignored once the thread has been told to stop. Sets the task's
  // NoopCount to 0 and IsNOOPing.
  void Add(TProxyTask& task);
  // Clears IsNOOPing; the task's socket is the session's again.
  void Remove(TProxyTask& task);

 protected:
  void DoStart() override {}
  void DoWork() override;

 private:
  bool Due(const TProxyTask& task, std::chrono::steady_clock::time_point now) const;
  void Feed(TProxyTask& task, std::chrono::steady_clock::time_point now);

  const int64_t fIntervalMs;
  std::mutex fCS;
  std::vector<TProxyTask*> fTasks;
};
