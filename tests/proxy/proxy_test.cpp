// Listeners and connection set-up against the real engine: clients and
// upstream servers are real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "common/lsp_socks.h"
#include "common/unique_fd.h"
#include "service/engine/engine.h"
#include "common/process.h"
#include "service/net/socket.h"
#include "service/proxy/proxy.h"
#include "service/proxy/session_id.h"
#include "tests/engine/engine_fixture.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/dnsmasq.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A listening socket on a free port; accepts on demand.
struct TUpstream {
  // Binding to port 0 lets the system pick a free port, which LocalPort reads back. The socket
  // listens from construction, and tests accept from it with a timeout.
  TUpstream() {
    socket.Bind("127.0.0.1", 0);
    socket.Listen();
    port = socket.LocalPort();
  }
  TTcpSocket socket;
  uint16_t port = 0;
};

// Replaces the element `name` of `parent` by the element written in `xml`.
void ReplaceChild(pugi::xml_node parent, const char* name, const std::string& xml) {
  // The fragment is parsed first. The copy goes in before the old element, and the old one is
  // removed after, so the new element keeps its position among its siblings.
  pugi::xml_document fragment;
  ASSERT_TRUE(fragment.load_string(xml.c_str()));
  const pugi::xml_node old = parent.child(name);
  parent.insert_copy_before(fragment.first_child(), old);
  parent.remove_child(old);
}

class ProxyTest : public ::testing::Test {
 protected:
  // The engine is destroyed after each test, so the listeners and sessions of one test do not
  // carry into the next.
  void TearDown() override { engine.reset(); }

  // Starts the engine with these listeners, connection limits and, when
  // given, a DNS server for client host names.
  void Start(const std::string& listeners, const std::string& security = "<connections max=\"0\"/>",
             const std::string& dns = "") {
    // The connections element under proxy/security is replaced by security. With a DNS server
    // given, host-name lookup (get_ptr) is switched on and misc/dns is replaced, so the gateway
    // asks that server.
    gateway.Start(listeners, [&](pugi::xml_node config) {
      ReplaceChild(config.child("proxy").child("security"), "connections", security);
      if (dns.empty()) return;
      config.child("proxy").child("get_ptr").attribute("active").set_value("1");
      ReplaceChild(config.child("misc"), "dns", dns);
    });
  }

  std::string SessionLog() const { return gateway.SessionLog(); }

  static size_t Count(const std::string& text, const std::string& needle) {
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }

  TGateway gateway;
  TInstallation& install = gateway.install;
  std::unique_ptr<TCVEngine>& engine = gateway.engine;
};

// One redirect map of its own for the whole test process (the gateway maps
// it once per process), removed when the tests end.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("map"));

TEST(SessionIdTest, SessionsInOneSecondCountUpAndGoOnInTheNextSecond) {
  // The counter and the wall-clock second are passed in, so the test drives time without waiting.
  TSessionIds ids;
  std::atomic<int32_t> counter{0};
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto first = ids.Next(counter, second);
  const auto again = ids.Next(counter, second + 100ms);
  ASSERT_EQ(first.sid.size(), 16u);
  // The first 14 characters hold the second and the daylight-time state. The last two count
  // sessions within that second.
  EXPECT_EQ(first.sid.substr(0, 14), again.sid.substr(0, 14));
  EXPECT_EQ(first.sid.substr(14), "00");
  EXPECT_EQ(again.sid.substr(14), "01");
  EXPECT_EQ(again.id, first.id + 1);
  // 254 more calls bring the second to 256 sessions, all that the two counter characters hold.
  for (int i = 2; i < 256; ++i) ids.Next(counter, second);
  // The 257th session of the second takes the next second, ahead of the
  // clock; a session in that next second then counts on after it.
  const auto borrowed = ids.Next(counter, second);
  // The borrowed second differs in the time part (the first 12 characters) and starts its count at
  // 00.
  EXPECT_NE(borrowed.sid.substr(0, 12), first.sid.substr(0, 12));
  EXPECT_EQ(borrowed.sid.substr(14), "00");
  // When the clock reaches the borrowed second, the next session counts on to 01 instead of
  // restarting at 00, which would repeat the borrowed id.
  EXPECT_EQ(ids.Next(counter, second + 1s).sid, borrowed.sid.substr(0, 14) + "01");
  EXPECT_EQ(ids.Next(counter, second + 2s).sid.substr(14), "00") << "new second starts at 00";
  // yymmddhhnnss and the daylight-time state (01 standard, 02 daylight).
  const std::string dst = first.sid.substr(12, 2);
  EXPECT_TRUE(dst == "00" || dst == "01" || dst == "02") << first.sid;
}

