// Condemned clients and kept-alive upstream connections through the running
// gateway in direct mode: real clients (sockets and swaks) before smtp-sink
// or a scripted upstream. The tarpit runs at the service's own pace here
// (a character every 3 to 8 seconds), so these tests read one or two
// characters, with every client waiting at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/proxy/tarpit.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizer builds run much slower, so the timing checks below are skipped there.
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

// What a held client saw: the characters and when each came (since the
// hand-over point the test chose).
struct TTrickle {
  std::string text;
  std::vector<double> at;  // seconds
};

// Reads packets, waiting up to 20000 for each, until count characters have arrived or an empty
// packet signals close or timeout. Characters get the time of their packet, so two arriving
// together share one stamp.
TTrickle ReadChars(TTcpSocket& sock, size_t count, TClock::time_point from) {
  TTrickle got;
  while (got.text.size() < count) {
    const std::string chunk = sock.RecvPacket(static_cast<int>(20000));
    if (chunk.empty()) break;
    for (const char c : chunk) {
      got.text += c;
      got.at.push_back(std::chrono::duration<double>(TClock::now() - from).count());
    }
  }
  return got;
}

// Sockets in CLOSE-WAIT whose local port is `port`: connections the
// gateway left open after the client went.
int CloseWaitOn(uint16_t port) {
  // -H drops the header, so each output line is one socket; -1 means popen itself failed.
  const std::string command =
      "ss -Htn state close-wait '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int lines = 0;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) ++lines;
  ::pclose(pipe);
  return lines;
}

class TarpitGateway : public ::testing::Test {
 protected:
  TGateway gateway;
};

TEST_F(TarpitGateway, CondemnedClientsTrickleWhileOthersDeliver) {
  // Condemned: 10.0.0.1 at the connection, 10.0.0.2 with a reply of its
  // own, and whoever says HELO/EHLO "tarpit.me".
  auto scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
    // There are three ways to be condemned: by address at Connect, by address with a reply of its
    // own, or by a command ending in "tarpit.me".
    if (event == TScriptEvent::Connect && session.ClientIP == "10.0.0.1") {
      session.Vars.SetBool("tarpit", true);
    } else if (event == TScriptEvent::Connect && session.ClientIP == "10.0.0.2") {
      session.Vars.SetBool("tarpit", true);
      session.Vars.SetStr("reply", "554 Go away");
    } else if (event == TScriptEvent::Command && session.Command.ends_with("tarpit.me")) {
      session.Vars.SetBool("tarpit", true);
    }
  });
  const uint16_t sinkPort = FreePort();
  TSmtpSink sink(sinkPort);
  ASSERT_TRUE(sink.started);
  const uint16_t port = FreePort();
  gateway.Start(Listener(port, "mode=\"direct\"", Server(sinkPort)), {}, scripts);
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Connect, TScriptEvent::Command});

  // With a helo, the client first takes the 220 greeting and then sends HELO, so the trickled
  // characters are those of the HELO reply; timing starts only after the send.
  const auto held = [&](const std::string& pretend, const std::string& helo, size_t chars) {
    TSmtpClient client;
    EXPECT_TRUE(client.Connect(port, pretend));
    if (!helo.empty()) {
      EXPECT_EQ(client.Reply().substr(0, 3), "220");
      client.Send("HELO " + helo + "\r\n");
    }
    const auto from = TClock::now();
    TTrickle got = ReadChars(client.Socket(), chars, from);
    return got;
  };
  // All held clients run at once, so the test waits out the tarpit pace once rather than four
  // times.
  auto atConnect = std::async(std::launch::async, held, "10.0.0.1", "", 2);
  auto withReply = std::async(std::launch::async, held, "10.0.0.2", "", 2);
  auto atHelo = std::async(std::launch::async, held, "", "tarpit.me", 2);
  auto swaksHeld = std::async(std::launch::async, [port] {
    // swaks waits out its time-out twice (EHLO, then QUIT).
    return RunSwaks(port, "--timeout 8 --helo tarpit.me --from a@b.org --to c@d.org");
  });
  std::vector<TSwaksRun> delivered;
  // Three ordinary deliveries must succeed while the held clients are still trickling.
  for (int i = 0; i < 3; ++i) delivered.push_back(RunSwaks(port, "--from a@b.org --to c@d.org"));
  for (const TSwaksRun& run : delivered) EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_GE(gateway.engine->TarpitThr->Connections(), 3);

  const struct {
    const char* what;
    TTrickle got;
    std::string expected;
  } cases[] = {{"at the connection stage", atConnect.get(), "22"},
               {"with the session's reply", withReply.get(), "55"},
               {"after HELO", atHelo.get(), "25"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.text, c.expected) << c.what;
    // The timing checks are skipped under sanitizers or when fewer than two characters came.
    if (!kTimed || c.got.at.size() < 2) continue;
    // One character every 3 to 8 seconds (a little slack for the session's end).
    EXPECT_GE(c.got.at[0], 2.9) << c.what;
    EXPECT_LE(c.got.at[0], 9.0) << c.what;
    EXPECT_GE(c.got.at[1] - c.got.at[0], 2.9) << c.what;
    EXPECT_LE(c.got.at[1] - c.got.at[0], 8.5) << c.what;
  }
  const TSwaksRun held15 = swaksHeld.get();
  // swaks must fail, and none of the server lines it got may be a final 250.
  EXPECT_NE(held15.status, 0) << held15.output;
  for (const std::string& line : held15.ServerLines()) {
    EXPECT_FALSE(StartsText(line, "250 ")) << "a final reply reached the held client: " << line;
  }
  EXPECT_TRUE(gateway.LogHas("Tarpit"));
  // Every held client has gone: the gateway keeps none of their sockets.
  EXPECT_TRUE(WaitUntil([&] { return gateway.engine->TarpitThr->Connections() == 0; }, 3s));
  // No connection to the listening port is left in CLOSE-WAIT, which shows the gateway closed its
  // side of every held socket.
  EXPECT_EQ(CloseWaitOn(port), 0);
}

