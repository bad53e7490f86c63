#include "service/threads/queue_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "common/log_sink.h"

namespace {

constexpr int kLowestNice = 19;

// getpriority may legitimately return -1, so failure is told by errno.
int CurrentNice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return nice == -1 && errno != 0 ? 0 : nice;
}

}  // namespace

bool TQueueTask::IsTerminated() const {
  return fThr != nullptr && fThr->Terminated();
}

TQueueThr::TQueueThr(TQueuePool& pool) : TSimpleThr(kInfinite), fPool(pool) {
  fLastUsed = fPool.fClock();
  Start();
}

TQueueThr::~TQueueThr() {
  StopAndWait();
}

void TQueueThr::Run(std::unique_ptr<TQueueTask> task) {
  task->SetThread(this);
  {
    std::lock_guard<std::mutex> guard(fTaskLock);
    fTask = std::move(task);
  }
  fBusy.store(true);
  Wakeup();
}

void TQueueThr::DoStart() {
  // On Linux a nice value set for a thread id applies to that thread alone.
  // The target is taken from the pool's creator, not from this thread's
  // inherited value: a thread started by RunTask from inside a task would
  // otherwise end up one step lower than its creator, and so on. Raising a
  // nice value needs no privilege; lowering it would, so it is never lowered.
  const int target = std::min(fPool.NormalNice() + 1, kLowestNice);
  if (CurrentNice() < target) {
    // Failure only leaves the thread at normal priority.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(ThreadId()), target);
  }
}

void TQueueThr::DoWork() {
  TQueueTask* task = nullptr;
  {
    std::lock_guard<std::mutex> guard(fTaskLock);
    task = fTask.get();
  }
  if (task == nullptr) return;  // a wake-up without a task: still idle

  bool failed = true;
  std::string error;
  try {
    task->Run();
    failed = false;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  if (failed) {
    const std::string sid = task->SID().empty() ? std::string() : ", SID:" + task->SID();
    LogError("Thread #:" + std::to_string(ThreadId()) + ", Task:" + task->Name() + sid + ", " +
             error + " ");
  }

  std::unique_ptr<TQueueTask> done;
  {
    std::lock_guard<std::mutex> guard(fTaskLock);
    done = std::move(fTask);
  }
  done.reset();  // outside the task lock: a slow destructor must not hold up Shutdown
  fBusy.store(false);

  fPool.ThreadDone(*this);
}

void TQueueThr::StopTask() noexcept {
  std::lock_guard<std::mutex> guard(fTaskLock);
  if (!fTask) return;
  try {
    fTask->Stop();
  } catch (...) {
    // The thread has been told to stop already; the task learns of it anyway.
  }
}

TQueuePool::TQueuePool(TClockFn clock, size_t initial)
    : fClock(std::move(clock)), fNormalNice(CurrentNice()) {
  std::lock_guard<std::recursive_mutex> guard(fCS);
  fThreads.reserve(initial);
  for (size_t i = 0; i < initial; ++i) {
    fThreads.push_back(std::make_unique<TQueueThr>(*this));
    fFreeList.push_back(fThreads.back().get());
  }
}

TQueuePool::~TQueuePool() {
  WaitForAllTasks();
}

void TQueuePool::RunTask(std::unique_ptr<TQueueTask> task) {
  if (!task) return;
  TThreads finished;
  {
    std::lock_guard<std::recursive_mutex> guard(fCS);
    if (!fShuttingDown.load()) {
      finished = TakeFinishedLocked();
      TQueueThr* thr = nullptr;
      if (!fFreeList.empty()) {
        thr = fFreeList.front();
        fFreeList.pop_front();
      } else {
        auto fresh = std::make_unique<TQueueThr>(*this);
        thr = fresh.get();
        fThreads.push_back(std::move(fresh));
      }
      thr->Run(std::move(task));
    }
  }
  // Anything left - an unrun task during shutdown, reaped threads - dies
  // here, outside the pool lock.
  task.reset();
}

void TQueuePool::KillDeadThreads(int /*howMuch*/) {
  TThreads finished;
  std::lock_guard<std::recursive_mutex> guard(fCS);
  finished = TakeFinishedLocked();
  if (fShuttingDown.load() || fFreeList.size() <= kMinIdleKept) return;
  TQueueThr* oldest = fFreeList.front();
  if (fClock() - oldest->fLastUsed <= kIdleRetireAfter) return;
  fFreeList.pop_front();
  RetireLocked(*oldest);
}

void TQueuePool::Shutdown() {
  std::lock_guard<std::recursive_mutex> guard(fCS);
  if (fShuttingDown.exchange(true)) return;
  for (auto& thr : fThreads) {
    // Terminated first, so a task woken by its Stop() already sees it.
    try {
      thr->Stop();
    } catch (...) {
      // Stopping is best effort; WaitForAllTasks joins the thread either way.
    }
    thr->StopTask();
  }
}

void TQueuePool::WaitForAllTasks(const std::function<void()>& reportStatus) {
  Shutdown();
  TThreads threads;
  TThreads retired;
  {
    std::lock_guard<std::recursive_mutex> guard(fCS);
    // Stopped threads never come back to the lists (ThreadDone checks
    // Terminated under this lock), so they can be joined outside it.
    threads.swap(fThreads);
    retired.swap(fRetired);
    fFreeList.clear();
  }
  for (auto& thr : threads) {
    if (reportStatus) reportStatus();
    thr.reset();
  }
  retired.clear();
}

size_t TQueuePool::ThreadCount() const {
  std::lock_guard<std::recursive_mutex> guard(fCS);
  return fThreads.size();
}

size_t TQueuePool::IdleCount() const {
  std::lock_guard<std::recursive_mutex> guard(fCS);
  return fFreeList.size();
}

size_t TQueuePool::RunningCount() const {
  std::lock_guard<std::recursive_mutex> guard(fCS);
  return static_cast<size_t>(
      std::count_if(fThreads.begin(), fThreads.end(), [](const auto& thr) { return thr->Busy(); }));
}

void TQueuePool::ThreadDone(TQueueThr& thr) {
  std::lock_guard<std::recursive_mutex> guard(fCS);
  if (thr.Terminated()) return;
  if (fFreeList.size() > kMaxIdle) {
    RetireLocked(thr);
    return;
  }
  thr.fLastUsed = fClock();
  fFreeList.push_back(&thr);
}

void TQueuePool::RetireLocked(TQueueThr& thr) {
  auto it = std::find_if(fThreads.begin(), fThreads.end(),
                         [&thr](const auto& owned) { return owned.get() == &thr; });
  if (it == fThreads.end()) return;
  fRetired.push_back(std::move(*it));
  fThreads.erase(it);
  thr.Stop();
}

TQueuePool::TThreads TQueuePool::TakeFinishedLocked() {
  TThreads finished;
  if (fRetired.empty()) return finished;
  auto ending = std::stable_partition(fRetired.begin(), fRetired.end(),
                                      [](const auto& thr) { return !thr->Finished(); });
  finished.assign(std::make_move_iterator(ending), std::make_move_iterator(fRetired.end()));
  fRetired.erase(ending, fRetired.end());
  return finished;
}
