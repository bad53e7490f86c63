// Base of every long-lived worker thread of the service: a thread that runs a
// start step once, then a periodic step each time it is woken or its interval
// passes, then an end step once it has been told to stop.
//
// Construction does not start the thread, because the thread calls virtual
// steps and must not see a half-built object. Two rules follow for a subclass:
//   * the most-derived constructor calls Start() as its last statement, and
//   * the most-derived destructor calls StopAndWait() first, so the thread has
//     ended before any member it uses is destroyed.
// TStartedThr<T> below applies both rules to any T, so T itself needs neither.
// The object must be destroyed by another thread than its own (the queue pool
// hands retired threads to a later caller for that).
//
// Threads: Start() is called by the owner; Wakeup(), Stop(), StopAndWait(),
// Terminated() and ThreadId() may be called from any thread. The wake-up
// event has its own mutex; no other lock is held while a step runs.
// Blocking: StopAndWait() blocks until the current step returns; Start()
// blocks only until the new thread has published its system id.
// Errors: an exception escaping a step is logged with LogError as
// "Thread #:<tid>: <what>" and the thread goes on with its next step, so one
// failing pass of a periodic job never takes the process down. A subclass that
// cannot work after a failed start step should Stop() itself there.
// Start() throws std::system_error when no thread can be created.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "common/event.h"

class TSimpleThr {
 public:
  // Interval value that waits for a wake-up without time-out.
  static constexpr uint32_t kInfinite = TEvent::kInfinite;

  explicit TSimpleThr(uint32_t waitForMs = kInfinite);
  virtual ~TSimpleThr();
  TSimpleThr(const TSimpleThr&) = delete;
  TSimpleThr& operator=(const TSimpleThr&) = delete;

  // Launches the thread; further calls do nothing.
  void Start();

  // Runs the periodic step as soon as the current one (if any) returns.
  // Wake-ups that arrive during a step collapse into one further pass.
  void Wakeup();
  // Marks the thread terminated and wakes it; overrides that interrupt a
  // blocking step must call this too. Does not wait.
  virtual void Stop();
  // Stop() and then wait for the thread to end. Safe to call repeatedly and
  // from several threads. Called on the thread itself it only stops, since a
  // thread cannot wait for its own end.
  void StopAndWait();

  bool Terminated() const { return fTerminated.load(); }
  // True once the end step has returned: joining is then immediate.
  bool Finished() const { return fFinished.load(); }
  // System (gettid) id of the thread; 0 before Start().
  pid_t ThreadId() const { return fTid.load(); }

  uint32_t WaitFor() const { return fWaitFor.load(); }
  // Takes effect from the next wait on.
  void SetWaitFor(uint32_t ms) { fWaitFor.store(ms); }

 protected:
  virtual void DoStart() = 0;
  virtual void DoWork() = 0;
  virtual void DoEnd() {}

 private:
  void Body();
  template <class F>
  void RunStep(F&& step);

  // Auto-reset: a wake-up that arrives before the wait is not lost, and the
  // wait that sees it clears it.
  TEvent fEvent{false};
  std::atomic<uint32_t> fWaitFor;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::atomic<pid_t> fTid{0};
  std::mutex fJoinLock;  // std::thread::join must not run twice at once
  std::thread fThread;
};

// Starts T once it is fully built and stops it before any of T is destroyed:
//   auto thr = std::make_unique<TStartedThr<TMaintenanceThr>>(args...);
template <class T>
class TStartedThr final : public T {
 public:
  template <class... A>
  explicit TStartedThr(A&&... args) : T(std::forward<A>(args)...) {
    this->Start();
  }
  ~TStartedThr() override { this->StopAndWait(); }
};