TEST_F(TarpitGateway, DisabledTarpitClosesTheClient) {
  auto scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
    if (event == TScriptEvent::Connect) session.Vars.SetBool("tarpit", true);
  });
  TScriptedUpstream upstream;
  const uint16_t port = FreePort();
  gateway.Start(
      Listener(port, "mode=\"direct\"", Server(upstream.port)),
      [](pugi::xml_node config) { config.child("tarpit").attribute("active").set_value("0"); },
      scripts);
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Connect});
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_TRUE(client.Closed(3000));
  EXPECT_TRUE(gateway.LogHas("Tarpit is disabled, the client disconnected"));
  EXPECT_EQ(gateway.engine->TarpitThr->Connections(), 0);
}

TEST_F(TarpitGateway, EngineStopClosesHeldClientsAtOnce) {
  auto scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
    if (event == TScriptEvent::Connect) session.Vars.SetBool("tarpit", true);
  });
  TScriptedUpstream upstream;
  const uint16_t port = FreePort();
  gateway.Start(Listener(port, "mode=\"direct\"", Server(upstream.port)), {}, scripts);
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Connect});
  // 300 clients are held at once; the wait below makes sure all of them are in the tarpit before
  // Stop is called.
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<TSmtpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TSmtpClient>());
    ASSERT_TRUE(clients.back()->Connect(port)) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return gateway.engine->TarpitThr->Connections() == kClients; }));
  const auto start = TClock::now();
  gateway.engine->Stop();
  if (kTimed) {
    // Stop must return in under 2 s, even though the tarpit paces each held client at 3 to 8 s per
    // character.
    EXPECT_LT(TClock::now() - start, 2s);
  }
  int closed = 0;
  for (auto& client : clients) closed += client->Closed(1000) ? 1 : 0;
  EXPECT_EQ(closed, kClients);
}

