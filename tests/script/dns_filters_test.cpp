// The repository's DNS and envelope filters in real sessions: dnsmasq serves
// the blocklist, PTR, SPF and sender-domain zones, a real client connects
// under chosen client addresses, a recording upstream shows what got through.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/proxy/gateway_fixture.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/mail_tools.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("dnsfilt"));

// 192.0.2.10 listed; .11 and .12 answer the "refused"/error codes that must
// not count; .20 has a PTR whose name points elsewhere; .21 a confirmed one.
// "slow.test" is forwarded to a server that never answers.
std::string Zone(int deadPort) {
  return R"(local=/test/
local=/2.0.192.in-addr.arpa/
address=/mail.example.test/192.0.2.1
address=/10.2.0.192.bl.test/127.0.0.2
txt-record=10.2.0.192.bl.test,"listed for testing"
address=/11.2.0.192.bl.test/127.255.255.254
address=/12.2.0.192.bl.test/127.0.0.1
ptr-record=20.2.0.192.in-addr.arpa,host20.example.test
address=/host20.example.test/192.0.2.99
ptr-record=21.2.0.192.in-addr.arpa,mx21.example.test
address=/mx21.example.test/192.0.2.21
txt-record=spf-pass.test,"v=spf1 ip4:192.0.2.0/24 -all"
mx-host=spf-pass.test,mail.example.test,10
txt-record=spf-fail.test,"v=spf1 ip4:198.51.100.0/24 -all"
mx-host=spf-fail.test,mail.example.test,10
mx-host=nullmx.test,.,0
address=/badlinks.test.uri.test/127.0.0.2
address=/okay.test.uri.test/127.0.0.1
server=/slow.test/127.0.0.1#)" +
         std::to_string(deadPort) + "\n";
}

std::string Entry(const std::string& cid, const std::string& fid, const std::string& params) {
  return "<filter cid=\"" + cid + "\" fid=\"" + fid +
         "\" name=\"\" active=\"1\" sndr=\"all\" rcpt=\"all\" listeners=\"all\"><params>" + params +
         "</params></filter>";
}

// List values go inside CDATA, so their text needs no escaping. Other types use the value
// attribute as given.
std::string Param(const std::string& id, const std::string& type, const std::string& value) {
  if (type == "list") {
    return "<param id=\"" + id + "\" type=\"list\"><![CDATA[" + value + "]]></param>";
  }
  return "<param id=\"" + id + "\" type=\"" + type + "\" value=\"" + value + "\"/>";
}

