#include "service/threads/simple_thread.h"

#include <unistd.h>

#include <exception>
#include <string>

#include "common/log_sink.h"

TSimpleThr::TSimpleThr(uint32_t waitForMs) : fWaitFor(waitForMs) {}

TSimpleThr::~TSimpleThr() {
  // Normally the most-derived destructor has already done this; here it only
  // keeps a forgotten thread from calling std::terminate.
  StopAndWait();
  std::lock_guard<std::mutex> guard(fJoinLock);
  if (fThread.joinable()) fThread.detach();  // only when destroyed on its own thread
}

void TSimpleThr::Start() {
  std::lock_guard<std::mutex> guard(fJoinLock);
  if (fThread.joinable() || fTid.load() != 0) return;
  fThread = std::thread([this] { Body(); });
  // Publishing the id before Start() returns lets owners log and compare it
  // right away instead of racing the new thread.
  fTid.wait(0);
}

void TSimpleThr::Wakeup() {
  fEvent.Set();
}

void TSimpleThr::Stop() {
  fTerminated.store(true);
  Wakeup();
}

void TSimpleThr::StopAndWait() {
  Stop();
  std::lock_guard<std::mutex> guard(fJoinLock);
  if (!fThread.joinable() || fThread.get_id() == std::this_thread::get_id()) return;
  fThread.join();
}

template <class F>
void TSimpleThr::RunStep(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogError("Thread #:" + std::to_string(ThreadId()) + ": " + e.what());
  } catch (...) {
    LogError("Thread #:" + std::to_string(ThreadId()) + ": unknown error");
  }
}

void TSimpleThr::Body() {
  fTid.store(::gettid());
  fTid.notify_all();

  RunStep([this] { DoStart(); });
  while (!Terminated()) {
    fEvent.Wait(fWaitFor.load());
    if (Terminated()) break;
    RunStep([this] { DoWork(); });
  }
  RunStep([this] { DoEnd(); });
  // Last touch of this object: an owner that sees it may join and destroy.
  fFinished.store(true);
}
