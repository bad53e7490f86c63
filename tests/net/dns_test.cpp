// The DNS client against a real dnsmasq on a free loopback port, against
// small scripted servers for the misbehaviour dnsmasq never shows (silence,
// spoofed or garbled replies, refusals, truncation with a dead TCP side, a
// TCP server that trickles), the reply parser on its own, and the host's own
// address list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// ldns/common.h turns bool, true and false into macros unless stdbool.h
// came first, which breaks the standard library headers that follow; keep
// the two in separate blocks so include sorting cannot swap them.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <ldns/ldns.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "service/net/dns.h"
#include "service/net/host_addresses.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using dnstest::FreePort;
using dnstest::kDnsmasq;
using dnstest::TDnsmasq;

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using TBytes = std::vector<uint8_t>;

// Room for a loaded machine and the sanitizer build on top of a time-out.
constexpr auto kSlack = 300ms;

// Milliseconds since start on the steady clock, truncated toward zero. A wall-clock change during
// a test therefore cannot skew the timing checks.
int ElapsedMs(TClock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count());
}

// IPv4 loopback address with port and address in network byte order. Port 0 lets the kernel pick a
// free port on bind.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

bool Bind(int fd, int port) {
  const sockaddr_in address = Loopback(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// Local port the kernel assigned to fd, converted to host order, e.g. after Bind(fd, 0).
int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::string Server(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Client built from the three settings the tests vary; every other TDnsSettings field keeps its
// default.
TDnsClient Client(const std::string& server, int timeoutMs, bool useTcp = false) {
  TDnsSettings settings;
  settings.server = server;
  settings.timeoutMs = timeoutMs;
  settings.useTcp = useTcp;
  return TDnsClient(settings);
}

std::string BigTxtRecords() {
  // Twelve strings of ~200 bytes: far over the 1232 bytes a UDP answer may
  // carry, so dnsmasq must set TC and the client must go to TCP.
  std::string lines;
  // The "-i" suffix makes each of the twelve records different, so the truncation test can count
  // all twelve as separate answers.
  for (int i = 0; i < 12; ++i) {
    lines +=
        "txt-record=big.example.test,\"" + std::string(200, 'x') + "-" + std::to_string(i) + "\"\n";
  }
  return lines;
}

// dnsmasq configuration: local= makes dnsmasq answer both zones from this data alone, so unknown
// names there get NXDOMAIN. local-ttl gives every local answer TTL 300, which the record test
// checks.
const char* const kZone =
    "local-ttl=300\n"
    "local=/example.test/\n"
    "local=/113.0.203.in-addr.arpa/\n"
    "address=/mail.example.test/192.0.2.10\n"
    "address=/mail.example.test/2001:db8::10\n"
    "ptr-record=7.113.0.203.in-addr.arpa,client.example.test\n"
    "mx-host=example.test,mail.example.test,10\n"
    "mx-host=example.test,backup.example.test,20\n"
    "txt-record=example.test,\"v=spf1 -all\"\n"
    "txt-record=multi.example.test,\"part one \",\"part two\"\n";

// One dnsmasq serves a whole suite. It is started in SetUpTestSuite and stopped in
// TearDownTestSuite, and each suite deriving from this fixture runs these hooks for itself. SetUp
// checks that the binary exists and that the server got a port, and prints dnsmasq's log when it
// did not.
class TDnsServerTest : public ::testing::Test {
 protected:
  // kZone is a C string, and the std::string returned by BigTxtRecords makes the + a string
  // concatenation.
  static void SetUpTestSuite() { fDnsmasq = std::make_unique<TDnsmasq>(kZone + BigTxtRecords()); }
  static void TearDownTestSuite() { fDnsmasq.reset(); }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kDnsmasq)) << "dnsmasq-base is not installed";
    ASSERT_NE(fDnsmasq->Port(), 0) << "dnsmasq did not start:\n" << fDnsmasq->Log();
  }

  static int Port() { return fDnsmasq->Port(); }

  // Static, so all tests in a suite query the same server; it is defined outside the class because
  // it is not inline.
  static std::unique_ptr<TDnsmasq> fDnsmasq;
};

std::unique_ptr<TDnsmasq> TDnsServerTest::fDnsmasq;

// One expected outcome: rcode from the reply header (0 NOERROR, 3 NXDOMAIN, 5 REFUSED), answers as
// text, and mx pairs only for MX queries.
struct TRecordCase {
  const char* name;
  TDnsType type;
  int rcode;
  std::vector<std::string> answers;
  std::vector<TMxRecord> mx;
};

