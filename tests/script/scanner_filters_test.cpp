// The repository's scanner filters in real sessions: swaks sends through the
// gateway to a recording upstream, with a private clamd and spamd, dnsmasq
// serving the DKIM key, and the Vigilor and Message Sniffer doubles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "service/engine/sniffer.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/mail_tools.h"
#include "tests/support/scanner_daemons.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Registers a global test environment named "scanfilt" during static initialisation; gtest owns
// the object.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("scanfilt"));

// Builds one filter element for filters.xml, active for all senders, recipients and listeners; cid
// and fid pick the filter, and params holds its Param elements.
std::string Entry(const std::string& cid, const std::string& fid, const std::string& params) {
  return "<filter cid=\"" + cid + "\" fid=\"" + fid +
         "\" name=\"\" active=\"1\" sndr=\"all\" rcpt=\"all\" listeners=\"all\"><params>" + params +
         "</params></filter>";
}

std::string Param(const std::string& id, const std::string& type, const std::string& value) {
  return "<param id=\"" + id + "\" type=\"" + type + "\" value=\"" + value + "\"/>";
}

class ScannerFiltersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TTempDir();
    // A fresh 1024-bit RSA key is made for each suite run; Signed() uses it to sign mail.
    ASSERT_EQ(
        std::system(("openssl genrsa -out " + (*dir / "key.pem") + " 1024 2>/dev/null").c_str()),
        0);
    // The public key is written as base64 of its DER form on one line (-w0), so it fits into the
    // TXT record below.
    ASSERT_EQ(std::system(("openssl rsa -in " + (*dir / "key.pem") +
                           " -pubout -outform DER 2>/dev/null | base64 -w0 > " + (*dir / "pub.b64"))
                              .c_str()),
              0);
    // The key is published under selector "test" for example.org.
    dns = new dnstest::TDnsmasq(
        "address=/mail.example.test/192.0.2.1\n"
        "txt-record=test._domainkey.example.org,\"v=DKIM1; k=rsa; p=" +
        ReadText(*dir / "pub.b64") + "\"\n");
    upstream = new TScriptedUpstream();
    gateway = new TGateway();
    const std::string bin = gateway->install.bin;
    fs::copy(std::string(CORVANE_BUILD_BIN_DIR) + "/api", bin + "api",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::string data = gateway->install.home + "data/";
    fs::create_directories(data);
    // The filter list starts empty, and each test installs its own with Use.
    WriteText(data + "filters.xml", "<filters></filters>");
    port = FreePort();
    gateway->Start(Listener(port, "mode=\"direct\"", Server(upstream->port)),
                   [](pugi::xml_node config) {
                     pugi::xml_node node = config.child("misc").child("dns");
                     node.attribute("host").set_value(dnstest::DnsServer(dns->Port()).c_str());
                     node.attribute("timeout_ms").set_value("1000");
                   });
  }
  static void TearDownTestSuite() {
    delete gateway;
    delete upstream;
    delete dns;
    delete dir;
  }

  // The new list is loaded under the configuration's write lock before the scripts are rebuilt, so
  // the rebuilt scripts come from it. A failure at either step ends the test.
  void Use(const std::string& filters) {
    TCVEngine& engine = *gateway->engine;
    WriteText(engine.Config->DataPath + "filters.xml", "<filters>" + filters + "</filters>");
    {
      TWriteGuard guard(engine.Config->Lock());
      ASSERT_TRUE(engine.Config->Filters->Load());
    }
    ASSERT_TRUE(engine.ScriptRebuilder->RebuildScripts(true));
  }

  // swaks sends `message` (a file's text) from `ip`; the server's last line.
  static std::string Send(const std::string& message, const std::string& extra = {}) {
    WriteText(*dir / "msg.eml", message);
    const TSwaksRun run = RunSwaks(port, "--from a@example.org --to user@example.com --data " +
                                             (*dir / "msg.eml") + " " + extra);
    const std::vector<std::string> lines = run.ServerLines();
    // The reply to the end of the message comes before QUIT's.
    return lines.size() >= 2 ? lines[lines.size() - 2] : run.output;
  }

  // The message is signed with relaxed canonicalisation. EXPECT_EQ lets the test go on, so a
  // signing failure shows up as a failed verification too.
  static std::string Signed(const std::string& message) {
    WriteText(*dir / "in.eml", message);
    const std::string tool =
        std::string(CORVANE_RESOURCES_DIR) + "/../tests/proxy/tools/dkim_tool.py";
    EXPECT_EQ(std::system(("/usr/bin/python3 " + tool + " sign " + (*dir / "key.pem") +
                           " relaxed " + (*dir / "in.eml") + " " + (*dir / "out.eml"))
                              .c_str()),
              0);
    return ReadText(*dir / "out.eml");
  }

  void TearDown() override {
    // The PHP log covers the whole suite, so once one filter error or warning appears, every later
    // test fails here too.
    const std::string log = ReadText(gateway->install.LogFile("PHP"));
    EXPECT_EQ(log.find("Filter error"), std::string::npos) << log;
    EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  }

  static TTempDir* dir;
  static dnstest::TDnsmasq* dns;
  static TScriptedUpstream* upstream;
  static TGateway* gateway;
  static uint16_t port;
};

