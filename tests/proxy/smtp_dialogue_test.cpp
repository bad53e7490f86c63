// The SMTP dialogue end to end: a client socket talks to the running gateway,
// which relays to a scripted upstream that records what it received (direct
// mode) or answers itself (relay mode).
#include <gtest/gtest.h>

#include <optional>

#include "common/password_cipher.h"
#include "service/proxy/relay_auth.h"
#include "service/proxy/smtp_text.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"

namespace {

using namespace std::chrono_literals;

// ASSERT_TRUE returns from this helper only. A missing element is recorded as a failure, but the
// caller goes on. The attribute is appended first when absent, because set_value on a missing
// attribute has no effect.
void SetAttr(pugi::xml_node node, const char* name, const std::string& value) {
  ASSERT_TRUE(node) << "element missing for " << name;
  if (!node.attribute(name)) node.append_attribute(name);
  node.attribute(name).set_value(value.c_str());
}

// pugixml gives an empty node when any level of config/proxy/security/child is missing, and
// SetAttr then reports it by name.
pugi::xml_node Security(pugi::xml_node config, const char* child) {
  return config.child("proxy").child("security").child(child);
}

// Relay listeners without TLS take AUTH only when this is set.
void AllowPlainAuth(pugi::xml_node config) {
  SetAttr(Security(config, "auth"), "allow_plain", "1");
}

// Both limits live on proxy/timeout. The connect limit defaults to 30 s when a case only wants to
// change the server limit.
void SetTimeouts(pugi::xml_node config, const std::string& serverSec,
                 const std::string& connectSec = "30") {
  SetAttr(config.child("proxy").child("timeout"), "server_sec", serverSec);
  SetAttr(config.child("proxy").child("timeout"), "connect_sec", connectSec);
}

// The fixture has one gateway per test, and the optional script host is passed into every Start.
// Tests that need several configurations create their own TGateway in each loop round.
class DialogueTest : public ::testing::Test {
 protected:
  // A direct listener in front of `upstream`.
  uint16_t StartDirect(const TScriptedUpstream& upstream, const TGateway::TEdit& edit = {},
                       const std::string& greeting = "") {
    // The port is chosen before Start because the listener element must name it. Listeners here
    // run with TLS off and forward to the upstream.
    const uint16_t port = FreePort();
    // `scripts` is null unless the test or StartWithScripts set it before this call, because Start
    // takes the pointer as it is at that moment.
    gateway.Start(
        Listener(port, "secure=\"0\" mode=\"direct\"", Server(upstream.port, true, greeting)), edit,
        scripts);
    return port;
  }
  // The server entry is a free port with nothing listening. The relay tests expect the gateway to
  // answer the whole dialogue itself.
  uint16_t StartRelay(const TGateway::TEdit& edit = {}, bool open = false) {
    const uint16_t port = FreePort();
    gateway.Start(
        Listener(port,
                 std::string("secure=\"0\" mode=\"relay\" open=\"") + (open ? "1" : "0") + "\"",
                 Server(FreePort())),
        edit, scripts);
    return port;
  }

  // A direct listener whose scripts of `events` run `handler`, and a client
  // that has its greeting.
  void StartWithScripts(const TScriptedUpstream& upstream,
                        std::initializer_list<TScriptEvent> events, TFakeScripts::THandler handler,
                        TSmtpClient& client) {
    // This is set before StartDirect, since Start reads `scripts` when it builds the gateway.
    scripts = std::make_shared<TFakeScripts>(std::move(handler));
    const uint16_t port = StartDirect(upstream);
    // Event files are written into the started gateway's data folder. The client connects only
    // afterwards, because a session learns the folder's scripts when it starts.
    TFakeScripts::Install(gateway.DataPath(), events);
    ASSERT_TRUE(client.Connect(port));
    // The greeting is read and dropped so that each later Cmd gets the reply to its own command.
    client.Reply();
  }

  TGateway gateway;
  std::shared_ptr<IScriptHost> scripts;
};

// In direct mode each client command reaches the upstream verbatim and comes back with that
// upstream's reply.
TEST_F(DialogueTest, DirectModeRelaysTheDialogueOneReplyPerCommand) {
  TScriptedUpstream upstream;
  // The commands log option makes the gateway log forwarded commands with a "--> " prefix, which
  // is checked at the end.
  const uint16_t port = StartDirect(upstream, [](pugi::xml_node config) {
    SetAttr(config.child("log").child("events"), "commands", "1");
  });
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.Reply(), "220 upstream ESMTP ready");
  // A multi-line reply comes back with its lines joined by CRLF and no CRLF after the last one.
  EXPECT_EQ(client.Cmd("EHLO client.example"), "250-upstream\r\n250-PIPELINING\r\n250 8BITMIME");
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@example.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<b@example.net>"), "250 ok");
  EXPECT_EQ(client.Cmd("RSET"), "250 ok");
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
  EXPECT_EQ(client.Cmd("QUIT"), "221 bye");
  EXPECT_TRUE(client.Closed());
  // The upstream saw exactly the client's commands, in order, with nothing added by the gateway.
  EXPECT_EQ(upstream.Lines(),
            (std::vector<std::string>{"EHLO client.example", "MAIL FROM:<a@example.org>",
                                      "RCPT TO:<b@example.net>", "RSET", "NOOP", "QUIT"}));
  EXPECT_TRUE(gateway.LogHas("--> MAIL FROM:<a@example.org>"));
}

TEST_F(DialogueTest, PipelinedCommandsAreRelayedOneAtATimeWithTheirOwnReplies) {
  int rcpt = 0;
  // The second RCPT is refused and every other recipient is accepted. An empty return leaves the
  // upstream's default answer, which the assertions show as "250 ok".
  TScriptedUpstream upstream("220 up", [&rcpt](const std::string& line) -> std::string {
    if (StartsText(line, "RCPT")) return ++rcpt == 2 ? "550 no such user\r\n" : "250 rcpt ok\r\n";
    return {};
  });
  const uint16_t port = StartDirect(upstream);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  // Sent before the greeting even arrived: queued until it did.
  client.Send("EHLO c\r\nMAIL FROM:<a@x.org>\r\nRCPT TO:<b@y.org>\r\nRCPT TO:<c@y.org>\r\n");
  EXPECT_EQ(client.Reply(), "220 up");
  EXPECT_EQ(client.Reply(), "250-upstream\r\n250-PIPELINING\r\n250 8BITMIME");
  // The replies arrive in the order of the pipelined commands, one per command.
  EXPECT_EQ(client.Reply(), "250 ok");
  EXPECT_EQ(client.Reply(), "250 rcpt ok");
  EXPECT_EQ(client.Reply(), "550 no such user");
  // Sender and one recipient were accepted: the gateway answers DATA itself.
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
}

