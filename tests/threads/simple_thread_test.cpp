/*
 * Tests the simple thread base through a probe subclass that counts its start, periodic and end
 * steps and can throw from one of them. A plain TProbeThr waits for Start(), while the TStartedThr
 * form is expected to be running once built. The tests cover the wait interval, where kInfinite
 * runs a periodic step only on Wakeup, and repeated and self-issued StopAndWait. They also cover
 * error logging that leaves the thread going, and a Stop override that interrupts a blocking step.
 */
#include "service/threads/simple_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

enum class TStep { None, Start, Work, End };

// Counts its steps; optionally throws from one of them.
class TProbeThr : public TSimpleThr {
 public:
  explicit TProbeThr(uint32_t waitFor, TStep throwIn = TStep::None)
      : TSimpleThr(waitFor), fThrowIn(throwIn) {}

  std::atomic<int> starts{0};
  std::atomic<int> works{0};
  std::atomic<int> ends{0};
  std::atomic<pid_t> startTid{0};
  std::function<void(TProbeThr&)> onWork;  // set before Start()

 protected:
  void DoStart() override {
    // Recorded inside the step to show it runs on the thread ThreadId() reports.
    startTid = ::gettid();
    ++starts;
    if (fThrowIn == TStep::Start) throw std::runtime_error("boom");
  }
  void DoWork() override {
    ++works;
    if (onWork) onWork(*this);
    if (fThrowIn == TStep::Work) throw std::runtime_error("boom");
  }
  void DoEnd() override {
    ++ends;
    if (fThrowIn == TStep::End) throw std::runtime_error("boom");
  }

 private:
  TStep fThrowIn;
};

using TProbe = TStartedThr<TProbeThr>;

TEST(SimpleThreadTest, DoesNotRunBeforeStart) {
  TProbeThr thr(TSimpleThr::kInfinite);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(thr.starts, 0);
  EXPECT_EQ(thr.ThreadId(), 0);

  thr.Start();
  // The id is known as soon as Start() returns, before the start step ran.
  EXPECT_NE(thr.ThreadId(), 0);
  EXPECT_NE(thr.ThreadId(), ::gettid());
  ASSERT_TRUE(WaitUntil([&] { return thr.starts == 1; }));
  EXPECT_EQ(thr.startTid, thr.ThreadId());
  thr.StopAndWait();
}

TEST(SimpleThreadTest, InfiniteIntervalRunsPeriodicStepOnlyWhenWoken) {
  TProbe thr(TSimpleThr::kInfinite);
  ASSERT_TRUE(WaitUntil([&] { return thr.starts == 1; }));
  std::this_thread::sleep_for(10ms);
  // With kInfinite, ten quiet milliseconds give no periodic step.
  EXPECT_EQ(thr.works, 0);

  thr.Wakeup();
  ASSERT_TRUE(WaitUntil([&] { return thr.works == 1; }));
  thr.Wakeup();
  ASSERT_TRUE(WaitUntil([&] { return thr.works == 2; }));

  thr.StopAndWait();
  EXPECT_TRUE(thr.Finished());
  EXPECT_EQ(thr.starts, 1);
  EXPECT_EQ(thr.works, 2) << "stopping must not run one more periodic step";
  EXPECT_EQ(thr.ends, 1);
}

TEST(SimpleThreadTest, IntervalRunsPeriodicStepWithoutWakeup) {
  TProbe thr(5);
  // A 5 ms interval should give three steps well within 2 s without any Wakeup.
  EXPECT_TRUE(WaitUntil([&] { return thr.works >= 3; }, 2s));
  thr.StopAndWait();
  EXPECT_EQ(thr.ends, 1);
  EXPECT_EQ(thr.starts, 1);
}

TEST(SimpleThreadTest, StopAndWaitIsRepeatableAndEndsAWaitingThread) {
  TProbe thr(TSimpleThr::kInfinite);
  // Stopping a thread that is only waiting for a wakeup still runs DoEnd once.
  thr.StopAndWait();
  EXPECT_TRUE(thr.Finished());
  EXPECT_TRUE(thr.Terminated());
  thr.StopAndWait();
  thr.Wakeup();  // harmless after the end
  EXPECT_EQ(thr.starts, 1);
  EXPECT_EQ(thr.ends, 1);
}

TEST(SimpleThreadTest, StopAndWaitFromTheThreadItselfOnlyStops) {
  TCapturedLog log;
  TProbeThr thr(TSimpleThr::kInfinite);
  // Stopping from inside DoWork must not join the thread it runs on.
  thr.onWork = [](TProbeThr& self) { self.StopAndWait(); };
  thr.Start();
  thr.Wakeup();
  ASSERT_TRUE(WaitUntil([&] { return thr.Finished(); }));
  thr.StopAndWait();
  EXPECT_EQ(thr.works, 1);
  EXPECT_EQ(thr.ends, 1);
  EXPECT_TRUE(log.Lines().empty()) << "a self-join would have failed and been logged";
}

TEST(SimpleThreadTest, ExceptionInAStepIsLoggedAndTheThreadGoesOn) {
  for (TStep step : {TStep::Start, TStep::Work, TStep::End}) {
    SCOPED_TRACE(static_cast<int>(step));
    TCapturedLog log;
    TProbe thr(TSimpleThr::kInfinite, step);
    // Built before the wakeups, since ThreadId is known once the thread has started.
    const std::string expected = "Thread #:" + std::to_string(thr.ThreadId()) + ": boom";

    thr.Wakeup();
    // Even when DoStart threw, the thread goes on to its periodic steps.
    ASSERT_TRUE(WaitUntil([&] { return thr.works == 1; }));
    thr.Wakeup();
    ASSERT_TRUE(WaitUntil([&] { return thr.works == 2; }));
    thr.StopAndWait();

    EXPECT_EQ(thr.ends, 1);
    EXPECT_TRUE(log.Has(TLogKind::Error, expected));
    // A Work throw fires on both woken steps, giving two lines; Start and End throw once each.
    const size_t expectedLines = step == TStep::Work ? 2 : 1;
    EXPECT_EQ(log.Lines().size(), expectedLines);
  }
}

// A subclass whose Stop() interrupts a blocking step, as a listening thread
// would close its socket: StopAndWait must use the override.
class TBlockingThr : public TSimpleThr {
 public:
  TBlockingThr() : TSimpleThr(0) {}
  void Stop() override {
    {
      std::lock_guard<std::mutex> guard(fLock);
      fInterrupted = true;
    }
    // The interrupt flag is set and waiters woken before the base Stop runs, so a blocked DoWork
    // returns promptly.
    fCond.notify_all();
    TSimpleThr::Stop();
  }
  std::atomic<bool> blocked{false};

 protected:
  void DoStart() override {}
  void DoWork() override {
    std::unique_lock<std::mutex> guard(fLock);
    blocked = true;
    // Without the override, this wait would last 5 s, past the test's 2 s bound.
    fCond.wait_for(guard, 5s, [this] { return fInterrupted; });
  }

 private:
  std::mutex fLock;
  std::condition_variable fCond;
  bool fInterrupted = false;
};

TEST(SimpleThreadTest, StopAndWaitUsesTheSubclassStop) {
  auto thr = std::make_unique<TStartedThr<TBlockingThr>>();
  ASSERT_TRUE(WaitUntil([&] { return thr->blocked.load(); }));
  const auto before = std::chrono::steady_clock::now();
  thr->StopAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

}  // namespace
