// The service killed while it holds accepted mail: 200 relay-mode messages,
// the upstream down, SIGKILL midway; after a restart with the upstream up,
// every message that was answered "250" arrives exactly once (smtp-sink
// dumps each one) and the queue folder ends empty.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "common/process.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the real service binary as a child process against a prepared installation.
class CrashTest : public ::testing::Test {
 protected:
  // The service binary finds its installation through this variable, so it must be set before
  // Start spawns the process.
  void SetUp() override { ::setenv("CORVANE_HOME", install.home.c_str(), 1); }
  void TearDown() override {
    // Kills any process a failed test left running.
    Kill();
    ::unsetenv("CORVANE_HOME");
  }
  // Replaces the listeners with one open relay-mode listener whose upstream is the sink port. It
  // also turns off the PTR lookup and raises the per-session limit to 100, so each client can send
  // its 100 messages in one session. routing.xml sends crash.test mail to the same port.
  void Configure(uint16_t port, uint16_t sinkPort) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((install.home + "cv_config.xml").c_str()));
    pugi::xml_node proxy = doc.child("config").child("proxy");
    proxy.remove_child("listeners");
    pugi::xml_document fragment;
    ASSERT_TRUE(fragment.load_string(
        ("<listeners>" + Listener(port, "mode=\"relay\" open=\"1\"", Server(sinkPort)) +
         "</listeners>")
            .c_str()));
    proxy.prepend_copy(fragment.first_child());
    proxy.child("get_ptr").attribute("active").set_value("0");
    proxy.child("security").child("msg").attribute("max_per_session").set_value("100");
    ASSERT_TRUE(doc.save_file((install.home + "cv_config.xml").c_str()));
    WriteText(install.home + "routing.xml",
              "<routing scheme=\"1\"><path domain=\"crash.test\" host=\"127.0.0.1\" port=\"" +
                  std::to_string(sinkPort) + "\"/></routing>");
  }
  // Returns once the listener accepts a connection, probing with 200 ms connects for up to 30 s.
  void Start(uint16_t port) {
    TProcessInfo info;
    ASSERT_TRUE(SpawnProcess({CORVANE_SERVICE_BINARY}, {}, info));
    fPid = info.pid;
    ASSERT_TRUE(WaitUntil(
        [&] {
          TTcpSocket probe;
          return probe.Connect("127.0.0.1", port, 200);
        },
        30s));
  }
  // SIGKILL gives the service no chance to shut down cleanly. fPid is reset, so TearDown after an
  // explicit Kill does nothing.
  void Kill() {
    if (fPid > 0) {
      ::kill(fPid, SIGKILL);
      WaitChild(fPid, 5000);
    }
    fPid = -1;
  }
  // Only regular files directly inside the queue folder count.
  std::vector<std::string> QueueMessages() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install.home + "queue")) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TInstallation install;
  pid_t fPid = -1;
};

TEST_F(CrashTest, EveryAcceptedMessageArrivesOnceAfterAKill) {
  const uint16_t port = FreePort();
  const uint16_t sinkPort = FreePort();
  ASSERT_NO_FATAL_FAILURE(Configure(port, sinkPort));
  ASSERT_NO_FATAL_FAILURE(Start(port));
  constexpr int kMessages = 200;
  std::set<int> accepted;
  std::atomic<int> sent{0};
  // Two clients at a time; the kill comes once half the messages are in.
  std::mutex lock;
  // Client 0 sends the even numbers 0 to 198 and client 1 the odd numbers 1 to 199, so the two
  // share kMessages between them.
  const auto client = [&](int first) {
    TSmtpClient smtp;
    if (!smtp.Connect(port)) return;
    smtp.Reply();
    if (smtp.Cmd("EHLO crash.client").substr(0, 3) != "250") return;
    for (int n = first; n < kMessages; n += 2) {
      if (smtp.Cmd("MAIL FROM:<s@sender.test>").substr(0, 3) != "250") return;
      if (smtp.Cmd("RCPT TO:<r@crash.test>").substr(0, 3) != "250") return;
      if (smtp.Cmd("DATA").substr(0, 3) != "354") return;
      smtp.Send("Subject: n" + std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
                "@crash.test>\r\n\r\nmessage " + std::to_string(n) + "\r\n.\r\n");
      const std::string reply = smtp.Reply(5000);
      // Only a "250" reply makes a message accepted, and with it obliged to arrive.
      if (reply.substr(0, 3) == "250") {
        std::lock_guard<std::mutex> guard(lock);
        accepted.insert(n);
      }
      ++sent;
      // An empty reply means the connection died with the kill, so the client stops.
      if (reply.empty()) return;
    }
  };
  std::thread a(client, 0), b(client, 1);
  ASSERT_TRUE(WaitUntil([&] { return sent.load() >= kMessages / 2; }, 30s));
  Kill();
  a.join();
  b.join();
  // At least 98 (200 / 2 - 2) messages must have been accepted before the kill.
  ASSERT_GE(accepted.size(), static_cast<size_t>(kMessages / 2 - 2));
  // Nothing listens on the sink port yet, so accepted mail must still be in the queue.
  EXPECT_FALSE(QueueMessages().empty());

  TTempDir dumps;
  // Opened to everyone so the sink process can write its dump files.
  fs::permissions(dumps.Path(), fs::perms::all);
  TSmtpSink sink(sinkPort, {"-d", dumps.Path() + "%M."});
  ASSERT_TRUE(sink.started);
  ASSERT_NO_FATAL_FAILURE(Start(port));
  const auto arrived = [&] {
    std::map<int, int> counts;
    for (const auto& entry : fs::recursive_directory_iterator(dumps.Path())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = ReadText(entry.path().string());
      // Pulls the message number n back out of each dumped message's Message-ID.
      static const std::regex id(R"(Message-ID: <(\d+)@crash\.test>)");
      std::smatch match;
      if (std::regex_search(text, match, id)) ++counts[std::stoi(match[1])];
    }
    return counts;
  };
  // Waits up to 40 s for at least as many distinct numbers as were accepted, and for an empty
  // queue.
  EXPECT_TRUE(WaitUntil(
      [&] { return arrived().size() >= accepted.size() && QueueMessages().empty(); }, 40s))
      << arrived().size() << " of " << accepted.size() << " arrived";
  const std::map<int, int> counts = arrived();
  for (const int n : accepted) {
    const auto found = counts.find(n);
    EXPECT_TRUE(found != counts.end() && found->second == 1) << "message " << n;
  }
  // Every message that arrived, accepted or not, must have arrived once.
  for (const auto& [n, count] : counts) EXPECT_EQ(count, 1) << "message " << n;
  EXPECT_TRUE(QueueMessages().empty());
}

}  // namespace
