// Re-entrant multi-reader / single-writer lock.
//
// Many threads may hold the read side at once; one thread holds the write side
// alone. The writing thread may take the write side again (nested) and may take
// the read side while it writes. A thread that already reads may read again
// even while a writer waits (so nested reads never deadlock); new readers wait
// behind a waiting writer, so a steady stream of readers cannot starve it.
// Upgrading a held read to a write is not supported: release the read first.
//
// All operations block without a time-out and never throw.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class TRWLock {
 public:
  TRWLock() = default;
  TRWLock(const TRWLock&) = delete;
  TRWLock& operator=(const TRWLock&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

 private:
  int& ThreadReadDepth();

  std::mutex fMutex;
  std::condition_variable fChanged;
  int fReaders = 0;  // read holds of threads other than the writer
  int fWaitingWriters = 0;
  std::thread::id fWriter;  // default id: no writer
  int fWriteDepth = 0;
  int fWriterReads = 0;  // read holds the writer took while writing
};

// Scoped holds of either side.
class TReadGuard {
 public:
  explicit TReadGuard(TRWLock& lock) : fLock(lock) { fLock.BeginRead(); }
  ~TReadGuard() { fLock.EndRead(); }
  TReadGuard(const TReadGuard&) = delete;
  TReadGuard& operator=(const TReadGuard&) = delete;

 private:
  TRWLock& fLock;
};

class TWriteGuard {
 public:
  explicit TWriteGuard(TRWLock& lock) : fLock(lock) { fLock.BeginWrite(); }
  ~TWriteGuard() { fLock.EndWrite(); }
  TWriteGuard(const TWriteGuard&) = delete;
  TWriteGuard& operator=(const TWriteGuard&) = delete;

 private:
  TRWLock& fLock;
};
