// Event scripts in the embedded PHP engine, through real SMTP sessions: the
// scripts are PHP files in the data folder, the client a real socket (or
// swaks), the upstream a recording server. Scripts report what they saw into
// $CV_GLOBAL, which the test reads from the engine's variables.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"

namespace {

using namespace std::chrono_literals;

// Initializing a namespace-scope constant runs the registration before main. gtest takes ownership
// of the environment and sets it up before the first test.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("php"));

class ScriptHostTest : public ::testing::Test {
 protected:
  // Each test gets a free port and a gateway in direct mode that forwards to the recording
  // upstream. Scripts are written after Start and still take effect in later sessions.
  uint16_t Start() {
    const uint16_t port = FreePort();
    gateway.Start(Listener(port, "mode=\"direct\"", Server(upstream.port)));
    return port;
  }
  void Script(TScriptEvent event, const std::string& php) {
    // One PHP file per event, named by EventFileName, in the gateway's data folder.
    WriteText(gateway.DataPath() + EventFileName(event), php);
  }
  TVarRec Global(const std::string& name) {
    // The store is read under TVarsLock, as every access to it in these tests is.
    TVarsLock lock(gateway.engine->Vars);
    return gateway.engine->Vars.FindRec(name);
  }
  std::string PhpLog() const { return ReadText(gateway.install.LogFile("PHP")); }
  // WaitUntil rereads the log until the text shows up or it gives up, since the log may trail the
  // client's reply.
  bool PhpLogHas(const std::string& text) const {
    return WaitUntil([&] { return PhpLog().find(text) != std::string::npos; });
  }

  // Declared before gateway, so it is built first (its port is ready for Start) and destroyed
  // after the gateway.
  TScriptedUpstream upstream;
  TGateway gateway;
};

TEST_F(ScriptHostTest, ScriptsSteerTheSession) {
  const uint16_t port = Start();
  // Keys the script sets change the session: reply answers the client without forwarding, command
  // rewrites what goes upstream, disconnect closes after the reply, and tarpit hands the session
  // over to the tarpit.
  Script(TScriptEvent::Command, R"(<?
$CV_GLOBAL['disconnect_at_start'] = $CV_SESSION['disconnect'];
switch ($CV_SESSION['command_name']) {
  case 'VRFY': $CV_SESSION['reply'] = '252 Cannot verify, try sending'; break;
  case 'XRSET': $CV_SESSION['command'] = 'RSET'; break;
  case 'XQUIT': $CV_SESSION['reply'] = '421 Bye from the filter'; $CV_SESSION['disconnect'] = true; break;
  case 'XSLOW': $CV_SESSION['tarpit'] = true; break;
}
)");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  EXPECT_EQ(client.Cmd("VRFY someone"), "252 Cannot verify, try sending");
  EXPECT_EQ(client.Cmd("XRSET"), "250 ok");
  EXPECT_EQ(client.Cmd("XQUIT"), "421 Bye from the filter");
  EXPECT_TRUE(client.Closed());
  // Only the rewritten RSET reached the upstream; VRFY and XQUIT were answered by the script
  // alone.
  EXPECT_EQ(upstream.Lines(), (std::vector<std::string>{"RSET"}));
  EXPECT_FALSE(Global("disconnect_at_start").val_b) << "each run starts with disconnect false";

  TSmtpClient tarpitted;
  ASSERT_TRUE(tarpitted.Connect(port));
  tarpitted.Reply();
  tarpitted.Send("XSLOW\r\n");
  // Handed to the tarpit: held there, fed slowly, never answered.
  EXPECT_TRUE(WaitUntil([&] { return gateway.LogHas("Tarpit"); }));
}

TEST_F(ScriptHostTest, SwaksSessionRefusedByTheSenderScript) {
  const uint16_t port = Start();
  Script(TScriptEvent::Sender, R"(<?
if ($CV_SESSION['sender_domain'] == 'spam.example') $CV_SESSION['reply'] = '550 5.7.1 Sender refused by filter';
)");
  // --quit-after RCPT ends swaks after the recipient step, so the refused sender gives a non-zero
  // status.
  const TSwaksRun refused =
      RunSwaks(port, "--from x@spam.example --to a@b.example --quit-after RCPT");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("550 5.7.1 Sender refused by filter"), std::string::npos)
      << refused.output;
  const TSwaksRun accepted = RunSwaks(port, "--from x@ham.example --to a@b.example");
  EXPECT_EQ(accepted.status, 0) << accepted.output;
  // Only the accepted run got as far as DATA, so the upstream holds one body.
  EXPECT_EQ(upstream.Bodies().size(), 1u);
}

