/*
 * Drives the queue pool through its visible counters, using tasks whose Run, Stop and destruction
 * bump shared atomics. An injected clock that moves only on Advance lets idle-time trimming be
 * tested without waiting. A gate holds tasks busy, so the pool must add threads beyond its ten.
 * The tests then check reuse order, what happens to tasks after Shutdown, logging of thrown
 * exceptions, and Stop reaching running tasks. They also check the nice value of pooled threads,
 * and that concurrent producers plus trimming run every task exactly once.
 */
#include "service/threads/queue_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Wall clock that only moves when told to; safe from any thread.
class TTestClock {
 public:
  // The returned function reads this clock, which must outlive any pool given it; the fixture
  // declares clock before pool, so the clock is built first and destroyed last.
  TClockFn Fn() {
    return [this] { return fStart + std::chrono::milliseconds(fOffsetMs.load()); };
  }
  void Advance(std::chrono::milliseconds by) { fOffsetMs += by.count(); }

 private:
  const std::chrono::system_clock::time_point fStart = std::chrono::system_clock::now();
  std::atomic<long long> fOffsetMs{0};
};

// One-shot latch with a bounded wait.
class TGate {
 public:
  // The flag is set under the lock before notifying, so a waiter cannot miss it between testing
  // fOpen and sleeping.
  void Open() {
    {
      std::lock_guard<std::mutex> guard(fLock);
      fOpen = true;
    }
    fCond.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> guard(fLock);
    // False if the limit passes while the gate is still closed; once opened, every later Wait
    // returns true at once.
    return fCond.wait_for(guard, limit, [this] { return fOpen; });
  }

 private:
  std::mutex fLock;
  std::condition_variable fCond;
  bool fOpen = false;
};

// Task built from a lambda; reports Run, Stop and destruction through
// counters that outlive it.
class TFnTask final : public TQueueTask {
 public:
  struct TCounters {
    std::atomic<int> runs{0};
    std::atomic<int> stops{0};
    std::atomic<int> destroyed{0};
  };

  // Counters are borrowed and must outlive the task, since its destructor still writes to them.
  TFnTask(std::function<void(TFnTask&)> body, TCounters* counters = nullptr)
      : TQueueTask("Probe"), fBody(std::move(body)), fCounters(counters) {}
  ~TFnTask() override {
    if (fCounters) ++fCounters->destroyed;
  }

  void Run() override {
    if (fCounters) ++fCounters->runs;
    if (fBody) fBody(*this);
  }
  void Stop() override {
    if (fCounters) ++fCounters->stops;
    // Opening the gate wakes a body blocked in stopped.Wait(), which is how tests see Stop reach a
    // running task.
    stopped.Open();
  }

  TGate stopped;  // opened by Stop(), as a blocked socket would be shut down

 private:
  std::function<void(TFnTask&)> fBody;
  TCounters* fCounters;
};

pid_t OwnThreadId(const TFnTask& task) {
  // Zero while the task has no thread, so a zero tid means the body has not run yet.
  return task.Thread() ? task.Thread()->ThreadId() : 0;
}

int CurrentNice() {
  // getpriority can return -1 as a real nice value, so errno is cleared first, and -100, outside
  // the nice range, marks failure.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return nice == -1 && errno != 0 ? -100 : nice;
}

class QueuePoolTest : public ::testing::Test {
 protected:
  // Releases blocked tasks before the pool waits for them, should a test
  // stop early.
  ~QueuePoolTest() override { gate.Open(); }

  std::unique_ptr<TFnTask> Blocking() {
    // Each blocking task keeps its thread running until the fixture's gate opens.
    return std::make_unique<TFnTask>([this](TFnTask&) { gate.Wait(); }, &counters);
  }

  TTestClock clock;
  TGate gate;
  TFnTask::TCounters counters;
  // Declared last so it is destroyed first, while clock, gate and counters, which its tasks and
  // threads use, still exist.
  TQueuePool pool{clock.Fn()};
};

TEST_F(QueuePoolTest, GrowsWhenAllThreadsAreBusyAndTrimsBackToTen) {
  EXPECT_EQ(pool.ThreadCount(), 10u);
  EXPECT_EQ(pool.IdleCount(), 10u);
  EXPECT_EQ(pool.RunningCount(), 0u);

  // Twelve blocked tasks exceed the ten starting threads, so the pool must start two more.
  for (int i = 0; i < 12; ++i) pool.RunTask(Blocking());
  ASSERT_TRUE(WaitUntil([&] { return counters.runs == 12; }));
  EXPECT_EQ(pool.ThreadCount(), 12u);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.RunningCount(), 12u);

  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.IdleCount() == 12; }));
  EXPECT_EQ(pool.RunningCount(), 0u);
  EXPECT_EQ(counters.destroyed, 12);

  pool.KillDeadThreads(1);
  EXPECT_EQ(pool.ThreadCount(), 12u) << "just used";
  clock.Advance(60s);
  pool.KillDeadThreads(1);
  EXPECT_EQ(pool.ThreadCount(), 12u) << "idle exactly 60 s is not yet too long";

  clock.Advance(1ms);
  // With argument 1, each call is expected to trim one idle thread, 12 to 11 to 10, and never
  // below ten.
  for (size_t expected : {11u, 10u, 10u, 10u}) {
    pool.KillDeadThreads(1);
    EXPECT_EQ(pool.ThreadCount(), expected);
    EXPECT_EQ(pool.IdleCount(), expected);
  }

  // The trimmed pool still works.
  pool.RunTask(std::make_unique<TFnTask>(nullptr, &counters));
  EXPECT_TRUE(WaitUntil([&] { return counters.destroyed == 13 && pool.IdleCount() == 10; }));
}

