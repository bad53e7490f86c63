// The shared port map and the preload library, driven through real servers
// that know nothing of Corvane (socat, python3, a tiny C++ server) with the
// library preloaded. Every test uses a map of its own name, never the real one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/lsp_socks.h"
#include "common/unique_fd.h"
#include "lsp/lsp_peer.h"
#include "tests/support/test_support.h"

// The process environment, which TServer copies for each child before dropping the preload
// variables and appending its own.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using cvlsp::TPeerV4;

// Bound in milliseconds for TServer::ReadLine and TClient::ReadAll. Each of their polls waits 50
// ms, so 10000 ms allows about 200 polls before they give up.
constexpr int kWaitMs = 10000;

// Returns the address in network byte order, exactly as s_addr holds it. Map entries and socket
// fields can then be compared with it directly. Malformed text fails the running test but does not
// stop it.
std::uint32_t Ip(const char* text) {
  in_addr addr{};
  EXPECT_EQ(inet_pton(AF_INET, text, &addr), 1) << text;
  return addr.s_addr;
}

// The pid keeps parallel test processes apart, and the counter keeps names within one process
// apart. With pid 4242, the first call gives "/cvlsp-test-4242-1" and the next
// "/cvlsp-test-4242-2". The leading slash makes it a shared-memory name that appears under
// /dev/shm.
std::string UniqueMapName() {
  static int counter = 0;
  return "/cvlsp-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// ---- the map ------------------------------------------------------------

class TLspSocksTest : public testing::Test {
 protected:
  // Removes the name so no test leaves a map behind. Mappings still open in this process are not
  // affected by the unlink.
  void TearDown() override { TLspSocks::Unlink(fName.c_str()); }
  // Initialised for each fixture instance, so every test gets a name no earlier test used.
  std::string fName = UniqueMapName();
};

// The first opener must see an all-zero table. A second, independent mapping in a forked child
// must share entries in both directions.
TEST_F(TLspSocksTest, NewMapIsZeroAndEntriesCrossProcesses) {
  TLspSocks map(fName.c_str());
  ASSERT_TRUE(map.GetIsReady()) << std::strerror(map.GetError());
  EXPECT_TRUE(map.GetIsCreator());
  std::size_t nonZero = 0;
  // Walks every index of the table; the cast relies on each index fitting a port number.
  for (std::size_t port = 0; port < TLspSocks::kEntryCount; ++port) {
    if (map.GetIp(static_cast<std::uint16_t>(port)) != 0) ++nonZero;
  }
  EXPECT_EQ(nonZero, 0u);

  // Written before the fork so the child can only see it through the named shared object, since
  // the child opens that object afresh.
  map.SetIp(65535, Ip("203.0.113.7"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A mapping of its own, as the mail server would have.
    TLspSocks other(fName.c_str());
    // Status bits: 1 if the child was not ready or believed it had created the map, 2 if the
    // parent's entry was missing. Both failures can combine into 3.
    int status = other.GetIsReady() && !other.GetIsCreator() ? 0 : 1;
    if (other.GetIp(65535) != Ip("203.0.113.7")) status |= 2;
    other.SetIp(25, Ip("198.51.100.1"));
    ::_exit(status);
  }
  int status = -1;
  // The parent reads port 25 only after reaping the child, so the child's write has already
  // happened.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not opened as existing map, 2: entry not seen";
  EXPECT_EQ(map.GetIp(25), Ip("198.51.100.1"));
}

// A 077 umask would strip the group bits from a newly created file. Expecting 0660 anyway shows
// that the map sets its own mode and group.
TEST_F(TLspSocksTest, CreatedMapIsOpenToItsGroupOnlyWhateverTheUmask) {
  // The old umask is restored right after construction so later tests keep their own.
  const mode_t saved = ::umask(077);
  // A supplementary group of ours (or our own), as an operator would name
  // the mail server's group.
  const gid_t group = ::getegid();
  // The effective group is one the test surely belongs to, so the group change can succeed without
  // privileges.
  TLspSocks map(fName.c_str(), TLspSocks::TRole::kService, group);
  ::umask(saved);
  ASSERT_TRUE(map.GetIsReady()) << std::strerror(map.GetError());
  struct stat info {};
  ASSERT_EQ(::stat(("/dev/shm" + fName).c_str(), &info), 0);
  // Masking with 07777 also catches setuid, setgid and sticky bits, so the mode must be exactly
  // read/write for owner and group.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_gid, group);

  // A map of the gateway's that an earlier version left open to everyone is
  // closed to others when the gateway opens it.
  ASSERT_EQ(::chmod(("/dev/shm" + fName).c_str(), 0666), 0);
  TLspSocks again(fName.c_str());
  ASSERT_TRUE(again.GetIsReady());
  ASSERT_EQ(::stat(("/dev/shm" + fName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
}

// Each case builds a healthy map, damages it, and then opens it once in the service role and once
// as the preload library's reader. Each open must report the expected errno or succeed.
TEST_F(TLspSocksTest, WrongMapsAreRefusedBeforeTheyAreMapped) {
  const std::string path = "/dev/shm" + fName;
  const bool root = ::geteuid() == 0;
  struct TCase {
    const char* what;
    std::function<void()> spoil;
    // The two error columns differ only in the ownership case, where the service refuses and the
    // reader still accepts.
    int serviceError;  // 0: the service accepts it
    int readerError;   // 0: the preload library accepts it
  } cases[] = {
      // Cut short by someone: an entry past the end would raise SIGBUS.
      {"truncated", [&] { ASSERT_EQ(::truncate(path.c_str(), 4096), 0); }, EBADFD, EBADFD},
      {"grown", [&] { ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0); }, EBADFD, EBADFD},
      {"a symbolic link",
       [&] {
         // Replaces the map with a link to an unrelated file; both roles are expected to fail with
         // ELOOP instead of following it.
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0);
       },
       ELOOP, ELOOP},
      // Planted by another account before the gateway started.
      {"owned by another account",
       [&] { ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0); }, EPERM, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "owned by another account" && !root) continue;
    // A fresh create under the name gives every case a correctly sized map to damage.
    TLspSocks::Unlink(fName.c_str());
    { ASSERT_TRUE(TLspSocks(fName.c_str()).GetIsReady()); }
    c.spoil();
    // Opened with the default role and checked against the service column.
    TLspSocks service(fName.c_str());
    EXPECT_EQ(service.GetIsReady(), c.serviceError == 0);
    EXPECT_EQ(service.GetError(), c.serviceError) << std::strerror(service.GetError());
    TLspSocks reader(fName.c_str(), TLspSocks::TRole::kReader);
    EXPECT_EQ(reader.GetIsReady(), c.readerError == 0);
    EXPECT_EQ(reader.GetError(), c.readerError) << std::strerror(reader.GetError());
    // A refused map is never touched: no SIGBUS, no write.
    service.SetIp(65535, Ip("192.0.2.1"));
    EXPECT_EQ(service.GetIp(65535), 0u);
    ::unlink(path.c_str());
  }
}

// A reader opening a missing name fails with ENOENT. The service open that follows still reports
// itself as creator, so the reader left nothing behind.
TEST_F(TLspSocksTest, TheLibraryNeverCreatesTheMap) {
  TLspSocks reader(fName.c_str(), TLspSocks::TRole::kReader);
  EXPECT_FALSE(reader.GetIsReady());
  EXPECT_EQ(reader.GetError(), ENOENT);
  TLspSocks service(fName.c_str());
  EXPECT_TRUE(service.GetIsCreator());
}

// Two handles in one process share one table, so a write through one is seen through the other.
TEST_F(TLspSocksTest, TakeClearDestroyAndUnlink) {
  TLspSocks writer(fName.c_str());
  TLspSocks reader(fName.c_str());
  ASSERT_TRUE(writer.GetIsReady() && reader.GetIsReady());
  EXPECT_FALSE(reader.GetIsCreator());

  writer.SetIp(2525, Ip("203.0.113.7"));
  // TakeIp reads and zeroes in one call: the second call yields 0, and the writer's view is zero
  // as well.
  EXPECT_EQ(reader.TakeIp(2525), Ip("203.0.113.7"));
  EXPECT_EQ(reader.TakeIp(2525), 0u) << "an entry is used once";
  EXPECT_EQ(writer.GetIp(2525), 0u);

  writer.SetIp(1, Ip("192.0.2.1"));
  writer.SetIp(40000, Ip("192.0.2.2"));
  // Clear through either handle empties entries written through the other, both low and high
  // ports.
  reader.Clear();
  EXPECT_EQ(writer.GetIp(1), 0u);
  EXPECT_EQ(writer.GetIp(40000), 0u);

  // Destroy only leaves this process: the others keep the map.
  writer.Destroy();
  EXPECT_FALSE(writer.GetIsReady());
  // After Destroy this handle neither writes nor reads, so the reader still sees 0 at port 7.
  writer.SetIp(7, Ip("192.0.2.7"));
  EXPECT_EQ(writer.GetIp(7), 0u);
  EXPECT_EQ(reader.GetIp(7), 0u);
  reader.SetIp(8, Ip("192.0.2.8"));
  // A new handle on the same name sees the reader's write, which proves the shared object outlived
  // the writer's Destroy.
  EXPECT_EQ(TLspSocks(fName.c_str()).GetIp(8), Ip("192.0.2.8"));

  // Unlinked, the name starts afresh while the old mapping lives on.
  ASSERT_TRUE(TLspSocks::Unlink(fName.c_str()));
  TLspSocks fresh(fName.c_str());
  EXPECT_TRUE(fresh.GetIsCreator());
  EXPECT_EQ(fresh.GetIp(8), 0u);
  EXPECT_EQ(reader.GetIp(8), Ip("192.0.2.8"));
}

// MapName follows the environment variable. The previous value is saved and restored so other
// tests keep whatever the runner set.
TEST_F(TLspSocksTest, DefaultNameComesFromTheEnvironment) {
  const char* saved = std::getenv(TLspSocks::kNameVariable);
  const std::optional<std::string> previous =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv(TLspSocks::kNameVariable, fName.c_str(), 1);
  EXPECT_EQ(std::string(TLspSocks::MapName()), fName);
  {
    // Being creator shows that the default constructor used this test's unused name rather than a
    // map that already exists.
    TLspSocks map;
    EXPECT_TRUE(map.GetIsCreator()) << "the default constructor opened another map";
  }
  ::setenv(TLspSocks::kNameVariable, "", 1);
  EXPECT_STREQ(TLspSocks::MapName(), TLspSocks::kDefaultName);
  if (previous) {
    ::setenv(TLspSocks::kNameVariable, previous->c_str(), 1);
  } else {
    ::unsetenv(TLspSocks::kNameVariable);
  }
}

// Covers a slash inside the name, a bare slash and a 301-character name. Each is refused, and
// every operation then does nothing instead of failing.
TEST_F(TLspSocksTest, UnusableNameRunsWithoutTheMap) {
  const std::string names[] = {"/bad/name", "/", "/" + std::string(300, 'x')};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // An arbitrary sentinel, so any errno change inside the constructor shows up.
    errno = 1234;
    TLspSocks map(name.c_str());
    EXPECT_EQ(errno, 1234) << "errno is the caller's";
    EXPECT_FALSE(map.GetIsReady());
    EXPECT_NE(map.GetError(), 0);
    map.SetIp(25, Ip("192.0.2.1"));
    EXPECT_EQ(map.GetIp(25), 0u);
    EXPECT_EQ(map.TakeIp(25), 0u);
    map.Clear();
  }
}

// ---- the library's decisions ----------------------------------------------

TEST(LspPeerTest, OnlyLocalPeersUseAnEntry) {
  cvlsp::THostAddresses hosts;
  hosts.Add(Ip("192.0.2.10"));
  const struct {
    const char* peer;
    bool hostsKnown;
    bool replaced;
    bool asksHosts;
  } cases[] = {
      {"127.0.0.1", true, true, false},
      {"127.0.1.1", true, true, false},  // the host name's address on Debian
      {"127.255.255.254", false, true, false},
      {"192.0.2.10", true, true, true},
      {"192.0.2.10", false, false, true},  // list not available: stay real
      {"192.0.2.11", true, false, true},
      {"10.1.2.3", true, false, true},
      {"203.0.113.9", true, false, true},
      {"0.0.0.0", true, false, true},
  };
  const std::string name = UniqueMapName();
  TLspSocks map(name.c_str());
  ASSERT_TRUE(map.GetIsReady());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + (c.hostsKnown ? " (hosts known)" : " (no host list)"));
    // Refilled on every pass because each replacing case consumes the entry.
    map.SetIp(40000, Ip("198.51.100.1"));
    int asked = 0;
    // Counts calls, so the test can tell whether the host list was needed. Returning null stands
    // for a list that could not be built.
    const auto hostsFn = [&]() -> const cvlsp::THostAddresses* {
      ++asked;
      return c.hostsKnown ? &hosts : nullptr;
    };
    const std::uint32_t replacement =
        cvlsp::TakeReplacement(map, TPeerV4{Ip(c.peer), 40000, false}, hostsFn);
    EXPECT_EQ(replacement, c.replaced ? Ip("198.51.100.1") : 0u);
    // A remote client must not use up the entry of a session still connecting.
    EXPECT_EQ(map.GetIp(40000), c.replaced ? 0u : Ip("198.51.100.1"));
    EXPECT_EQ(asked > 0, c.asksHosts) << "the host list is built only when it decides";
  }
  // Without an entry nothing is decided, so nothing is resolved.
  map.Clear();
  int asked = 0;
  EXPECT_EQ(cvlsp::TakeReplacement(map, TPeerV4{Ip("203.0.113.9"), 40000, false},
                                   [&]() -> const cvlsp::THostAddresses* {
                                     ++asked;
                                     return &hosts;
                                   }),
            0u);
  EXPECT_EQ(asked, 0);
  TLspSocks::Unlink(name.c_str());
}