// Each case names the disabled keywords, the upstream's EHLO reply and what the client should see.
TEST_F(DialogueTest, DisabledExtensionsAreHiddenFromTheEhloReply) {
  struct TCase {
    const char* disabled;
    const char* upstreamEhlo;
    const char* expected;
  } cases[] = {
      {"ETRN", "250-up\r\n250-ETRN\r\n250 SIZE 10240000\r\n", "250-up\r\n250 SIZE 10240000"},
      {"SIZE", "250-up\r\n250-ETRN\r\n250 SIZE 10240000\r\n", "250-up\r\n250-ETRN\r\n250 OK"},
      {"", "250-up\r\n250-ETRN\r\n250 SIZE 10240000\r\n",
       "250-up\r\n250-ETRN\r\n250 SIZE 10240000"},
  };
  // A fresh gateway and upstream are built per case, so one case's disabled_ext never reaches the
  // next.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.disabled);
    TGateway gw;
    const std::string ehlo = c.upstreamEhlo;
    // The reply text is captured by value, so the handler holds its own copy for as long as the
    // upstream uses it.
    TScriptedUpstream upstream("220 up", [ehlo](const std::string& line) -> std::string {
      return StartsText(line, "EHLO") ? ehlo : "";
    });
    const uint16_t port = FreePort();
    const std::string disabled = c.disabled;
    gw.Start(Listener(port, "mode=\"direct\"", Server(upstream.port)), [&](pugi::xml_node config) {
      config.child("misc").child("disabled_ext").text().set(disabled.c_str());
    });
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Reply();
    // With SIZE disabled, the hidden keyword was on the reply's last line, and the expected reply
    // ends in "250 OK" so that a final line remains. With ETRN disabled, the middle line is simply
    // dropped.
    EXPECT_EQ(client.Cmd("EHLO me"), c.expected);
    // HELO replies are never filtered.
    EXPECT_EQ(client.Cmd("HELO me"), "250 ok");
  }
}

// Keywords a client must never see on a direct listener, and what their
// commands get: answered by the gateway, never forwarded.
TEST_F(DialogueTest, CommandsOfHiddenExtensionsAreRefusedAndNeverForwarded) {
  // The upstream advertises keywords that the gateway must hide whatever the configuration, plus
  // ETRN and AUTH, which are disabled here.
  TScriptedUpstream upstream("220 up", [](const std::string& line) -> std::string {
    if (!StartsText(line, "EHLO")) return "";
    return "250-up\r\n250-XCLIENT NAME ADDR PROTO HELO\r\n250-XFORWARD NAME ADDR\r\n"
           "250-STARTTLS\r\n250-CHUNKING\r\n250-BINARYMIME\r\n250-ETRN\r\n250-AUTH LOGIN\r\n"
           "250 8BITMIME\r\n";
  });
  const uint16_t port = StartDirect(upstream, [](pugi::xml_node config) {
    config.child("misc").child("disabled_ext").text().set("ETRN, AUTH");
  });
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  // Of the nine advertised lines, only the first one and 8BITMIME survive.
  EXPECT_EQ(client.Cmd("EHLO me"), "250-up\r\n250 8BITMIME");
  const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"XCLIENT ADDR=10.1.2.3 NAME=trusted.example", "502 5.5.1 Command not implemented"},
      {"xforward ADDR=10.1.2.3", "502 5.5.1 Command not implemented"},
      // The gateway's own STARTTLS, never the upstream's; this installation
      // has no certificate.
      {"STARTTLS", "454 4.7.0 TLS not available"},
      {"BDAT 12 LAST", "502 5.5.1 Command not implemented"},
      {"ETRN example.org", "502 5.5.1 Command not implemented"},  // disabled by the administrator
      {"AUTH LOGIN", "502 5.5.1 Command not implemented"},        // likewise
      {"MAIL FROM:<a@b.org> BODY=BINARYMIME", "555 5.5.4 BODY=BINARYMIME is not supported"},
      {"MAIL FROM:<a@b.org> BODY=8BITMIME", "250 ok"},
      {"VRFY someone", "250 ok"},  // not hidden: forwarded
  };
  for (const auto& c : cases) EXPECT_EQ(client.Cmd(c.command), c.reply) << c.command;
  // Only three lines reached the upstream. The refused commands, including the MAIL with
  // BODY=BINARYMIME, were answered by the gateway.
  EXPECT_EQ(upstream.Lines(), (std::vector<std::string>{
                                  "EHLO me", "MAIL FROM:<a@b.org> BODY=8BITMIME", "VRFY someone"}));
}

// A fixed pattern replaces the upstream's greeting. The {x-server-gr} placeholder is expected to
// yield the upstream's own greeting text.
TEST_F(DialogueTest, CustomGreetingReplacesTheServersUnlessItAsksForIt) {
  for (const auto& [pattern, expected] :
       {std::pair<std::string, std::string>{"220 gateway.example ready",
                                            "220 gateway.example ready"},
        {"220 {x-server-gr}", "220 upstream ESMTP ready"}}) {
    TGateway gw;
    TScriptedUpstream upstream;
    const uint16_t port = FreePort();
    // The greeting pattern goes on the server entry as its third argument.
    gw.Start(Listener(port, "mode=\"direct\"", Server(upstream.port, true, pattern)));
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.Reply(), expected);
    // Only the greeting: a later 220 is relayed as it is.
    EXPECT_EQ(client.Cmd("EHLO x").substr(0, 3), "250");
  }
}

// The delay is 1500 ms. The two clients connecting from 10.9.8.x are not local; the third connects
// from the loopback address and is treated as local.
TEST_F(DialogueTest, GreetingDelayDisconnectsAnEarlyTalkerButNeverHoldsALocalClient) {
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream, [](pugi::xml_node config) {
    SetAttr(Security(config, "greeting_delay"), "active", "1");
    SetAttr(Security(config, "greeting_delay"), "wait_ms", "1500");
  });
  TSmtpClient early;
  ASSERT_TRUE(early.Connect(port, "10.9.8.7"));
  // Speaking before the greeting is what triggers the disconnect.
  early.Send("EHLO impatient\r\n");
  EXPECT_EQ(early.Reply(), "554 Please wait for the greeting");
  EXPECT_TRUE(early.Closed());
  EXPECT_TRUE(gateway.LogHas("!Greeting Delay forces disconnect"));

  TSmtpClient patient;
  ASSERT_TRUE(patient.Connect(port, "10.9.8.6"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(patient.Reply(), "220 upstream ESMTP ready");
  // 1200 ms is below the configured 1500 ms, which leaves room for timer granularity while still
  // proving that the greeting was held.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_EQ(patient.Cmd("NOOP"), "250 ok");

  TSmtpClient local;
  ASSERT_TRUE(local.Connect(port));
  const auto localStart = std::chrono::steady_clock::now();
  EXPECT_EQ(local.Reply(), "220 upstream ESMTP ready");
  // A local client gets its greeting well under the configured delay.
  EXPECT_LT(std::chrono::steady_clock::now() - localStart, 1000ms);
  EXPECT_TRUE(gateway.LogHas("Client IP is local, greeting delay is disabled"));
}

// With client_sec set to 1, a session whose client says nothing after the greeting is expected to
// close within the 4 s that Closed waits.
TEST_F(DialogueTest, ClientTimeOutIsLoggedAndClosesTheSession) {
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream, [](pugi::xml_node config) {
    SetAttr(config.child("proxy").child("timeout"), "client_sec", "1");
  });
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.Reply(), "220 upstream ESMTP ready");
  EXPECT_TRUE(client.Closed(4000));
  EXPECT_TRUE(gateway.LogHas("!Error: client timeout: 1 sec"));
}