TTempDir* ScannerFiltersTest::dir = nullptr;
dnstest::TDnsmasq* ScannerFiltersTest::dns = nullptr;
TScriptedUpstream* ScannerFiltersTest::upstream = nullptr;
TGateway* ScannerFiltersTest::gateway = nullptr;
uint16_t ScannerFiltersTest::port = 0;

// Headers and the blank line that ends them; each test appends a body.
const std::string kPlain = "From: a@example.org\r\nTo: user@example.com\r\nSubject: hello\r\n\r\n";

// A silent Vigilor before the anti-virus filter: its exception is caught
// within its time-out and the anti-virus filter still runs.
TEST_F(ScannerFiltersTest, ClamavAfterASilentVigilor) {
  scantest::TClamd clamd;
  ASSERT_GT(clamd.Port(), 0) << "clamd did not start";
  // The Vigilor double in its "silent" mode: the filter reports it never got a greeting.
  scantest::TPythonDouble vigilor("vigilor_double.py", "silent");
  {
    TWriteGuard guard(gateway->engine->Config->Lock());
    // Vigilor's port is set in the configuration under its write lock.
    gateway->engine->Config->NVigilor.attribute("port").set_value(vigilor.Port());
  }
  const std::string clamav =
      Entry("avirus", "clamav", Param("port", "integer", std::to_string(clamd.Port())));
  // Vigilor is listed before the anti-virus filter, so its failure comes first.
  Use(Entry("aspam", "vigilor", Param("port", "integer", std::to_string(vigilor.Port()))) + clamav);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(kPlain + "Here it is:\r\n" + scantest::kEicar + "\r\n"),
            "554 5.7.1 Message contains a virus (Eicar-Test.UNOFFICIAL)");
  // The time bound shows that Vigilor's time-out ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(gateway->LogHas("!Vigilor: Failed to get Vigilor greeting"));
  EXPECT_TRUE(gateway->LogHas("!Virus found: Eicar-Test.UNOFFICIAL"));

  // With Vigilor gone, clean mail passes and gains the ClamAV scan header.
  Use(clamav);
  const size_t before = upstream->Bodies().size();
  EXPECT_EQ(Send(kPlain + "Nothing to see.\r\n").rfind("250", 0), 0u);
  ASSERT_EQ(upstream->Bodies().size(), before + 1);
  EXPECT_NE(upstream->Bodies().back().find("X-Virus-Scanned: ClamAV"), std::string::npos);

  clamd.Stop();
  // With clamd stopped the message is deferred with a 451, not passed unscanned.
  EXPECT_EQ(Send(kPlain + "Unscanned.\r\n"),
            "451 4.3.0 Virus scanner unavailable, try again later");
}

TEST_F(ScannerFiltersTest, SpamassassinRefusesGtubeAndPassesWhenSpamdIsDown) {
  scantest::TSpamd spamd;
  ASSERT_GT(spamd.Port(), 0) << "spamd did not start";
  // skip_outgoing and skip_trusted are turned off so this test mail is scanned whatever its
  // source.
  const std::string skips = Param("skip_outgoing", "yesno", "0") + Param("skip_trusted", "yesno", "0");
  Use(Entry("aspam", "spamassassin", Param("port", "integer", std::to_string(spamd.Port())) + skips));
  EXPECT_EQ(Send(kPlain + scantest::kGtube + "\r\n"), "550 5.7.1 Message rejected as spam");
  // GTUBE gives a score of 1000.
  EXPECT_TRUE(gateway->LogHas("SpamAssassin score 1000 ("));

  const int dead = dnstest::FreePort();
  Use(Entry("aspam", "spamassassin", Param("port", "integer", std::to_string(dead)) + skips));
  // With spamd unreachable the same GTUBE mail is accepted, and the log records ECONNREFUSED.
  EXPECT_EQ(Send(kPlain + scantest::kGtube + "\r\n").rfind("250", 0), 0u);
  EXPECT_TRUE(gateway->LogHas("!SpamAssassin failed: " + std::to_string(ECONNREFUSED) + ":"));
}

