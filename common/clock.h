// Injectable wall clock. Code that decides by date or elapsed wall time (daily
// log files, idle-thread retirement, expiry) takes a TClockFn so tests can
// move time instead of waiting for it. Thread-safety is that of the function
// given; SystemClock() is safe from any thread.
#pragma once

#include <chrono>
#include <functional>

using TClockFn = std::function<std::chrono::system_clock::time_point()>;

inline TClockFn SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}