TEST_F(DialogueTest, AnUpstreamThatClosesEndsTheSession) {
  // The handler answers NOOP with "close", so the upstream drops the connection at that command.
  TScriptedUpstream upstream("220 up", [](const std::string& line) -> std::string {
    return StartsText(line, "NOOP") ? "close" : "";
  });
  const uint16_t port = StartDirect(upstream);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  client.Send("NOOP\r\n");
  EXPECT_TRUE(client.Closed());
  // ActiveSessions going back to zero shows that the gateway tore the session down, not just the
  // client's socket.
  EXPECT_TRUE(WaitUntil([] { return ActiveSessions.load() == 0; }));
}

// A server that never completes the connection, accepts it but never
// greets, or never answers a command: each wait has its own deadline.
class TBlackHole {
 public:
  // A listening socket whose backlog is full: further connections hang.
  TBlackHole() {
    // Asking for port 0 lets the system pick a port, which is read back after the bind.
    fListen.Bind("127.0.0.1", 0);
    fListen.Listen(0);
    port = fListen.LocalPort();
    // The filler takes the single backlog slot. It must stay open as a member: closing it would
    // free the slot and let a gateway connection complete.
    fFiller.Connect("127.0.0.1", port, 1000);
  }
  uint16_t port = 0;

 private:
  // accept is never called, so the filler's connection stays queued for the object's whole life.
  TTcpSocket fListen, fFiller;
};

TEST_F(DialogueTest, EveryUpstreamStepHasADeadline) {
  struct TCase {
    const char* what;
    const char* serverSec;
    const char* connectSec;
    bool blackHoleFirst;        // the first server never completes the connection
    bool silentFirst;           // the first server accepts but never greets
    const char* silentCommand;  // the server never answers this command
  };
  // Case one allows 60 s per server but 1 s to connect, so only the connect limit can move on to
  // the good server within the client's 4 s. Case two sets server_sec to 1 so that the greeting
  // wait ends. Case three has the good server ignore NOOP for the whole 1 s limit.
  const TCase cases[] = {
      {"connect time-out of its own, then the next server", "60", "1", true, false, ""},
      {"no greeting within the server time-out, then the next server", "1", "30", false, true, ""},
      {"a command without a reply", "1", "30", false, false, "NOOP"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TGateway gw;
    TBlackHole hole;
    const std::string silentCommand = c.silentCommand;
    // An empty greeting means this upstream accepts the connection and sends nothing.
    TScriptedUpstream silent("");
    // Returning "silent" leaves the command unanswered. Only the command named by the case gets
    // it.
    TScriptedUpstream good("220 good", [silentCommand](const std::string& line) -> std::string {
      return !silentCommand.empty() && SameText(line, silentCommand) ? "silent" : "";
    });
    std::string servers;
    if (c.blackHoleFirst) servers += Server(hole.port);
    if (c.silentFirst) servers += Server(silent.port);
    // The good server is always last, so the greeting of "220 good" shows that each earlier server
    // was given up in turn.
    servers += Server(good.port);
    const uint16_t port = FreePort();
    gw.Start(Listener(port, "mode=\"direct\"", servers),
             [&c](pugi::xml_node config) { SetTimeouts(config, c.serverSec, c.connectSec); });
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.Reply(4000), "220 good");
    if (c.silentFirst) {
      EXPECT_TRUE(gw.LogHas("!No greeting from 127.0.0.1:"));
    }
    if (!silentCommand.empty()) {
      // The unanswered command gets a 451 from the gateway, and then the session ends.
      EXPECT_EQ(client.Cmd("NOOP"), "451 4.4.2 Upstream did not answer");
      EXPECT_TRUE(client.Closed());
      EXPECT_TRUE(gw.LogHas("!Error: server timeout: 1 sec"));
    }
  }
}

TEST_F(DialogueTest, AClientThatLeavesEndsItsSessionWhileTheUpstreamIsAwaited) {
  // Servers that never complete the connection, then one that never greets.
  TBlackHole first, second;
  TScriptedUpstream silent("");
  const uint16_t port = FreePort();
  gateway.Start(Listener(port, "mode=\"direct\"",
                         Server(first.port) + Server(second.port) + Server(silent.port)),
                [](pugi::xml_node config) { SetTimeouts(config, "60", "2"); });
  // The connecting round runs first because silent.Connections() counts across both rounds; its
  // check for 0 would be wrong after the greeting round.
  for (const bool waitForGreeting : {false, true}) {
    SCOPED_TRACE(waitForGreeting ? "greeting awaited" : "connecting");
    {
      TSmtpClient client;
      ASSERT_TRUE(client.Connect(port));
      if (waitForGreeting) {
        // The silent upstream is contacted only after both black holes have used up their 2 s
        // connect limits.
        ASSERT_TRUE(WaitUntil([&] { return silent.Connections() == 1; }));
      } else {
        // The session already exists while the first connect attempt is still pending.
        ASSERT_TRUE(WaitUntil([] { return ActiveSessions.load() == 1; }));
      }
    }
    // Each connect attempt is bounded; the next one is not made.
    EXPECT_TRUE(WaitUntil([] { return ActiveSessions.load() == 0; }, 4s))
        << "the session and its upstream connection end with the client";
    // The client's socket closed when the inner block ended.
    EXPECT_TRUE(gateway.LogHas("Client closed the connection"));
    if (!waitForGreeting) {
      EXPECT_EQ(silent.Connections(), 0);
    }
  }
}

