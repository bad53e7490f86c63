// libcvlsp4.so: loaded into the mail server with LD_PRELOAD, it makes a
// connection that the gateway opened on a client's behalf report the client's
// address instead of the local one.
//
// accept and accept4 look up the peer's port in the shared map (TLspSocks);
// when the peer is one of this host's addresses and the port has an entry, the
// caller's socket address gets the recorded IPv4 address (the port stays the
// real one) and the entry is cleared. The replacement is remembered per
// descriptor for getpeername and forgotten by close or the next accept that
// returns the same descriptor. The gateway and the panel are never changed.
//
// Everything here runs inside programs that know nothing about us: no
// exceptions, no output, no C++ runtime beyond headers, and errno and the
// results of the wrapped calls are left exactly as the C library set them.
// The only waits are the one-time set-ups (opening the map, listing the host's
// addresses), bounded, and never on a thread that is inside one of them.
#include <dlfcn.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/lsp_socks.h"
#include "lsp/lsp_peer.h"

#define CVLSP_EXPORT __attribute__((visibility("default")))

namespace {

using namespace cvlsp;

// ---- the real functions -------------------------------------------------

using TAcceptFn = int (*)(int, sockaddr*, socklen_t*);
using TAccept4Fn = int (*)(int, sockaddr*, socklen_t*, int);
using TGetPeerNameFn = int (*)(int, sockaddr*, socklen_t*);
using TCloseFn = int (*)(int);

std::atomic<TAcceptFn> gRealAccept{nullptr};
std::atomic<TAccept4Fn> gRealAccept4{nullptr};
std::atomic<TGetPeerNameFn> gRealGetPeerName{nullptr};
std::atomic<TCloseFn> gRealClose{nullptr};

// Two threads may resolve at once; both find the same pointer.
template <class TFn>
TFn NextSymbol(std::atomic<TFn>& cache, const char* name) {
  TFn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<TFn>(::dlsym(RTLD_NEXT, name));
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

// When the dynamic linker cannot find the next definition (a static or odd
// program), the system calls still do the job: close must never fail for us.
int RealAccept(int fd, sockaddr* addr, socklen_t* len) {
  if (TAcceptFn fn = NextSymbol(gRealAccept, "accept")) return fn(fd, addr, len);
  return static_cast<int>(::syscall(SYS_accept, fd, addr, len));
}
int RealAccept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (TAccept4Fn fn = NextSymbol(gRealAccept4, "accept4")) return fn(fd, addr, len, flags);
  return static_cast<int>(::syscall(SYS_accept4, fd, addr, len, flags));
}
int RealGetPeerName(int fd, sockaddr* addr, socklen_t* len) {
  if (TGetPeerNameFn fn = NextSymbol(gRealGetPeerName, "getpeername")) return fn(fd, addr, len);
  return static_cast<int>(::syscall(SYS_getpeername, fd, addr, len));
}
int RealClose(int fd) {
  if (TCloseFn fn = NextSymbol(gRealClose, "close")) return fn(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

// Resolved at load time as well, so that the first close a program makes
// from a signal handler does not have to go through the dynamic linker.
__attribute__((constructor)) void ResolveRealFunctions() {
  const int savedErrno = errno;
  NextSymbol(gRealAccept, "accept");
  NextSymbol(gRealAccept4, "accept4");
  NextSymbol(gRealGetPeerName, "getpeername");
  NextSymbol(gRealClose, "close");
  errno = savedErrno;
}

// ---- one-time set-up ----------------------------------------------------

// Set when this thread is inside one of our set-ups: anything it calls that
// comes back into the wrappers (a resolver module that accepts or closes)
// passes straight through instead of waiting for itself.
thread_local bool tInSetUp = false;

class TSetUpScope {
 public:
  TSetUpScope() { tInSetUp = true; }
  ~TSetUpScope() { tInSetUp = false; }
  TSetUpScope(const TSetUpScope&) = delete;
  TSetUpScope& operator=(const TSetUpScope&) = delete;
};

std::int64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A once-flag without a mutex: one thread claims the set-up and runs it, the
// others wait for it a bounded time. The claim carries the claimer's process
// id, so a child forked while another thread was half-way claims it afresh
// rather than waiting for a thread that does not exist in the child (a mutex
// or std::call_once would stay locked there for ever).
class TForkSafeOnce {
 public:
  // Runs `setUp` unless it already succeeded; true once it has. `setUp`
  // answers false to let a later call try again.
  template <class TFn>
  bool Run(TFn&& setUp, int waitMs) {
    const std::uint64_t mine = (static_cast<std::uint64_t>(::getpid()) << 2) | kBuilding;
    std::uint64_t state = fState.load(std::memory_order_acquire);
    for (int waited = 0;;) {
      if (state == kDone) return true;
      const bool claimable = state == kIdle || ((state & 3) == kBuilding && state != mine);
      if (claimable) {
        if (fState.compare_exchange_weak(state, mine, std::memory_order_acq_rel)) break;
        continue;
      }
      if (waited++ >= waitMs) return false;
      const timespec pause{0, 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      state = fState.load(std::memory_order_acquire);
    }
    const bool done = setUp();
    fState.store(done ? kDone : kIdle, std::memory_order_release);
    return done;
  }

 private:
  static constexpr std::uint64_t kIdle = 0;
  static constexpr std::uint64_t kBuilding = 1;
  static constexpr std::uint64_t kDone = 2;
  std::atomic<std::uint64_t> fState{kIdle};
};

// ---- excluded programs --------------------------------------------------

std::atomic<int> gExcluded{-1};  // -1 not known yet, 0 no, 1 yes

bool IsExcluded() {
  int state = gExcluded.load(std::memory_order_relaxed);
  if (state < 0) {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    const char* name = program_invocation_short_name;
    if (length > 0) {
      path[length] = '\0';
      name = path;
    }
    state = IsExcludedProgram(name) ? 1 : 0;
    gExcluded.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

// ---- the map ------------------------------------------------------------

// The map object is built in place and never destroyed: mail servers exit
// with threads still accepting, and an unmap during static destruction would
// pull the entries from under them.
alignas(TLspSocks) unsigned char gMapStorage[sizeof(TLspSocks)];
std::atomic<TLspSocks*> gMap{nullptr};
TForkSafeOnce gMapOnce;
// A map that cannot be opened (no /dev/shm, a bad name, no permission yet)
// is tried again now and then instead of on every accept.
std::atomic<std::int64_t> gMapRetryAtMs{0};
constexpr std::int64_t kMapRetryMs = 5000;
constexpr int kMapWaitMs = 1000;

TLspSocks* Map() {
  if (TLspSocks* map = gMap.load(std::memory_order_acquire)) return map;
  if (tInSetUp) return nullptr;
  if (MonotonicMs() < gMapRetryAtMs.load(std::memory_order_relaxed)) return nullptr;
  gMapOnce.Run(
      [] {
        TSetUpScope scope;
        // Only the gateway creates the map; until it does, the server keeps
        // its real peers and tries again later.
        TLspSocks* map = std::construct_at(reinterpret_cast<TLspSocks*>(gMapStorage),
                                           TLspSocks::MapName(), TLspSocks::TRole::kReader);
        if (map->GetIsReady()) {
          gMap.store(map, std::memory_order_release);
          return true;
        }
        std::destroy_at(map);
        gMapRetryAtMs.store(MonotonicMs() + kMapRetryMs, std::memory_order_relaxed);
        return false;
      },
      kMapWaitMs);
  return gMap.load(std::memory_order_acquire);
}

// ---- this host's addresses ----------------------------------------------

THostAddresses gHosts;
TForkSafeOnce gHostsOnce;
// Resolving the host name can wait on a name server; accepts on other
// threads wait at most this long for it, then keep their real peer.
constexpr int kHostsWaitMs = 10000;

void CollectHostAddresses(THostAddresses& hosts) {
  hosts.Reset();
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
      for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        TPeerV4 peer;
        if (ParsePeer(ai->ai_addr, ai->ai_addrlen, peer)) hosts.Add(peer.addr);
      }
      ::freeaddrinfo(found);
    }
  }
  // The interfaces as well: the gateway may reach the mail server on an
  // address that the host name does not resolve to (often it resolves only
  // to 127.0.1.1).
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
      TPeerV4 peer;
      if (it->ifa_addr != nullptr && ParsePeer(it->ifa_addr, sizeof(sockaddr_in), peer)) {
        hosts.Add(peer.addr);
      }
    }
    ::freeifaddrs(interfaces);
  }
}

// Built once, on the first accept that needs it; later changes of the host's
// addresses are not seen by a running process.
const THostAddresses* HostAddresses() {
  if (tInSetUp) return nullptr;
  const bool ready = gHostsOnce.Run(
      [] {
        TSetUpScope scope;
        CollectHostAddresses(gHosts);
        return true;
      },
      kHostsWaitMs);
  return ready ? &gHosts : nullptr;
}

// ---- per-descriptor records ---------------------------------------------

// Descriptors past the table are not remembered: getpeername on them reports
// the real peer (accept still reports the replacement).
constexpr int kRecordSlots = 65536;
std::atomic<std::uint64_t> gRecords[kRecordSlots];

void Remember(int fd, std::uint64_t record) {
  if (fd >= 0 && fd < kRecordSlots) gRecords[fd].store(record, std::memory_order_release);
}
void Forget(int fd) {
  // Load first: close runs for every descriptor and must not dirty the table.
  if (fd >= 0 && fd < kRecordSlots && gRecords[fd].load(std::memory_order_relaxed) != 0) {
    gRecords[fd].store(0, std::memory_order_release);
  }
}
std::uint64_t Recall(int fd) {
  return fd >= 0 && fd < kRecordSlots ? gRecords[fd].load(std::memory_order_acquire) : 0;
}

// ---- the work -----------------------------------------------------------

class TErrnoKeeper {
 public:
  TErrnoKeeper() : fSaved(errno) {}
  ~TErrnoKeeper() { errno = fSaved; }
  TErrnoKeeper(const TErrnoKeeper&) = delete;
  TErrnoKeeper& operator=(const TErrnoKeeper&) = delete;

