// The administration server inside a running gateway, and its HTTP layer's
// bounds. Calls go over real sockets with our own codec.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/unique_fd.h"
#include "service/admin/gui_srv.h"
#include "service/admin/http_server.h"
#include "common/xmlrpc.h"
#include "tests/proxy/gateway_fixture.h"

namespace {

using namespace std::chrono_literals;

// Registered with gtest at static initialisation, so its set-up runs before the tests here; gtest
// owns the object.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("admin"));

// A failed connect leaves an empty descriptor. The ten-second receive time-out keeps a silent
// server from hanging a test.
TUniqueFd ConnectTo(uint16_t port) {
  TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
  timeval tv{10, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends one request; returns the status line and body ("" when the
// connection closed first).
std::pair<std::string, std::string> Exchange(int fd, const std::string& request) {
  // MSG_NOSIGNAL makes a closed peer an error here rather than a SIGPIPE.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string in;
  char buf[16384];
  for (;;) {
    // Waits for the blank line, then for the Content-Length bytes after it. With the blank line at
    // offset 30 and "Content-Length: 9", 43 bytes are needed. Only that exact spelling is found;
    // without it the body is empty.
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = in.find("Content-Length: ");
      // 16 is the length of "Content-Length: ".
      const size_t length =
          at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
      if (in.size() >= end + 4 + length) {
        return {in.substr(0, in.find("\r\n")), in.substr(end + 4, length)};
      }
    }
    // A close or the receive time-out ends the wait with an empty pair.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// True only for an orderly close, where recv returns 0; the time-out or arriving data give false.
// 2000 ms becomes {2, 0}, and 1500 ms would become {1, 500000}.
bool ClosedByPeer(int fd, std::chrono::milliseconds within) {
  timeval tv{static_cast<time_t>(within.count() / 1000),
             static_cast<suseconds_t>(within.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(HttpServerTest, ConnectionsAreBoundedInNumberAndIdleTime) {
  THttpServerOptions options;
  options.port = 0;
  options.maxConnections = 3;
  options.idle = 400ms;
  std::atomic<int> calls{0};
  THttpServer server(options, [&](const THttpRequest& request) {
    ++calls;
    return THttpReply{200, request.method + " " + request.path + " " + request.body, "text/plain"};
  });
  server.Listen();
  std::vector<TUniqueFd> open;
  for (int i = 0; i < 3; ++i) open.push_back(ConnectTo(server.Port()));
  // Keep-alive: two requests on one connection.
  EXPECT_EQ(Exchange(open[0].Get(), Post("/a", "1")).second, "POST /a 1");
  // The query string is not part of the path: "/b?q=1" reaches the handler as "/b".
  EXPECT_EQ(Exchange(open[0].Get(), Post("/b?q=1", "22")).second, "POST /b 22");
  // The fourth connection is closed at once.
  TUniqueFd extra = ConnectTo(server.Port());
  EXPECT_TRUE(ClosedByPeer(extra.Get(), 2000ms));
  // A connection that sends nothing, or half a header, is closed after the
  // idle time.
  ASSERT_GT(::send(open[1].Get(), "POST / HTTP/1.1\r\nHo", 19, MSG_NOSIGNAL), 0);
  EXPECT_TRUE(ClosedByPeer(open[1].Get(), 3000ms));
  EXPECT_TRUE(ClosedByPeer(open[2].Get(), 3000ms));
  // The closed connections must also leave the server's count, bringing it back to zero.
  EXPECT_TRUE(WaitUntil([&] { return server.OpenConnections() == 0; }));
  // Too large a header or body is refused.
  TUniqueFd big = ConnectTo(server.Port());
  const std::string header =
      "POST / HTTP/1.1\r\nX-Long: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(big.Get(), header).first, "HTTP/1.1 431 Request Header Fields Too Large");
  TUniqueFd body = ConnectTo(server.Port());
  // 16777217 is 16 MiB plus one byte. The declared length alone draws 413, and no body is sent.
  EXPECT_EQ(Exchange(body.Get(), "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n").first,
            "HTTP/1.1 413 Payload Too Large");
  // Only the two keep-alive requests reached the handler; every refused one stopped before it.
  EXPECT_EQ(calls.load(), 2);
  server.StopListening();
  server.Close();
}

// One HTTPS exchange with OpenSSL as the client, at most `maxVersion`; the
// body of the answer, or "" when the handshake failed.
std::string HttpsExchange(uint16_t port, int maxVersion, const std::string& request) {
  TUniqueFd fd = ConnectTo(port);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // The client offers TLS 1.0 up to maxVersion. Security level 0 keeps OpenSSL from ruling out the
  // older versions itself, so a failure comes from the server.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  SSL_CTX_set_security_level(ctx.get(), 0);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.Get());
  if (SSL_connect(ssl.get()) != 1) return "";
  SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  std::string in;
  char buf[4096];
  int n;
  while (in.find("\r\n\r\n") == std::string::npos || in.size() < in.find("\r\n\r\n") + 6) {
    if ((n = SSL_read(ssl.get(), buf, sizeof buf)) <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  const size_t end = in.find("\r\n\r\n");
  // Without a blank line, as after a failed read, the answer is "".
  return end == std::string::npos ? "" : in.substr(end + 4);
}

TEST(HttpServerTest, SecureServerSpeaksTls12AndUp) {
  TTempDir dir;
  const std::string key = dir / "ssl.key", cert = dir / "ssl.crt";
  // Makes a self-signed EC certificate for localhost, valid one day, with the openssl command
  // line.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
      "/CN=localhost -days 1 "
      "-keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  THttpServerOptions options;
  options.port = 0;
  options.secure = true;
  options.certFile = cert;
  options.keyFile = key;
  THttpServer server(options, [](const THttpRequest& request) {
    return THttpReply{200, "got " + request.body, "text/plain"};
  });
  server.Listen();
  // A client capped at TLS 1.2 gets the answer; one capped at 1.1 fails the handshake.
  EXPECT_EQ(HttpsExchange(server.Port(), TLS1_2_VERSION, Post("/", "ab")), "got ab");
  EXPECT_EQ(HttpsExchange(server.Port(), TLS1_1_VERSION, Post("/", "ab")), "");
  server.StopListening();
  server.Close();
}

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORVANE_ADMIN_PASSWORD", "engine-test-pw", 1);
    port = FreePort();
    // The proxy listens on a free port in direct mode toward the scripted upstream. Its admin
    // server must be up on a port of its own.
    gateway.Start(Listener(port, "mode=\"direct\"", Server(upstream.port)));
    ASSERT_TRUE(gateway.engine->GuiSrv);
    ASSERT_NE(gateway.engine->GuiSrv->Port(), 0);
  }
  void TearDown() override { ::unsetenv("CORVANE_ADMIN_PASSWORD"); }

  TRpcValue Call(int fd, const std::string& path, const std::string& method, TRpcValue params) {
    const auto [status, body] = Exchange(fd, Post(path, WriteMethodCall(method, params)));
    // Every call must get 200. The response's params are then wrapped as a method call so
    // ParseMethodCall can read them, 9 being the length of "</params>". An answer with no <param>
    // gives an empty value.
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    // Our own reader takes answers too: they are calls' values in a response.
    const std::string asCall =
        std::string("<methodCall><methodName>r</methodName>") +
        body.substr(body.find("<params>"), body.rfind("</params>") - body.find("<params>") + 9) +
        "</methodCall>";
    return body.find("<param>") == std::string::npos ? TRpcValue() : ParseMethodCall(asCall).params;
  }

  std::string Login(int fd) {
    TRpcValue params = TRpcValue::MakeStruct();
    params.Set("username", "admin");
    params.Set("password", "engine-test-pw");
    const TRpcValue answer = Call(fd, "/control", "login", params);
    // A missing "sid" gives "", which the callers' size checks catch.
    return answer.Find("sid") ? answer.Find("sid")->AsText() : "";
  }

  TScriptedUpstream upstream;
  TGateway gateway;
  uint16_t port = 0;
};

// Replacing the configuration while sessions run: every replacement answers,
// and (under ThreadSanitizer) nothing a session reads is written under it.
TEST_F(AdminServerTest, ReplacementsBesideLiveSessions) {
  TUniqueFd fd = ConnectTo(gateway.engine->GuiSrv->Port());
  const std::string sid = Login(fd.Get());
  // Session ids are 32 characters.
  ASSERT_EQ(sid.size(), 32u);
  TRpcValue get = TRpcValue::MakeStruct();
  get.Set("sid", sid);
  const TRpcValue options = Call(fd.Get(), "/options", "get_proxy_opt", get);
  ASSERT_TRUE(options.Find("data"));
  std::atomic<bool> done{false};
  std::atomic<int> sessions{0};
  // Runs SMTP sessions back to back until done, so the replacements below meet sessions in
  // progress; a failed connect just retries.
  std::thread clients([&] {
    while (!done) {
      TSmtpClient client;
      if (!client.Connect(port)) continue;
      client.Reply();
      client.Cmd("EHLO client.test");
      client.Cmd("QUIT");
      ++sessions;
    }
  });
  TRpcValue set = TRpcValue::MakeStruct();
  set.Set("sid", sid);
  // The fixture's "system chooses" port 0 is no port to save.
  std::string data = options.Find("data")->AsText();
  ReplaceFirst(data, "listen_port=\"0\"",
               "listen_port=\"" + std::to_string(gateway.engine->GuiSrv->Port()) + "\"");
  set.Set("data", data);
  set.Set("restart", false);
  // Makes twenty replacements. Each must be answered "ok", with its message shown otherwise, and
  // each is followed by an info poll that must still carry "adv".
  for (int i = 0; i < 20; ++i) {
    const TRpcValue answer = Call(fd.Get(), "/options", "set_proxy_opt", set);
    ASSERT_TRUE(answer.Find("res")) << i;
    EXPECT_EQ(answer.Find("res")->AsText(), "ok")
        << (answer.Find("msg") ? answer.Find("msg")->AsText() : "");
    TRpcValue poll = TRpcValue::MakeStruct();
    poll.Set("sid", sid);
    poll.Set("what", "tick,session,state");
    EXPECT_TRUE(Call(fd.Get(), "/info", "get", poll).Find("adv"));
  }
  // At least three sessions must have finished before the client thread stops.
  EXPECT_TRUE(WaitUntil([&] { return sessions.load() >= 3; }));
  done = true;
  clients.join();
  // The login still works with the text sent back (passwords left empty).
  EXPECT_EQ(Login(fd.Get()).size(), 32u);
}

// The shared slots: a test log reaches only the session that started the
// test, once; a notification reaches one caller unless switched off.
TEST_F(AdminServerTest, TestLogAndNotificationReachOneCaller) {
  TqelGuiSrv& srv = *gateway.engine->GuiSrv;
  std::vector<TProbeRequest> started;
  // Probe requests are recorded instead of started, so the parsed values can be checked.
  srv.TestMailStarter = [&](const TProbeRequest& probe) { started.push_back(probe); };
  TUniqueFd fd = ConnectTo(srv.Port());
  // Two admin sessions on one connection share the slots.
  const std::string a = Login(fd.Get()), b = Login(fd.Get());
  const auto tick = [&](const std::string& sid) {
    TRpcValue poll = TRpcValue::MakeStruct();
    poll.Set("sid", sid);
    poll.Set("what", "tick");
    return Call(fd.Get(), "/info", "get", poll);
  };
  TRpcValue probe = TRpcValue::MakeStruct();
  probe.Set("sid", a);
  probe.Set("target_ip", "127.0.0.1");
  probe.Set("target_port", "2x");
  probe.Set("ssl", true);
  EXPECT_EQ(Call(fd.Get(), "/control", "probe", probe).Find("res")->AsText(), "ok");
  ASSERT_EQ(started.size(), 1u);
  // The port "2x" is no number and arrives as 0; the ssl flag passes through.
  EXPECT_EQ(started[0].targetPort, 0);
  EXPECT_TRUE(started[0].ssl);
  srv.SetTestLog("the test session's log");
  // The test log goes only to a, which started the probe, and a second poll by a finds it gone.
  EXPECT_FALSE(tick(b).Find("test_log"));
  ASSERT_TRUE(tick(a).Find("test_log"));
  EXPECT_EQ(tick(a).Find("test_log"), nullptr);

  const auto setNotify = [&](bool enabled) {
    TRpcValue set = TRpcValue::MakeStruct();
    set.Set("sid", a);
    set.Set("notify_id", "new_version");
    set.Set("enabled", enabled);
    Call(fd.Get(), "/options", "set_notify", set);
  };
  // The switch set through a holds for b too: while it is off, neither poll shows the
  // notification.
  setNotify(false);
  srv.SetNotification("new_version", "4.1 is out");
  EXPECT_FALSE(tick(a).Find("notify_id"));
  EXPECT_FALSE(tick(b).Find("notify_id"));  // dropped, not kept for later
  setNotify(true);
  // Once enabled, the first poller, b here, takes it, and a finds nothing afterwards.
  srv.SetNotification("new_version", "4.1 is out");
  const TRpcValue shown = tick(b);
  ASSERT_TRUE(shown.Find("notify_msg"));
  EXPECT_EQ(shown.Find("notify_msg")->AsText(), "4.1 is out");
  EXPECT_FALSE(tick(a).Find("notify_id"));
}

}  // namespace