// The bool parameter is the transport: false queries over UDP, true sets useTcp.
class TDnsRecordsTest : public TDnsServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TDnsRecordsTest, AnswersEachRecordType) {
  // The upper-case name shows that matching ignores case, and the trailing dot shows that absolute
  // names are accepted. The two TXT strings of "multi" are expected joined with no separator.
  const std::vector<TRecordCase> cases = {
      {"mail.example.test", TDnsType::A, 0, {"192.0.2.10"}, {}},
      {"MAIL.Example.TEST", TDnsType::A, 0, {"192.0.2.10"}, {}},
      {"mail.example.test.", TDnsType::AAAA, 0, {"2001:db8::10"}, {}},
      {"7.113.0.203.in-addr.arpa", TDnsType::PTR, 0, {"client.example.test"}, {}},
      {"example.test",
       TDnsType::MX,
       0,
       {"mail.example.test", "backup.example.test"},
       {{10, "mail.example.test"}, {20, "backup.example.test"}}},
      {"example.test", TDnsType::TXT, 0, {"v=spf1 -all"}, {}},
      {"multi.example.test", TDnsType::TXT, 0, {"part one part two"}, {}},
      {"nothere.example.test", TDnsType::A, 3, {}, {}},
      {"8.113.0.203.in-addr.arpa", TDnsType::PTR, 3, {}, {}},
      // Outside the local zone and without upstream servers dnsmasq refuses.
      {"elsewhere.invalid", TDnsType::A, 5, {}, {}},
  };
  const TDnsClient client = Client(Server(Port()), 2000, GetParam());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(static_cast<int>(c.type)));
    const TDnsResult result = client.Query(c.name, c.type);
    EXPECT_EQ(result.rcode, c.rcode) << result.error;
    EXPECT_EQ(result.error, "");
    // Copies, because the result is const and both lists are sorted before comparing.
    auto answers = result.answers;
    auto expected = c.answers;
    // MX order is the server's; compare the set and check pairing below.
    std::sort(answers.begin(), answers.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answers, expected);
    // The size is asserted first, so a missing MX pair stops the case before the membership search
    // below.
    ASSERT_EQ(result.mx.size(), c.mx.size());
    for (const auto& want : c.mx) {
      EXPECT_TRUE(std::any_of(result.mx.begin(), result.mx.end(), [&](const TMxRecord& got) {
        return got.preference == want.preference && got.host == want.host;
      })) << want.host;
    }
    // Error cases carry no answer records, so there is no local-ttl value to compare.
    if (!c.answers.empty()) {
      EXPECT_EQ(result.ttl, 300u);
    }
    // Every answer in this zone fits a UDP reply, so truncated must stay false on both transports.
    EXPECT_FALSE(result.truncated);
  }
}

// Names the instances Transports/.../Udp and .../Tcp instead of /0 and /1.
std::string TransportName(const ::testing::TestParamInfo<bool>& transport) {
  return transport.param ? "Tcp" : "Udp";
}

INSTANTIATE_TEST_SUITE_P(Transports, TDnsRecordsTest, ::testing::Values(false, true),
                         TransportName);

TEST_F(TDnsServerTest, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  // useTcp is left false. The full twelve records with truncated cleared show that the client
  // itself repeated the question over TCP after dnsmasq set TC.
  const TDnsResult result = Client(Server(Port()), 2000).Query("big.example.test", TDnsType::TXT);
  ASSERT_EQ(result.rcode, 0) << result.error;
  EXPECT_EQ(result.answers.size(), 12u);
  EXPECT_FALSE(result.truncated);
  // Each answer starts with the 200 'x' characters, so no string was cut.
  for (const auto& text : result.answers) EXPECT_EQ(text.substr(0, 200), std::string(200, 'x'));
}

TEST_F(TDnsServerTest, ReversePtr) {
  const TDnsClient client = Client(Server(Port()), 2000);
  EXPECT_EQ(client.ReversePtr("203.0.113.7"), "client.example.test");
  EXPECT_EQ(client.ReversePtr("203.0.113.8"), "");  // NXDOMAIN
  // Text that is not an address has no reverse name, and the result is empty.
  EXPECT_EQ(client.ReversePtr("not an address"), "");
}

// An anonymous struct with just these three fields is enough for DnsSettingsFrom. The host:port
// string must reach Servers() with its port intact.
TEST_F(TDnsServerTest, SettingsFromTheConfigurationCarryThePort) {
  struct {
    std::string DNSHost;
    int DNSTimeout;
    bool DNSUseTCP;
  } config{Server(Port()), 2000, true};
  const TDnsClient client(DnsSettingsFrom(config));
  ASSERT_EQ(client.Servers(), std::vector<std::string>{Server(Port())});
  EXPECT_EQ(client.Query("mail.example.test", TDnsType::A).answers,
            std::vector<std::string>{"192.0.2.10"});
}