TEST_F(ScannerFiltersTest, DkimVerifiesSignedMailAndWritesAuthenticationResults) {
  ASSERT_GT(dns->Port(), 0);
  Use(Entry("aspam", "dkim", Param("fail_action", "select", "reject")) +
      Entry("security", "auth_results", Param("authserv_id", "string", "gw.example.test")));
  // The message carries a forged Authentication-Results under the gateway's own authserv-id, and a
  // body line that starts with a dot, which must survive SMTP transfer for the body hash to match.
  const std::string message =
      "From: a@example.org\r\nTo: user@example.com\r\nSubject: signed\r\n"
      "Authentication-Results: gw.example.test; dkim=pass header.d=forged.test\r\n\r\n"
      "Hello.\r\n.A line that starts with a dot.\r\nBye.\r\n";
  const std::string signedText = Signed(message);
  const size_t before = upstream->Bodies().size();
  EXPECT_EQ(Send(signedText).rfind("250", 0), 0u);
  EXPECT_TRUE(gateway->LogHas("DKIM result: OK"));
  ASSERT_EQ(upstream->Bodies().size(), before + 1);
  const std::string body = upstream->Bodies().back();
  EXPECT_NE(body.find("Authentication-Results: gw.example.test; dkim=pass header.d=example.org"),
            std::string::npos)
      << body;
  // The forged header is gone from the delivered mail.
  EXPECT_EQ(body.find("forged.test"), std::string::npos) << body;

  std::string changed = signedText;
  // "Hello." and "Howdy." are both 6 characters, so only the body hash changes.
  changed.replace(changed.find("Hello."), 6, "Howdy.");
  EXPECT_EQ(Send(changed), "550 5.7.20 No valid DKIM signature");
  EXPECT_TRUE(
      gateway->LogHas("!DKIM verification failed: sigature verify error: message body does not "
                      "hash to bh value (-15)"));
  // Unsigned mail passes.
  EXPECT_EQ(Send(kPlain + "Unsigned.\r\n").rfind("250", 0), 0u);
}

TEST_F(ScannerFiltersTest, MessageSnifferAndGbudb) {
  // Off: the filters do nothing and the helpers give 0.
  Use(Entry("aspam", "snf", Param("action", "select", "reject")) + Entry("smtp", "gbudb", ""));
  // With Message Sniffer not started, the snf filter lets its test spam through.
  EXPECT_EQ(Send(kPlain + "SNF-TEST-SPAM\r\n").rfind("250", 0), 0u);

  TTempDir folder;
  fs::copy_file(std::string(SNF_DOUBLE_DIR) + "libsnf.so", folder / "libsnf.so");
  WriteText(folder / "snf_engine.xml", "<snf><node><xci port='0'/></node></snf>");
  // The shared sniffer starts from a folder holding the double's library and a minimal engine
  // file.
  TSniffer::Shared().Start({true, folder.Path(), 0, 1000}, [](const std::string&, bool) {});
  ASSERT_TRUE(TSniffer::Shared().Active());
  // The double marks SNF-TEST-SPAM, and the rejection carries SNF result 52.
  EXPECT_EQ(Send(kPlain + "SNF-TEST-SPAM\r\n"), "550 5.7.1 Message rejected as spam (SNF 52)");
  EXPECT_EQ(Send(kPlain + "Fine.\r\n").rfind("250", 0), 0u);
  // GBUdb's black address is refused at the recipient.
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port, "192.0.2.66"));
  client.Reply();
  client.Cmd("HELO mail.example.test");
  client.Cmd("MAIL FROM:<a@example.org>");
  EXPECT_EQ(client.Cmd("RCPT TO:<user@example.com>"),
            "554 5.7.1 Client [192.0.2.66] refused by IP reputation");
  // The same client is still accepted for postmaster.
  EXPECT_EQ(client.Cmd("RCPT TO:<postmaster>").rfind("250", 0), 0u);
  client.Cmd("QUIT");
  // The shared sniffer is stopped so it is not left running for other tests in the process.
  TSniffer::Shared().Stop([](const std::string&, bool) {});
}

}  // namespace