class DnsFiltersTest : public ::testing::Test {
 protected:
  // A bound UDP socket that is never read serves as the server that never answers. It stays open
  // for the whole suite so its port cannot be reused, and it is made before dnsmasq because the
  // zone needs its port. The gateway's DNS host is set to dnsmasq, with a 1000 ms timeout, so
  // slow.test lookups fail after about a second.
  static void SetUpTestSuite() {
    silent = new TUniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    dnstest::BindLoopback(silent->Get(), 0);
    dns = new dnstest::TDnsmasq(Zone(dnstest::BoundPortOf(silent->Get())));
    upstream = new TScriptedUpstream();
    gateway = new TGateway();
    const std::string bin = gateway->install.bin;
    fs::copy(std::string(CORVANE_BUILD_BIN_DIR) + "/api", bin + "api",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::string data = gateway->install.home + "data/";
    fs::create_directories(data);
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
    delete silent;
  }

  // fLogBefore is taken after the rebuild, so NewPhpLog shows only what this test's sessions log.
  void Use(const std::string& filters, const std::string& customRepository = {}) {
    TCVEngine& engine = *gateway->engine;
    if (!customRepository.empty()) {
      WriteText(engine.Config->DataPath + "custom_respository.xml", customRepository);
    }
    WriteText(engine.Config->DataPath + "filters.xml", "<filters>" + filters + "</filters>");
    {
      TWriteGuard guard(engine.Config->Lock());
      ASSERT_TRUE(engine.Config->Filters->Load());
    }
    ASSERT_TRUE(engine.ScriptRebuilder->RebuildScripts(true));
    fLogBefore = PhpLog().size();
  }
  static std::string PhpLog() { return ReadText(gateway->install.LogFile("PHP")); }
  // std::min guards against a log that got shorter. With fLogBefore 500 and a 300-byte log,
  // substr(300) returns "".
  std::string NewPhpLog() const { return PhpLog().substr(std::min(fLogBefore, PhpLog().size())); }

  // The replies to a greeting, HELO, MAIL FROM and one RCPT TO from `ip`.
  static std::vector<std::string> Envelope(const std::string& ip, const std::string& helo,
                                           const std::string& sender,
                                           const std::string& rcpt = "user@example.com") {
    TSmtpClient client;
    std::vector<std::string> replies;
    if (!client.Connect(port, ip)) return {"no connection"};
    replies.push_back(client.Reply());
    // When the greeting is not 220, only the greeting is returned. Otherwise [0] is the greeting,
    // [2] the MAIL FROM reply and back() the RCPT TO reply.
    if (replies.back().starts_with("220")) {
      replies.push_back(client.Cmd("HELO " + helo));
      replies.push_back(client.Cmd("MAIL FROM:<" + sender + ">"));
      replies.push_back(client.Cmd("RCPT TO:<" + rcpt + ">"));
      client.Cmd("QUIT");
    }
    return replies;
  }

  // The reply to the end of one message from `ip`.
  static std::string Message(const std::string& ip, const std::string& sender,
                             const std::string& body) {
    TSmtpClient client;
    if (!client.Connect(port, ip)) return "no connection";
    client.Reply();
    client.Cmd("HELO mail.example.test");
    client.Cmd("MAIL FROM:<" + sender + ">");
    client.Cmd("RCPT TO:<user@example.com>");
    client.Cmd("DATA");
    // The headers, body and "." terminator go out as one command, so the reply returned is the one
    // to the end of data.
    const std::string reply = client.Cmd("Subject: test\r\n\r\n" + body + "\r\n.");
    client.Cmd("QUIT");
    return reply;
  }

  static TUniqueFd* silent;
  static dnstest::TDnsmasq* dns;
  static TScriptedUpstream* upstream;
  static TGateway* gateway;
  static uint16_t port;
  size_t fLogBefore = 0;
};

TUniqueFd* DnsFiltersTest::silent = nullptr;
dnstest::TDnsmasq* DnsFiltersTest::dns = nullptr;
TScriptedUpstream* DnsFiltersTest::upstream = nullptr;
TGateway* DnsFiltersTest::gateway = nullptr;
uint16_t DnsFiltersTest::port = 0;

TEST_F(DnsFiltersTest, BlocklistHitsRefuseRecipientsErrorCodesDoNot) {
  ASSERT_GT(dns->Port(), 0);
  Use(Entry("smtp", "dnsbl", Param("zones", "list", "bl.test=") + Param("get_txt", "yesno", "1")));
  const std::string blocked =
      "554 5.7.1 Service unavailable; client [192.0.2.10] blocked using bl.test";
  EXPECT_EQ(Envelope("192.0.2.10", "mail.example.test", "a@example.com").back(), blocked);
  // .11 and .12 answer with codes that must not count, and .13 is not in the zone, so all three
  // pass.
  for (const char* ip : {"192.0.2.11", "192.0.2.12", "192.0.2.13"}) {
    EXPECT_EQ(Envelope(ip, "mail.example.test", "a@example.com").back(), "250 ok") << ip;
  }
  // Role recipients are spared.
  EXPECT_EQ(Envelope("192.0.2.10", "mail.example.test", "a@example.com", "postmaster").back(),
            "250 ok");
  EXPECT_TRUE(gateway->LogHas(
      "DNSBL: client [192.0.2.10] listed on bl.test=127.0.0.2 (listed for testing)"));
  EXPECT_EQ(NewPhpLog().find("Filter error"), std::string::npos) << NewPhpLog();
}

TEST_F(DnsFiltersTest, LinksToBlocklistedDomainsRefuseTheMessage) {
  Use(Entry("aspam", "surbl",
            Param("zones", "list", "uri.test=") + Param("action", "select", "reject")));
  EXPECT_EQ(Message("192.0.2.13", "a@example.com", "See http://www.badlinks.test/offer now")
                .rfind("554 5.7.1", 0),
            0u);
  // An answer that means an error, and a domain not listed, count nothing.
  EXPECT_EQ(Message("192.0.2.13", "a@example.com", "See https://okay.test/ and www.fine.test")
                .rfind("250", 0),
            0u);
  EXPECT_TRUE(gateway->LogHas("SURBL: link domain badlinks.test listed on uri.test=127.0.0.2"));
  EXPECT_EQ(NewPhpLog().find("Filter error"), std::string::npos) << NewPhpLog();
}

TEST_F(DnsFiltersTest, TheBlocklistTagAndReceivedSpfAreAddedToTheMessage) {
  // With action "tag", the listed client is not refused. Instead the message gets an X-DNSBL
  // header, and Received-SPF shows a pass, since .10 is in spf-pass's range.
  Use(Entry("smtp", "dnsbl",
            Param("zones", "list", "bl.test=") + Param("action", "select", "tag")) +
      Entry("aspam", "spf", ""));
  ASSERT_EQ(Message("192.0.2.10", "a@spf-pass.test", "Tagged.").rfind("250", 0), 0u);
  const std::string body = upstream->Bodies().back();
  EXPECT_NE(body.find("X-DNSBL: bl.test=127.0.0.2\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("Received-SPF: pass client-ip=192.0.2.10; envelope-from=\"a@spf-pass.test\"; "
                      "helo=mail.example.test;\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\r\n\r\nTagged.\r\n"), std::string::npos) << body;
  EXPECT_EQ(NewPhpLog().find("Filter error"), std::string::npos) << NewPhpLog();
}

TEST_F(DnsFiltersTest, HeloChecks) {
  Use(Entry("smtp", "helo", Param("fqdn", "yesno", "0") + Param("resolve", "yesno", "1")));
  EXPECT_EQ(Envelope("192.0.2.13", "mail.example.test", "a@example.com").back(), "250 ok");
  EXPECT_EQ(Envelope("192.0.2.13", "localhost", "a@example.com").back(),
            "550 5.7.1 HELO localhost rejected: matches ^localhost(\\.localdomain)?$");
  EXPECT_EQ(Envelope("192.0.2.13", "nowhere.example.test", "a@example.com").back(),
            "550 5.7.1 HELO nowhere.example.test rejected: does not resolve");
  EXPECT_EQ(Envelope("192.0.2.13", "[192.0.2.99]", "a@example.com").back(),
            "550 5.7.1 HELO [192.0.2.99] rejected: address literal is not the client address");
  EXPECT_EQ(Envelope("192.0.2.13", "192.0.2.13", "a@example.com").back(),
            "550 5.7.1 HELO 192.0.2.13 rejected: bare IP address");
  EXPECT_EQ(NewPhpLog().find("Filter error"), std::string::npos) << NewPhpLog();
}

TEST_F(DnsFiltersTest, ReverseDnsMismatchIsRefused) {
  Use(Entry("smtp", "rdns", Param("action", "select", "reject")));
  const std::string refused = "550 5.7.25 Reverse DNS validation failed for [";
  // .20's PTR name resolves to .99, not to .20. .13 has no PTR at all. Only .21's name points back
  // to it.
  EXPECT_EQ(Envelope("192.0.2.20", "mail.example.test", "a@example.com").back(),
            refused + "192.0.2.20]");
  EXPECT_EQ(Envelope("192.0.2.13", "mail.example.test", "a@example.com").back(),
            refused + "192.0.2.13]");
  EXPECT_EQ(Envelope("192.0.2.21", "mail.example.test", "a@example.com").back(), "250 ok");
  EXPECT_EQ(NewPhpLog().find("Filter error"), std::string::npos) << NewPhpLog();
}

TEST_F(DnsFiltersTest, SenderDomainAndSpf) {
  Use(Entry("smtp", "sender_domain", Param("tld", "yesno", "0")) +
      Entry("aspam", "spf", Param("temperror", "select", "tempfail")));
  // nx.example.test lies under local=/test/, so it fails at once. A name under slow.test waits out
  // the 1000 ms DNS timeout, and temperror=tempfail turns that into 451.
  EXPECT_EQ(Envelope("192.0.2.13", "mail.example.test", "a@nx.example.test")[2],
            "550 5.1.8 Sender domain not found");
  EXPECT_EQ(Envelope("192.0.2.13", "mail.example.test", "a@nullmx.test")[2],
            "550 5.7.27 Sender address has null MX");
  EXPECT_EQ(Envelope("192.0.2.13", "mail.example.test", "a@x.slow.test")[2],
            "451 4.1.8 Sender domain lookup failed");
  EXPECT_EQ(Envelope("192.0.2.13", "mail.example.test", "a@spf-pass.test").back(), "250 ok");
  EXPECT_EQ(Envelope("192.0.2.13", "mail.example.test", "a@spf-fail.test")[2],
            "550 5.7.23 SPF check failed for <a@spf-fail.test> from [192.0.2.13]");
  // The null sender has no domain to check and passes.
  EXPECT_EQ(Envelope("192.0.2.13", "mail.example.test", "")[2], "250 ok") << "null sender";
  EXPECT_EQ(NewPhpLog().find("Filter error"), std::string::npos) << NewPhpLog();
}

TEST_F(DnsFiltersTest, ConnectionRateLimit) {
  // With a limit of two per minute, the third connection from .30 gets 421 as its greeting, so
  // Envelope returns only that reply. .30 and .31 appear in no other test, so earlier sessions add
  // nothing to their counts, and .31 keeps its own count.
  Use(Entry("smtp", "rate_limit", Param("conn_per_min", "integer", "2")));
  EXPECT_EQ(Envelope("192.0.2.30", "mail.example.test", "a@example.com")[0].substr(0, 3), "220");
  EXPECT_EQ(Envelope("192.0.2.30", "mail.example.test", "a@example.com")[0].substr(0, 3), "220");
  EXPECT_EQ(Envelope("192.0.2.30", "mail.example.test", "a@example.com")[0],
            "421 4.7.0 Too many connections from [192.0.2.30], slow down");
  EXPECT_EQ(Envelope("192.0.2.31", "mail.example.test", "a@example.com")[0].substr(0, 3), "220");
}

TEST_F(DnsFiltersTest, RegistrableDomainsAndRateCounters) {
  // The custom repository defines a probe filter that runs on NOOP. It stores cv_org_domain's
  // results for seven names, and the answers to four calls to cv_rate_hit with a limit of 3.
  Use(Entry("smtp", "helpers_probe", ""),
      "<repository><version/><release_date/><release_notes/><cats><cat id=\"smtp\"><filters>"
      "<filter id=\"helpers_probe\" name=\"Probe\"><events><on_command><![CDATA["
      "if (($CV_SESSION['command_name'] ?? '') === 'NOOP') {"
      "  $CV_GLOBAL['org'] = implode(' ', array_map('cv_org_domain', ['mail.example.co.uk',"
      "    'WWW.Example.COM.', 'example.com', 'co.uk', 'a.b.c.kawasaki.jp', 'city.kawasaki.jp', "
      "'']));"
      "  $hits = [];"
      "  for ($i = 0; $i < 4; $i++) { $hits[] = cv_rate_hit('probe', 'k', 3, 60, 16) ? 'over' : "
      "'ok'; }"
      "  $CV_GLOBAL['rate'] = implode(' ', $hits);"
      "}"
      "]]></on_command></events></filter></filters></cat></cats></repository>");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
  TVarsLock lock(gateway->engine->Vars);
  EXPECT_EQ(gateway->engine->Vars.FindRec("org").val_s,
            "example.co.uk example.com example.com co.uk b.c.kawasaki.jp city.kawasaki.jp ");
  EXPECT_EQ(gateway->engine->Vars.FindRec("rate").val_s, "ok ok ok over");
}

}  // namespace