// Eight threads make 25 queries each, alternating PTR and A by the parity of i + t, so both kinds
// are in flight at once. Any wrong rcode or answer list is counted and checked after all threads
// join.
TEST_F(TDnsServerTest, ManyThreadsShareOneClient) {
  const TDnsClient client = Client(Server(Port()), 3000);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&client, &wrong, t] {
      for (int i = 0; i < 25; ++i) {
        const bool ptr = (i + t) % 2 == 0;
        const TDnsResult result = ptr ? client.Query("7.113.0.203.in-addr.arpa", TDnsType::PTR)
                                      : client.Query("mail.example.test", TDnsType::A);
        const std::string want = ptr ? "client.example.test" : "192.0.2.10";
        if (result.rcode != 0 || result.answers != std::vector<std::string>{want}) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A failing first server costs only its share of the time-out; the next one
// still gets to answer within the same query.
TEST_F(TDnsServerTest, TimeOutIsSharedBetweenServers) {
  // Bound but never read, so datagrams sent to it get neither a reply nor a refusal, unlike a port
  // with no socket.
  TUniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(Bind(silent.Get(), 0));
  const auto start = TClock::now();
  // Entries are separated by ", ", relying on the trimming shown in ServerEntries.
  const TDnsResult result = Client(Server(BoundPort(silent.Get())) + ", " + Server(Port()), 1000)
                                .Query("mail.example.test", TDnsType::A);
  const int elapsed = ElapsedMs(start);
  EXPECT_EQ(result.rcode, 0) << result.error;
  // With two servers and 1000 ms, the silent one gets about half, e.g. 500 ms. At least 450 ms
  // shows it was given its share, and under 1000 ms shows the second server answered without
  // waiting out the full time-out.
  EXPECT_GE(elapsed, 450);
  EXPECT_LT(elapsed, 1000);
}

// ---------------------------------------------------------------------------
// Scripted servers.

TBytes Reply(const TBytes& query, int rcode, bool truncated = false, int idDelta = 0) {
  // Reply built from the captured query: the same bytes, so the question is echoed and all record
  // counts stay as in the query, with only the header changed.
  TBytes reply = query;
  // The ID is the big-endian first two bytes. idDelta makes the reply answer another query, e.g.
  // 0x1234 with delta 1 becomes 0x1235; the uint16_t cast wraps 0xFFFF + 1 to 0.
  const uint16_t id = static_cast<uint16_t>(((query[0] << 8) | query[1]) + idDelta);
  reply[0] = static_cast<uint8_t>(id >> 8);
  reply[1] = static_cast<uint8_t>(id & 0xff);
  // In byte 2 the top bit (0x80) is QR, which marks a response, and 0x02 is TC; the other flags
  // are kept.
  reply[2] = static_cast<uint8_t>(reply[2] | 0x80 | (truncated ? 0x02 : 0));
  // The low four bits of byte 3 are RCODE. The upper four bits are kept and the query's code is
  // replaced, e.g. rcode 3 for NXDOMAIN.
  reply[3] = static_cast<uint8_t>((reply[3] & 0xf0) | rcode);
  return reply;
}

// UDP on a free loopback port, answering every question with the datagrams
// `script` makes of it (none: silence). The TCP side of the same port either
// does not exist, listens without ever accepting, or accepts and sends one
// byte of a never-ending answer every 50 ms.
class TScriptedServer {
 public:
  using TScript = std::function<std::vector<TBytes>(const TBytes& query)>;
  enum class TTcp { None, Silent, Trickle };

  // Tries up to 20 kernel-chosen UDP ports, because the same number may already be taken for TCP.
  // fPort stays 0 if every attempt fails, which the tests assert against.
  explicit TScriptedServer(TScript script, TTcp tcp = TTcp::None) : fScript(std::move(script)) {
    for (int attempt = 0; attempt < 20 && fPort == 0; ++attempt) {
      fUdp.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!Bind(fUdp.Get(), 0)) continue;
      const int port = BoundPort(fUdp.Get());
      if (tcp != TTcp::None) {
        fTcp.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // When the TCP bind or listen fails on this number, the loop starts over with a new UDP
        // socket and port.
        if (!Bind(fTcp.Get(), port) || ::listen(fTcp.Get(), 8) != 0) continue;
      }
      fPort = port;
    }
    // Silent needs no work from the thread: the listening socket completes handshakes in its
    // backlog, and nobody ever accepts them.
    fTrickle = tcp == TTcp::Trickle;
    // The thread starts last, after every field Run reads has been set.
    fThread = std::thread([this] { Run(); });
  }
  // Run checks fStop after each poll of at most 50 ms. join can also wait for a script that is
  // running, and a script may sleep (see TruncationDoesNotRestartTheClock).
  ~TScriptedServer() {
    fStop = true;
    fThread.join();
  }
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  int Port() const { return fPort; }
  int Questions() const { return fQuestions.load(); }

 private:
  // peer is the one accepted TCP connection. It is kept open until Run returns.
  void Run() {
    TUniqueFd peer;
    while (!fStop) {
      pollfd entries[2] = {{fUdp.Get(), POLLIN, 0}, {fTcp.Get(), POLLIN, 0}};
      // Only the trickle mode polls the TCP socket, so Silent connections are never accepted. With
      // None, fTcp is invalid and is left out. The 50 ms poll bound is also the trickle period.
      const int count = fTrickle ? 2 : 1;
      ::poll(entries, count, 50);
      if (entries[0].revents & POLLIN) {
        TBytes buffer(4096);
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t got = ::recvfrom(fUdp.Get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
        // Anything shorter than a 12-byte DNS header is neither counted nor answered, and Reply
        // can safely index the header bytes.
        if (got >= 12) {
          buffer.resize(static_cast<size_t>(got));
          ++fQuestions;
          // A null script counts the question but stays silent.
          if (fScript) {
            for (const auto& datagram : fScript(buffer)) {
              ::sendto(fUdp.Get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&from), length);
            }
          }
        }
      }
      // On the first readiness, one connection is accepted and a length prefix of 65535 is sent.
      // From then on, each round sends one zero byte, so the client keeps getting data but never a
      // whole answer.
      if (fTrickle && (entries[1].revents & POLLIN) && !peer.Valid()) {
        peer.Reset(::accept4(fTcp.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        const uint8_t prefix[2] = {0xff, 0xff};  // announces 65535 bytes
        ::send(peer.Get(), prefix, sizeof(prefix), MSG_NOSIGNAL);
      } else if (peer.Valid()) {
        const uint8_t byte = 0;
        ::send(peer.Get(), &byte, 1, MSG_NOSIGNAL);
      }
    }
  }

  // fPort and fTrickle are set before the thread starts. fStop and fQuestions are atomic because
  // the test thread reads or writes them while Run is running.
  TScript fScript;
  TUniqueFd fUdp, fTcp;
  int fPort = 0;
  bool fTrickle = false;
  std::atomic<bool> fStop{false};
  std::atomic<int> fQuestions{0};
  std::thread fThread;
};

// errorPart is a substring the client's error text must contain; useTcp is the client's transport,
// and tcp is the server's TCP behaviour.
struct TTimeoutCase {
  const char* what;
  TScriptedServer::TScript script;
  TScriptedServer::TTcp tcp;
  bool useTcp;
  const char* errorPart;
};

// Whatever goes wrong, the query gives up at its time-out, not before (it
// would miss a late answer) and not a multiple of it later.
TEST(DnsTimeoutTest, NeverWaitsPastTheTimeOut) {
  // Replies that do not match the query and garbage must be ignored, so the client keeps waiting
  // until the time-out, and the error names the last reason it saw.
  const std::vector<TTimeoutCase> cases = {
      {"silent UDP server", nullptr, TScriptedServer::TTcp::None, false, "timed out"},
      {"TCP server that never accepts", nullptr, TScriptedServer::TTcp::Silent, true, "timed out"},
      {"TCP server that trickles bytes", nullptr, TScriptedServer::TTcp::Trickle, true,
       "timed out"},
      {"truncated UDP answer, then TCP silence",
       [](const TBytes& q) { return std::vector<TBytes>{Reply(q, 0, true)}; },
       TScriptedServer::TTcp::Silent, false, "truncated"},
      {"only replies that are not ours",
       [](const TBytes& q) { return std::vector<TBytes>{Reply(q, 0, false, 1)}; },
       TScriptedServer::TTcp::None, false, "another question"},
      {"only garbage", [](const TBytes&) { return std::vector<TBytes>{TBytes(40, 0xff)}; },
       TScriptedServer::TTcp::None, false, "malformed"},
  };
  constexpr int kTimeoutMs = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TScriptedServer server(c.script, c.tcp);
    ASSERT_NE(server.Port(), 0);
    const auto start = TClock::now();
    const TDnsResult result =
        Client(Server(server.Port()), kTimeoutMs, c.useTcp).Query("mail.example.test", TDnsType::A);
    const int elapsed = ElapsedMs(start);
    EXPECT_EQ(result.rcode, -1);
    EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
    // The lower bound allows 5 ms of rounding, since ElapsedMs truncates. The upper bound allows
    // kSlack for a loaded machine.
    EXPECT_GE(elapsed, kTimeoutMs - 5);
    EXPECT_LE(elapsed, kTimeoutMs + kSlack.count());
  }
}

// A truncated answer that arrives late leaves TCP only the rest of the time,
// rather than a fresh time-out of its own.
TEST(DnsTimeoutTest, TruncationDoesNotRestartTheClock) {
  constexpr int kTimeoutMs = 1000;
  TScriptedServer server(
      [](const TBytes& q) {
        // The truncated reply comes 600 ms in, leaving TCP about 400 ms. The query must end near
        // 1000 ms, not 600 + 1000.
        std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs * 6 / 10));
        return std::vector<TBytes>{Reply(q, 0, true)};
      },
      TScriptedServer::TTcp::Silent);
  const auto start = TClock::now();
  const TDnsResult result =
      Client(Server(server.Port()), kTimeoutMs).Query("mail.example.test", TDnsType::A);
  const int elapsed = ElapsedMs(start);
  EXPECT_EQ(result.rcode, -1);
  EXPECT_NE(result.error.find("truncated"), std::string::npos) << result.error;
  EXPECT_LE(elapsed, kTimeoutMs + kSlack.count());
}

