// TLS inside SMTP sessions: STARTTLS offered and answered by the gateway on
// direct and relay listeners (with the certificate of the service's ssl
// folder, reloaded when it is replaced), commands sent in clear behind
// STARTTLS never run, the upstream leg's own STARTTLS (opportunistic,
// required, verified) and XCLIENT, and the session facts that follow from
// TLS. Real peers: swaks, openssl s_client, smtp-sink, and a recording
// upstream that speaks TLS.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "service/proxy/smtp_text.h"
#include "service/proxy/upstream_leg.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"

namespace {

// Runs the command through the shell with all output discarded and returns std::system's status;
// callers treat 0 as success.
int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// The output of a shell command (standard error included).
std::string Capture(const std::string& command) {
  std::string out;
  // Reads the pipe in 4 KB blocks until fread returns 0; if popen fails the result is empty, which
  // callers cannot tell from a command that printed nothing.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A self-signed certificate for `name` as "ssl.crt" and "ssl.key" in
// `folder` (EC keys: quick to make).
bool MakeCertificate(const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  // The && chain stops at the first failure: if openssl fails, no rename happens and the function
  // returns false. -nodes leaves the key unencrypted so the gateway can load it without a
  // passphrase.
  return Shell(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
             " -subj /CN=" +
             name + " -keyout " + folder + "ssl.key.new -out " + folder + "ssl.crt.new") == 0 &&
         // Put in place by rename, as a renewal tool does.
         std::rename((folder + "ssl.key.new").c_str(), (folder + "ssl.key").c_str()) == 0 &&
         std::rename((folder + "ssl.crt.new").c_str(), (folder + "ssl.crt").c_str()) == 0;
}

// Builds a server context from the folder's key and certificate; the error text is discarded, so a
// failure shows only through what Server returns.
std::shared_ptr<TTlsContext> ServerContext(const std::string& folder) {
  std::string error;
  return TTlsContext::Server(folder + "ssl.key", folder + "ssl.crt", error);
}

// The subject the server's certificate shows to `openssl s_client -starttls smtp`.
std::string SeenSubject(uint16_t port) {
  // QUIT is piped in so s_client ends after the handshake, and timeout 10 bounds a peer that never
  // answers.
  const std::string out =
      Capture("echo QUIT | timeout 10 openssl s_client -starttls smtp -connect 127.0.0.1:" +
              std::to_string(port) + " -servername gw.example");
  const size_t at = out.find("subject=");
  // Returns the "subject=" line up to its newline, or the whole output when no subject appears, so
  // a failed assertion prints what s_client said.
  return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

// Looks for the keyword as an EHLO extension, either as a middle line ("250-") or as the last one
// ("250 "). The match is on a substring, so "AUTH LOGIN" also matches "250-AUTH LOGIN PLAIN".
bool HasLine(const std::string& reply, const std::string& keyword) {
  for (const std::string& line : {std::string("250-"), std::string("250 ")}) {
    if (reply.find(line + keyword) != std::string::npos) return true;
  }
  return false;
}

class StartTlsTest : public ::testing::Test {
 protected:
  // The certificate folder the gateway reads: "ssl/" under the install's bin path, shared by every
  // session of the fixture's gateway.
  std::string SslFolder() const { return gateway.install.bin + "ssl/"; }
  uint16_t Start(const std::string& listenerExtra, const std::string& servers,
                 const TGateway::TEdit& edit = {}) {
    // Starts the fixture's gateway on a fresh port with one listener built from the extra listener
    // attributes and the server XML, passing along the config edit and the fixture's scripts;
    // returns the port clients connect to.
    const uint16_t port = FreePort();
    gateway.Start(Listener(port, listenerExtra, servers), edit, scripts);
    return port;
  }
  static std::string ServerWith(uint16_t port, const std::string& attributes) {
    return "<server host=\"127.0.0.1\" port=\"" + std::to_string(port) +
           "\" active=\"1\" custom_greeting=\"0\" greeting=\"\" " + attributes + "/>";
  }
  // Greeting, EHLO, STARTTLS and the handshake; the EHLO reply before TLS.
  static std::string Secure(TSmtpClient& client, uint16_t port) {
    // These are EXPECTs, so a failure does not stop the caller: after a failed handshake the EHLO
    // reply is still returned and the caller's later commands fail instead.
    EXPECT_TRUE(client.Connect(port));
    client.Reply();
    const std::string ehlo = client.Cmd("EHLO client.example");
    EXPECT_EQ(client.Cmd("STARTTLS"), "220 2.0.0 Ready to start TLS");
    const auto context = TTlsContext::Client();
    EXPECT_TRUE(client.Socket().StartTlsClient(*context, "", 5000))
        << client.Socket().LastErrorDesc();
    return ehlo;
  }

  TGateway gateway;
  std::shared_ptr<IScriptHost> scripts;
};

// ---------------------------------------------------------------------------
// The client leg

TEST_F(StartTlsTest, SwaksWithTlsThroughADirectListenerDeliversTheMessageUnchanged) {
  ASSERT_TRUE(MakeCertificate(SslFolder(), "gw.example"));
  TDumpDir straightDumps, gatewayDumps;
  // One sink is reached directly and one behind the gateway, so the message that crossed TLS can
  // be compared with one that never passed through it.
  TSmtpSink straight(FreePort(), {"-d", straightDumps.Path() + "%H%M%S."});
  TSmtpSink behind(FreePort(), {"-d", gatewayDumps.Path() + "%H%M%S."});
  ASSERT_TRUE(straight.started && behind.started);
  const uint16_t port = Start("mode=\"direct\"", Server(behind.port));
  TTempDir files;
  const std::string path = files.Path() + "message.eml";
  // The body includes a line starting with a dot and a line of only spaces, where dot-stuffing or
  // whitespace handling could change a message in transit.
  WriteText(path,
            "From: a@example.org\r\nTo: b@example.net\r\nSubject: over TLS\r\n\r\n"
            "first line\r\n.leading dot\r\n  \r\nlast line\r\n");
  const std::string args = "--from a@example.org --to b@example.net --data @" + path;
  // The plain run straight to the sink is the reference that the last comparison checks against.
  ASSERT_EQ(RunSwaks(straight.port, args).status, 0);
  const TSwaksRun through = RunSwaks(port, "--tls " + args);
  ASSERT_EQ(through.status, 0) << through.output;
  EXPECT_NE(through.output.find("TLS started"), std::string::npos) << through.output;
  EXPECT_EQ(SinkMessage(gatewayDumps.Take()), SinkMessage(straightDumps.Take()));
  EXPECT_TRUE(gateway.LogHas("TLS: TLSv1.3, cipher ")) << gateway.SessionLog();
}

TEST_F(StartTlsTest, ANewSessionSeesAReplacedCertificate) {
  ASSERT_TRUE(MakeCertificate(SslFolder(), "first.example"));
  TScriptedUpstream upstream;
  const uint16_t port = Start("mode=\"direct\"", Server(upstream.port));
  // Every SeenSubject call opens a new session, so the second check shows that replacing the files
  // is enough for a new session to present the new certificate, without any reload call.
  EXPECT_NE(SeenSubject(port).find("CN = first.example"), std::string::npos) << SeenSubject(port);
  ASSERT_TRUE(MakeCertificate(SslFolder(), "second.example"));
  EXPECT_NE(SeenSubject(port).find("CN = second.example"), std::string::npos) << SeenSubject(port);
  // A SIGHUP loads the files again even when nothing about them changed.
  gateway.engine->Proxy->ReloadCertificates();
  EXPECT_NE(SeenSubject(port).find("CN = second.example"), std::string::npos);
}

TEST_F(StartTlsTest, CommandsSentInClearBehindStartTlsNeverRun) {
  ASSERT_TRUE(MakeCertificate(SslFolder(), "gw.example"));
  TScriptedUpstream upstream;
  const uint16_t port = Start("mode=\"direct\"", Server(upstream.port));
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  const std::string ehlo = client.Cmd("EHLO client.example");
  EXPECT_TRUE(HasLine(ehlo, "STARTTLS")) << ehlo;
  // One packet: the MAIL line is the classic plaintext injection.
  client.Send("STARTTLS\r\nMAIL FROM:<x@y>\r\n");
  // Only the STARTTLS reply arrives; the MAIL line that came in the same packet gets no answer of
  // its own.
  ASSERT_EQ(client.Reply(), "220 2.0.0 Ready to start TLS");
  const auto context = TTlsContext::Client();
  ASSERT_TRUE(client.Socket().StartTlsClient(*context, "", 5000))
      << client.Socket().LastErrorDesc();
  // The session starts afresh: a greeting is needed first, and STARTTLS is
  // not offered again.
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "503 5.5.1 Send EHLO first");
  const std::string again = client.Cmd("EHLO client.example");
  EXPECT_EQ(again.substr(0, 4), "250-");
  EXPECT_FALSE(HasLine(again, "STARTTLS")) << again;
  EXPECT_EQ(client.Cmd("STARTTLS"), "503 5.5.1 TLS already active");
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
  client.Cmd("QUIT");
  // The injected line never reached the upstream; the single MAIL it saw is the one sent over TLS,
  // and STARTTLS itself is answered by the gateway and never forwarded.
  for (const std::string& line : upstream.Lines()) EXPECT_NE(line, "MAIL FROM:<x@y>");
  EXPECT_EQ(upstream.LinesStarting("MAIL").size(), 1u);
  EXPECT_TRUE(upstream.LinesStarting("STARTTLS").empty());
  EXPECT_TRUE(gateway.LogHas("after STARTTLS")) << gateway.SessionLog();
}

TEST_F(StartTlsTest, WithoutAUsableCertificateStartTlsIsNotAvailable) {
  const struct {
    const char* name;
    std::function<void(const std::string& folder)> prepare;
  } cases[] = {
      {"no files", [](const std::string&) {}},
      {"broken files",
       [](const std::string& folder) {
         std::filesystem::create_directories(folder);
         WriteText(folder + "ssl.crt", "not a certificate\n");
         WriteText(folder + "ssl.key", "not a key\n");
       }},
  };
  for (const auto& c : cases) {
    // Each case has a gateway of its own, so its ssl folder is separate from the fixture's; for
    // "no files" the folder is not even created.
    TGateway local;
    c.prepare(local.install.bin + "ssl/");
    TScriptedUpstream upstream;
    const uint16_t port = FreePort();
    local.Start(Listener(port, "mode=\"direct\"", Server(upstream.port)));
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port)) << c.name;
    client.Reply();
    EXPECT_FALSE(HasLine(client.Cmd("EHLO client.example"), "STARTTLS")) << c.name;
    // The 454 is a temporary refusal and leaves the session usable in clear, as the MAIL that
    // follows shows.
    EXPECT_EQ(client.Cmd("STARTTLS"), "454 4.7.0 TLS not available") << c.name;
    EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok") << c.name;
  }
}