// A client that sends a byte now and then is never idle; its command line
// and its message each have a deadline of their own.
TEST_F(DialogueTest, ASlowClientGetsDeadlinesForACommandAndForAMessage) {
  const struct {
    const char* what;
    bool inData;
    const char* trickle;  // sent every half second
    const char* reply;
  } cases[] = {
      {"a command line a byte at a time", false, "N", "421 4.4.2 Command not completed in time"},
      {"a message a line at a time", true, "more body\r\n",
       "421 4.4.2 Message not completed in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TGateway gw;
    TScriptedUpstream upstream;
    const uint16_t port = FreePort();
    gw.Start(Listener(port, "mode=\"direct\"", Server(upstream.port)), [](pugi::xml_node config) {
      SetAttr(config.child("proxy").child("timeout"), "command_sec", "2");
      SetAttr(config.child("proxy").child("timeout"), "data_sec", "2");
    });
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Reply();
    if (c.inData) {
      ASSERT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
      ASSERT_EQ(client.Cmd("RCPT TO:<c@d.org>"), "250 ok");
      ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354");
    }
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    for (int i = 0; i < 12 && reply.empty(); ++i) {
      client.Send(c.trickle);
      reply = client.Reply(500);
    }
    EXPECT_EQ(reply, c.reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(client.Closed());
    EXPECT_TRUE(upstream.Bodies().empty());
  }
}

// What one client may take of a session: recipients per message, error
// answers, failed authentications.
TEST_F(DialogueTest, ASessionsRecipientsErrorsAndAuthFailuresAreBounded) {
  // Refusing VRFY gives the test a cheap way to produce error answers.
  TScriptedUpstream upstream("220 up", [](const std::string& line) -> std::string {
    return StartsText(line, "VRFY") ? "550 5.1.1 no such user\r\n" : "";
  });
  // One gateway serves both listeners, so the same limits apply to a direct and a relay session.
  const uint16_t direct = FreePort(), relay = FreePort();
  gateway.Start(Listener(direct, "mode=\"direct\"", Server(upstream.port)) +
                    Listener(relay, "mode=\"relay\" open=\"1\"", Server(FreePort())),
                [](pugi::xml_node config) {
                  // At most three recipients per message.
                  SetAttr(Security(config, "msg"), "max_recipients", "3");
                  AllowPlainAuth(config);
                });
  // An entry for alice lets AUTH LOGIN reach the password step. Every guess below is then expected
  // to be refused.
  WriteText(gateway.install.home + TRelayAuth::kFileName, "alice:$6$abcdefgh$xxxx\n");
  const auto connect = [](uint16_t port) {
    auto client = std::make_unique<TSmtpClient>();
    EXPECT_TRUE(client->Connect(port));
    client->Reply();
    return client;
  };

  for (const uint16_t port : {direct, relay}) {
    SCOPED_TRACE(port == direct ? "direct" : "relay");
    auto client = connect(port);
    EXPECT_EQ(client->Cmd("MAIL FROM:<a@b.org>").substr(0, 3), "250");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(client->Cmd("RCPT TO:<r" + std::to_string(i) + "@d.org>").substr(0, 3), "250");
    }
    EXPECT_EQ(client->Cmd("RCPT TO:<r3@d.org>"), "452 4.5.3 Too many recipients");
    EXPECT_EQ(client->Cmd("RSET").substr(0, 3), "250");
    // After RSET the count starts again, and a RCPT without a new MAIL is still answered with 250
    // in both modes.
    EXPECT_EQ(client->Cmd("RCPT TO:<r4@d.org>").substr(0, 3), "250") << "the limit is per message";
  }
  // Only the direct session reaches the upstream: three accepted recipients plus the one after
  // RSET. The fourth, refused by the gateway, never went out.
  EXPECT_EQ(upstream.LinesStarting("RCPT").size(), 4u);

  // The twentieth error answer ends the session.
  auto noisy = connect(direct);
  // Rounds 1 to 19 give 19 error answers, and the empty command below is the twentieth. It still
  // gets its own reply before the 421.
  for (int i = 1; i < 20; ++i) EXPECT_EQ(noisy->Cmd("VRFY x").substr(0, 3), "550") << i;
  EXPECT_EQ(noisy->Cmd(""), "554 Invalid command");
  EXPECT_EQ(noisy->Reply(), "421 4.7.0 Too many errors");
  EXPECT_TRUE(noisy->Closed());

  // The third failed authentication ends the session, each after a pause.
  auto guesser = connect(relay);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 3; ++i) {
    // The prompts are compared as the exact base64 texts the gateway sends.
    EXPECT_EQ(guesser->Cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6");
    EXPECT_EQ(guesser->Cmd(Base64Encode("alice")), "334 UGFzc3dvcmQ6");
    EXPECT_EQ(guesser->Cmd(Base64Encode("guess" + std::to_string(i))), "535 Authentication failed");
  }
  EXPECT_EQ(guesser->Reply(), "421 4.7.0 Too many authentication failures");
  EXPECT_TRUE(guesser->Closed());
  // Three pauses add up to at least 3 s between the first AUTH and the close.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(DialogueTest, EmptyAndOverlongLinesAreRefused) {
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  // An empty line and a line of only blanks both count as invalid commands.
  EXPECT_EQ(client.Cmd(""), "554 Invalid command");
  EXPECT_EQ(client.Cmd(" \t "), "554 Invalid command");
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok") << "the session goes on";
  // The line is sent without CRLF. It exceeds TRequest::kMaxLine, and the gateway must refuse it
  // before any line end arrives.
  client.Send(std::string(TRequest::kMaxLine + 10, 'x'));
  EXPECT_EQ(client.Reply(), "500 Line too long");
  EXPECT_TRUE(client.Closed());
  // Nothing from the long line reached the upstream.
  EXPECT_EQ(upstream.LinesStarting("xxx").size(), 0u);
}

// The upstream never answers XWAIT, so the gateway keeps waiting on that reply.
TEST_F(DialogueTest, PipelinedLinesWaitingForAReplyAreBounded) {
  TScriptedUpstream upstream("220 up", [](const std::string& line) -> std::string {
    return SameText(line, "XWAIT") ? "silent" : "";
  });
  const uint16_t port = StartDirect(upstream);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  client.Send("XWAIT\r\n");
  // The gateway stops reading once a bounded backlog waits for the reply, so
  // a client cannot make it hold more than that: the flood does not go out.
  std::string flood;
  while (flood.size() < 64u * 1024 * 1024) flood += "NOOP\r\n";
  // A 2 s send timeout makes SendString fail once the buffers fill, instead of blocking the test
  // forever.
  client.Socket().SetTimeout(2000);
  // 64 MiB of NOOP lines is far more than the socket buffers can hold while the gateway is not
  // reading.
  EXPECT_FALSE(client.Socket().SendString(flood));
  // At most one NOOP got past the unanswered XWAIT.
  EXPECT_LT(upstream.LinesStarting("NOOP").size(), 2u);
}

TEST_F(DialogueTest, DataWithoutAnAcceptedEnvelopeGetsOneAnswer) {
  TScriptedUpstream upstream("220 up", [](const std::string& line) -> std::string {
    return StartsText(line, "RCPT") ? "550 unknown\r\n" : "";
  });
  const uint16_t port = StartDirect(upstream);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  // DATA before MAIL gets 503. After a MAIL whose only recipient was refused, it gets 554. Neither
  // is forwarded.
  EXPECT_EQ(client.Cmd("DATA"), "503 Bad sequence of commands");
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<c@d.org>"), "550 unknown");
  EXPECT_EQ(client.Cmd("DATA"), "554 No valid recipients");
  // If DATA had produced a second reply, it would be read here in place of NOOP's.
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok") << "exactly one answer per DATA";
  EXPECT_TRUE(upstream.LinesStarting("DATA").empty());
}

// Swaks is run against the sink directly and then through the gateway. The server lines of the
// second run must equal the first, as AsSeenThroughTheGateway maps them.
TEST_F(DialogueTest, SwaksSeesTheSinksDialogueThroughTheGateway) {
  TSmtpSink sink(FreePort());
  ASSERT_TRUE(sink.started);
  const uint16_t port = FreePort();
  gateway.Start(Listener(port, "mode=\"direct\"", Server(sink.port)));
  const std::string args = "--from a@example.org --to b@example.net --quit-after RCPT";
  const TSwaksRun direct = RunSwaks(sink.port, args);
  const TSwaksRun through = RunSwaks(port, args);
  EXPECT_EQ(through.status, 0) << through.output;
  ASSERT_FALSE(direct.ServerLines().empty()) << direct.output;
  EXPECT_EQ(through.ServerLines(), AsSeenThroughTheGateway(direct.ServerLines()));
}

// ---------------------------------------------------------------------------
// Scripts and lists

TEST_F(DialogueTest, ACommandScriptsReplyIsSentInsteadAndTheCommandGoesNowhere) {
  TScriptedUpstream upstream;
  TSmtpClient client;
  ASSERT_NO_FATAL_FAILURE(StartWithScripts(
      upstream, {TScriptEvent::Command},
      [](TScriptEvent event, TSession& session) {
        // Setting "reply" in the command event makes the gateway send that text, and the command
        // is not forwarded.
        if (event == TScriptEvent::Command && StartsText(session.Command, "RCPT TO:<spam")) {
          session.Vars.SetStr("reply", "550 Recipient refused by policy");
        }
      },
      client));
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<spam@d.org>"), "550 Recipient refused by policy");
  // The same refusal again is still the script's answer, not the server's.
  EXPECT_EQ(client.Cmd("RCPT TO:<spam2@d.org>"), "550 Recipient refused by policy");
  EXPECT_EQ(client.Cmd("RCPT TO:<ham@d.org>"), "250 ok");
  // Only the recipient the script let through reached the upstream.
  EXPECT_EQ(upstream.LinesStarting("RCPT"), (std::vector<std::string>{"RCPT TO:<ham@d.org>"}));
}

TEST_F(DialogueTest, ACommandScriptThatOnlyDisconnectsSendsNoEarlierReplyAgain) {
  TScriptedUpstream upstream;
  TSmtpClient client;
  ASSERT_NO_FATAL_FAILURE(StartWithScripts(
      upstream, {TScriptEvent::Command},
      [](TScriptEvent, TSession& session) {
        // The command event must start with an empty "reply", so an answer set for an earlier
        // command is never sent again.
        EXPECT_EQ(session.Vars.GetStr("reply"), "") << "the command event starts without a reply";
        if (session.CommandName == "XBYE") session.Vars.SetBool("disconnect", true);
      },
      client));
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
  // Send, not Cmd, because no reply is expected before the close.
  client.Send("XBYE\r\n");
  EXPECT_TRUE(client.Closed());
}

// Extra blanks between the words of an envelope command are folded to the usual form before
// forwarding. A line already in that form passes as the client wrote it, case included.
TEST_F(DialogueTest, EnvelopeCommandsWithSeveralBlanksAreTakenInTheirUsualForm) {
  TScriptedUpstream upstream;
  TSmtpClient client;
  std::vector<std::string> seen;
  ASSERT_NO_FATAL_FAILURE(StartWithScripts(
      upstream, {TScriptEvent::Command},
      [&seen](TScriptEvent, TSession& session) { seen.push_back(session.CommandName); }, client));
  EXPECT_EQ(client.Cmd("MAIL  FROM:<a@b.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("RCPT\tTO :<c@d.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("rcpt to:<e@d.org>"), "250 ok");
  EXPECT_EQ(upstream.Lines(), (std::vector<std::string>{"MAIL FROM:<a@b.org>", "RCPT TO:<c@d.org>",
                                                        "rcpt to:<e@d.org>"}));
  // CommandName is reported in the usual form but keeps the case the client used.
  EXPECT_EQ(seen, (std::vector<std::string>{"MAIL FROM", "RCPT TO", "rcpt to"}));
}

TEST_F(DialogueTest, RelayModeDropsASenderRefusedByTheSenderScript) {
  scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
    if (event == TScriptEvent::Sender && session.Sender.Domain() == "spam.example") {
      session.Vars.SetStr("reply", "553 Sender refused");
    }
  });
  const uint16_t port = StartRelay({}, true);
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Sender});
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  EXPECT_EQ(client.Cmd("MAIL FROM:<x@spam.example>"), "553 Sender refused");
  // On this open relay listener, a recipient is still accepted after the sender was refused. DATA
  // gets 503 because no sender is held.
  EXPECT_EQ(client.Cmd("RCPT TO:<y@d.org>"), "250 <y@d.org>, recipient ok");
  EXPECT_EQ(client.Cmd("DATA"), "503 Bad sequence of commands");
  EXPECT_EQ(client.Cmd("MAIL FROM:<x@ham.example>"), "250 <x@ham.example>, sender ok");
}

