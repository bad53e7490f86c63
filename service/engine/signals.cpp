/*
 * Builds the one set of service signals that main blocks in every thread and the signal thread
 * then waits for, so these signals arrive only through sigtimedwait on that thread.
 */
#include "service/engine/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace {

sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPROF, SIGPIPE})
    sigaddset(&set, sig);
  return set;
}

}  // namespace

void BlockServiceSignals() {
  const sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TSignalThread::TSignalThread(std::function<void(int)> onSignal)
    : fOnSignal(std::move(onSignal)), fThread([this] { Loop(); }) {}

// The loop sees the flag after its current wait ends, so the join takes at most about 200 ms.
TSignalThread::~TSignalThread() {
  fStopping = true;
  fThread.join();
}

void TSignalThread::Loop() {
  const sigset_t set = ServiceSignals();
  // A short time-out lets the destructor end the thread without a signal.
  const timespec wait{0, 200 * 1000 * 1000};
  while (!fStopping) {
    const int sig = sigtimedwait(&set, nullptr, &wait);
    // A negative result (time-out or interruption) and SIGPIPE are skipped, so the callback never
    // receives SIGPIPE.
    if (sig < 0 || sig == SIGPIPE) continue;
    fOnSignal(sig);
  }
}
