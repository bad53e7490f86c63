// Process signals of the service.
//
// `BlockServiceSignals` runs first in main, before any thread exists, so every
// thread inherits a mask that blocks SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2
// and SIGPIPE. Those signals are then taken only by `TSignalThread`, one
// dedicated thread that waits for them with sigtimedwait and hands each to a
// callback; libraries that install their own handlers (the script engine)
// cannot steal the service's stop request. A blocked SIGPIPE never kills the
// process: writes to a closed peer fail with EPIPE instead.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

void BlockServiceSignals();

class TSignalThread {
 public:
  // `onSignal` runs on the signal thread for every signal but SIGPIPE.
  explicit TSignalThread(std::function<void(int)> onSignal);
  ~TSignalThread();
  TSignalThread(const TSignalThread&) = delete;
  TSignalThread& operator=(const TSignalThread&) = delete;

 private:
  void Loop();

  std::function<void(int)> fOnSignal;
  std::atomic<bool> fStopping{false};
  std::thread fThread;
};
