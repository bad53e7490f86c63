#include "common/lsp_socks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

// This file is also compiled into the preload library, which must not pull
// the C++ runtime into foreign programs: stay with the C library and
// header-only parts of the standard library here (no strings, no exceptions).

namespace {

using TEntry = std::atomic_ref<std::uint32_t>;
static_assert(TEntry::is_always_lock_free, "entries are shared between processes");

// A process that finds the map just created by another one may see it before
// the creator has sized it; give the creator this long before sizing it here.
constexpr int kSizeWaitMs = 200;

// False when the object does not reach its size within the wait.
bool WaitForFullSize(int fd) {
  for (int waited = 0;; ++waited) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    if (static_cast<std::size_t>(info.st_size) >= TLspSocks::kMapBytes) return true;
    if (waited >= kSizeWaitMs) return false;
    const timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

TLspSocks::TLspSocks() : TLspSocks(MapName()) {}

TLspSocks::TLspSocks(const char* name, TRole role, unsigned group) {
  const int savedErrno = errno;
  Open(name, role, group);
  errno = savedErrno;
}

TLspSocks::~TLspSocks() {
  Destroy();
}

const char* TLspSocks::MapName() {
  const char* name = std::getenv(kNameVariable);
  return name != nullptr && *name != '\0' ? name : kDefaultName;
}

bool TLspSocks::Unlink(const char* name) {
  return ::shm_unlink(name) == 0;
}

bool TLspSocks::Check(int fd, TRole role) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    fError = errno;
    return false;
  }
  if (!S_ISREG(info.st_mode) || (role == TRole::kService && info.st_uid != ::geteuid())) {
    fError = EPERM;
    return false;
  }
  if (static_cast<std::size_t>(info.st_size) != kMapBytes) {
    fError = EBADFD;
    return false;
  }
  // A map of ours that earlier versions left open to every account (0666)
  // is closed to others now; a failure leaves it usable as it was.
  if (role == TRole::kService && (info.st_mode & 0007) != 0) (void)::fchmod(fd, 0660);
  return true;
}

void TLspSocks::Open(const char* name, TRole role, unsigned group) {
  if (name == nullptr) {
    fError = EINVAL;
    return;
  }
  // Exclusive creation first, to learn whether this process owns the set-up.
  // Mode 0660: the gateway's account and the map's group (the one the mail
  // server's account belongs to) may read and clear entries; nobody else can
  // read which clients connect, plant entries or cut the map short.
  int fd = -1;
  bool creator = false;
  if (role == TRole::kService) {
    fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    creator = fd >= 0;
    if (!creator && errno != EEXIST) {
      fError = errno;
      return;
    }
  }
  if (creator) {
    if (::ftruncate(fd, static_cast<off_t>(kMapBytes)) != 0 ||
        (group != kKeepGroup && ::fchown(fd, static_cast<uid_t>(-1), group) != 0)) {
      fError = errno;
      ::close(fd);
      ::shm_unlink(name);  // leave no unusable object behind for the others
      return;
    }
  } else {
    fd = ::shm_open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
      fError = errno;
      return;
    }
    // A map just created by another process may not be sized yet.
    (void)WaitForFullSize(fd);
  }
  if (!Check(fd, role)) {
    ::close(fd);
    return;
  }

  void* map = ::mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    fError = errno;
    ::close(fd);
    if (creator) ::shm_unlink(name);
    return;
  }
  fEntries = static_cast<std::uint32_t*>(map);
  fIsCreator = creator;
  fError = 0;
  if (creator) {
    // A new object is already zero; clearing anyway keeps the invariant
    // visible here. It runs before fchmod opens the map to the group.
    Clear();
    // The umask would otherwise strip the group bits from 0660. A failure
    // leaves the map usable by this account, so it is not fatal.
    (void)::fchmod(fd, 0660);
  }
  // The mapping keeps the object alive; the descriptor is not needed.
  ::close(fd);
}

void TLspSocks::SetIp(std::uint16_t port, std::uint32_t addr) {
  if (fEntries == nullptr) return;
  TEntry(fEntries[port]).store(addr, std::memory_order_release);
}

std::uint32_t TLspSocks::GetIp(std::uint16_t port) const {
  if (fEntries == nullptr) return 0;
  return TEntry(fEntries[port]).load(std::memory_order_acquire);
}

std::uint32_t TLspSocks::TakeIp(std::uint16_t port) {
  if (fEntries == nullptr) return 0;
  TEntry entry(fEntries[port]);
  // Cheap check first: most ports have no entry, and a plain load does not
  // dirty the shared cache line.
  if (entry.load(std::memory_order_relaxed) == 0) return 0;
  return entry.exchange(0, std::memory_order_acq_rel);
}

void TLspSocks::Clear() {
  if (fEntries == nullptr) return;
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    TEntry(fEntries[i]).store(0, std::memory_order_release);
  }
}

void TLspSocks::Destroy() {
  if (fEntries == nullptr) return;
  ::munmap(fEntries, kMapBytes);
  fEntries = nullptr;
  fIsCreator = false;
  fError = 0;
}