TEST(SessionIdTest, IdsNeverRepeatAtAnyRateOrWhenTheClockGoesBack) {
  TSessionIds ids;
  std::atomic<int32_t> counter{0};
  const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::set<std::string> seen;
  // 2,000 sessions a second for three seconds, then the clock is set back.
  for (const auto at : {start, start + 1s, start + 2s, start - 1h, start}) {
    for (int i = 0; i < 2000; ++i) {
      const std::string sid = ids.Next(counter, at).sid;
      EXPECT_EQ(sid.size(), 16u);
      EXPECT_TRUE(seen.insert(sid).second) << "repeated " << sid;
    }
  }
}

TEST_F(ProxyTest, ThirdPlainConnectionOverTheLimitIsTurnedAway) {
  TUpstream upstream;
  const uint16_t plain = FreePort();
  // With a limit of two connections, the third client is over the limit.
  Start(Listener(plain, "secure=\"0\" mode=\"direct\"", Server(upstream.port)),
        "<connections max=\"2\"/>");
  TTcpSocket a, b, c;
  ASSERT_TRUE(a.Connect("127.0.0.1", plain, 2000));
  ASSERT_TRUE(b.Connect("127.0.0.1", plain, 2000));
  // Waiting until both sessions are counted makes sure that the third connection is the one turned
  // away.
  ASSERT_TRUE(WaitUntil([] { return ActiveSessions.load() == 2; }));
  ASSERT_TRUE(c.Connect("127.0.0.1", plain, 2000));
  EXPECT_EQ(c.RecvLine(5000),
            "421 The max number of connections is exceeded, please try again later");
  // After the 421 line the gateway closes, so the next read ends with an error. The refused
  // connection is never counted as a session.
  c.RecvPacket(2000);
  EXPECT_NE(c.LastError(), 0) << "closed after the line";
  EXPECT_EQ(ActiveSessions.load(), 2);
}

TEST_F(ProxyTest, FailedServerIsSkippedOnceAndTheOtherServes) {
  TUpstream good;
  const uint16_t refused = FreePort();
  const uint16_t port = FreePort();
  // The first server's port has no listener, so connecting to it is refused. The last Listener
  // argument is true here and absent in the next test.
  Start(Listener(port, "secure=\"0\" mode=\"direct\"", Server(refused) + Server(good.port), true));
  for (int i = 0; i < 4; ++i) {
    TTcpSocket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
    // Each session must reach the good server. Wrapping the accepted descriptor closes it at the
    // end of the iteration.
    const int fd = good.socket.Accept(5000);
    ASSERT_GE(fd, 0) << "every session reaches the working server";
    TTcpSocket accepted(fd);
    client.Close();
  }
  // All sessions have ended before the log is read, so every connection line is in it.
  ASSERT_TRUE(WaitUntil([] { return ActiveSessions.load() == 0; }));
  const std::string log = SessionLog();
  EXPECT_EQ(Count(log, "Connected to 127.0.0.1:" + std::to_string(good.port)), 4u) << log;
  // A session tries the refusing server at most once (the session number is
  // the second field of a line).
  std::set<std::string> sessions;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("!Could not connect to 127.0.0.1:" + std::to_string(refused)) ==
        std::string::npos)
      continue;
    // A line's second field lies between its first and second tab.
    const size_t first = line.find('\t');
    const std::string session = line.substr(first + 1, line.find('\t', first + 1) - first - 1);
    EXPECT_TRUE(sessions.insert(session).second) << "tried twice in session " << session;
  }
}

