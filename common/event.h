// A waitable event. A manual-reset event stays signalled until Reset (the
// engine's stop event: every sleeper wakes at once and later sleepers do not
// sleep); an auto-reset event is cleared by the wait that sees it.
// Thread-safe; Wait blocks up to the given time (kInfinite: no limit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TEvent {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFF;

  explicit TEvent(bool manualReset) : fManualReset(manualReset) {}

  void Set() {
    {
      std::lock_guard<std::mutex> guard(fMutex);
      fSignaled = true;
    }
    fCond.notify_all();
  }

  void Reset() {
    std::lock_guard<std::mutex> guard(fMutex);
    fSignaled = false;
  }

  bool IsSet() const {
    std::lock_guard<std::mutex> guard(fMutex);
    return fSignaled;
  }

  // True when the event was signalled, false on time-out.
  bool Wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(fMutex);
    const auto signaled = [this] { return fSignaled; };
    if (ms == 0) {
      // A look, not a wait: wait_for would still enter the kernel with a
      // deadline already past, and threads that poll with 0 do so per pass.
      if (!fSignaled) return false;
    } else if (ms == kInfinite) {
      fCond.wait(lock, signaled);
    } else if (!fCond.wait_for(lock, std::chrono::milliseconds(ms), signaled)) {
      return false;
    }
    if (!fManualReset) fSignaled = false;
    return true;
  }

 private:
  const bool fManualReset;
  mutable std::mutex fMutex;
  std::condition_variable fCond;
  bool fSignaled = false;
};