TEST_F(ScriptHostTest, SessionKeysTypesAndTheMessageEvent) {
  const uint16_t port = Start();
  Script(TScriptEvent::Connect, R"(<?
$CV_GLOBAL['ip_num'] = $CV_SESSION['client_ip_num'];
$CV_GLOBAL['ip_num_is_float'] = is_float($CV_SESSION['client_ip_num']);
$CV_GLOBAL['first_sid'] = $CV_SESSION['sid'];
$CV_SESSION['sid'] = 'changed by the script';
$CV_SESSION['kept'] = 'the first value';
$CV_GLOBAL['constants'] = CV_SRV_VERSION . '|' . CV_LOG_HIGH . '|' . CV_DNS_MX . '|' . CV_DATA_PATH;
cv_log('hello from the connect script');
cv_log('dropped at this level', CV_LOG_LOW);
)");
  Script(TScriptEvent::Command, R"(<?
$CV_GLOBAL['sid_later'] = $CV_SESSION['sid'];
$CV_GLOBAL['kept_seen'] = $CV_SESSION['kept'];
$CV_SESSION['kept'] = ($CV_SESSION['command_name'] == 'NOOP') ? null : [1, 2];
$CV_SESSION['count'] = ($CV_SESSION['count'] ?? 0) + 1;
$CV_GLOBAL['count'] = $CV_SESSION['count'];
$CV_GLOBAL['local_domain'] = $CV_SESSION['local_domain'];
)");
  Script(TScriptEvent::Message, R"(<?
$CV_GLOBAL['message_reply'] = $CV_SESSION['reply'];
$CV_GLOBAL['message_command'] = $CV_SESSION['command'];
$CV_GLOBAL['message_size'] = $CV_MSG->size;
$CV_GLOBAL['recipients'] = $CV_SESSION['recipients'];
)");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port, "200.1.2.3"));
  client.Reply();
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
  EXPECT_EQ(client.Cmd("EHLO me").substr(0, 3), "250");
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<c@d.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  client.Send("Subject: x\r\n\r\nhello\r\n.\r\n");
  EXPECT_EQ(client.Reply(), "250 queued as TEST");

  EXPECT_EQ(Global("ip_num").type_, vtDouble);
  // 200*2^24 + 1*2^16 + 2*2^8 + 3 = 3355443200 + 65536 + 512 + 3 = 3355509251. That is above the
  // 32-bit signed range, and it reaches PHP as a float.
  EXPECT_EQ(Global("ip_num").val_d, 3355509251.0);
  EXPECT_TRUE(Global("ip_num_is_float").val_b);
  // The session id given to the connect run is 16 characters long.
  EXPECT_EQ(Global("first_sid").val_s.size(), 16u);
  EXPECT_EQ(Global("sid_later").val_s, "changed by the script") << "first-run keys are given once";
  EXPECT_EQ(Global("kept_seen").val_s, "the first value") << "null and arrays are not taken back";
  // One Command run each for NOOP, EHLO, MAIL, RCPT and DATA gives 5, so an integer key is carried
  // from run to run.
  EXPECT_EQ(Global("count").val_i, 5);
  EXPECT_EQ(Global("local_domain").val_s, "localhost");
  // In the message event, reply and command start empty.
  EXPECT_EQ(Global("message_reply").val_s, "");
  EXPECT_EQ(Global("message_command").val_s, "");
  // "Subject: x" (10) + CRLF + CRLF + "hello" (5) + CRLF = 21.
  EXPECT_EQ(Global("message_size").val_i, 21) << "the message without its end-of-data line";
  EXPECT_EQ(Global("recipients").val_s, "c@d.org");
  // The constants are joined with "|"; of the data path, only its leading "/" is checked.
  EXPECT_EQ(Global("constants").val_s.rfind("4.0.0.1|2|16384|/", 0), 0u)
      << Global("constants").val_s;
  EXPECT_TRUE(gateway.LogHas("hello from the connect script"));
}

