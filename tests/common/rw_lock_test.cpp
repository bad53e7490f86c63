#include "common/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// True when `task` has not finished within a short grace period, i.e. it is
// blocked on the lock.
template <class F>
bool StaysBlocked(std::future<F>& task) {
  return task.wait_for(50ms) == std::future_status::timeout;
}

TEST(RWLockTest, WriterMayReenterAndReadWhileWriting) {
  TRWLock lock;
  lock.BeginWrite();
  lock.BeginWrite();
  lock.BeginRead();
  lock.BeginRead();
  lock.EndRead();
  lock.EndRead();
  lock.EndWrite();
  // Still held once: another thread cannot read yet.
  auto reader = std::async(std::launch::async, [&] { TReadGuard guard(lock); });
  EXPECT_TRUE(StaysBlocked(reader));
  lock.EndWrite();
  reader.get();
}

TEST(RWLockTest, ReadersShareAndExcludeAWriter) {
  TRWLock lock;
  lock.BeginRead();
  auto secondReader = std::async(std::launch::async, [&] { TReadGuard guard(lock); });
  EXPECT_EQ(secondReader.wait_for(2s), std::future_status::ready) << "readers share the lock";

  std::atomic<bool> wrote{false};
  auto writer = std::async(std::launch::async, [&] {
    TWriteGuard guard(lock);
    wrote = true;
  });
  EXPECT_TRUE(StaysBlocked(writer));
  EXPECT_FALSE(wrote);
  lock.EndRead();
  writer.get();
  EXPECT_TRUE(wrote);
}

TEST(RWLockTest, WaitingWriterGoesBeforeNewReadersButNotNestedOnes) {
  TRWLock lock;
  lock.BeginRead();
  auto writer = std::async(std::launch::async, [&] { TWriteGuard guard(lock); });
  EXPECT_TRUE(StaysBlocked(writer));

  // A nested read by a thread that already reads must not deadlock behind
  // the waiting writer.
  lock.BeginRead();
  lock.EndRead();

  auto newReader = std::async(std::launch::async, [&] { TReadGuard guard(lock); });
  EXPECT_TRUE(StaysBlocked(newReader)) << "a new reader queues behind the waiting writer";
  lock.EndRead();
  writer.get();
  newReader.get();
}

}  // namespace