TEST(DnsTimeoutTest, LostDatagramIsSentAgain) {
  // Drops the first question, answers the second.
  std::atomic<int> seen{0};
  TScriptedServer server([&seen](const TBytes& q) {
    // seen counts questions inside the script. The first gets an empty list and is dropped; the
    // second gets NXDOMAIN.
    return ++seen == 1 ? std::vector<TBytes>{} : std::vector<TBytes>{Reply(q, 3)};
  });
  const TDnsResult result = Client(Server(server.Port()), 600).Query("x.test", TDnsType::A);
  EXPECT_EQ(result.rcode, 3) << result.error;
  // Two questions within the 600 ms time-out show exactly one resend.
  EXPECT_EQ(server.Questions(), 2);
}

TEST(DnsTimeoutTest, ClosedPortFailsAtOnce) {
  // The port is expected to have no listener, so both UDP and TCP should be refused outright, well
  // before the 3000 ms time-out.
  const int port = FreePort();
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    const auto start = TClock::now();
    const TDnsResult result = Client(Server(port), 3000, tcp).Query("x.test", TDnsType::A);
    EXPECT_EQ(result.rcode, -1);
    EXPECT_NE(result.error.find("refused"), std::string::npos) << result.error;
    EXPECT_LT(ElapsedMs(start), 1000);
  }
}

