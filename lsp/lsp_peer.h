// Peer-address decisions of the preload library (libcvlsp4.so), free of
// process-wide state so that the tests can drive them directly.
//
// Threads: the functions are pure or touch only the map they are given (whose
// entries are atomic); THostAddresses is filled once and then only read.
// Blocking: none. Errors: functions answer false / 0 for anything they cannot
// use; nothing throws (the library is built without exceptions).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/lsp_socks.h"

namespace cvlsp {

// An IPv4 peer as accept or getpeername reported it. `mapped` marks an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) seen on a dual-stack socket: it is
// the same IPv4 connection, and it is rewritten in the family it came in, so
// a mail server listening on :: sees ::ffff:<client>.
struct TPeerV4 {
  std::uint32_t addr = 0;  // network byte order
  std::uint16_t port = 0;  // host byte order
  bool mapped = false;
};

// Reads an IPv4 or IPv4-mapped IPv6 peer from a socket address of `len`
// bytes. Pure IPv6 and other families answer false: the map holds IPv4 only.
inline bool ParsePeer(const void* address, socklen_t len, TPeerV4& peer) {
  if (address == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return false;
  sa_family_t family = 0;
  std::memcpy(&family, address, sizeof(family));
  if (family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof(in));
    peer = {in.sin_addr.s_addr, ntohs(in.sin_port), false};
    return true;
  }
  if (family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof(in6));
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
    std::uint32_t v4 = 0;
    std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, sizeof(v4));
    peer = {v4, ntohs(in6.sin6_port), true};
    return true;
  }
  return false;
}

// Puts `addr` in place of the peer's address inside a caller's buffer of
// `room` bytes that the kernel filled (and may have truncated). Only the
// address bytes change; the port stays the real one. Bytes past `room` are
// never touched, so a short buffer gets the same prefix the kernel would have
// written for the replaced address.
inline void WriteAddress(void* address, socklen_t room, bool mapped, std::uint32_t addr) {
  if (address == nullptr) return;
  const std::size_t offset =
      mapped ? offsetof(sockaddr_in6, sin6_addr) + 12 : offsetof(sockaddr_in, sin_addr);
  if (static_cast<std::size_t>(room) <= offset) return;
  const std::size_t count = static_cast<std::size_t>(room) - offset;
  std::memcpy(static_cast<unsigned char*>(address) + offset, &addr,
              count < sizeof(addr) ? count : sizeof(addr));
}

// The whole 127.0.0.0/8 net is this host: nothing can arrive from it over a
// wire, and Debian-style systems give the host name 127.0.1.1.
inline bool IsLoopback(std::uint32_t addr) {
  return (ntohl(addr) >> 24) == 127;
}

// The IPv4 addresses of this host besides the loopback net (its name's
// addresses and its interfaces'). Fixed capacity: it lives in static storage
// of the preload library and is filled before any reader sees it.
class THostAddresses {
 public:
  static constexpr std::size_t kCapacity = 64;

  void Reset() { fCount = 0; }
  void Add(std::uint32_t addr) {
    if (addr == 0 || Contains(addr) || fCount == kCapacity) return;
    fAddrs[fCount++] = addr;
  }
  bool Contains(std::uint32_t addr) const {
    for (std::size_t i = 0; i < fCount; ++i) {
      if (fAddrs[i] == addr) return true;
    }
    return false;
  }

 private:
  std::uint32_t fAddrs[kCapacity] = {};
  std::size_t fCount = 0;
};

// The address to report instead of `peer`, taken out of the map, or 0 to
// leave the connection as it is. `hosts` is called only when the answer
// depends on the host's own addresses (an entry exists and the peer is not on
// the loopback net), because building that list may have to resolve the host
// name; it returns nullptr when the list is not available. A remote peer whose
// port happens to have an entry leaves the entry alone: it belongs to a
// session that has not been accepted yet.
template <class THostsFn>
std::uint32_t TakeReplacement(TLspSocks& map, const TPeerV4& peer, THostsFn&& hosts) {
  if (map.GetIp(peer.port) == 0) return 0;
  if (!IsLoopback(peer.addr)) {
    const THostAddresses* local = hosts();
    if (local == nullptr || !local->Contains(peer.addr)) return 0;
  }
  return map.TakeIp(peer.port);
}

// A replaced peer, remembered per descriptor in one 64-bit word so that it
// can be read and written atomically: the replacement address, the real peer
// port and family it belongs to, and a valid bit. getpeername uses the port
// and family to notice a descriptor that was reused without passing through
// our close or accept (dup2, close_range) and must not inherit the record.
constexpr std::uint64_t kRecordValid = std::uint64_t{1} << 63;
constexpr std::uint64_t kRecordMapped = std::uint64_t{1} << 62;

inline std::uint64_t PackRecord(const TPeerV4& real, std::uint32_t replacement) {
  return kRecordValid | (real.mapped ? kRecordMapped : 0) | (std::uint64_t{real.port} << 32) |
         replacement;
}
inline bool RecordMatches(std::uint64_t record, const TPeerV4& real) {
  return (record & kRecordValid) != 0 && ((record & kRecordMapped) != 0) == real.mapped &&
         static_cast<std::uint16_t>(record >> 32) == real.port;
}
inline std::uint32_t RecordAddress(std::uint64_t record) {
  return static_cast<std::uint32_t>(record);
}

// True for Corvane's own programs, which must always see real addresses (the
// gateway itself and the control panel). `exePath` is the target of
// /proc/self/exe; a binary replaced while running reads "<path> (deleted)".
inline bool IsExcludedProgram(const char* exePath) {
  if (exePath == nullptr) return false;
  const char* slash = std::strrchr(exePath, '/');
  const char* name = slash != nullptr ? slash + 1 : exePath;
  constexpr const char* kExcluded[] = {"cvsrv4", "cvcfg4"};
  constexpr const char* kDeleted = " (deleted)";
  for (const char* excluded : kExcluded) {
    const std::size_t length = std::strlen(excluded);
    if (std::strncmp(name, excluded, length) != 0) continue;
    if (name[length] == '\0' || std::strcmp(name + length, kDeleted) == 0) return true;
  }
  return false;
}

}  // namespace cvlsp