TEST_F(DialogueTest, ARecipientRefusedByTheReplyScriptIsTakenBackFromTheServer) {
  TScriptedUpstream upstream;
  TSmtpClient client;
  ASSERT_NO_FATAL_FAILURE(StartWithScripts(
      upstream, {TScriptEvent::Reply},
      [](TScriptEvent event, TSession& session) {
        // The reply event runs after the upstream answered. Replacing its answer means the
        // upstream already holds that recipient.
        if (event == TScriptEvent::Reply && StartsText(session.Command, "RCPT TO:<bad")) {
          session.Vars.SetStr("reply", "550 No thanks");
        }
      },
      client));
  // The script only acts on the reply to the bad recipient.
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<good1@d.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<bad@d.org>"), "550 No thanks");
  EXPECT_EQ(client.Cmd("RCPT TO:<good2@d.org>"), "250 ok");
  // The server's envelope was reset and rebuilt without the refused recipient.
  EXPECT_EQ(upstream.Lines(),
            (std::vector<std::string>{"MAIL FROM:<a@b.org>", "RCPT TO:<good1@d.org>",
                                      "RCPT TO:<bad@d.org>", "RSET", "MAIL FROM:<a@b.org>",
                                      "RCPT TO:<good1@d.org>", "RCPT TO:<good2@d.org>"}));
}

