#include "common/rw_lock.h"

#include <cassert>
#include <unordered_map>

namespace {

// Per-thread read depth of each lock, so a nested read can pass a waiting
// writer. Entries are erased when the depth returns to zero, so a later lock
// at the same address starts clean.
std::unordered_map<const TRWLock*, int>& ReadDepths() {
  thread_local std::unordered_map<const TRWLock*, int> depths;
  return depths;
}

}  // namespace

int& TRWLock::ThreadReadDepth() {
  return ReadDepths()[this];
}

void TRWLock::BeginRead() {
  std::unique_lock<std::mutex> guard(fMutex);
  const auto self = std::this_thread::get_id();
  if (fWriteDepth > 0 && fWriter == self) {
    ++fWriterReads;
    return;
  }
  int& depth = ThreadReadDepth();
  if (depth == 0) {
    fChanged.wait(guard, [this] { return fWriteDepth == 0 && fWaitingWriters == 0; });
  }
  ++depth;
  ++fReaders;
}

void TRWLock::EndRead() {
  std::unique_lock<std::mutex> guard(fMutex);
  if (fWriteDepth > 0 && fWriter == std::this_thread::get_id() && fWriterReads > 0) {
    --fWriterReads;
    return;
  }
  int& depth = ThreadReadDepth();
  assert(depth > 0 && fReaders > 0);
  if (--depth == 0) ReadDepths().erase(this);
  if (--fReaders == 0) fChanged.notify_all();
}

void TRWLock::BeginWrite() {
  std::unique_lock<std::mutex> guard(fMutex);
  const auto self = std::this_thread::get_id();
  if (fWriteDepth > 0 && fWriter == self) {
    ++fWriteDepth;
    return;
  }
  assert(ReadDepths().count(this) == 0 && "read-to-write upgrade is not supported");
  ++fWaitingWriters;
  fChanged.wait(guard, [this] { return fWriteDepth == 0 && fReaders == 0; });
  --fWaitingWriters;
  fWriter = self;
  fWriteDepth = 1;
}

void TRWLock::EndWrite() {
  std::unique_lock<std::mutex> guard(fMutex);
  assert(fWriteDepth > 0 && fWriter == std::this_thread::get_id());
  if (--fWriteDepth == 0) {
    fWriter = std::thread::id();
    fWriterReads = 0;
    fChanged.notify_all();
  }
}
