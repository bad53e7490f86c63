// The resource monitor: percentages bounded and "n/a" at first, figures that
// agree with /proc and ps, peaks whose moment moves only when they rise.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/maintenance/cpu_monitor.h"
#include "tests/support/test_support.h"

namespace {

// Runs the command through popen and returns all it printed; on popen failure it returns an empty
// string, which atoll below reads as 0.
std::string Command(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

}  // namespace

TEST(CpuMonitor, BusyThreadShowsNearFullCoreAndNeverMore) {
  TStartedThr<TCpuThr> monitor(200);
  EXPECT_EQ(monitor.GetSysCPUUsageAsString(), "n/a");
  EXPECT_EQ(monitor.GetSelfCPUUsageAsString(), "n/a");
  // Shared stop flag for both spinners; the volatile counter keeps each loop's work from being
  // removed by the optimiser.
  std::atomic<bool> spin{true};
  // Two spinners on a multi-core host would pass 100% of one processor.
  std::vector<std::thread> spinners;
  for (int i = 0; i < 2; ++i) {
    spinners.emplace_back([&] {
      volatile uint64_t n = 0;
      while (spin.load(std::memory_order_relaxed)) n = n + 1;
    });
  }
  // What the process really used over the window, by its CPU clock: the
  // monitor's samples must agree with it (the host is shared, so the
  // spinners may get less than a processor each).
  const auto cpuNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Process CPU time in seconds as a double, e.g. 3 s and 250000000 ns give 3.25.
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  // The warm-up lets the monitor take its first samples; the measured window and cpuBegin start
  // only after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // first samples
  const double cpuBegin = cpuNow();
  const auto begin = std::chrono::steady_clock::now();
  double highestSys = 0, sum = 0;
  int samples = 0;
  // Samples every 250 ms for at least 2 s, about 8 samples, checking both percentages stay at or
  // below 100 while two threads spin.
  while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double self = monitor.SelfCPU();
    EXPECT_LE(self, 100.0);
    EXPECT_LE(monitor.SysCPU(), 100.0);
    sum += self;
    ++samples;
    highestSys = std::max(highestSys, monitor.SysCPU());
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // Process CPU seconds over wall seconds as a percentage, capped at 100 like the monitor's own
  // figure; e.g. 3.6 CPU s over 2.0 s gives 180, capped to 100.
  const double used = std::min(100.0, 100.0 * (cpuNow() - cpuBegin) / wall);
  // The spinners stop only after the window's CPU clock is read, so the measured window carries
  // their full load.
  spin = false;
  for (auto& t : spinners) t.join();
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The mean sample must fall within 20 points of the measured use; sanitizer builds skip this
  // check.
  EXPECT_NEAR(sum / samples, used, 20.0);
#endif
  EXPECT_GT(highestSys, 0.0);
  EXPECT_NE(monitor.GetSelfCPUUsageAsString(), "n/a");
  EXPECT_NE(monitor.GetSysCPUUsageAsString(), "n/a");
  EXPECT_EQ(monitor.GetSelfCPUUsageAsString().back(), '%');
}

TEST(CpuMonitor, UsageText) {
  // A negative value reads "n/a"; 0.4 rounds down to "0%" and 37.5 up to "38%".
  EXPECT_EQ(TCpuThr::UsageText(-1), "n/a");
  EXPECT_EQ(TCpuThr::UsageText(0.4), "0%");
  EXPECT_EQ(TCpuThr::UsageText(37.5), "38%");
  EXPECT_EQ(TCpuThr::UsageText(100), "100%");
}

TEST(ResourceFigures, AgreeWithProcAndPs) {
  TResourceFigures& figures = TResourceFigures::Process();
  figures.RefreshMemory();
  figures.RefreshThreads();
  const TProcFigures f = figures.Get();
  const std::string pid = std::to_string(::getpid());
  // ps prints rss in KiB, hence the factor 1024; an empty reply gives 0 and fails the assertion
  // below.
  const int64_t psRss = std::atoll(Command("ps -o rss= -p " + pid).c_str()) * 1024;
  const int64_t psThreads = std::atoll(Command("ps -o nlwp= -p " + pid).c_str());
  ASSERT_GT(psRss, 0);
  // A 10% margin either way, since resident memory can move between the two reads.
  EXPECT_NEAR(static_cast<double>(f.mem), static_cast<double>(psRss), psRss * 0.1);
  EXPECT_GE(f.memPeak, f.mem);
  EXPECT_EQ(f.threads, psThreads);
  uint64_t idle = 0, total = 0;
  EXPECT_TRUE(TCpuThr::ReadSystemTimes(idle, total));
  EXPECT_GT(total, idle);
}

TEST(ResourceFigures, PeakMomentMovesOnlyWhenThePeakRises) {
  TResourceFigures figures;
  using namespace std::chrono;
  const system_clock::time_point t1 = system_clock::now(), t2 = t1 + seconds(5),
                                 t3 = t1 + seconds(9);
  // The first status sets both peaks at t1; the second lowers the current values only, so both
  // peak moments must stay at t1.
  figures.ApplyStatus("VmHWM:\t 2000 kB\nVmRSS:\t 1500 kB\nThreads:\t7\n", t1);
  figures.ApplyStatus("VmHWM:\t 2000 kB\nVmRSS:\t 1000 kB\nThreads:\t5\n", t2);
  TProcFigures f = figures.Get();
  EXPECT_EQ(f.mem, 1000 * 1024);
  EXPECT_EQ(f.memPeak, 2000 * 1024);
  EXPECT_EQ(f.memPeakAt, t1);
  EXPECT_EQ(f.threads, 5);
  EXPECT_EQ(f.threadsPeak, 7);
  EXPECT_EQ(f.threadsPeakAt, t1);
  // Both figures pass their old peaks here, so both moments move to t3.
  figures.ApplyStatus("VmHWM:\t 3000 kB\nVmRSS:\t 3000 kB\nThreads:\t8\n", t3);
  f = figures.Get();
  EXPECT_EQ(f.memPeakAt, t3);
  EXPECT_EQ(f.threadsPeakAt, t3);
  figures.ApplyStatus("garbage", t3 + seconds(1));  // unreadable: nothing changes
  EXPECT_EQ(figures.Get().mem, 3000 * 1024);
}