TEST_F(DialogueTest, ASenderRefusedByTheSenderScriptIsResetAtTheServer) {
  TScriptedUpstream upstream;
  TSmtpClient client;
  ASSERT_NO_FATAL_FAILURE(StartWithScripts(
      upstream, {TScriptEvent::Sender},
      [](TScriptEvent event, TSession& session) {
        if (event == TScriptEvent::Sender && session.Sender.Domain() == "spam.example") {
          session.Vars.SetStr("reply", "553 Sender refused");
        }
      },
      client));
  EXPECT_EQ(client.Cmd("MAIL FROM:<x@spam.example>"), "553 Sender refused");
  EXPECT_EQ(client.Cmd("RCPT TO:<y@d.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("DATA"), "503 Bad sequence of commands");
  // After the refused MAIL the gateway sent RSET, so the upstream holds no sender. The RCPT that
  // followed was forwarded anyway and accepted there, while DATA was refused by the gateway.
  EXPECT_EQ(upstream.Lines(),
            (std::vector<std::string>{"MAIL FROM:<x@spam.example>", "RSET", "RCPT TO:<y@d.org>"}));
}

TEST_F(DialogueTest, ScriptsSteerTheSession) {
  // "disconnect" from the command event ends the session after its reply;
  // a changed "command" is what goes upstream.
  TScriptedUpstream upstream;
  TSmtpClient client;
  ASSERT_NO_FATAL_FAILURE(StartWithScripts(
      upstream, {TScriptEvent::Command},
      [](TScriptEvent event, TSession& session) {
        if (event != TScriptEvent::Command) return;
        // "XBYE" gets the script's own reply and then a disconnect. "XRESET" is rewritten to RSET,
        // which then goes upstream.
        if (session.CommandName == "XBYE") {
          session.Vars.SetStr("reply", "421 Bye from the script");
          session.Vars.SetBool("disconnect", true);
        } else if (session.CommandName == "XRESET") {
          session.Vars.SetStr("command", "RSET");
        }
      },
      client));
  // The upstream's answer to the rewritten RSET is what the client gets.
  EXPECT_EQ(client.Cmd("XRESET now"), "250 ok");
  EXPECT_EQ(client.Cmd("XBYE"), "421 Bye from the script");
  EXPECT_TRUE(client.Closed());
  // Only the rewritten command went out. XBYE never reached the upstream.
  EXPECT_EQ(upstream.Lines(), (std::vector<std::string>{"RSET"}));
}

TEST_F(DialogueTest, SkipAllStopsEveryFurtherScript) {
  std::atomic<int> runs{0};
  TScriptedUpstream upstream;
  TSmtpClient client;
  ASSERT_NO_FATAL_FAILURE(StartWithScripts(
      upstream,
      {TScriptEvent::Connect, TScriptEvent::Command, TScriptEvent::Reply, TScriptEvent::Disconnect},
      [&runs](TScriptEvent, TSession& session) {
        ++runs;
        // Set by the first script that runs, which is the Connect one.
        session.Vars.SetBool("skip_all", true);
      },
      client));
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
  EXPECT_EQ(client.Cmd("QUIT"), "221 bye");
  EXPECT_TRUE(WaitUntil([] { return ActiveSessions.load() == 0; }));
  // One run in all: the command, reply and disconnect events of this session were all skipped.
  EXPECT_EQ(runs.load(), 1);
}

// A session learns which scripts the data folder holds when it starts, and
// the list is kept while the folder stays unchanged. A step that changes the
// folder dates it back an hour afterwards, as a folder nobody touched lately,
// for which the kept list is trusted; the other steps leave the folder alone.
TEST_F(DialogueTest, EverySessionRunsTheScriptsTheDataFolderHoldsWhenItStarts) {
  namespace fs = std::filesystem;
  // Only command events are counted, so a session with NOOP and QUIT adds 2 when the script is
  // present.
  std::atomic<int> commandRuns{0};
  scripts = std::make_shared<TFakeScripts>([&commandRuns](TScriptEvent event, TSession&) {
    if (event == TScriptEvent::Command) ++commandRuns;
  });
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream);
  const std::string data = gateway.DataPath();
  const std::string script = data + EventFileName(TScriptEvent::Command);
  const std::string target = gateway.install.home + "command_script_target.php";
  // This wraps a change so that the folder's modification time is moved an hour back after it,
  // which is the condition under which the kept list is trusted.
  const auto inFolder = [&](std::function<void()> change) {
    return [&data, change] {
      change();
      // This is applied to the folder itself, not to the script, so only the folder's date counts.
      fs::last_write_time(data, fs::file_time_type::clock::now() - 1h);
    };
  };

  struct TStep {
    const char* what;
    std::function<void()> change;
    bool runs;
  };
  // In the "nothing changed" steps the folder is untouched, so the expectation carries over from
  // the step before. The two steps that change only the link's target run nothing inside the
  // folder, yet their expectations still follow whether the target exists.
  const std::vector<TStep> steps = {
      {"no script", inFolder([] {}), false},
      {"script added", inFolder([&] { WriteText(script, "<?php\n"); }), true},
      {"nothing changed", [] {}, true},
      {"script removed", inFolder([&] { fs::remove(script); }), false},
      {"nothing changed", [] {}, false},
      {"link to a script added", inFolder([&] {
         WriteText(target, "<?php\n");
         // The symlink is created inside the data folder and points to a file outside it.
         fs::create_symlink(target, script);
       }),
       true},
      {"the link's script removed elsewhere", [&] { fs::remove(target); }, false},
      {"the link's script back", [&] { WriteText(target, "<?php\n"); }, true},
      {"link removed", inFolder([&] { fs::remove(script); }), false},
  };
  for (const TStep& step : steps) {
    step.change();
    const int before = commandRuns.load();
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port)) << step.what;
    client.Reply();
    EXPECT_EQ(client.Cmd("NOOP"), "250 ok") << step.what;
    EXPECT_EQ(client.Cmd("QUIT"), "221 bye") << step.what;
    // A session with the script present runs it twice, once for NOOP and once for QUIT.
    EXPECT_EQ(commandRuns.load() - before, step.runs ? 2 : 0) << step.what;
  }
}

class TListsDouble : public IListLookup {
 public:
  std::optional<TListMatch> FindIp(const std::string& ip) override {
    // The first field is false for the blocked address and true for the good one, going by the
    // expectations below. The third field is the entry that matched, which is logged as "Match".
    if (ip == "10.6.6.6") return TListMatch{false, "abuse", "10.6.6.0/24", ""};
    if (ip == "10.7.7.7") return TListMatch{true, "", "10.7.7.7", ""};
    return std::nullopt;
  }
  std::optional<TListMatch> FindEmail(const std::string& address) override {
    // Only this exact address is found, by its wildcard entry.
    if (address == "bad@spam.example") return TListMatch{false, "spammer", "*@spam.example", ""};
    return std::nullopt;
  }
};

