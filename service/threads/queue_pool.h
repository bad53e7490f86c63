// Pool of threads for short-lived units of work: every accepted SMTP
// connection, quarantine write, test message or release is a TQueueTask handed
// to an idle pooled thread (TQueueThr). The pool grows on demand and the
// maintenance thread trims it back with KillDeadThreads(). One pool per
// process, owned by the engine.
//
// Lifecycle of a pooled thread: idle (in the idle list, blocked on its event),
// busy (running a task), retired (taken out of the pool, ending on its own and
// reaped - joined and destroyed - by the next RunTask, KillDeadThreads or
// WaitForAllTasks once it has finished), or stopped (told to stop by Shutdown,
// then joined and destroyed by WaitForAllTasks).
// Lifecycle of a task: built by its producer, owned by the pool from RunTask()
// on, destroyed by the thread that ran it - or unrun by RunTask() during
// shutdown, or with its thread if shutdown came before the thread picked it up.
//
// Locking: fCS (recursive, also reachable through Lock()/Unlock()) guards the
// thread lists, the idle times and the shutdown flag. It is held only for list
// operations, never while a task runs or while a thread is joined. Each
// TQueueThr has a task lock that only keeps the task alive while Shutdown()
// calls its Stop(); order is always pool lock, then task lock.
// Blocking: RunTask/KillDeadThreads/Shutdown only wait for the pool lock (and
// for a new thread to start); WaitForAllTasks blocks until every task ended.
// WaitForAllTasks and the destructor must not run on a pooled thread nor
// while the caller holds Lock(): finishing threads need the lock to end.
// Errors: a task that throws is logged with LogError as
// "Thread #:<tid>, Task:<name>[, SID:<sid>], <what> " and its thread lives on.
// RunTask throws std::system_error when no new thread can be created; the task
// is then destroyed unrun.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/threads/simple_thread.h"

class TQueueThr;
class TQueuePool;

class TQueueTask {
 public:
  explicit TQueueTask(std::string name) : fName(std::move(name)) {}
  virtual ~TQueueTask() = default;
  TQueueTask(const TQueueTask&) = delete;
  TQueueTask& operator=(const TQueueTask&) = delete;

  virtual void Run() = 0;
  // Called by TQueuePool::Shutdown() from another thread while Run() may be
  // blocked, e.g. to shut a socket down. It must only signal, never wait: it
  // runs under the pool lock. Run() still learns of the stop by IsTerminated().
  virtual void Stop() {}

  void SetThread(TQueueThr* thr) { fThr = thr; }
  TQueueThr* Thread() const { return fThr; }
  // Whether the running thread has been told to stop; loops of Run() test it.
  bool IsTerminated() const;

  // Kind of task for error lines ("Proxy" for SMTP sessions).
  const std::string& Name() const { return fName; }
  // Session id, empty when the task has none.
  const std::string& SID() const { return fSID; }
  void SetSID(std::string sid) { fSID = std::move(sid); }

 private:
  TQueueThr* fThr = nullptr;
  std::string fName;
  std::string fSID;
};

// A pooled thread: waits without time-out and runs one task per wake-up.
// It runs one nice step below the thread that created the pool (see
// DoStart), so a burst of sessions cannot starve the service's own threads.
class TQueueThr final : public TSimpleThr {
 public:
  // Starts the thread at once; it waits idle until Run().
  explicit TQueueThr(TQueuePool& pool);
  ~TQueueThr() override;

  // Takes the task over, tells it its thread and wakes the thread up. Only
  // for an idle thread, i.e. one the pool has just taken from its idle list.
  void Run(std::unique_ptr<TQueueTask> task);
  // True from Run() until the task has been destroyed.
  bool Busy() const { return fBusy.load(); }

 protected:
  void DoStart() override;
  void DoWork() override;

 private:
  friend class TQueuePool;

  // Calls Stop() of the current task, if any, keeping it alive meanwhile.
  void StopTask() noexcept;

  TQueuePool& fPool;
  std::mutex fTaskLock;  // guards fTask against destruction during StopTask
  std::unique_ptr<TQueueTask> fTask;
  std::atomic<bool> fBusy{false};
  std::chrono::system_clock::time_point fLastUsed;  // guarded by the pool lock
};

class TQueuePool {
 public:
  static constexpr size_t kInitialThreads = 10;
  // KillDeadThreads never trims the idle list below this many threads.
  static constexpr size_t kMinIdleKept = 10;
  // A thread that would make the idle list longer than this retires instead.
  static constexpr size_t kMaxIdle = 9999;
  // How long the oldest idle thread must have been idle to be retired.
  static constexpr std::chrono::seconds kIdleRetireAfter{60};

  explicit TQueuePool(TClockFn clock = SystemClock(), size_t initial = kInitialThreads);
  // Shuts down and waits for all tasks unless that was done already.
  ~TQueuePool();
  TQueuePool(const TQueuePool&) = delete;
  TQueuePool& operator=(const TQueuePool&) = delete;

  // Hands the task to the idle thread that has been idle longest, or to a new
  // thread when none is idle. After Shutdown() the task is destroyed unrun.
  void RunTask(std::unique_ptr<TQueueTask> task);
  // Retires at most one thread: the oldest idle one, when more than
  // kMinIdleKept threads are idle and it has been idle longer than
  // kIdleRetireAfter. The argument is accepted for the caller's sake only.
  void KillDeadThreads(int howMuch = 0);
  // Tells every thread and running task to stop; RunTask drops tasks from now
  // on. Does not wait. Repeated calls do nothing.
  void Shutdown();
  // Shuts down if not done yet, then joins and destroys every thread in pool
  // order, calling reportStatus before each (the service tells its host it is
  // still alive), and finally the retired ones. The pool is empty afterwards.
  void WaitForAllTasks(const std::function<void()>& reportStatus = {});

  void Lock() const { fCS.lock(); }
  void Unlock() const { fCS.unlock(); }

  bool IsShuttingDown() const { return fShuttingDown.load(); }
  // Threads of the pool, retired ones not counted.
  size_t ThreadCount() const;
  // Threads in the idle list.
  size_t IdleCount() const;
  // Threads holding a task that has not been destroyed yet.
  size_t RunningCount() const;

 private:
  friend class TQueueThr;
  using TThreads = std::vector<std::unique_ptr<TQueueThr>>;

  // After a task: back into the idle list, or retire when it is too long.
  void ThreadDone(TQueueThr& thr);
  void RetireLocked(TQueueThr& thr);
  TThreads TakeFinishedLocked();
  int NormalNice() const { return fNormalNice; }

  TClockFn fClock;
  int fNormalNice;  // nice value of the thread that created the pool
  mutable std::recursive_mutex fCS;
  TThreads fThreads;
  std::deque<TQueueThr*> fFreeList;  // idle threads, longest idle first
  TThreads fRetired;                 // ending on their own, not yet joined
  std::atomic<bool> fShuttingDown{false};
};