TEST_F(QueuePoolTest, ThreadIdleLongestIsReusedFirst) {
  // Run tasks one after another: each goes to the front idle thread, which
  // then queues up behind the others, so 10 threads take turns.
  std::vector<std::atomic<pid_t>> ranOn(11);
  for (size_t i = 0; i < ranOn.size(); ++i) {
    pool.RunTask(std::make_unique<TFnTask>(
        [&ranOn, i](TFnTask& self) { ranOn[i] = OwnThreadId(self); }, &counters));
    // Waiting for all ten threads to go idle before the next task keeps the handover order fixed.
    ASSERT_TRUE(WaitUntil([&] { return ranOn[i] != 0 && pool.IdleCount() == 10; }));
  }
  std::set<pid_t> firstTen;
  for (size_t i = 0; i < 10; ++i) firstTen.insert(ranOn[i]);
  EXPECT_EQ(firstTen.size(), 10u);
  // The eleventh task returns to the thread that ran the first, the one idle longest.
  EXPECT_EQ(ranOn[10], ranOn[0]);
  EXPECT_EQ(pool.ThreadCount(), 10u);
}

TEST_F(QueuePoolTest, TaskHandedOverAfterShutdownIsDestroyedUnrun) {
  pool.Shutdown();
  EXPECT_TRUE(pool.IsShuttingDown());
  pool.RunTask(std::make_unique<TFnTask>(nullptr, &counters));
  EXPECT_EQ(counters.destroyed, 1) << "destroyed by RunTask itself";
  pool.WaitForAllTasks();
  EXPECT_EQ(counters.runs, 0);
}