// The TLS facts follow the connection: empty in clear, protocol and cipher
// once STARTTLS is done.
TEST_F(ScriptHostTest, ScriptsSeeWhetherTheSessionIsEncrypted) {
  // The gateway takes ssl.crt and ssl.key from ssl/ under the install's bin folder. A self-signed
  // P-256 pair is made there before Start.
  const std::string ssl = gateway.install.bin + "ssl/";
  std::filesystem::create_directories(ssl);
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -days 2 -subj /CN=gw.example -keyout " +
                         ssl + "ssl.key -out " + ssl + "ssl.crt >/dev/null 2>&1")
                            .c_str()),
            0);
  const uint16_t port = Start();
  Script(TScriptEvent::Command, R"(<?
$CV_GLOBAL['tls_' . $CV_SESSION['command_name']] = $CV_SESSION['tls'];
$CV_GLOBAL['has_cert'] = isset($CV_SESSION['tls_client_cert']);
)");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  ASSERT_EQ(client.Cmd("STARTTLS"), "220 2.0.0 Ready to start TLS");
  const auto context = TTlsContext::Client();
  ASSERT_TRUE(client.Socket().StartTlsClient(*context, "", 5000));
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
  // STARTTLS itself ran in clear, so its run saw an empty tls value; NOOP ran after the handshake.
  EXPECT_EQ(Global("tls_STARTTLS").val_s, "");
  EXPECT_TRUE(Global("tls_NOOP").val_s.starts_with("TLSv1.3 TLS_")) << Global("tls_NOOP").val_s;
  // The client presented no certificate, so the key is not set.
  EXPECT_FALSE(Global("has_cert").val_b);
}

TEST_F(ScriptHostTest, AFatalErrorEndsOnlyTheScript) {
  const uint16_t port = Start();
  // The missing file makes cv_short_path end the run with a fatal error. The session key set
  // before that reaches later runs, and the one after it is never set.
  Script(TScriptEvent::Command, R"(<?
if ($CV_SESSION['command_name'] == 'XFATAL') {
  $CV_SESSION['before'] = 'set before the error';
  cv_short_path('/no/such/file/anywhere');
  $CV_SESSION['after'] = 'never set';
} else {
  $CV_GLOBAL['before'] = $CV_SESSION['before'] ?? 'missing';
  $CV_GLOBAL['after'] = $CV_SESSION['after'] ?? 'missing';
}
)");
  // A script that fails to parse must not stop the Reply event from completing.
  Script(TScriptEvent::Reply, "<?\n$x = ;\n");  // a parse error
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  // The fatal error ends the script, not the command; the client still gets the normal reply.
  EXPECT_EQ(client.Cmd("XFATAL"), "250 ok");
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
  EXPECT_EQ(Global("before").val_s, "set before the error");
  EXPECT_EQ(Global("after").val_s, "missing");
  EXPECT_TRUE(PhpLogHas("File not found: /no/such/file/anywhere"));
  EXPECT_TRUE(PhpLogHas("syntax error"));
}

TEST_F(ScriptHostTest, AScriptThatRunsForeverIsStopped) {
  const uint16_t port = Start();
  // set_time_limit(1) gives the loop one second; the engine stops the run and the command goes on,
  // all within the 4 s bound.
  Script(TScriptEvent::Command, R"(<?
if ($CV_SESSION['command_name'] == 'XLOOP') { set_time_limit(1); while (true) {} }
)");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Cmd("XLOOP"), "250 ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
  EXPECT_TRUE(PhpLogHas("Maximum execution time"));
}