TEST_F(StartTlsTest, AListenerWithStartTlsOffNeitherOffersNorTakesIt) {
  ASSERT_TRUE(MakeCertificate(SslFolder(), "gw.example"));
  TScriptedUpstream upstream;
  const uint16_t port = Start("mode=\"direct\" starttls=\"0\"", Server(upstream.port));
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  EXPECT_FALSE(HasLine(client.Cmd("EHLO client.example"), "STARTTLS"));
  // With starttls="0" the command gets 502, as an unknown command would, unlike the 454 of a
  // gateway that has no usable certificate.
  EXPECT_EQ(client.Cmd("STARTTLS"), "502 5.5.1 Command not implemented");
}

TEST_F(StartTlsTest, AFailedHandshakeEndsTheSessionWithALogLine) {
  ASSERT_TRUE(MakeCertificate(SslFolder(), "gw.example"));
  TScriptedUpstream upstream;
  const uint16_t port = Start("mode=\"direct\"", Server(upstream.port));
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  client.Cmd("EHLO client.example");
  ASSERT_EQ(client.Cmd("STARTTLS"), "220 2.0.0 Ready to start TLS");
  // Bytes that are not a TLS ClientHello, sent right after the 220.
  client.Send("this is no TLS client hello\r\n\r\n");
  EXPECT_TRUE(client.Closed());
  EXPECT_TRUE(gateway.LogHas("!Error: TLS handshake with the client failed"))
      << gateway.SessionLog();
}