// Datagrams that must not be taken for the answer, each followed by the real
// one (NOERROR). Taking any of them would give NXDOMAIN or a parse failure.
TEST(DnsSpoofTest, IgnoresRepliesThatDoNotAnswerTheQuestion) {
  // Each case sends its noise datagram before the real NOERROR reply, in the same burst.
  struct TNoiseCase {
    const char* what;
    std::function<TBytes(const TBytes&)> noise;
  };
  const std::vector<TNoiseCase> cases = {
      {"another ID", [](const TBytes& q) { return Reply(q, 3, false, 7); }},
      {"not a response", [](const TBytes& q) { return q; }},
      {"another question type",
       [](const TBytes& q) {
         // Walks the question name: each label starts with its length byte, and the name ends at a
         // zero byte. For "x.test", at goes 12, 14, 19, and r[19] is 0. at + 1 and at + 2 are then
         // the QTYPE bytes.
         TBytes r = Reply(q, 3);
         // The query type follows the name, right after the 12-byte header.
         size_t at = 12;
         while (at < r.size() && r[at] != 0) at += r[at] + 1u;
         r[at + 2] = 15;  // MX instead of A
         return r;
       }},
      {"another name",
       [](const TBytes& q) {
         TBytes r = Reply(q, 3);
         // r[12] is the length 1 of label "x", so r[13] is its letter.
         r[13] = 'y';  // first letter of the first label
         return r;
       }},
      {"garbage",
       [](const TBytes&) {
         // Three bytes, shorter than any DNS header.
         return TBytes{1, 2, 3};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // c is captured by reference; the server is destroyed at the end of the same iteration, before
    // c goes away.
    TScriptedServer server([&c](const TBytes& q) {
      return std::vector<TBytes>{c.noise(q), Reply(q, 0)};
    });
    const TDnsResult result = Client(Server(server.Port()), 1000).Query("x.test", TDnsType::A);
    EXPECT_EQ(result.rcode, 0) << result.error;
  }
}

// REFUSED (5) from the first server hands the question to the next one. That server's NXDOMAIN (3)
// is taken as the answer, not passed on.
TEST(DnsServerListTest, RefusingServerHandsOverToTheNext) {
  TScriptedServer refuser([](const TBytes& q) { return std::vector<TBytes>{Reply(q, 5)}; });
  TScriptedServer answerer([](const TBytes& q) { return std::vector<TBytes>{Reply(q, 3)}; });
  // ";" works as an entry separator, like ",".
  const std::string both = Server(refuser.Port()) + ";" + Server(answerer.Port());
  EXPECT_EQ(Client(both, 1000).Query("x.test", TDnsType::A).rcode, 3);
  // With nobody else to ask, the refusal is the answer.
  EXPECT_EQ(Client(Server(refuser.Port()), 1000).Query("x.test", TDnsType::A).rcode, 5);
}

TEST(DnsSettingsTest, ServerEntries) {
  struct TCase {
    std::string server;
    int port;
    std::vector<std::string> servers;
  };
  // The port setting applies only to entries without their own port. Spaces are trimmed, IPv6
  // comes out in brackets, and "," and ";" both separate entries.
  const std::vector<TCase> cases = {
      {"192.0.2.1", 53, {"192.0.2.1:53"}},
      {"192.0.2.1", 5353, {"192.0.2.1:5353"}},
      {" 192.0.2.1:5300 ", 53, {"192.0.2.1:5300"}},
      {"::1", 53, {"[::1]:53"}},
      {"[2001:db8::1]:5353", 53, {"[2001:db8::1]:5353"}},
      {"192.0.2.1,192.0.2.2; 192.0.2.3", 53, {"192.0.2.1:53", "192.0.2.2:53", "192.0.2.3:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    TDnsSettings settings;
    settings.server = c.server;
    settings.port = c.port;
    const TDnsClient client(settings);
    EXPECT_EQ(client.ConfigError(), "");
    EXPECT_EQ(client.Servers(), c.servers);
  }
}

TEST(DnsSettingsTest, UnusableServerFailsEveryQueryAtOnce) {
  // Rejected: a host name, ports 0, 65536 and empty, an unclosed bracket, text after the bracket,
  // an octet over 255. One bad entry in a list also empties the whole list.
  for (const std::string server :
       {"dns.example.test", "192.0.2.1:0", "192.0.2.1:65536", "192.0.2.1:", "[::1", "[::1]x",
        "192.0.2.1, bogus", "300.1.2.3"}) {
    SCOPED_TRACE(server);
    const TDnsClient client = Client(server, 3000);
    EXPECT_TRUE(client.Servers().empty());
    const auto start = TClock::now();
    const TDnsResult result = client.Query("mail.example.test", TDnsType::A);
    EXPECT_EQ(result.rcode, -1);
    EXPECT_NE(result.error.find("invalid DNS server"), std::string::npos) << result.error;
    // Under 100 ms, against a 3000 ms time-out, shows no network attempt was made.
    EXPECT_LT(ElapsedMs(start), 100);
  }
}

TEST(DnsSettingsTest, EmptyServerMeansTheSystemResolvers) {
  const TDnsClient client = Client("", 1000);
  EXPECT_EQ(client.ConfigError(), "");
  EXPECT_FALSE(client.Servers().empty());
  // The system's list yields between one and three entries.
  EXPECT_LE(client.Servers().size(), 3u);
}

TEST(DnsNameTest, InvalidNamesAreRejectedWithoutAsking) {
  TScriptedServer server([](const TBytes& q) { return std::vector<TBytes>{Reply(q, 0)}; });
  const TDnsClient client = Client(Server(server.Port()), 1000);
  // The NUL case is built with an explicit length of 17, so the NUL and the text after it stay in
  // the name.
  const std::vector<std::string> names = {
      "",
      "a..b",
      "esc\\046aped",                         // would become "esc.aped"
      std::string("a.test\0.evil.test", 17),  // would become "a.test"
      "two words.test",
      "line\r\nbreak.test",
      std::string(64, 'a') + ".test",  // label over 63
      std::string(300, 'a'),           // name over 255
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const TDnsResult result = client.Query(name, TDnsType::A);
    EXPECT_EQ(result.rcode, -1);
    EXPECT_NE(result.error.find("invalid DNS name"), std::string::npos) << result.error;
  }
  // The check at the end covers every name: none of them reached the server.
  EXPECT_EQ(server.Questions(), 0);
}

TEST(DnsReverseNameTest, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.7", "7.113.0.203.in-addr.arpa"},
      {"10.0.0.255", "255.0.0.10.in-addr.arpa"},
      {"2001:db8::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
      {"::ffff:203.0.113.7", "7.113.0.203.in-addr.arpa"},
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.1.1.1", ""},
      {"example.test", ""},
  };
  // IPv4 octets are reversed under in-addr.arpa, and IPv6 nibbles under ip6.arpa. Mapped IPv4
  // takes the in-addr form, and anything that is not an address gives "".
  for (const auto& [ip, name] : cases) EXPECT_EQ(ReverseName(ip), name) << ip;
}

// ---------------------------------------------------------------------------
// The reply parser on replies built with ldns.

class TWireBuilder {
 public:
  // A fixed ID with QR set makes the packet a response. The parser is called directly, so no query
  // ID has to match.
  explicit TWireBuilder(int rcode = 0) : fPkt(ldns_pkt_new()) {
    ldns_pkt_set_id(fPkt.get(), 4711);
    ldns_pkt_set_qr(fPkt.get(), true);
    ldns_pkt_set_rcode(fPkt.get(), static_cast<uint8_t>(rcode));
  }
  TWireBuilder& Answer(const std::string& rr) { return Add(LDNS_SECTION_ANSWER, rr); }
  TWireBuilder& Authority(const std::string& rr) { return Add(LDNS_SECTION_AUTHORITY, rr); }
  TBytes Wire() const {
    uint8_t* raw = nullptr;
    size_t size = 0;
    // ldns_pkt2wire allocates raw, and it is freed here after the copy.
    EXPECT_EQ(ldns_pkt2wire(&raw, fPkt.get(), &size), LDNS_STATUS_OK);
    TBytes wire(raw, raw + size);
    std::free(raw);
    return wire;
  }

 private:
  // Parses a zone-file line. On success, the packet takes ownership of the record; on failure,
  // only the EXPECT fails and nothing is pushed.
  TWireBuilder& Add(ldns_pkt_section section, const std::string& text) {
    ldns_rr* rr = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
    if (rr != nullptr) ldns_pkt_push_rr(fPkt.get(), section, rr);
    return *this;
  }

  // Deleter that lets unique_ptr free the packet together with the records pushed into it.
  struct TPktFree {
    void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
  };
  std::unique_ptr<ldns_pkt, TPktFree> fPkt;
};

TEST(DnsParseTest, Records) {
  struct TCase {
    const char* what;
    TBytes wire;
    TDnsType type;
    int rcode;
    std::vector<std::string> answers;
    uint32_t ttl;
  };
  // The TTL is the smallest among the matching records: the CNAME's 5 is ignored, giving 60.
  // Negative answers use the smaller of the SOA TTL and the SOA minimum, e.g. 3600 vs 60 gives 60.
  // Skipped records leave 0.
  const std::vector<TCase> cases = {
      {"A behind a CNAME, smallest TTL of the A records",
       TWireBuilder()
           .Answer("www.example.test. 5 IN CNAME host.example.test.")
           .Answer("host.example.test. 60 IN A 192.0.2.1")
           .Answer("host.example.test. 120 IN A 192.0.2.2")
           .Wire(),
       TDnsType::A,
       0,
       {"192.0.2.1", "192.0.2.2"},
       60},
      {"AAAA",
       TWireBuilder().Answer("h.example.test. 30 IN AAAA 2001:db8::5").Wire(),
       TDnsType::AAAA,
       0,
       {"2001:db8::5"},
       30},
      {"PTR with control bytes comes out escaped",
       TWireBuilder()
           .Answer("7.113.0.203.in-addr.arpa. 30 IN PTR evil\\013\\010Bcc:\\032x.example.test.")
           .Wire(),
       TDnsType::PTR,
       0,
       {"evil\\013\\010Bcc:\\032x.example.test"},
       30},
      {"null MX is the empty host",
       TWireBuilder().Answer("example.test. 30 IN MX 0 .").Wire(),
       TDnsType::MX,
       0,
       {""},
       30},
      {"TXT strings of one record are joined, records stay apart",
       TWireBuilder()
           .Answer("example.test. 30 IN TXT \"v=spf1 \" \"ip4:192.0.2.0/24 -all\"")
           .Answer("example.test. 40 IN TXT \"other\"")
           .Wire(),
       TDnsType::TXT,
       0,
       {"v=spf1 ip4:192.0.2.0/24 -all", "other"},
       30},
      {"SPF records answer SPF",
       TWireBuilder().Answer("example.test. 30 IN SPF \"v=spf1 -all\"").Wire(),
       TDnsType::SPF,
       0,
       {"v=spf1 -all"},
       30},
      {"SPF records do not answer TXT",
       TWireBuilder().Answer("example.test. 30 IN SPF \"v=spf1 -all\"").Wire(),
       TDnsType::TXT,
       0,
       {},
       0},
      {"records of another class are skipped",
       TWireBuilder().Answer("h.example.test. 30 CH A 192.0.2.9").Wire(),
       TDnsType::A,
       0,
       {},
       0},
      {"NXDOMAIN takes its TTL from the SOA minimum",
       TWireBuilder(3)
           .Authority("example.test. 3600 IN SOA ns.example.test. root.example.test. 1 2 3 4 60")
           .Wire(),
       TDnsType::A,
       3,
       {},
       60},
      {"...or from the SOA TTL when that is smaller",
       TWireBuilder(0)
           .Authority("example.test. 20 IN SOA ns.example.test. root.example.test. 1 2 3 4 600")
           .Wire(),
       TDnsType::MX,
       0,
       {},
       20},
      {"SERVFAIL", TWireBuilder(2).Wire(), TDnsType::A, 2, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TDnsResult result = ParseDnsAnswer(c.wire.data(), c.wire.size(), c.type);
    EXPECT_EQ(result.rcode, c.rcode) << result.error;
    EXPECT_EQ(result.answers, c.answers);
    EXPECT_EQ(result.ttl, c.ttl);
    // For MX, mx runs in parallel with answers, one pair per host.
    if (c.type == TDnsType::MX) {
      EXPECT_EQ(result.mx.size(), result.answers.size());
    }
  }
}

TEST(DnsParseTest, MxPairsPreferenceAndHost) {
  const TBytes wire = TWireBuilder()
                          .Answer("example.test. 30 IN MX 20 b.example.test.")
                          .Answer("example.test. 30 IN MX 10 a.example.test.")
                          .Wire();
  // Pairs keep wire order, not preference order.
  const TDnsResult result = ParseDnsAnswer(wire.data(), wire.size(), TDnsType::MX);
  ASSERT_EQ(result.mx.size(), 2u);
  EXPECT_EQ(result.mx[0].preference, 20);
  EXPECT_EQ(result.mx[0].host, "b.example.test");
  EXPECT_EQ(result.mx[1].preference, 10);
  EXPECT_EQ(result.mx[1].host, "a.example.test");
}

TEST(DnsParseTest, EveryCutShortReplyIsRejected) {
  const TBytes wire = TWireBuilder()
                          .Answer("example.test. 30 IN MX 10 mail.example.test.")
                          .Answer("example.test. 30 IN TXT \"v=spf1 -all\"")
                          .Wire();
  // A null buffer of size 0 must fail like any other empty input.
  EXPECT_EQ(ParseDnsAnswer(nullptr, 0, TDnsType::A).rcode, -1);
  // Every proper prefix of a valid reply, from 0 bytes up, must give rcode -1 and a non-empty
  // error.
  for (size_t size = 0; size < wire.size(); ++size) {
    const TDnsResult result = ParseDnsAnswer(wire.data(), size, TDnsType::MX);
    EXPECT_EQ(result.rcode, -1) << "cut at " << size;
    EXPECT_NE(result.error, "");
  }
}

// ---------------------------------------------------------------------------

TEST(HostAddressesTest, SortedUniqueWithLoopback) {
  const std::vector<std::string> addresses = HostAddresses();
  ASSERT_FALSE(addresses.empty());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  // Sortedness is checked on host-order numbers, because text order would put "10.x" before "9.x".
  std::vector<uint32_t> numbers;
  for (const auto& text : addresses) {
    in_addr raw{};
    ASSERT_EQ(inet_pton(AF_INET, text.c_str(), &raw), 1) << text;
    numbers.push_back(ntohl(raw.s_addr));
    EXPECT_TRUE(IsHostAddress(text)) << text;
  }
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // On a sorted list, adjacent_find finding nothing means no duplicates.
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}

TEST(HostAddressesTest, IsHostAddress) {
  EXPECT_TRUE(IsHostAddress("127.0.0.1"));
  // The mapped ::ffff: form is accepted. "::1" is not, and the trailing space shows the text is
  // not trimmed.
  EXPECT_TRUE(IsHostAddress("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsHostAddress("192.0.2.254"));  // documentation range, never a host's
  EXPECT_FALSE(IsHostAddress("::1"));
  EXPECT_FALSE(IsHostAddress("127.0.0.1 "));
  EXPECT_FALSE(IsHostAddress(""));
}

TEST(HostAddressesTest, ConcurrentCallersAgree) {
  const std::vector<std::string> expected = HostAddresses();
  std::atomic<int> differ{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Each of 1600 calls across eight threads must return the same list as the first call, and
        // must still recognise loopback.
        if (HostAddresses() != expected || !IsHostAddress("127.0.0.1")) ++differ;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(differ.load(), 0);
}

}  // namespace