TEST_F(QueuePoolTest, ThrowingTaskIsLoggedAndItsThreadLivesOn) {
  struct TCase {
    std::string sid;
    std::function<void()> fail;
    std::string tail;
  };
  // Each tail drops the SID part when the SID is empty, shows "unknown error" for a throw that is
  // not a std::exception, and ends with a space.
  const std::vector<TCase> cases = {
      {"abc", [] { throw std::runtime_error("boom"); }, ", SID:abc, boom "},
      {"", [] { throw std::runtime_error("boom"); }, ", boom "},
      {"abc", [] { throw 42; }, ", SID:abc, unknown error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    TCapturedLog log;
    std::atomic<pid_t> tid{0};
    const int destroyedBefore = counters.destroyed;
    auto task = std::make_unique<TFnTask>(
        [&](TFnTask& self) {
          tid = OwnThreadId(self);
          c.fail();
        },
        &counters);
    task->SetSID(c.sid);
    pool.RunTask(std::move(task));
    // Destruction, not the end of Run, shows the pool is finished with the failed task.
    ASSERT_TRUE(WaitUntil([&] { return counters.destroyed == destroyedBefore + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return pool.IdleCount() == 10; })) << "the thread went idle again";

    EXPECT_TRUE(
        log.Has(TLogKind::Error, "Thread #:" + std::to_string(tid) + ", Task:Probe" + c.tail));
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(pool.ThreadCount(), 10u);
  }

  // Every thread, including the ones that saw a throw, still runs tasks.
  const int runsBefore = counters.runs;
  // Ten blockers fill all ten threads; a thread lost to a throw would make the pool grow past ten.
  for (int i = 0; i < 10; ++i) pool.RunTask(Blocking());
  EXPECT_TRUE(WaitUntil([&] { return counters.runs == runsBefore + 10; }));
  EXPECT_EQ(pool.ThreadCount(), 10u);
}

TEST_F(QueuePoolTest, ShutdownStopsRunningTasksAndWaitEmptiesThePool) {
  // One task blocks until its Stop() is called, the other polls IsTerminated.
  std::atomic<bool> interruptedByStop{false};
  std::atomic<bool> sawTerminated{false};
  // Starts true, so the check fails if the body never writes it.
  std::atomic<bool> terminatedBeforeShutdown{true};
  std::atomic<int> started{0};
  pool.RunTask(std::make_unique<TFnTask>(
      [&](TFnTask& self) {
        terminatedBeforeShutdown = self.IsTerminated();
        ++started;
        interruptedByStop = self.stopped.Wait();
      },
      &counters));
  pool.RunTask(std::make_unique<TFnTask>(
      [&](TFnTask& self) {
        ++started;
        sawTerminated = WaitUntil([&] { return self.IsTerminated(); });
      },
      &counters));
  ASSERT_TRUE(WaitUntil([&] { return started == 2; }));
  EXPECT_FALSE(terminatedBeforeShutdown);
  EXPECT_EQ(pool.RunningCount(), 2u);

  const auto before = std::chrono::steady_clock::now();
  pool.Shutdown();
  int reports = 0;
  pool.WaitForAllTasks([&] { ++reports; });
  // This is well under the 5 s gate and 10 s poll limits, so both tasks ended because they were
  // stopped, not by timing out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);

  EXPECT_TRUE(interruptedByStop);
  EXPECT_TRUE(sawTerminated);
  EXPECT_EQ(counters.stops, 2) << "Stop() reaches each running task once";
  EXPECT_EQ(counters.destroyed, 2);
  // The callback is expected once for each of the ten threads.
  EXPECT_EQ(reports, 10);
  EXPECT_EQ(pool.ThreadCount(), 0u);
  EXPECT_EQ(pool.IdleCount(), 0u);

  // Waiting again, or destroying the pool later, has nothing left to do.
  reports = 0;
  pool.WaitForAllTasks([&] { ++reports; });
  EXPECT_EQ(reports, 0);
}

TEST_F(QueuePoolTest, DestroyingAPoolStopsItsRunningTasks) {
  std::atomic<bool> sawTerminated{false};
  std::atomic<bool> started{false};
  {
    TQueuePool local(clock.Fn());
    local.RunTask(std::make_unique<TFnTask>(
        [&](TFnTask& self) {
          started = true;
          sawTerminated = WaitUntil([&] { return self.IsTerminated(); });
        },
        &counters));
    // The body must be running before the scope ends, so the pool's destructor has a task to stop.
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  }
  EXPECT_TRUE(sawTerminated);
  EXPECT_EQ(counters.destroyed, 1);
}

TEST_F(QueuePoolTest, PooledThreadsRunOneNiceStepBelowThePoolCreator) {
  const int base = CurrentNice();
  ASSERT_NE(base, -100);
  // Nice values top out at 19, so a creator already at 19 expects 19 in pooled threads too.
  const int expected = std::min(base + 1, 19);

  // Nine blockers and the spawner take all ten threads, so the spawner's
  // RunTask starts an eleventh thread from inside a pooled thread; that one
  // must not inherit the spawner's nice value and add another step.
  for (int i = 0; i < 9; ++i) pool.RunTask(Blocking());
  std::atomic<int> spawnerNice{-100};
  std::atomic<int> spawnedNice{-100};
  pool.RunTask(std::make_unique<TFnTask>(
      [&](TFnTask&) {
        spawnerNice = CurrentNice();
        pool.RunTask(
            std::make_unique<TFnTask>([&](TFnTask&) { spawnedNice = CurrentNice(); }, &counters));
      },
      &counters));
  ASSERT_TRUE(WaitUntil([&] { return spawnedNice != -100; }));
  EXPECT_EQ(pool.ThreadCount(), 11u);
  EXPECT_EQ(spawnerNice, expected);
  EXPECT_EQ(spawnedNice, expected);
  EXPECT_EQ(CurrentNice(), base) << "the caller's own priority is untouched";
}

TEST_F(QueuePoolTest, ManyProducersWhileTrimmingRunEveryTaskExactlyOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 750;
  // One counter per task, so a task run twice or never shows in its own slot.
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  std::atomic<bool> producing{true};
  {
    std::jthread trimmer([&] {
      while (producing) {
        // Moving past the 60 s idle limit each round makes trimming race with RunTask for threads
        // that have just gone idle.
        clock.Advance(61s);
        pool.KillDeadThreads(1);
        (void)pool.RunningCount();
        std::this_thread::yield();
      }
    });
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Slots never overlap: producer 2, task 5 writes 2*750+5 = 1505.
          const size_t slot = static_cast<size_t>(p * kPerProducer + i);
          pool.RunTask(
              std::make_unique<TFnTask>([&runs, slot](TFnTask&) { ++runs[slot]; }, &counters));
        }
      });
    }
    producers.clear();  // joins
    producing = false;
  }
  const int total = kProducers * kPerProducer;
  // Every destruction is awaited before Shutdown, so Shutdown does not meet tasks still queued.
  EXPECT_TRUE(WaitUntil([&] { return counters.destroyed == total; }, 10s));
  pool.Shutdown();
  pool.WaitForAllTasks();

  EXPECT_EQ(counters.runs, total);
  EXPECT_EQ(counters.destroyed, total);
  EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto& n) { return n == 1; }));
}

}  // namespace