TEST_F(ProxyTest, WithoutLoadBalancingTheFirstServerIsTriedFirst) {
  TUpstream good;
  const uint16_t refused = FreePort();
  const uint16_t port = FreePort();
  Start(Listener(port, "secure=\"0\" mode=\"direct\"", Server(refused) + Server(good.port)));
  TTcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
  // With one session, the log must show one failed attempt on the first server and one connection.
  TTcpSocket accepted(good.socket.Accept(5000));
  ASSERT_GE(accepted.Handle(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Count(SessionLog(), "Connected to") == 1; }));
  EXPECT_EQ(Count(SessionLog(), "!Could not connect to 127.0.0.1:" + std::to_string(refused)), 1u);
}

TEST_F(ProxyTest, NoReachableServerGets451) {
  const uint16_t port = FreePort();
  // Both ports come from FreePort with nothing listening on them, so every server refuses and the
  // client gets 451 instead of a greeting.
  Start(Listener(port, "secure=\"0\" mode=\"direct\"", Server(FreePort()) + Server(FreePort())));
  TTcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
  EXPECT_EQ(client.RecvLine(10000), "451 Service temporarily unavailable");
}

TEST_F(ProxyTest, InactiveListenersAndServersAreNeverUsed) {
  TUpstream inactive, active;
  const uint16_t on = FreePort(), off = FreePort();
  // The first listener is marked inactive, and so is the first server of the active listener.
  Start("<listener active=\"0\" ip=\"127.0.0.1\" port=\"" + std::to_string(off) +
        "\" secure=\"0\" mode=\"direct\"><servers/></listener>" +
        Listener(on, "secure=\"0\" mode=\"direct\"",
                 Server(inactive.port, false) + Server(active.port)));
  TTcpSocket refused;
  // Nothing listens on the inactive listener's port.
  EXPECT_FALSE(refused.Connect("127.0.0.1", off, 2000));
  TTcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", on, 2000));
  TTcpSocket accepted(active.socket.Accept(5000));
  EXPECT_GE(accepted.Handle(), 0);
  // 200 ms without a connection on the inactive server gives -1.
  EXPECT_EQ(inactive.socket.Accept(200), -1) << "an inactive server is never tried";
}

TEST_F(ProxyTest, UpstreamPortCarriesTheClientAddressWhileTheSessionRuns) {
  TUpstream upstream;
  const uint16_t port = FreePort();
  Start(Listener(port, "secure=\"0\" mode=\"direct\"", Server(upstream.port)));
  TTcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
  TTcpSocket accepted(upstream.socket.Accept(5000));
  ASSERT_GE(accepted.Handle(), 0);
  // The gateway's side of the upstream connection. Its local port is the key under which the
  // redirect map holds the client's address.
  const uint16_t gatewayPort = accepted.PeerPort();
  TLspSocks map;
  ASSERT_TRUE(map.GetIsReady());
  EXPECT_EQ(map.GetIp(gatewayPort), htonl(INADDR_LOOPBACK));
  client.Close();
  // Once the client leaves, the session ends and the entry reads 0.
  EXPECT_TRUE(WaitUntil([&] { return map.GetIp(gatewayPort) == 0; }));
}

TEST_F(ProxyTest, FailedBindIsLoggedAndOtherListenersStart) {
  TUpstream upstream;
  TTcpSocket taken;
  // A listening socket of the test's own holds busy, so the gateway cannot bind it.
  ASSERT_TRUE(taken.Bind("127.0.0.1", 0));
  ASSERT_TRUE(taken.Listen());
  const uint16_t busy = taken.LocalPort(), free = FreePort();
  Start(Listener(busy, "secure=\"0\" mode=\"direct\"", Server(upstream.port)) +
        Listener(free, "secure=\"0\" mode=\"direct\"", Server(upstream.port)));
  ASSERT_TRUE(WaitUntil([&] {
    return SessionLog().find("Proxy 127.0.0.1:" + std::to_string(free) + " started") !=
           std::string::npos;
  }));
  EXPECT_NE(SessionLog().find("Failed to start at 127.0.0.1:" + std::to_string(busy)),
            std::string::npos);
}

