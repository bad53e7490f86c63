// The temporary file that holds a large message body instead of memory.
//
// Appends are collected in a buffer of kBlockSize bytes and written in whole
// blocks; reads see the file and the unwritten buffer as one byte sequence,
// so a reader never has to flush first. The file is created new (never
// reusing another's) and removed when the object goes.
//
// Threads: one owner at a time, like the body it belongs to.
// Errors: Create and ReadAt raise EMsgFile. Append reports a failed write by
// returning false; nothing appended is lost: the bytes the file did not take
// stay in the buffer, where ReadAt still finds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

class TSpillFile {
 public:
  static constexpr size_t kBlockSize = 262144;

  // Creates aBase + ".tmp" (or a free variant of it, see CreateUniqueFile).
  static std::unique_ptr<TSpillFile> Create(const std::string& aBase);
  ~TSpillFile();
  TSpillFile(const TSpillFile&) = delete;
  TSpillFile& operator=(const TSpillFile&) = delete;

  bool Append(std::string_view aData);
  // Copies up to aLen bytes from aOffset to aBuf; returns how many (fewer only
  // at the end of the data).
  size_t ReadAt(uint64_t aOffset, char* aBuf, size_t aLen) const;
  // The whole content in memory.
  std::string ReadAll() const;

  uint64_t Size() const { return fWritten + fPending.size(); }
  const std::string& Path() const { return fPath; }

 private:
  TSpillFile(int aFd, std::string aPath) : fFd(aFd), fPath(std::move(aPath)) {}
  bool WritePending();

  TUniqueFd fFd;
  std::string fPath;
  uint64_t fWritten = 0;  // bytes in the file
  std::string fPending;   // bytes after them, not written yet
};
