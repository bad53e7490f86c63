// Shared map from a local TCP port to the client address behind it.
//
// In direct mode a session connects to the mail server on this host for its
// client, so that server would see every client as a local address. Before the
// session connects, it stores the client's IPv4 address under the local port of
// its upstream socket; the preload library inside the mail server reads the
// entry when it accepts that connection, reports the stored address as the
// peer and clears the entry. The map is one POSIX shared-memory object of 65536
// 32-bit entries (network byte order, 0 = no entry) indexed by port.
//
// Order for a session: create the socket, bind it to port 0, read the port with
// getsockname, SetIp, then connect; SetIp(port, 0) when the connect fails, so a
// later connection from that port does not inherit the address.
//
// Threads: every entry is read and written atomically, by several processes at
// once; all methods except the constructor, Destroy and the destructor may be
// called from any thread. Blocking: only the constructor, which may wait up to
// about 200 ms for another process that is creating the map at the same moment.
// Errors: when the map cannot be opened the object runs without it (GetIsReady
// false, writes ignored, reads 0); GetError tells why. Nothing is logged here,
// because this code also runs inside foreign programs through the preload
// library; callers log.
//
// Trust: the gateway (kService) creates the map with mode 0660, group its own
// or the one given, so only the gateway's account and that group can change
// it. Both sides open it without following a symbolic link and check it with
// fstat before mapping it: a regular object of exactly kMapBytes, and for the
// gateway one owned by its own account. A map that fails a check is refused
// (EPERM: wrong owner or kind; EBADFD: wrong size), since a shorter object
// would kill the process with SIGBUS on the first entry past its end. The
// preload library (kReader) never creates the map: one created by the mail
// server's account would be refused by the gateway.
#pragma once

#include <cstddef>
#include <cstdint>

class TLspSocks {
 public:
  static constexpr const char* kDefaultName = "/MMCVLSP";
  // Overrides the map's name, for the service and the preload library alike;
  // tests use it so they never touch the real map.
  static constexpr const char* kNameVariable = "CORVANE_LSP_MAP";
  static constexpr std::size_t kEntryCount = 65536;
  static constexpr std::size_t kMapBytes = kEntryCount * sizeof(std::uint32_t);

  enum class TRole { kService, kReader };
  // The group of a map the service creates; kKeepGroup leaves the creator's.
  static constexpr unsigned kKeepGroup = ~0u;

  // Opens or creates the map named by MapName().
  TLspSocks();
  // Opens the map `name` (a shm_open name such as "/MMCVLSP"); kService
  // creates it when missing, with group `group`.
  explicit TLspSocks(const char* name, TRole role = TRole::kService, unsigned group = kKeepGroup);
  ~TLspSocks();
  TLspSocks(const TLspSocks&) = delete;
  TLspSocks& operator=(const TLspSocks&) = delete;

  bool GetIsReady() const { return fEntries != nullptr; }
  // True when this object created the map (it was new and is zeroed).
  bool GetIsCreator() const { return fIsCreator; }
  // errno of the failed open; 0 when ready or after Destroy.
  int GetError() const { return fError; }

  // `addr` is an IPv4 address in network byte order; 0 removes the entry.
  void SetIp(std::uint16_t port, std::uint32_t addr);
  // The entry for `port`, 0 when there is none or the map is not ready.
  std::uint32_t GetIp(std::uint16_t port) const;
  // Reads and clears the entry in one step, so an entry is used at most once
  // even when two processes race for it.
  std::uint32_t TakeIp(std::uint16_t port);
  // Zeroes every entry.
  void Clear();
  // Unmaps the map in this process; the shared object stays for the others.
  void Destroy();

  // The value of CORVANE_LSP_MAP when set and not empty, else kDefaultName.
  static const char* MapName();
  // Removes the shared object (tests and uninstall); without a name, the one
  // MapName() gives. Processes that still have it mapped keep their mapping.
  // False with errno set on failure.
  static bool Unlink(const char* name);
  static bool Unlink() { return Unlink(MapName()); }

 private:
  void Open(const char* name, TRole role, unsigned group);
  bool Check(int fd, TRole role);

  std::uint32_t* fEntries = nullptr;
  bool fIsCreator = false;
  int fError = 0;
};