TEST_F(ProxyTest, ClientHostNameComesFromTheConfiguredDnsServer) {
  dnstest::TDnsmasq dns(
      "local=/example.test/\nlocal=/127.in-addr.arpa/\naddress=/ready.example.test/192.0.2.1\n"
      "ptr-record=1.0.0.127.in-addr.arpa,client.example.test\n",
      "ready.example.test");
  ASSERT_NE(dns.Port(), 0) << dns.Log();
  TUpstream upstream;
  const uint16_t port = FreePort();
  Start(Listener(port, "secure=\"0\" mode=\"direct\"", Server(upstream.port)),
        "<connections max=\"0\"/>",
        "<dns host=\"127.0.0.1:" + std::to_string(dns.Port()) +
            "\" timeout_ms=\"2000\" use_tcp=\"0\"/>");
  TTcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
  EXPECT_TRUE(WaitUntil([&] {
    // The session's opening log line carries the host name in brackets after the address.
    return SessionLog().find(
               "------ Requested connection from 127.0.0.1 [client.example.test], "
               "Country: N/A, SID:") != std::string::npos;
  })) << SessionLog();
}

// A throwaway key and certificate where the gateway looks for them.
void MakeCertificate(const std::string& sslPath) {
  // openssl req writes a self-signed 2048-bit RSA certificate for CN=localhost, valid for one day.
  // It has an unencrypted key (-nodes) and is written as ssl.key and ssl.crt in sslPath, with
  // standard output sent to /dev/null.
  fs::create_directories(sslPath);
  TUniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  TSpawnOptions options;
  options.stdoutFd = quiet.Get();
  TProcessInfo info;
  ASSERT_TRUE(SpawnProcess(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
       "/CN=localhost", "-days", "1", "-keyout", sslPath + "ssl.key", "-out", sslPath + "ssl.crt"},
      options, info));
  ASSERT_EQ(WaitChild(info.pid, 60000), 0);
}

