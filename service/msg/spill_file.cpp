/*
 * Holds a body's bytes in a newly created temporary file plus an in-memory tail. Append collects
 * bytes into fPending and writes them out once they reach kBlockSize. ReadAt serves offsets below
 * fWritten from the file and the rest from fPending.
 */
#include "service/msg/spill_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/msg/msg_folders.h"

std::unique_ptr<TSpillFile> TSpillFile::Create(const std::string& aBase) {
  std::string path;
  const int fd = CreateUniqueFile(aBase, ".tmp", path);
  return std::unique_ptr<TSpillFile>(new TSpillFile(fd, std::move(path)));
}

TSpillFile::~TSpillFile() {
  fFd.Reset();
  ::unlink(fPath.c_str());
}

bool TSpillFile::Append(std::string_view aData) {
  fPending.append(aData);
  if (fPending.size() < kBlockSize) return true;
  return WritePending();
}

bool TSpillFile::WritePending() {
  size_t done = 0;
  while (done < fPending.size()) {
    const ssize_t written = ::pwrite(fFd.Get(), fPending.data() + done, fPending.size() - done,
                                     static_cast<off_t>(fWritten + done));
    if (written < 0 && errno == EINTR) continue;
    // A zero-byte write or an error other than EINTR stops the loop. What was written is still
    // counted, and the rest stays pending.
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  fWritten += done;
  fPending.erase(0, done);
  return fPending.empty();
}

size_t TSpillFile::ReadAt(uint64_t aOffset, char* aBuf, size_t aLen) const {
  size_t copied = 0;
  while (copied < aLen && aOffset + copied < fWritten) {
    const uint64_t offset = aOffset + copied;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(aLen - copied, fWritten - offset));
    const ssize_t got = ::pread(fFd.Get(), aBuf + copied, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw EMsgFile("Cannot read file " + fPath + ": " + ErrnoText(errno));
    if (got == 0) throw EMsgFile("Cannot read file " + fPath + ": it was cut short");
    copied += static_cast<size_t>(got);
  }
  // Bytes past the file come from fPending. With fWritten 262144 and 100 bytes pending,
  // ReadAt(262100, buf, 200) copies 44 bytes from the file and 100 from the buffer, returning 144.
  if (copied < aLen && aOffset + copied >= fWritten) {
    const uint64_t inPending = aOffset + copied - fWritten;
    if (inPending < fPending.size()) {
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(aLen - copied, fPending.size() - inPending));
      std::memcpy(aBuf + copied, fPending.data() + inPending, take);
      copied += take;
    }
  }
  return copied;
}

std::string TSpillFile::ReadAll() const {
  std::string data(static_cast<size_t>(Size()), '\0');
  data.resize(ReadAt(0, data.data(), data.size()));
  return data;
}
