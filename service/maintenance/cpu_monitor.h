// How busy the host and the service are, for the control panel's status view.
//
// TCpuThr samples once a second: the whole system's CPU from the aggregate
// "cpu" line of /proc/stat (100 x (1 - delta idle / delta total), idle
// counting iowait; the line already spans every processor) and the process's
// own CPU from its CPU clock (percent of one processor, capped at 100). Both
// read "n/a" until two samples were taken.
//
// TResourceFigures holds the process's memory and thread counts with their
// peaks and the moments the peaks last rose, refreshed from
// /proc/self/status (VmRSS, VmHWM, Threads) by whoever shows them.
//
// Threads: the percentages are atomics written by the monitor thread only and
// read by anyone; the figures have their own lock. Errors: a /proc file that
// cannot be read changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "service/threads/simple_thread.h"

struct TProcFigures {
  int64_t mem = 0, memPeak = 0;  // bytes: working set (VmRSS) and its peak (VmHWM)
  int64_t threads = 0, threadsPeak = 0;
  std::chrono::system_clock::time_point memPeakAt{}, threadsPeakAt{};
};

class TResourceFigures {
 public:
  static TResourceFigures& Process();  // the figures of this process

  // Reads /proc/self/status.
  void RefreshMemory();
  void RefreshThreads();
  // The same from a status text, at `now`.
  void ApplyStatus(const std::string& status, std::chrono::system_clock::time_point now,
                   bool memory = true, bool threads = true);
  TProcFigures Get() const;

 private:
  mutable std::mutex fLock;
  TProcFigures fFigures;
};

class TCpuThr : public TSimpleThr {
 public:
  explicit TCpuThr(uint32_t intervalMs = 1000);
  ~TCpuThr() override;

  // Percentages; negative until two samples were taken.
  double SysCPU() const { return fCPUSystem.load(); }
  double SelfCPU() const { return fCPUSelf.load(); }
  std::string GetSysCPUUsageAsString() const { return UsageText(SysCPU()); }
  std::string GetSelfCPUUsageAsString() const { return UsageText(SelfCPU()); }
  // "37%" (rounded), or "n/a" for a negative value.
  static std::string UsageText(double percent);

  // One sample of the aggregate /proc/stat line: false when unreadable.
  static bool ReadSystemTimes(uint64_t& idle, uint64_t& total);

 protected:
  void DoStart() override;
  void DoWork() override;

 private:
  void SampleSelf();
  void SampleSystem();

  std::atomic<double> fCPUSystem{-1};
  std::atomic<double> fCPUSelf{-1};
  // Own-process sampling state (monitor thread only).
  std::chrono::steady_clock::time_point fLastUpdate{};
  int64_t fOldCpuNs = 0;
  double fLastUsage = 0;
  // System sampling state; 0 before the first sample.
  uint64_t fOldIdle = 0, fOldTotal = 0;
};