// A real TLS client that stays connected until killed; its output (the
// handshake report) goes to `out`.
pid_t StartTlsClient(uint16_t port, const std::string& out) {
  // s_client reads its standard input from a 30 s sleep, so it keeps the connection open that
  // long. Its -brief report goes to out, and the returned pid is the shell's.
  TUniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  TUniqueFd forever(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  TSpawnOptions options;
  options.stdoutFd = file.Get();
  TProcessInfo info;
  SpawnProcess({"/bin/sh", "-c",
                "sleep 30 | /usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -brief"},
               options, info);
  return info.pid;
}

TEST_F(ProxyTest, SecureListenerCountsAgainstTheLimitAndStalledHandshakesEnd) {
  // The key and certificate are written where the gateway looks, before start, so HasSSLKey is
  // set.
  MakeCertificate(install.bin + "ssl/");
  TUpstream upstream;
  const uint16_t plain = FreePort(), secure = FreePort();
  gateway.Start(Listener(plain, "secure=\"0\" mode=\"direct\"", Server(upstream.port)) +
                    Listener(secure, "secure=\"1\" mode=\"direct\"", Server(upstream.port)),
                [](pugi::xml_node config) {
                  ReplaceChild(config.child("proxy").child("security"), "connections",
                               "<connections max=\"2\"/>");
                  // A 1 s handshake deadline, so stalled TLS clients are ended quickly.
                  config.child("proxy").child("timeout").append_attribute("handshake_sec") = "1";
                });
  ASSERT_TRUE(engine->Config->HasSSLKey);
  // Two clients that open the TLS connection and never say a word hold both
  // slots: a plain client is turned away, and so is a third TLS one.
  TTcpSocket a, b;
  ASSERT_TRUE(a.Connect("127.0.0.1", secure, 2000));
  ASSERT_TRUE(b.Connect("127.0.0.1", secure, 2000));
  ASSERT_TRUE(WaitUntil([] { return ActiveSessions.load() == 2; }));
  {
    TTcpSocket turnedAway, secureTurnedAway;
    ASSERT_TRUE(turnedAway.Connect("127.0.0.1", plain, 2000));
    EXPECT_EQ(turnedAway.RecvLine(5000),
              "421 The max number of connections is exceeded, please try again later");
    ASSERT_TRUE(secureTurnedAway.Connect("127.0.0.1", secure, 2000));
    // The over-limit TLS client gets no line. The connection is closed, so the read ends before
    // its 5 s timeout.
    secureTurnedAway.RecvPacket(5000);
    EXPECT_NE(secureTurnedAway.LastError(), TTcpSocket::kErrTimeout) << "closed at once";
  }
  // The handshake deadline frees both slots.
  a.RecvPacket(10000);
  EXPECT_NE(a.LastError(), TTcpSocket::kErrTimeout) << "the stalled handshake was ended";
  EXPECT_TRUE(WaitUntil([] { return ActiveSessions.load() == 0; }));

  // Plain text on the TLS listener: that task ends, nothing else does.
  TTcpSocket bad;
  ASSERT_TRUE(bad.Connect("127.0.0.1", secure, 2000));
  bad.SendString("EHLO not-tls\r\n");
  // The failed handshake closes this connection and logs the error. The listener keeps accepting,
  // as the next client shows.
  bad.RecvPacket(10000);
  EXPECT_NE(bad.LastError(), 0) << "the failed handshake closes the connection";
  EXPECT_TRUE(WaitUntil([&] {
    return SessionLog().find("!Error: Failed to start SSL connection") != std::string::npos;
  }));

  const std::string report = install.root / "s_client.out";
  // A real TLS client: it completes the handshake and stays connected.
  const pid_t client = StartTlsClient(secure, report);
  ASSERT_GT(client, 0);
  EXPECT_TRUE(WaitUntil([&] {
    return SessionLog().find("====== Requested SSL connection from 127.0.0.1") != std::string::npos;
  })) << SessionLog();
  // s_client reports the handshake on its own time, maybe after the gateway's log line.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadText(report).find("CONNECTION ESTABLISHED") != std::string::npos;
  })) << ReadText(report);
  // Only the completed TLS session is active; the earlier ones have all ended.
  EXPECT_EQ(ActiveSessions.load(), 1) << "the TLS session counts";
  ::kill(client, SIGTERM);
  WaitChild(client, 5000);
}

TEST_F(ProxyTest, PoolShutdownStopsManySessionsWithoutPausingForEach) {
  TScriptedUpstream upstream;
  const uint16_t port = FreePort();
  Start(Listener(port, "secure=\"0\" mode=\"direct\"", Server(upstream.port)));
  constexpr int kSessions = 200;
  // 200 real connections, each a session in the pool.
  std::vector<TTcpSocket> clients(kSessions);
  for (TTcpSocket& client : clients) ASSERT_TRUE(client.Connect("127.0.0.1", port, 2000));
  ASSERT_TRUE(WaitUntil([] { return ActiveSessions.load() == kSessions; }, 20s));
  // Shutdown tells every running task to stop while it holds the pool's
  // lock; a pause per task there would hold the lock 200 ms and more.
  const auto before = std::chrono::steady_clock::now();
  // Shutdown must stop all 200 sessions in under 100 ms.
  engine->Pool->Shutdown();
  const auto took = std::chrono::steady_clock::now() - before;
#if !defined(__SANITIZE_THREAD__)
  // (ThreadSanitizer alone makes stopping 200 tasks take about as long.)
  EXPECT_LT(took, 100ms);
#else
  (void)took;
#endif
  EXPECT_TRUE(WaitUntil([] { return ActiveSessions.load() == 0; }, 20s));
}

}  // namespace