// Relay mode: AUTH only once the connection is secured, the Received field
// names the protocol, and scripts see the TLS facts.
TEST_F(StartTlsTest, RelayOffersAuthOnlyAfterStartTlsAndRecordsTheProtocol) {
  ASSERT_TRUE(MakeCertificate(SslFolder(), "gw.example"));
  // The script callback runs on a gateway thread, so tlsFact is written and read under this lock.
  std::mutex lock;
  std::string tlsFact;
  scripts = std::make_shared<TFakeScripts>([&](TScriptEvent event, TSession& session) {
    if (event != TScriptEvent::Message) return;
    std::lock_guard<std::mutex> guard(lock);
    tlsFact = session.Vars.GetStr("tls");
  });
  auto queue = std::make_shared<TQueueRecorder>();
  // beforeStart replaces the engine's delivery with a recorder, so the queued message text can be
  // read back.
  gateway.beforeStart = [queue](TCVEngine& engine) { engine.Delivery = queue; };
  // The edit sets the proxy domain that appears as "by gw.example" in the Received field checked
  // below.
  const uint16_t port = Start("mode=\"relay\" open=\"1\"", Server(2525), [](pugi::xml_node config) {
    config.child("proxy").attribute("domain").set_value("gw.example");
  });
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Message});
  TSmtpClient client;
  const std::string before = Secure(client, port);
  // Before TLS, STARTTLS is offered and AUTH LOGIN is not; the second EHLO, sent over TLS, shows
  // the reverse.
  EXPECT_TRUE(HasLine(before, "STARTTLS")) << before;
  EXPECT_FALSE(HasLine(before, "AUTH LOGIN")) << before;
  const std::string after = client.Cmd("EHLO client.example");
  EXPECT_TRUE(HasLine(after, "AUTH LOGIN")) << after;
  EXPECT_FALSE(HasLine(after, "STARTTLS")) << after;
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>").substr(0, 3), "250");
  EXPECT_EQ(client.Cmd("RCPT TO:<c@d.org>").substr(0, 3), "250");
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  client.Send("Subject: t\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(client.Reply(), "250 Message queued");
  const auto texts = queue->Texts();
  ASSERT_EQ(texts.size(), 1u);
  // "ESMTPS" is the Received-field protocol name for ESMTP over TLS.
  EXPECT_TRUE(texts[0].starts_with("Received: from client.example by gw.example with ESMTPS\r\n"))
      << texts[0];
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_TRUE(tlsFact.starts_with("TLSv1.3 TLS_")) << tlsFact;
}

