// Owning wrapper for a POSIX file descriptor: closes it exactly once.
// Not thread-safe by itself; one owner at a time (movable, not copyable).
#pragma once

#include <unistd.h>

#include <utility>

class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : fFd(fd) {}
  ~TUniqueFd() { Reset(); }
  TUniqueFd(TUniqueFd&& other) noexcept : fFd(std::exchange(other.fFd, -1)) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fFd, -1));
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return fFd; }
  bool Valid() const { return fFd >= 0; }
  int Release() { return std::exchange(fFd, -1); }
  void Reset(int fd = -1) {
    if (fFd >= 0) ::close(fFd);
    fFd = fd;
  }
  // Closes now and reports close(2)'s result (write errors can surface here).
  int Close() { return ::close(std::exchange(fFd, -1)); }

 private:
  int fFd = -1;
};
