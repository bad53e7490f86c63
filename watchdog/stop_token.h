// The watchdog's stop request, shared between the signal thread and the
// thread doing the checks. `Stop` sets the flag, wakes every `Sleep` and
// interrupts the socket in use at that moment, so a check or notice waiting
// on a silent peer ends at once instead of after its time-out.
//
// Threads: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/event.h"
#include "service/net/socket.h"

class TStopToken {
 public:
  void Stop() {
    fStopped.store(true);
    fWake.Set();
    std::lock_guard<std::mutex> guard(fLock);
    if (fSocket != nullptr) fSocket->Interrupt();
  }
  bool Stopped() const { return fStopped.load(); }
  // Sleeps up to `ms`; true when a stop was requested.
  bool Sleep(int64_t ms) {
    if (ms > 0) fWake.Wait(static_cast<uint32_t>(std::min<int64_t>(ms, 0x7FFFFFFF)));
    return Stopped();
  }

  // Registers the socket a stop must interrupt for the scope's lifetime.
  class TScope {
   public:
    TScope(TStopToken& token, TTcpSocket& socket) : fToken(token) {
      std::lock_guard<std::mutex> guard(fToken.fLock);
      fToken.fSocket = &socket;
      if (fToken.Stopped()) socket.Interrupt();
    }
    ~TScope() {
      std::lock_guard<std::mutex> guard(fToken.fLock);
      fToken.fSocket = nullptr;
    }
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

   private:
    TStopToken& fToken;
  };

 private:
  std::atomic<bool> fStopped{false};
  TEvent fWake{true};
  std::mutex fLock;
  TTcpSocket* fSocket = nullptr;
};