TEST_F(StartTlsTest, AClientCertificateBecomesASessionFact) {
  ASSERT_TRUE(MakeCertificate(SslFolder(), "gw.example"));
  TTempDir clientCert;
  ASSERT_TRUE(MakeCertificate(clientCert.Path(), "client.example"));
  std::mutex lock;
  std::string subject;
  scripts = std::make_shared<TFakeScripts>([&](TScriptEvent event, TSession& session) {
    // Only Command events from sessions already on TLS are recorded, so the EHLO sent before
    // STARTTLS does not overwrite the subject with an empty value.
    if (event != TScriptEvent::Command || session.Tls.empty()) return;
    std::lock_guard<std::mutex> guard(lock);
    subject = session.Vars.GetStr("tls_client_cert");
  });
  TScriptedUpstream upstream;
  const uint16_t port = Start("mode=\"direct\"", Server(upstream.port));
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Command});
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  client.Cmd("EHLO client.example");
  ASSERT_EQ(client.Cmd("STARTTLS"), "220 2.0.0 Ready to start TLS");
  const auto context = TTlsContext::Client();
  SSL_CTX* native = context->Native();
  // The client certificate is loaded into the native OpenSSL context before the handshake; each
  // SSL_CTX_use_* call returns 1 on success.
  ASSERT_EQ(SSL_CTX_use_certificate_file(native, (clientCert.Path() + "ssl.crt").c_str(),
                                         SSL_FILETYPE_PEM),
            1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(native, (clientCert.Path() + "ssl.key").c_str(),
                                        SSL_FILETYPE_PEM),
            1);
  ASSERT_TRUE(client.Socket().StartTlsClient(*context, "", 5000));
  client.Cmd("EHLO client.example");
  std::lock_guard<std::mutex> guard(lock);
  // The fact has the "CN=name" form, without the spaces s_client puts around "=".
  EXPECT_EQ(subject, "CN=client.example");
}

// ---------------------------------------------------------------------------
// The upstream leg

