// The administration server inside a running gateway, and its HTTP layer's
// bounds. Calls go over real sockets with our own codec.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/unique_fd.h"
#include "service/admin/gui_srv.h"
#include "service/admin/http_server.h"
#include "service/admin/xmlrpc.h"
#include "tests/proxy/gateway_fixture.h"

namespace {

using namespace std::chrono_literals;

const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("admin"));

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
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string in;
  char buf[16384];
  for (;;) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = in.find("Content-Length: ");
      const size_t length =
          at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
      if (in.size() >= end + 4 + length) {
        return {in.substr(0, in.find("\r\n")), in.substr(end + 4, length)};
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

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
  EXPECT_EQ(Exchange(open[0].Get(), Post("/b?q=1", "22")).second, "POST /b 22");
  // The fourth connection is closed at once.
  TUniqueFd extra = ConnectTo(server.Port());
  EXPECT_TRUE(ClosedByPeer(extra.Get(), 2000ms));
  // A connection that sends nothing, or half a header, is closed after the
  // idle time.
  ASSERT_GT(::send(open[1].Get(), "POST / HTTP/1.1\r\nHo", 19, MSG_NOSIGNAL), 0);
  EXPECT_TRUE(ClosedByPeer(open[1].Get(), 3000ms));
  EXPECT_TRUE(ClosedByPeer(open[2].Get(), 3000ms));
  EXPECT_TRUE(WaitUntil([&] { return server.OpenConnections() == 0; }));
  // Too large a header or body is refused.
  TUniqueFd big = ConnectTo(server.Port());
  const std::string header =
      "POST / HTTP/1.1\r\nX-Long: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(big.Get(), header).first, "HTTP/1.1 431 Request Header Fields Too Large");
  TUniqueFd body = ConnectTo(server.Port());
  EXPECT_EQ(Exchange(body.Get(), "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n").first,
            "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(calls.load(), 2);
  server.StopListening();
  server.Close();
}

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORVANE_ADMIN_PASSWORD", "engine-test-pw", 1);
    port = FreePort();
    gateway.Start(Listener(port, "mode=\"direct\"", Server(upstream.port)));
    ASSERT_TRUE(gateway.engine->GuiSrv);
    ASSERT_NE(gateway.engine->GuiSrv->Port(), 0);
  }
  void TearDown() override { ::unsetenv("CORVANE_ADMIN_PASSWORD"); }

  TRpcValue Call(int fd, const std::string& path, const std::string& method, TRpcValue params) {
    const auto [status, body] = Exchange(fd, Post(path, WriteMethodCall(method, params)));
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
  ASSERT_EQ(sid.size(), 32u);
  TRpcValue get = TRpcValue::MakeStruct();
  get.Set("sid", sid);
  const TRpcValue options = Call(fd.Get(), "/options", "get_proxy_opt", get);
  ASSERT_TRUE(options.Find("data"));
  std::atomic<bool> done{false};
  std::atomic<int> sessions{0};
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
  set.Set("data", options.Find("data")->AsText());
  set.Set("restart", false);
  for (int i = 0; i < 20; ++i) {
    const TRpcValue answer = Call(fd.Get(), "/options", "set_proxy_opt", set);
    ASSERT_TRUE(answer.Find("res")) << i;
    EXPECT_EQ(answer.Find("res")->AsText(), "ok");
    TRpcValue poll = TRpcValue::MakeStruct();
    poll.Set("sid", sid);
    poll.Set("what", "tick,session,state");
    EXPECT_TRUE(Call(fd.Get(), "/info", "get", poll).Find("adv"));
  }
  EXPECT_TRUE(WaitUntil([&] { return sessions.load() >= 3; }));
  done = true;
  clients.join();
  // The login still works with the text sent back (passwords left empty).
  EXPECT_EQ(Login(fd.Get()).size(), 32u);
}

}  // namespace