TEST_F(ScriptHostTest, ConcurrentSessionsShareTheGlobalStore) {
  const uint16_t port = Start();
  // Every run increments a shared counter with no lock in the script and writes a key named after
  // its session id.
  Script(TScriptEvent::Command, R"(<?
$CV_GLOBAL['counter'] = ($CV_GLOBAL['counter'] ?? 0) + 1;
$CV_GLOBAL['last_' . $CV_SESSION['sid']] = $CV_SESSION['command'];
$words = explode(' ', str_repeat('filter words here ', 20));
if (preg_match('/^(NOOP|RSET)$/i', $CV_SESSION['command_name'])) $CV_STATS['seen'] = true;
$CV_SESSION['checked'] = count($words) . strtoupper(substr($CV_SESSION['command'], 0, 2));
)");
  constexpr int kClients = 8, kCommands = 60;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      TSmtpClient client;
      if (!client.Connect(port)) return;
      client.Reply();
      for (int i = 0; i < kCommands; ++i) {
        // Even i sends RSET and odd i sends NOOP, 30 of each per client.
        if (client.Cmd(i % 2 ? "NOOP" : "RSET") == "250 ok") ++answered;
      }
      client.Cmd("QUIT");
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kCommands);
  const TVarRec counter = Global("counter");
  EXPECT_EQ(counter.type_, vtInt);
  // Increments of concurrent runs may overwrite each other, never corrupt.
  EXPECT_GT(counter.val_i, 0);
  // 8 * (60 + 1) = 488: 60 commands plus QUIT per client, one Command run each.
  EXPECT_LE(counter.val_i, kClients * (kCommands + 1));
  // Sessions close on their own after QUIT; the wait checks that none is left counted.
  EXPECT_TRUE(WaitUntil([] { return ActiveSessions.load() == 0; }));
}

TEST_F(ScriptHostTest, AScriptAtTheMemoryLimitWhileItsArraysAreFilledLeavesNoLockBehind) {
  const uint16_t port = Start();
  Script(TScriptEvent::Command, R"(<?
$CV_GLOBAL['ran_' . $CV_SESSION['command_name']] = true;
)");
  // $CV_GLOBAL alone is larger than the scripts' memory limit (64 MB): the
  // engine ends the run while it fills the array.
  {
    // 80 strings of 1 << 20 bytes make 80 MiB, more than the 64 MB script limit.
    TVarsLock lock(gateway.engine->Vars);
    for (int i = 0; i < 80; ++i) {
      gateway.engine->Vars.SetStr("big" + std::to_string(i), std::string(1 << 20, 'x'));
    }
  }
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  EXPECT_EQ(client.Cmd("XBIG"), "250 ok");
  EXPECT_TRUE(PhpLogHas("Allowed memory size"));
  // The store is not left locked by the pool thread: this thread can take it
  // at once, and so can a script of another session on another thread.
  // (A thread of its own, so a store left locked fails the test instead of
  // hanging it.)
  auto cleared = std::make_shared<std::promise<void>>();
  // The promise sits behind a shared_ptr so it outlives this test if the thread is still blocked
  // when the wait gives up; the thread captures only a pointer to the store.
  std::thread([vars = &gateway.engine->Vars, cleared] {
    TVarsLock lock(*vars);
    for (int i = 0; i < 80; ++i) vars->DeleteByName("big" + std::to_string(i));
    cleared->set_value();
  }).detach();
  ASSERT_EQ(cleared->get_future().wait_for(5s), std::future_status::ready)
      << "the global store stayed locked";
  TSmtpClient other;
  ASSERT_TRUE(other.Connect(port));
  other.Reply();
  // The store is cleared, so this run fits in memory and sets its key.
  EXPECT_EQ(other.Cmd("XAFTER"), "250 ok");
  EXPECT_TRUE(Global("ran_XAFTER").val_b);
}

