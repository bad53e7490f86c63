// A service stop as an administrator causes it: the real program in front of
// a recording upstream, SIGTERM while sessions are in every phase. No client
// is left without an answer, and no message the upstream took goes
// unconfirmed (its sender would send it again).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/process.h"
#include "tests/proxy/gateway_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kShuttingDown = "421 4.3.2 Service shutting down";

// Writes the listeners and the stop grace into the installation's
// configuration, as an administrator would before starting the service.
void Configure(const TInstallation& install, const std::string& listeners,
               const std::string& graceSec) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((install.home + "cv_config.xml").c_str()));
  pugi::xml_node proxy = doc.child("config").child("proxy");
  proxy.remove_child("listeners");
  pugi::xml_document fragment;
  ASSERT_TRUE(fragment.load_string(("<listeners>" + listeners + "</listeners>").c_str()));
  proxy.prepend_copy(fragment.first_child());
  proxy.child("get_ptr").attribute("active").set_value("0");
  proxy.child("timeout").attribute("stop_grace_sec").set_value(graceSec.c_str());
  ASSERT_TRUE(doc.save_file((install.home + "cv_config.xml").c_str()));
}

class ServiceStopTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CORVANE_HOME", install.home.c_str(), 1); }
  void TearDown() override {
    if (fPid > 0 && IsProcessAlive(fPid)) ::kill(fPid, SIGKILL);
    if (fPid > 0) WaitChild(fPid, 5000);
    ::unsetenv("CORVANE_HOME");
  }

  // Starts the program in the foreground and waits until `port` accepts.
  void StartService(uint16_t port) {
    TProcessInfo info;
    ASSERT_TRUE(SpawnProcess({CORVANE_SERVICE_BINARY}, {}, info));
    fPid = info.pid;
    ASSERT_TRUE(WaitUntil(
        [&] {
          TTcpSocket probe;
          return probe.Connect("127.0.0.1", port, 200);
        },
        30s))
        << "the listener never came up";
  }

  TInstallation install;
  pid_t fPid = -1;
};

// A client that has its greeting and has said EHLO.
std::unique_ptr<TSmtpClient> Greeted(uint16_t port) {
  auto client = std::make_unique<TSmtpClient>();
  EXPECT_TRUE(client->Connect(port));
  EXPECT_EQ(client->Reply(), "220 upstream ESMTP ready");
  EXPECT_EQ(client->Cmd("EHLO client.example").substr(0, 3), "250");
  return client;
}

// A client whose envelope was accepted and whose DATA got 354.
std::unique_ptr<TSmtpClient> InData(uint16_t port, int n) {
  auto client = Greeted(port);
  EXPECT_EQ(client->Cmd("MAIL FROM:<s" + std::to_string(n) + "@example.org>"), "250 ok");
  EXPECT_EQ(client->Cmd("RCPT TO:<r@example.net>"), "250 ok");
  EXPECT_EQ(client->Cmd("DATA").substr(0, 3), "354");
  return client;
}

TEST_F(ServiceStopTest, SigtermLetsEveryClientHearItsAnswer) {
  // The upstream takes its time to answer the end of each message.
  TScriptedUpstream upstream("220 upstream ESMTP ready",
                             [](const std::string& line) -> std::string {
                               if (line != ".") return "";
                               std::this_thread::sleep_for(2s);
                               return "250 2.0.0 queued as SLOW\r\n";
                             });
  const uint16_t port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      Configure(install, Listener(port, "mode=\"direct\"", Server(upstream.port)), "6"));
  ASSERT_NO_FATAL_FAILURE(StartService(port));

  constexpr int kConfirming = 5;
  std::vector<std::unique_ptr<TSmtpClient>> idle, confirming;
  for (int i = 0; i < 3; ++i) idle.push_back(Greeted(port));
  for (int i = 0; i < kConfirming; ++i) {
    confirming.push_back(InData(port, i));
    confirming.back()->Send("Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n.\r\n");
  }
  std::unique_ptr<TSmtpClient> collecting = InData(port, 99);
  collecting->Send("Subject: slow\r\n\r\nthe first half of the body\r\n");
  // Every sent message is at the upstream, waiting for its answer.
  ASSERT_TRUE(WaitUntil([&] { return upstream.Bodies().size() == kConfirming; }));

  const auto stopAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(fPid, SIGTERM), 0);

  for (auto& client : idle) {
    EXPECT_EQ(client->Reply(), kShuttingDown) << "an idle session hears why it ends";
    EXPECT_TRUE(client->Closed());
  }
  TSmtpClient late;
  EXPECT_FALSE(late.Connect(port)) << "no new connection once the stop began";
  for (auto& client : confirming) {
    EXPECT_EQ(client->Reply(), "250 2.0.0 queued as SLOW") << "the upstream's answer arrives";
    EXPECT_EQ(client->Reply(), kShuttingDown);
    EXPECT_TRUE(client->Closed());
  }
  // The message still being received gets its 421 when the grace ends.
  EXPECT_EQ(collecting->Reply(15000), kShuttingDown);
  EXPECT_GE(std::chrono::steady_clock::now() - stopAt, 5s);
  EXPECT_TRUE(collecting->Closed());

  const int status = WaitChild(fPid, 20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(upstream.Bodies().size(), size_t{kConfirming}) << "each message reached it once";
}

}  // namespace
