/*
 * Resolves this host's own name to IPv4 addresses through getaddrinfo, adds loopback, and keeps
 * the sorted, duplicate-free list in one process-wide cache. CachedAddresses hands out copies of
 * it. When the list has expired, the first caller to notice resolves again while the others keep
 * getting the old list. The very first fill is serialised through a second mutex, so concurrent
 * callers wait and then reuse that result. ParseIpv4OrMapped turns text into the same host-order
 * numbers, so IsHostAddress can binary-search the list.
 */
#include "service/net/host_addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

using TClock = std::chrono::steady_clock;

// Long enough that sessions do not resolve the host name each time, short
// enough that a changed address is noticed without a restart.
constexpr auto kCacheLifetime = std::chrono::seconds(60);
constexpr uint32_t kLoopback = 0x7f000001;  // 127.0.0.1

struct TCache {
  std::mutex lock;
  std::vector<uint32_t> addresses;  // host byte order, sorted, unique
  TClock::time_point expires;
  bool valid = false;
  bool refreshing = false;
  // Serialises the very first resolution, when there is no old list to hand
  // out meanwhile.
  std::mutex first;
};

// A function-local static is constructed once, thread-safely, on first use.
TCache& Cache() {
  static TCache cache;
  return cache;
}

std::vector<uint32_t> Resolve() {
  // Seeding with loopback keeps the list non-empty when gethostname or getaddrinfo fails.
  std::vector<uint32_t> found{kLoopback};
  char name[256] = {};
  // Passing one byte less than the buffer keeps the final zero, so the name stays terminated even
  // if it is cut short.
  if (::gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) == 0) {
      for (const addrinfo* item = list; item != nullptr; item = item->ai_next) {
        if (item->ai_family != AF_INET || item->ai_addrlen < sizeof(sockaddr_in)) continue;
        sockaddr_in address{};
        std::memcpy(&address, item->ai_addr, sizeof(address));
        found.push_back(ntohl(address.sin_addr.s_addr));
      }
      ::freeaddrinfo(list);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<uint32_t> CachedAddresses() {
  TCache& cache = Cache();
  {
    std::unique_lock<std::mutex> guard(cache.lock);
    if (cache.valid) {
      // While `refreshing` is set, later callers return the expired list instead of resolving
      // again themselves.
      if (TClock::now() < cache.expires || cache.refreshing) return cache.addresses;
      cache.refreshing = true;
      // The lock is released during Resolve so other callers are not held up by getaddrinfo.
      guard.unlock();
      std::vector<uint32_t> fresh = Resolve();
      guard.lock();
      cache.addresses = std::move(fresh);
      cache.expires = TClock::now() + kCacheLifetime;
      cache.refreshing = false;
      return cache.addresses;
    }
  }
  std::lock_guard<std::mutex> first(cache.first);
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    // Rechecked under the lock because a caller queued on `first` may find the list already
    // filled.
    if (cache.valid) return cache.addresses;  // another caller got there first
  }
  std::vector<uint32_t> fresh = Resolve();
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.addresses = std::move(fresh);
  cache.expires = TClock::now() + kCacheLifetime;
  cache.valid = true;
  return cache.addresses;
}

std::string Text(uint32_t address) {
  in_addr raw{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &raw, text, sizeof(text));
  return text;
}

}  // namespace

std::optional<uint32_t> ParseIpv4OrMapped(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t tail = 0;
    std::memcpy(&tail, v6.s6_addr + 12, sizeof(tail));
    return ntohl(tail);
  }
  return std::nullopt;
}

std::vector<std::string> HostAddresses() {
  std::vector<std::string> out;
  for (uint32_t address : CachedAddresses()) out.push_back(Text(address));
  return out;
}

bool IsHostAddress(const std::string& ip) {
  const auto address = ParseIpv4OrMapped(ip);
  if (!address) return false;
  const std::vector<uint32_t> own = CachedAddresses();
  return std::binary_search(own.begin(), own.end(), *address);
}