TEST_F(DialogueTest, ListsDecideAtConnectionAndSender) {
  std::atomic<bool> badSenderSeen{false};
  scripts = std::make_shared<TFakeScripts>([&](TScriptEvent event, TSession& session) {
    if (event == TScriptEvent::Sender && session.Vars.GetBool("is_bad_sender"))
      badSenderSeen = true;
  });
  TScriptedUpstream upstream;
  const uint16_t port = FreePort();
  gateway.Start(
      Listener(port, "mode=\"direct\"", Server(upstream.port)),
      [](pugi::xml_node config) {
        SetAttr(Security(config, "greeting_delay"), "active", "1");
        // A 60 s delay makes the good client's prompt greeting proof that the good list lifts it.
        SetAttr(Security(config, "greeting_delay"), "wait_ms", "60000");
      },
      scripts, std::make_shared<TListsDouble>());
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Sender});

  TSmtpClient blocked;
  ASSERT_TRUE(blocked.Connect(port, "10.6.6.6"));
  EXPECT_EQ(blocked.Reply(), "554 Your IP address is blocked");
  EXPECT_TRUE(blocked.Closed());
  EXPECT_TRUE(gateway.LogHas("The sender IP found in BAD list, reason: abuse"));
  // The block happens before any upstream connection is made.
  EXPECT_EQ(upstream.Connections(), 0) << "no upstream connection for a blocked client";

  // A client on the good list is not held by the greeting delay.
  TSmtpClient good;
  ASSERT_TRUE(good.Connect(port, "10.7.7.7"));
  EXPECT_EQ(good.Reply(), "220 upstream ESMTP ready");
  EXPECT_TRUE(gateway.LogHas("Client IP in GOOD list, greeting delay is disabled"));
  // A sender on the bad list is still accepted in direct mode. The listing is logged and handed to
  // the sender script as is_bad_sender.
  EXPECT_EQ(good.Cmd("MAIL FROM:<bad@spam.example>"), "250 ok");
  EXPECT_TRUE(gateway.LogHas("The sender found in BAD list, reason: spammer"));
  EXPECT_TRUE(gateway.LogHas("Match: *@spam.example"));
  EXPECT_TRUE(badSenderSeen.load());
}

// ---------------------------------------------------------------------------
// Relay mode

TEST_F(DialogueTest, RelayModeAnswersTheDialogueItself) {
  // The configured domain appears in the relay greeting.
  const uint16_t port = StartRelay(
      [](pugi::xml_node config) { SetAttr(config.child("proxy"), "domain", "gw.example"); });
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.Reply(), "220 gw.example ESMTP");
  // EHLO and HELO get the same one-line welcome naming the client's address.
  EXPECT_EQ(client.Cmd("EHLO me"), "250 Welcome 127.0.0.1, pleased to meet you");
  EXPECT_EQ(client.Cmd("HELO me"), "250 Welcome 127.0.0.1, pleased to meet you");
  EXPECT_EQ(client.Cmd(""), "554 Invalid command");
  EXPECT_EQ(client.Cmd("VRFY x"), "500 Unknown or unimplemented command");
  EXPECT_EQ(client.Cmd("DATA"), "503 Bad sequence of commands");
  // The blank after the colon is accepted, and the address is echoed with its case kept.
  EXPECT_EQ(client.Cmd("MAIL FROM: <Sender@Example.org>"), "250 <Sender@Example.org>, sender ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<someone@remote.example>"),
            "550 5.1.1 <someone@remote.example>, recipient unknown");
  // The refused recipient does not count toward DATA.
  EXPECT_EQ(client.Cmd("DATA"), "554 No valid recipients") << "the refused recipient was not kept";
  EXPECT_EQ(client.Cmd("RSET"), "250 RSET ok");
  EXPECT_EQ(client.Cmd("QUIT"), "221 Bye");
  EXPECT_TRUE(client.Closed());
}