TEST_F(ScriptHostTest, ALongScriptDoesNotHoldUpAConfigurationWriter) {
  const uint16_t port = Start();
  Script(TScriptEvent::Command, R"(<?
if ($CV_SESSION['command_name'] == 'XSLOW') { usleep(3000000); }
)");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  client.Send("XSLOW\r\n");
  // Once the session is counted, the extra 500 ms lets the script reach its 3 s usleep.
  ASSERT_TRUE(WaitUntil([&] { return ActiveSessions.load() == 1; }));
  std::this_thread::sleep_for(500ms);  // the script is sleeping now
  // A writer (the administration server saving the configuration) gets the
  // lock while the script runs, not after it.
  const auto before = std::chrono::steady_clock::now();
  auto written =
      std::async(std::launch::async, [&] { TWriteGuard guard(gateway.engine->Config->Lock()); });
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  // Under 1500 ms, while the script still has about 2.5 s of its sleep left.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  // The held command is answered after the sleep ends.
  EXPECT_EQ(client.Reply(), "250 ok");
}

}  // namespace

namespace {

// cv_send_mail hands the session's message to the outbound queue: as it is
// to a given server, through a stored AUTH LOGIN dialogue when a user is
// given, and not at all for an address that could inject commands.
TEST_F(ScriptHostTest, ScriptsSendMailThroughTheQueue) {
  TScriptedUpstream archive;
  // Answers 334 to AUTH LOGIN and to the first credential line, and 235 to the second.
  TScriptedUpstream authed("220 auth", [](const std::string& line) -> std::string {
    if (line == "AUTH LOGIN" || line == "dXNlcg==") return "334 go on\r\n";
    if (line == "c2VjcmV0") return "235 2.7.0 welcome\r\n";
    return "";
  });
  const uint16_t port = Start();
  // host:port as a quoted PHP literal, so the copy goes straight to the recording server.
  const std::string to = "'127.0.0.1:" + std::to_string(archive.port) + "'";
  const std::string toAuthed = "'127.0.0.1:" + std::to_string(authed.port) + "'";
  // Three calls: a plain copy, one through AUTH with a user and password, and one whose sender
  // holds CRLF and DATA, which must return false.
  Script(TScriptEvent::Message,
         "<?\n"
         "$CV_GLOBAL['copied'] = cv_send_mail('a@b.org', 'copy@archive.test', $CV_MSG, " +
             to +
             ");\n"
             "$CV_GLOBAL['authed'] = cv_send_mail('a@b.org', 'x@archive.test', $CV_MSG, " +
             toAuthed +
             ", 'user', 'secret');\n"
             "$CV_GLOBAL['refused'] = cv_send_mail(\"a@b.org>\\r\\nDATA\", 'y@archive.test', "
             "$CV_MSG, " +
             to + ");\n");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  EXPECT_EQ(client.Cmd("EHLO me").substr(0, 3), "250");
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("RCPT TO:<c@d.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  // The archive check below looks for this line as "..dot", the form it has on the wire.
  client.Send("Subject: x\r\n\r\nhello\r\n..dot\r\n.\r\n");
  EXPECT_EQ(client.Reply(), "250 queued as TEST");
  EXPECT_TRUE(Global("copied").val_b);
  EXPECT_TRUE(Global("authed").val_b);
  EXPECT_FALSE(Global("refused").val_b);
  // The queue sends on its own schedule, so the test waits for both bodies.
  ASSERT_TRUE(
      WaitUntil([&] { return archive.Bodies().size() == 1 && authed.Bodies().size() == 1; }));
  EXPECT_NE(archive.Bodies()[0].find("Subject: x\r\n\r\nhello\r\n..dot\r\n"), std::string::npos)
      << archive.Bodies()[0];
  const std::vector<std::string> lines = authed.Lines();
  // The expected lines include the space after the colon, the form the queue's client sends.
  for (const char* expected : {"AUTH LOGIN", "dXNlcg==", "c2VjcmV0", "MAIL FROM: <a@b.org>",
                               "RCPT TO: <x@archive.test>", "DATA"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  // A single RCPT reached the archive, so the refused call sent nothing there.
  EXPECT_EQ(archive.LinesStarting("RCPT").size(), 1u);
}

}  // namespace