// The upstream drops a connection idle for a while; the message script takes
// longer than that.
class KeepAlive : public ::testing::Test {
 protected:
  uint16_t Start(uint16_t upstreamPort, bool noop, int intervalSec,
                 std::chrono::milliseconds scriptTime) {
    // The message script sleeps for scriptTime, and meanwhile the upstream connection lies idle
    // unless the gateway sends NOOPs.
    auto scripts = std::make_shared<TFakeScripts>([scriptTime](TScriptEvent event, TSession&) {
      if (event == TScriptEvent::Message) std::this_thread::sleep_for(scriptTime);
    });
    const uint16_t port = FreePort();
    gateway.Start(
        Listener(port, "mode=\"direct\"", Server(upstreamPort)),
        [&](pugi::xml_node config) {
          pugi::xml_node node = config.child("misc").child("noop");
          node.attribute("active").set_value(noop ? "1" : "0");
          node.attribute("interval_sec").set_value(intervalSec);
        },
        scripts);
    TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Message});
    return port;
  }

  TGateway gateway;
};

TEST_F(KeepAlive, NoopsKeepAnIdleDroppingUpstream) {
  const struct {
    const char* what;
    bool noop;
    std::chrono::milliseconds scriptTime;
    bool sameConnection;
  } cases[] = {{"keep-alive on", true, 8s, true}, {"keep-alive off", false, 4500ms, false}};
  for (const auto& c : cases) {
    TDumpDir dump;
    const uint16_t sinkPort = FreePort();
    TSmtpSink sink(sinkPort, {"-t", "3", "-d", dump.Path() + "%H%M%S."});
    ASSERT_TRUE(sink.started);
    const uint16_t port = Start(sinkPort, c.noop, 2, c.scriptTime);
    const TSwaksRun run = RunSwaks(
        port, "--from a@b.org --to c@d.org --header 'Subject: kept " + std::string(c.what) + "'");
    const std::string log = gateway.SessionLog();
    const bool reconnected = log.find("connecting again") != std::string::npos;
    // A reconnection must occur exactly in the case that expects a new connection.
    EXPECT_EQ(!reconnected, c.sameConnection) << c.what << "\n" << log;
    if (c.sameConnection) {
      EXPECT_EQ(run.status, 0) << c.what << "\n" << run.output;
      EXPECT_NE(SinkMessage(dump.Take()).find("kept"), std::string::npos) << c.what;
    }
    // The engine is released at the end of each case, before the next case starts the fixture's
    // gateway again.
    gateway.engine.reset();
  }
}

TEST_F(KeepAlive, LateNoopAnswersAreNotTakenForTheDataReply) {
  std::atomic<int> noops{0};
  // Each NOOP is answered 1.5 s late, with a 1 s interval and a 2.5 s script, so a NOOP answer can
  // still be in flight when the message ends. The client must get the data reply, not "250 2.0.0
  // NOOP ok".
  TScriptedUpstream upstream("220 up", [&](const std::string& line) -> std::string {
    if (!SameText(line, "NOOP")) return "";
    ++noops;
    std::this_thread::sleep_for(1500ms);
    return "250 2.0.0 NOOP ok\r\n";
  });
  const uint16_t port = Start(upstream.port, true, 1, 2500ms);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  ASSERT_EQ(client.Cmd("EHLO me").substr(0, 3), "250");
  ASSERT_EQ(client.Cmd("MAIL FROM:<a@b.org>").substr(0, 3), "250");
  ASSERT_EQ(client.Cmd("RCPT TO:<c@d.org>").substr(0, 3), "250");
  ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  client.Send("Subject: late\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(client.Reply(20000), "250 queued as TEST");
  EXPECT_GE(noops.load(), 1);
  ASSERT_EQ(upstream.Bodies().size(), 1u);
  // QUIT still gets its 221, so no late NOOP answer was left to shift later replies out of step.
  EXPECT_EQ(client.Cmd("QUIT").substr(0, 3), "221");
}

}  // namespace