TEST_F(StartTlsTest, RequiredUpstreamTlsWithoutOfferRefusesTheClient) {
  TDumpDir dumps;
  TSmtpSink sink(FreePort(), {"-d", dumps.Path() + "%H%M%S."});
  ASSERT_TRUE(sink.started);
  // The sink gets only a dump folder and no TLS setup, while the server entry demands
  // tls="required".
  const uint16_t port = Start("mode=\"direct\"", ServerWith(sink.port, "tls=\"required\""));
  const TSwaksRun run = RunSwaks(port, "--from a@example.org --to b@example.net");
  EXPECT_NE(run.status, 0);
  const auto lines = run.ServerLines();
  ASSERT_FALSE(lines.empty()) << run.output;
  // The first server line swaks reports is a 451 temporary failure, and the empty dump folder
  // shows that no message reached the sink.
  EXPECT_EQ(lines[0].substr(0, 4), "451 ") << run.output;
  EXPECT_TRUE(std::filesystem::is_empty(dumps.Path()));
  EXPECT_TRUE(gateway.LogHas("does not offer STARTTLS")) << gateway.SessionLog();
}

TEST_F(StartTlsTest, UpstreamTlsIsTheGatewaysOwnBusiness) {
  TTempDir certs;
  ASSERT_TRUE(MakeCertificate(certs.Path(), "upstream.example"));
  // handshakes is the number of TLS handshakes the upstream saw; "off" makes none even though the
  // upstream has a certificate to offer.
  const struct {
    const char* name;
    const char* attributes;
    bool delivered;
    int handshakes;
  } cases[] = {
      {"opportunistic", "tls=\"opportunistic\"", true, 1},
      {"required", "tls=\"required\"", true, 1},
      {"off", "tls=\"off\"", true, 0},
      // A self-signed certificate does not pass a check.
      {"required and verified", "tls=\"required\" tls_verify=\"1\"", false, 1},
  };
  for (const auto& c : cases) {
    TGateway local;
    // The upstream gets a server context from the self-signed certificate, so it can take
    // STARTTLS.
    TScriptedUpstream upstream("220 upstream ESMTP ready", {}, ServerContext(certs.Path()));
    const uint16_t port = FreePort();
    local.Start(Listener(port, "mode=\"direct\"", ServerWith(upstream.port, c.attributes)));
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port)) << c.name;
    const std::string greeting = client.Reply();
    if (!c.delivered) {
      // When verification fails, the client gets the gateway's 451 in place of the upstream's
      // greeting, and no MAIL reaches the upstream.
      EXPECT_EQ(greeting, "451 4.7.0 Upstream server not available over TLS") << c.name;
      EXPECT_TRUE(upstream.LinesStarting("MAIL").empty()) << c.name;
      continue;
    }
    // The client's dialogue is the one it has with the upstream in clear.
    EXPECT_EQ(greeting, "220 upstream ESMTP ready") << c.name;
    EXPECT_EQ(client.Cmd("EHLO client.example"), "250-upstream\r\n250-PIPELINING\r\n250 8BITMIME")
        << c.name;
    EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok") << c.name;
    EXPECT_EQ(client.Cmd("RCPT TO:<c@d.org>"), "250 ok") << c.name;
    EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354") << c.name;
    client.Send("Subject: t\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(client.Reply(), "250 queued as TEST") << c.name;
    // Every delivered case expects the same replies and the same body whatever the tls setting;
    // only the handshake count differs.
    EXPECT_EQ(upstream.Bodies(), std::vector<std::string>{"Subject: t\r\n\r\nbody\r\n"}) << c.name;
    EXPECT_EQ(upstream.TlsHandshakes(), c.handshakes) << c.name;
  }
}

// An opportunistic server whose handshake fails is tried again in clear; a
// server whose certificate was to be checked is not.
TEST_F(StartTlsTest, AFailedUpstreamHandshakeFallsBackToClearOnlyWhenOpportunistic) {
  const auto answer = [](const std::string& line) -> std::string {
    if (StartsText(line, "EHLO")) return "250-upstream\r\n250 STARTTLS\r\n";
    if (SameText(line, "STARTTLS")) return "220 go ahead\r\n";  // but no TLS follows
    return {};
  };
  for (const bool verify : {false, true}) {
    TGateway local;
    TScriptedUpstream upstream("220 upstream ESMTP ready", answer);
    upstream.idleCloseMs = 500;  // answers the client hello with a 421 in clear
    const uint16_t port = FreePort();
    local.Start(Listener(port, "mode=\"direct\"",
                         ServerWith(upstream.port, verify ? "tls=\"opportunistic\" tls_verify=\"1\""
                                                          : "tls=\"opportunistic\"")));
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    // A longer wait than the default, since the retry in clear waits out the failed handshake and
    // the upstream's 500 ms idle close first.
    const std::string greeting = client.Reply(10000);
    EXPECT_EQ(greeting, verify ? "451 4.7.0 Upstream server not available over TLS"
                               : "220 upstream ESMTP ready")
        << verify;
    // Without verification there are two connections, the failed TLS one and the retry in clear;
    // with it there is one, because no retry follows.
    EXPECT_EQ(upstream.Connections(), verify ? 1 : 2);
    if (!verify) {
      EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
    }
  }
}

