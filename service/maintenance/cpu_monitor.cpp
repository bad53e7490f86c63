/*
 * Measures CPU load for the monitor thread and gathers memory and thread figures for the status
 * view. DoWork calls SampleSelf, which divides the growth of the process CPU clock by the
 * steady-clock time since its last full sample, and then SampleSystem, which compares two readings
 * of the aggregate /proc/stat line. Each sampler keeps its previous reading in fields that only
 * the monitor thread touches, and it publishes a clamped percentage through an atomic.
 */
#include "service/maintenance/cpu_monitor.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Nanoseconds of CPU used by all threads of the process, or -1 when the clock cannot be read.
int64_t ProcessCpuNs() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string ReadSmallFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// --- figures -------------------------------------------------------------------

TResourceFigures& TResourceFigures::Process() {
  static TResourceFigures figures;
  return figures;
}

void TResourceFigures::RefreshMemory() {
  ApplyStatus(ReadSmallFile("/proc/self/status"), std::chrono::system_clock::now(), true, false);
}

void TResourceFigures::RefreshThreads() {
  ApplyStatus(ReadSmallFile("/proc/self/status"), std::chrono::system_clock::now(), false, true);
}

void TResourceFigures::ApplyStatus(const std::string& status,
                                   std::chrono::system_clock::time_point now, bool memory,
                                   bool threads) {
  // -1 marks a field the text did not hold, so a missing field leaves the stored figure unchanged.
  int64_t rss = -1, hwm = -1, count = -1;
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    int64_t value = std::atoll(line.c_str() + colon + 1);
    // Values in kB become bytes. For example, "VmRSS: 2048 kB" gives 2097152. Threads has no unit
    // and stays as read.
    if (line.find("kB") != std::string::npos) value *= 1024;
    if (name == "VmRSS") rss = value;
    if (name == "VmHWM") hwm = value;
    if (name == "Threads") count = value;
  }
  std::lock_guard<std::mutex> guard(fLock);
  if (memory && rss >= 0) {
    fFigures.mem = rss;
    if (hwm > fFigures.memPeak) {
      fFigures.memPeak = hwm;
      fFigures.memPeakAt = now;
    }
  }
  if (threads && count >= 0) {
    fFigures.threads = count;
    if (count > fFigures.threadsPeak) {
      fFigures.threadsPeak = count;
      fFigures.threadsPeakAt = now;
    }
  }
}

TProcFigures TResourceFigures::Get() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fFigures;
}

// --- monitor -------------------------------------------------------------------

TCpuThr::TCpuThr(uint32_t intervalMs) : TSimpleThr(intervalMs) {
  fLastUpdate = std::chrono::steady_clock::now();
  fOldCpuNs = ProcessCpuNs();
}

TCpuThr::~TCpuThr() {
  StopAndWait();
}

std::string TCpuThr::UsageText(double percent) {
  if (percent < 0) return "n/a";
  return std::to_string(static_cast<int>(std::lround(percent))) + "%";
}

bool TCpuThr::ReadSystemTimes(uint64_t& idle, uint64_t& total) {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return false;
  // user nice system idle iowait irq softirq steal (guest time is in user)
  uint64_t v[8] = {};
  for (uint64_t& x : v) {
    if (!(in >> x)) return false;
  }
  idle = v[3] + v[4];
  total = 0;
  for (const uint64_t x : v) total += x;
  return true;
}

void TCpuThr::DoStart() {
  ::pthread_setname_np(::pthread_self(), "cv-cpu");
}

void TCpuThr::DoWork() {
  SampleSelf();
  SampleSystem();
}

void TCpuThr::SampleSelf() {
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - fLastUpdate);
  // A sample taken less than 250 ms after the last one is too short to measure, so the last full
  // result is stored again, once there is one.
  if (elapsed >= std::chrono::milliseconds(250)) {
    const int64_t cpu = ProcessCpuNs();
    // A failed reading keeps the old time, so the next sample covers the whole gap.
    if (cpu < 0 || fOldCpuNs < 0) return;
    // For example, 0.5 s of CPU over 1 s elapsed gives 50. Several busy threads can push the value
    // past 100, and the clamp below caps it.
    fLastUsage =
        100.0 * static_cast<double>(cpu - fOldCpuNs) / static_cast<double>(elapsed.count());
    fOldCpuNs = cpu;
    fLastUpdate = now;
  } else if (fCPUSelf.load() < 0) {
    return;  // no full sample yet
  }
  fCPUSelf = std::clamp(fLastUsage, 0.0, 100.0);
}

void TCpuThr::SampleSystem() {
  uint64_t idle = 0, total = 0;
  if (!ReadSystemTimes(idle, total)) return;
  // The first reading only stores the totals. min() keeps the idle delta from going negative. For
  // example, idle rising from 800 to 890 while total rises from 1000 to 1100 gives a ratio of 0.9,
  // which reports 10%.
  if (fOldTotal != 0 && total > fOldTotal) {
    const double ratio = static_cast<double>(idle - std::min(idle, fOldIdle)) /
                         static_cast<double>(total - fOldTotal);
    fCPUSystem = std::clamp(100.0 * (1.0 - ratio), 0.0, 100.0);
  }
  fOldIdle = idle;
  fOldTotal = total;
}