 private:
  int fSaved;
};

// The real peer of `fd`, from the caller's buffer when the kernel could put
// all of it there, else asked again into our own buffer.
bool ReadPeer(int fd, const sockaddr* addr, socklen_t room, const socklen_t* len, TPeerV4& peer) {
  if (addr != nullptr && len != nullptr) {
    if (*len <= room) return ParsePeer(addr, *len, peer);
    sa_family_t family = 0;
    if (room >= sizeof(family)) {
      std::memcpy(&family, addr, sizeof(family));
      if (family != AF_INET && family != AF_INET6) return false;
    }
  }
  sockaddr_storage own{};
  socklen_t ownLength = sizeof(own);
  if (RealGetPeerName(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) return false;
  return ParsePeer(&own, ownLength, peer);
}

void AfterAccept(int fd, sockaddr* addr, socklen_t room, const socklen_t* len) {
  if (fd < 0) return;
  TErrnoKeeper errnoKeeper;
  if (IsExcluded()) return;
  // A new descriptor never inherits what its number meant before.
  Forget(fd);
  TPeerV4 peer;
  if (!ReadPeer(fd, addr, room, len, peer)) return;
  TLspSocks* map = Map();
  if (map == nullptr) return;
  const std::uint32_t replacement = TakeReplacement(*map, peer, HostAddresses);
  if (replacement == 0) return;
  // With a NULL address the caller sees nothing now, but its getpeername will.
  WriteAddress(addr, room, peer.mapped, replacement);
  Remember(fd, PackRecord(peer, replacement));
}

void AfterGetPeerName(int fd, std::uint64_t record, sockaddr* addr, socklen_t room,
                      const socklen_t* len) {
  TErrnoKeeper errnoKeeper;
  TPeerV4 peer;
  if (!ReadPeer(fd, addr, room, len, peer)) return;
  // The record was made for a local peer with this port and family; anything
  // else means the number now names another socket.
  bool same = RecordMatches(record, peer);
  if (same && !IsLoopback(peer.addr)) {
    const THostAddresses* hosts = HostAddresses();
    same = hosts != nullptr && hosts->Contains(peer.addr);
  }
  if (!same) {
    Forget(fd);
    return;
  }
  WriteAddress(addr, room, peer.mapped, RecordAddress(record));
}

}  // namespace

// ---- interposed entry points --------------------------------------------

extern "C" {

CVLSP_EXPORT int accept(int fd, sockaddr* addr, socklen_t* len) {
  const socklen_t room = addr != nullptr && len != nullptr ? *len : 0;
  const int result = RealAccept(fd, addr, len);
  AfterAccept(result, addr, room, len);
  return result;
}

CVLSP_EXPORT int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  const socklen_t room = addr != nullptr && len != nullptr ? *len : 0;
  const int result = RealAccept4(fd, addr, len, flags);
  AfterAccept(result, addr, room, len);
  return result;
}

CVLSP_EXPORT int getpeername(int fd, sockaddr* addr, socklen_t* len) noexcept {
  const std::uint64_t record = Recall(fd);
  if (record == 0) return RealGetPeerName(fd, addr, len);
  const socklen_t room = addr != nullptr && len != nullptr ? *len : 0;
  const int result = RealGetPeerName(fd, addr, len);
  if (result == 0) AfterGetPeerName(fd, record, addr, room, len);
  return result;
}

CVLSP_EXPORT int close(int fd) {
  Forget(fd);
  return RealClose(fd);
}

}  // extern "C"