TEST_F(StartTlsTest, XclientTellsTheUpstreamWhoTheClientIs) {
  // The upstream advertises XCLIENT and answers the XCLIENT command with a fresh 220 greeting.
  const auto answer = [](const std::string& line) -> std::string {
    if (StartsText(line, "EHLO"))
      return "250-upstream\r\n250-XCLIENT ADDR PORT NAME HELO PROTO\r\n250 8BITMIME\r\n";
    if (StartsText(line, "XCLIENT")) return "220 upstream ESMTP ready\r\n";
    return {};
  };
  for (const bool on : {true, false}) {
    TGateway local;
    TScriptedUpstream upstream("220 upstream ESMTP ready", answer);
    const uint16_t port = FreePort();
    local.Start(Listener(port, "mode=\"direct\"",
                         ServerWith(upstream.port, on ? "xclient=\"1\"" : "xclient=\"0\"")));
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port, "192.0.2.7"));
    EXPECT_EQ(client.Reply(), "220 upstream ESMTP ready");
    // In both cases the client's EHLO reply comes without the upstream's XCLIENT line.
    EXPECT_EQ(client.Cmd("EHLO client.example"), "250-upstream\r\n250 8BITMIME");
    EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
    client.Cmd("QUIT");
    const auto xclient = upstream.LinesStarting("XCLIENT");
    if (!on) {
      EXPECT_TRUE(xclient.empty());
      continue;
    }
    ASSERT_EQ(xclient.size(), 1u);
    EXPECT_TRUE(xclient[0].starts_with("XCLIENT ADDR=192.0.2.7 PORT=")) << xclient[0];
    // The client port changes from run to run, so only the start and the end of the command are
    // checked.
    EXPECT_TRUE(xclient[0].ends_with(" NAME=[UNAVAILABLE] HELO=client.example PROTO=ESMTP"))
        << xclient[0];
    // Gateway's EHLO, XCLIENT, then the client's own EHLO.
    const auto lines = upstream.Lines();
    ASSERT_GE(lines.size(), 3u);
    // lines[0] is the gateway's own EHLO.
    EXPECT_TRUE(lines[1].starts_with("XCLIENT"));
    EXPECT_EQ(lines[2], "EHLO client.example");
  }
}

TEST(XclientText, ValuesAreXtextEncodedAndBounded) {
  // "+", "=", space and control bytes become "+" followed by two uppercase hex digits: "+" gives
  // "+2B", "=" gives "+3D", a space gives "+20" and byte 1 gives "+01".
  EXPECT_EQ(XtextEncode("a+b=c d\x01"), "a+2Bb+3Dc+20d+01");
  // Both the empty name and the 300-character HELO come out as [UNAVAILABLE]; the fields appear in
  // the order ADDR, PORT, NAME, HELO, PROTO.
  EXPECT_EQ(XclientCommand({"10.0.0.1", "2525", "", std::string(300, 'h'), "SMTP"}),
            "XCLIENT ADDR=10.0.0.1 PORT=2525 NAME=[UNAVAILABLE] HELO=[UNAVAILABLE] PROTO=SMTP");
}

TEST(EhloKeywords, AddExtensionAppendsALastLine) {
  // The old last line turns from "250 " into "250-", and the new keyword becomes the last line.
  EXPECT_EQ(AddExtension("250 host", "STARTTLS"), "250-host\r\n250 STARTTLS");
  EXPECT_EQ(AddExtension("250-host\r\n250 8BITMIME", "STARTTLS"),
            "250-host\r\n250-8BITMIME\r\n250 STARTTLS");
}

}  // namespace