// ParsePeer accepts a full sockaddr_in, or a full sockaddr_in6 carrying a v4-mapped address
// (marked mapped). It rejects everything else. The port comes back in host order: htons(2525) in
// gives 2525 out.
TEST(LspPeerTest, ReadsIpv4AndMappedPeersOnly) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(2525);
  v4.sin_addr.s_addr = Ip("127.0.0.1");
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(2526);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  // Copies the mapped case and changes only the address to ::1, so the rejection can only come
  // from the address not being v4-mapped.
  sockaddr_in6 v6 = mapped;
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;

  const struct {
    const char* what;
    const void* address;
    socklen_t length;
    bool ok;
    TPeerV4 peer;
  } cases[] = {
      {"IPv4", &v4, sizeof(v4), true, {Ip("127.0.0.1"), 2525, false}},
      {"IPv4-mapped", &mapped, sizeof(mapped), true, {Ip("127.0.0.1"), 2526, true}},
      {"IPv6", &v6, sizeof(v6), false, {}},
      {"unix", &local, sizeof(local), false, {}},
      {"truncated IPv4", &v4, sizeof(v4) - 1, false, {}},
      {"truncated IPv6", &mapped, sizeof(mapped) - 4, false, {}},
      {"no address", nullptr, 0, false, {}},
  };
  for (const auto& c : cases) {
    TPeerV4 peer;
    EXPECT_EQ(cvlsp::ParsePeer(c.address, c.length, peer), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(peer.addr, c.peer.addr) << c.what;
    EXPECT_EQ(peer.port, c.peer.port) << c.what;
    EXPECT_EQ(peer.mapped, c.peer.mapped) << c.what;
  }
}