TEST_F(DialogueTest, RelayModeAcceptsLocalDomainsAndAuthenticatedClients) {
  const uint16_t port = StartRelay(AllowPlainAuth);
  // The folder is named in mixed case while the RCPT below uses lower case, so this domain is
  // expected to match whatever its case.
  std::filesystem::create_directories(gateway.engine->Config->AccPath + "Local.Example");
  // "secret" hashed with `openssl passwd -6 -salt abcdefgh secret`.
  WriteText(gateway.install.home + TRelayAuth::kFileName,
            "# user:hash\nalice:$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2"
            "CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.\n");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 <a@b.org>, sender ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<bob@local.example>"), "250 <bob@local.example>, recipient ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<x@remote.example>"),
            "550 5.1.1 <x@remote.example>, recipient unknown");
  // Wrong password: refused, and still unauthenticated.
  EXPECT_EQ(client.Cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6");
  EXPECT_EQ(client.Cmd(Base64Encode("alice")), "334 UGFzc3dvcmQ6");
  // A failed AUTH leaves the session as it was: the remote recipient is still refused below.
  EXPECT_EQ(client.Cmd(Base64Encode("guess")), "535 Authentication failed");
  EXPECT_EQ(client.Cmd("RCPT TO:<x@remote.example>"),
            "550 5.1.1 <x@remote.example>, recipient unknown");
  EXPECT_EQ(client.Cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6");
  EXPECT_EQ(client.Cmd(Base64Encode("alice")), "334 UGFzc3dvcmQ6");
  EXPECT_EQ(client.Cmd(Base64Encode("secret")), "235 OK");
  EXPECT_EQ(client.Cmd("RCPT TO:<x@remote.example>"), "250 <x@remote.example>, recipient ok");
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  // Credentials never reach the session log.
  EXPECT_EQ(gateway.SessionLog().find(Base64Encode("secret")), std::string::npos);
}

TEST_F(DialogueTest, SwaksAuthenticatesOnARelayListener) {
  const uint16_t port = StartRelay(AllowPlainAuth);
  WriteText(gateway.install.home + TRelayAuth::kFileName,
            "alice:$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2"
            "CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.\n");
  const std::string to = "--from a@b.org --to x@remote.example --quit-after RCPT";
  const TSwaksRun anonymous = RunSwaks(port, to);
  // Swaks exits non-zero when the remote recipient is refused.
  EXPECT_NE(anonymous.status, 0);
  EXPECT_NE(anonymous.output.find("550 5.1.1 <x@remote.example>, recipient unknown"),
            std::string::npos)
      << anonymous.output;
  const TSwaksRun authenticated =
      RunSwaks(port, to + " --auth LOGIN --auth-user alice --auth-password secret");
  EXPECT_EQ(authenticated.status, 0) << authenticated.output;
  EXPECT_NE(authenticated.output.find("250 <x@remote.example>, recipient ok"), std::string::npos);
}

// Only a plain mailbox of a local domain passes a closed relay listener
// unauthenticated; forms another mail server could route elsewhere do not.
TEST_F(DialogueTest, AClosedRelayListenerTakesOnlyPlainLocalRecipients) {
  const uint16_t port = StartRelay(AllowPlainAuth);
  // This directory makes local.example a local domain for the closed relay listener.
  std::filesystem::create_directories(gateway.engine->Config->AccPath + "local.example");
  WriteText(gateway.install.home + TRelayAuth::kFileName,
            "alice:$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2"
            "CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.\n");
  // Only the plain mailbox of the exact local domain counts as local, whatever its case, with or
  // without angle brackets and with a parameter after it. The percent and bang forms, source
  // routes, a second at sign, bare local parts, subdomains, a trailing dot and address literals
  // must all be refused.
  const struct {
    const char* rcpt;
    bool local;
  } cases[] = {
      {"<bob@local.example>", true},
      {"<Bob@LOCAL.Example> NOTIFY=NEVER", true},
      {"bob@local.example", true},
      {"<victim%remote.example>", false},
      {"<victim%remote.example@local.example>", false},
      {"<victim@remote.example@>", false},
      {"<victim@remote.example@local.example>", false},
      {"<remote.example!victim@local.example>", false},
      {"<remote.example!victim>", false},
      {"<@local.example:victim@remote.example>", false},
      {"<@a.example,@local.example:u@local.example>", false},
      {"<postmaster>", false},
      {"<bob@>", false},
      {"<@local.example>", false},
      {"<bob@sub.local.example>", false},
      {"<bob@local.example.>", false},
      {"<bob@[127.0.0.1]>", false},
      {"<bob@[Default]>", false},
      {"<x@remote.example>", false},
  };
  // Once authenticated, every form in the table is accepted.
  for (const bool authenticated : {false, true}) {
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Reply();
    if (authenticated) {
      client.Cmd("AUTH LOGIN");
      client.Cmd(Base64Encode("alice"));
      ASSERT_EQ(client.Cmd(Base64Encode("secret")), "235 OK");
    }
    ASSERT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 <a@b.org>, sender ok");
    for (const auto& c : cases) {
      const std::string reply = client.Cmd(std::string("RCPT TO:") + c.rcpt);
      const bool accepted = StartsText(reply, "250 ");
      EXPECT_EQ(accepted, c.local || authenticated) << c.rcpt << ": " << reply;
      if (!accepted) {
        // Each refusal has the same form, with the client's address in angle brackets.
        EXPECT_TRUE(StartsText(reply, "550 5.1.1 <") && reply.ends_with(">, recipient unknown"))
            << reply;
      }
    }
  }
}

// Relay-mode AUTH sends credentials in clear text unless the listener has
// TLS: offered and taken only when the administrator allows it.
TEST_F(DialogueTest, RelayAuthOnAListenerWithoutTlsOnlyWhenAllowed) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    TGateway gw;
    const uint16_t port = FreePort();
    gw.Start(Listener(port, "secure=\"0\" mode=\"relay\" open=\"0\"", Server(FreePort())),
             [allowed](pugi::xml_node config) {
               if (allowed) AllowPlainAuth(config);
             });
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Reply();
    const std::string ehlo = client.Cmd("EHLO me");
    // AUTH is advertised only when allowed.
    EXPECT_EQ(ehlo.find("AUTH") != std::string::npos, allowed) << ehlo;
    EXPECT_EQ(client.Cmd("AUTH LOGIN"),
              allowed ? "334 VXNlcm5hbWU6"
                      : "538 5.7.11 Encryption required for requested authentication mechanism");
    if (!allowed) {
      // AUTH with an initial response is refused the same way before any credentials are checked.
      EXPECT_EQ(client.Cmd("AUTH PLAIN AGFsaWNlAHNlY3JldA=="),
                "538 5.7.11 Encryption required for requested authentication mechanism");
      EXPECT_EQ(client.Cmd("RCPT TO:<x@remote.example>"),
                "550 5.1.1 <x@remote.example>, recipient unknown")
          << "the refused AUTH left the session unauthenticated";
    }
  }
}

// A Python client over TLS: the replies to its greeting and to `commands`,
// one line each ("|" between the lines of a reply).
std::string TlsDialogue(uint16_t port, const std::vector<std::string>& commands) {
  // The script prints one line per reply, joining multi-line replies with "|". A reply ends at a
  // line with no dash in its fourth place.
  std::string script =
      "import socket, ssl\n"
      "ctx = ssl.create_default_context()\n"
      "ctx.check_hostname = False\n"
      "ctx.verify_mode = ssl.CERT_NONE\n"
      "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', " +
      std::to_string(port) +
      "), timeout=10))\n"
      "f = s.makefile('rb')\n"
      "def reply():\n"
      "    lines = []\n"
      "    while True:\n"
      "        line = f.readline().decode().rstrip('\\r\\n')\n"
      "        lines.append(line)\n"
      "        if len(line) < 4 or line[3] != '-':\n"
      "            return '|'.join(lines)\n"
      "print(reply())\n";
  for (const std::string& command : commands) {
    // Each command goes into a Python bytes literal as it stands, so it must hold no quote or
    // backslash.
    script += "s.sendall(b'" + command + "\\r\\n')\nprint(reply())\n";
  }
  // The process id in the name keeps concurrent test runs apart.
  const std::string path = std::filesystem::temp_directory_path() /
                           ("cv-tls-client-" + std::to_string(::getpid()) + ".py");
  WriteText(path, script);
  std::string out;
  // timeout bounds a hung client at 20 s. stderr is merged, so a failure shows up in the compared
  // output.
  if (FILE* pipe = ::popen(("timeout 20 python3 " + path + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  return out;
}

TEST_F(DialogueTest, ASecureRelayListenerOffersAuthWithoutThePlainTextSetting) {
  // The key and certificate are written under the installation's bin/ssl as ssl.key and ssl.crt
  // before the gateway starts.
  const std::string ssl = gateway.install.bin + "ssl/";
  std::filesystem::create_directories(ssl);
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 "
                         "-keyout " +
                         ssl + "ssl.key -out " + ssl + "ssl.crt >/dev/null 2>&1")
                            .c_str()),
            0);
  const uint16_t port = FreePort();
  gateway.Start(Listener(port, "secure=\"1\" mode=\"relay\" open=\"0\"", Server(FreePort())));
  // Over TLS, AUTH LOGIN is both offered and taken without allow_plain.
  EXPECT_EQ(TlsDialogue(port, {"EHLO me", "AUTH LOGIN"}),
            "220 localhost ESMTP\n"
            "250-Welcome 127.0.0.1, pleased to meet you|250 AUTH LOGIN\n"
            "334 VXNlcm5hbWU6\n");
}

TEST_F(DialogueTest, AnOpenRelayListenerTakesAnyRecipient) {
  const uint16_t port = StartRelay({}, true);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  // The empty reverse path is accepted and echoed as "<>".
  EXPECT_EQ(client.Cmd("MAIL FROM:<>"), "250 <>, sender ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<x@anywhere.example>"), "250 <x@anywhere.example>, recipient ok");
}

}  // namespace