// WriteAddress never writes past the caller's length, even when that cuts the address short. With
// a 6-byte v4 buffer only bytes 4 and 5 change; with 4 bytes or less, nothing does.
TEST(LspPeerTest, ReplacementStaysInsideTheCallersRoom) {
  // The address sits at bytes 4..7 of sockaddr_in and 20..23 of sockaddr_in6.
  const struct {
    bool mapped;
    socklen_t room;
    std::size_t first, count;
  } cases[] = {
      {false, sizeof(sockaddr_in), 4, 4},  {false, 6, 4, 2},  {false, 4, 0, 0}, {false, 0, 0, 0},
      {true, sizeof(sockaddr_in6), 20, 4}, {true, 22, 20, 2}, {true, 20, 0, 0},
  };
  const std::uint32_t addr = Ip("203.0.113.7");
  for (const auto& c : cases) {
    unsigned char buffer[40];
    // Every byte starts as 0xaa, so any write outside the expected range shows up as a changed
    // marker.
    std::memset(buffer, 0xaa, sizeof(buffer));
    cvlsp::WriteAddress(buffer, c.room, c.mapped, addr);
    for (std::size_t i = 0; i < sizeof(buffer); ++i) {
      const bool written = c.count > 0 && i >= c.first && i < c.first + c.count;
      // Expected bytes are taken from addr in memory order, i.e. network order, as a socket
      // address stores them.
      const unsigned char expected =
          written ? reinterpret_cast<const unsigned char*>(&addr)[i - c.first] : 0xaa;
      EXPECT_EQ(buffer[i], expected) << "byte " << i << ", room " << c.room;
    }
  }
}

// A packed record ties the replacement address to one connection. It matches a peer only when port
// and mapped flag are both equal to those of the recorded real peer.
TEST(LspPeerTest, RecordBelongsToOneConnection) {
  const TPeerV4 real{Ip("127.0.0.1"), 54321, false};
  // An all-ones replacement shows that RecordAddress returns every address bit unchanged.
  const std::uint64_t record = cvlsp::PackRecord(real, Ip("255.255.255.255"));
  EXPECT_EQ(cvlsp::RecordAddress(record), Ip("255.255.255.255"));
  const struct {
    TPeerV4 peer;
    bool matches;
  } cases[] = {
      {real, true},
      {{Ip("127.0.0.1"), 54322, false}, false},
      {{Ip("127.0.0.1"), 54321, true}, false},
      {{Ip("127.0.0.1"), 65535, false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cvlsp::RecordMatches(record, c.peer), c.matches) << c.peer.port;
  }
  EXPECT_FALSE(cvlsp::RecordMatches(0, TPeerV4{0, 0, false})) << "an empty slot never matches";
}

// The cases show exclusion by the last path component alone. It must be exactly cvsrv4 or cvcfg4,
// optionally with the suffix the kernel adds to a deleted executable. A directory of that name, a
// longer or shorter name, empty text and null are not excluded.
TEST(LspPeerTest, ExcludedProgramsByExecutableName) {
  const struct {
    const char* exe;
    bool excluded;
  } cases[] = {
      {"/usr/local/lib/corvane/cvsrv4", true},
      {"/opt/corvane/cvcfg4", true},
      {"cvsrv4", true},
      {"/usr/local/lib/corvane/cvsrv4 (deleted)", true},  // replaced while running
      {"/usr/sbin/cvsrv4d", false},
      {"/usr/sbin/cvsrv", false},
      {"/cvsrv4/smtpd", false},
      {"/usr/sbin/smtpd", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cvlsp::IsExcludedProgram(c.exe), c.excluded) << (c.exe ? c.exe : "(null)");
  }
}

// ---- real servers with the library preloaded -------------------------------

// A server process in its own process group, with its standard output on a
// pipe; killed with its children when the object goes.
class TServer {
 public:
  // On any failure fPid stays -1, so Started() reports false and the destructor does nothing.
  TServer(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of other children. The write end is still given to the server,
    // because dup2 onto descriptor 1 clears the flag there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    fOut.Reset(pipeFds[0]);
    // Closed when the constructor returns, so only the server holds the write end, and ReadLine
    // sees end of file once the server exits.
    TUniqueFd writeEnd(pipeFds[1]);

    std::vector<std::string> env;
    for (char** it = environ; *it != nullptr; ++it) {
      const std::string entry = *it;
      // Inherited preload settings are dropped, so only extraEnv decides whether the server runs
      // with the library and which map it opens.
      if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("CORVANE_LSP_MAP=")) continue;
      env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp, args;
    // The pointers point into env and argCopy, which stay alive until posix_spawnp has copied
    // them.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so servers never read from the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the child the leader of a new group. The destructor's kill(-fPid) then
    // also reaches children such as socat's per-connection forks.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // The p variant searches PATH, which is how "socat" and "python3" are found by name.
    if (::posix_spawnp(&fPid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) {
      fPid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills the whole group, then reaps the leader so it does not stay a zombie.
  ~TServer() {
    if (fPid <= 0) return;
    ::kill(-fPid, SIGKILL);
    ::waitpid(fPid, nullptr, 0);
  }
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  bool Started() const { return fPid > 0; }

  // The first line the server prints, "" when none comes in time.
  std::string ReadLine(int timeoutMs = kWaitMs) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fOut.Get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char c = 0;
      if (::read(fOut.Get(), &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  // For servers that print "port N" once listening.
  std::uint16_t ReadPort() {
    const std::string line = ReadLine();
    if (!line.starts_with("port ")) return 0;
    return static_cast<std::uint16_t>(std::stoul(line.substr(5)));
  }

 private:
  pid_t fPid = -1;
  TUniqueFd fOut;
};

// A client socket bound to a port of its own before it connects, like the
// gateway's upstream socket, so the map entry can be written first.
class TClient {
 public:
  // Binding to port 0 lets the kernel pick the port, and getsockname reveals it before connecting.
  // A test can therefore write the map entry for that port first. If either call fails, Port()
  // stays 0.
  explicit TClient(const char* local = "127.0.0.1") : fFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Ip(local);
    socklen_t length = sizeof(address);
    if (::bind(fFd.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fFd.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      fPort = ntohs(address.sin_port);
    }
  }
  std::uint16_t Port() const { return fPort; }

  // Always targets the loopback address, whatever local address the socket was bound to.
  bool Connect(std::uint16_t port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = Ip("127.0.0.1");
    return ::connect(fFd.Get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0;
  }

  // Everything up to the server's close, bounded.
  std::string ReadAll() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fFd.Get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t got = ::read(fFd.Get(), buffer, sizeof(buffer));
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  TUniqueFd fFd;
  std::uint16_t fPort = 0;
};

// Returns a port the kernel just assigned on loopback, or 0 on failure. The socket is closed on
// return, so socat can bind the port next.
std::uint16_t FreePort() {
  TUniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = Ip("127.0.0.1");
  socklen_t length = sizeof(address);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// A server that reports the peer of each connection in one line:
// "accept=<address> <port> peer=<address> <port>".
constexpr const char* kPythonServer = R"(
import socket
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', 0))
server.listen(16)
server.settimeout(15)
print('port', server.getsockname()[1], flush=True)
for _ in range(1000):
    try:
        conn, addr = server.accept()
    except socket.timeout:
        break
    peer = conn.getpeername()
    conn.sendall(f'accept={addr[0]} {addr[1]} peer={peer[0]} {peer[1]}\n'.encode())
    conn.close()
)";

// The fixture itself creates the map, as the gateway would. Servers get LD_PRELOAD and a map
// variable naming the same object.
class TPreloadTest : public testing::Test {
 protected:
  void TearDown() override { TLspSocks::Unlink(fName.c_str()); }

  std::vector<std::string> PreloadEnv(const std::string& mapName) const {
    return {std::string("LD_PRELOAD=") + CORVANE_LSP_LIBRARY, "CORVANE_LSP_MAP=" + mapName};
  }
  std::vector<std::string> PreloadEnv() const { return PreloadEnv(fName); }

  // One connection from a port of its own; `entry` (0: none) is written for
  // that port first. Returns the server's answer; `port` gets the local port.
  std::string Exchange(std::uint16_t serverPort, std::uint32_t entry, std::uint16_t& port,
                       const char* local = "127.0.0.1") {
    // The client's port is chosen and its entry written before connect, so the entry is in place
    // when the server accepts.
    TClient client(local);
    port = client.Port();
    if (port == 0) return "client bind failed";
    if (entry != 0) fMap.SetIp(port, entry);
    if (!client.Connect(serverPort)) {
      // A failed connect clears the entry it wrote, so no unused entry waits for a later
      // connection from the same port.
      fMap.SetIp(port, 0);
      return "connect failed";
    }
    return client.ReadAll();
  }

  static std::string PeerLine(const std::string& address, std::uint16_t port) {
    const std::string shown = address + " " + std::to_string(port);
    return "accept=" + shown + " peer=" + shown + "\n";
  }

  std::string fName = UniqueMapName();
  // Declared after fName, so the name is already built when fMap opens it.
  TLspSocks fMap{fName.c_str()};
};

TEST_F(TPreloadTest, SocatSeesTheRecordedAddress) {
  ASSERT_TRUE(fMap.GetIsReady());
  const std::uint16_t serverPort = FreePort();
  ASSERT_NE(serverPort, 0);
  // socat forks one child per connection, and that child runs a shell echoing the peer address and
  // port it was given.
  TServer socat(
      {"socat", "TCP-LISTEN:" + std::to_string(serverPort) + ",bind=127.0.0.1,reuseaddr,fork",
       "SYSTEM:echo $SOCAT_PEERADDR $SOCAT_PEERPORT"},
      PreloadEnv());
  ASSERT_TRUE(socat.Started());
  // Listening once a plain connection gets an answer.
  std::string answer;
  std::uint16_t port = 0;
  // Up to 200 tries 25 ms apart, about five seconds, for socat to start listening. Only "connect
  // failed" retries; any other answer ends the loop.
  for (int tries = 0; tries < 200 && answer.empty(); ++tries) {
    answer = Exchange(serverPort, 0, port);
    if (answer == "connect failed") {
      answer.clear();
      std::this_thread::sleep_for(25ms);
    }
  }
  // Without an entry, socat must see the real loopback address and the client's own port.
  EXPECT_EQ(answer, "127.0.0.1 " + std::to_string(port) + "\n");

  const struct {
    const char* entry;
    const char* seen;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {nullptr, "127.0.0.1"},
      {"198.51.100.20", "198.51.100.20"},
  };
  for (const auto& c : cases) {
    answer = Exchange(serverPort, c.entry ? Ip(c.entry) : 0, port);
    EXPECT_EQ(answer, std::string(c.seen) + " " + std::to_string(port) + "\n")
        << "the port stays the real one";
    // Checked after each exchange; for the case without an entry it was never set.
    EXPECT_EQ(fMap.GetIp(port), 0u) << "the entry is used up";
  }
}

TEST_F(TPreloadTest, PythonSeesTheRecordedAddressFromAcceptAndGetpeername) {
  ASSERT_TRUE(fMap.GetIsReady());
  TServer python({"python3", "-c", kPythonServer}, PreloadEnv());
  ASSERT_TRUE(python.Started());
  const std::uint16_t serverPort = python.ReadPort();
  ASSERT_NE(serverPort, 0);
  // In turn, so that later connections reuse the descriptor of earlier ones.
  const struct {
    const char* entry;
    const char* seen;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {nullptr, "127.0.0.1"},
      {"198.51.100.20", "198.51.100.20"},
      {nullptr, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::uint16_t port = 0;
    const std::string answer = Exchange(serverPort, c.entry ? Ip(c.entry) : 0, port);
    EXPECT_EQ(answer, PeerLine(c.seen, port));
    EXPECT_EQ(fMap.GetIp(port), 0u);
  }
}

TEST_F(TPreloadTest, EveryWayOfAcceptingSeesTheSameAddress) {
  ASSERT_TRUE(fMap.GetIsReady());
  using TExpected = std::string (*)(const std::string& seen, std::uint16_t port);
  const struct {
    const char* mode;
    TExpected expected;
  } modes[] = {
      {"accept", [](const std::string& seen, std::uint16_t port) { return PeerLine(seen, port); }},
      {"accept4", [](const std::string& seen, std::uint16_t port) { return PeerLine(seen, port); }},
      {"null",
       [](const std::string& seen, std::uint16_t port) {
         // "null" accepts without an address buffer, so the accept field shows "-" while
         // getpeername still reports the recorded address.
         return "accept=- peer=" + seen + " " + std::to_string(port) + "\n";
       }},
      {"short",
       [](const std::string& seen, std::uint16_t port) {
         // Six bytes reach the caller: family, port and the first two address
         // bytes; the rest keeps its marker, and the length is the full one.
         char bytes[64];
         // Sixteen bytes in hex. Family and port take four hex digits each, and two address bytes
         // take four more, for six bytes. The ten unwritten bytes keep the marker, printed as 20
         // 'a' characters.
         std::snprintf(bytes, sizeof(bytes), "0200%04x%s%s len=16", port,
                       seen == "127.0.0.1" ? "7f00" : "cb00", std::string(20, 'a').c_str());
         return "accept=" + std::string(bytes) + " peer=" + seen + " " + std::to_string(port) +
                "\n";
       }},
      {"dual", [](const std::string& seen,
                  std::uint16_t port) { return PeerLine("::ffff:" + seen, port); }},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    // Probes whether IPv6 sockets can be made at all; without them the dual-stack mode cannot run.
    if (std::string(m.mode) == "dual" && !TUniqueFd(::socket(AF_INET6, SOCK_STREAM, 0)).Valid()) {
      std::printf("no IPv6 here: dual-stack peers not tried\n");
      continue;
    }
    TServer server({CORVANE_LSP_PEER_SERVER, m.mode}, PreloadEnv());
    ASSERT_TRUE(server.Started());
    const std::uint16_t serverPort = server.ReadPort();
    ASSERT_NE(serverPort, 0);
    // With an entry first, then without on what is likely the same descriptor.
    for (const std::string seen : {"203.0.113.7", "127.0.0.1"}) {
      std::uint16_t port = 0;
      // The loopback pass writes no entry, since 0 means "none" to Exchange.
      const std::uint32_t entry = seen == "127.0.0.1" ? 0 : Ip(seen.c_str());
      const std::string answer = Exchange(serverPort, entry, port);
      EXPECT_EQ(answer, m.expected(seen, port));
      EXPECT_EQ(fMap.GetIp(port), 0u);
    }
  }
}

TEST_F(TPreloadTest, PeerOnAHostAddressIsLocalToo) {
  // The gateway may connect from an interface address rather than loopback.
  std::string hostAddress;
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  // Takes the first non-loopback IPv4 interface address found.
  for (const ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    if (!cvlsp::IsLoopback(in->sin_addr.s_addr)) {
      hostAddress = text;
      break;
    }
  }
  ::freeifaddrs(interfaces);
  if (hostAddress.empty()) GTEST_SKIP() << "this host has no IPv4 address besides loopback";

  TServer server({CORVANE_LSP_PEER_SERVER, "accept"}, PreloadEnv());
  const std::uint16_t serverPort = server.ReadPort();
  ASSERT_NE(serverPort, 0);
  std::uint16_t port = 0;
  // The client is bound to the host address, so the library must find it in its host list before
  // using the entry.
  std::string answer = Exchange(serverPort, Ip("203.0.113.7"), port, hostAddress.c_str());
  EXPECT_EQ(answer, PeerLine("203.0.113.7", port));
  EXPECT_EQ(fMap.GetIp(port), 0u);
  // Without an entry, the server must see the host address itself.
  answer = Exchange(serverPort, 0, port, hostAddress.c_str());
  EXPECT_EQ(answer, PeerLine(hostAddress, port));
}

TEST_F(TPreloadTest, CorvaneProgramsSeeRealAddresses) {
  ASSERT_TRUE(fMap.GetIsReady());
  // Copies of one server: only the name of the executable differs.
  TTempDir dir;
  const struct {
    const char* name;
    bool excluded;
  } cases[] = {{"cvsrv4", true}, {"cvcfg4", true}, {"mailsrv", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each copy gets a different name so only the executable name can explain a difference in
    // behaviour.
    const std::string program = dir / c.name;
    std::filesystem::copy_file(CORVANE_LSP_PEER_SERVER, program);
    TServer server({program, "accept"}, PreloadEnv());
    const std::uint16_t serverPort = server.ReadPort();
    ASSERT_NE(serverPort, 0);
    std::uint16_t port = 0;
    const std::string answer = Exchange(serverPort, Ip("203.0.113.7"), port);
    EXPECT_EQ(answer, PeerLine(c.excluded ? "127.0.0.1" : "203.0.113.7", port));
    // An excluded program leaves the entry alone.
    EXPECT_EQ(fMap.GetIp(port), c.excluded ? Ip("203.0.113.7") : 0u);
    // Clears the entry an excluded program left, so the map is empty before the next case.
    fMap.SetIp(port, 0);
  }
}

TEST_F(TPreloadTest, ServerWithoutAMapStillWorks) {
  ASSERT_TRUE(fMap.GetIsReady());
  // The library cannot open this name; our map still holds an entry for the
  // client's port, which must not matter.
  TServer python({"python3", "-c", kPythonServer}, PreloadEnv("/bad/name"));
  const std::uint16_t serverPort = python.ReadPort();
  ASSERT_NE(serverPort, 0);
  // Two rounds show that the server keeps accepting normally after the first connection.
  for (int round = 0; round < 2; ++round) {
    std::uint16_t port = 0;
    const std::string answer = Exchange(serverPort, Ip("203.0.113.7"), port);
    EXPECT_EQ(answer, PeerLine("127.0.0.1", port));
    // The server never used the entry, so it is cleared by hand.
    fMap.SetIp(port, 0);
  }
}

}  // namespace
