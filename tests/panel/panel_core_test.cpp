// The control panel's display-free parts: the script literal reader, the
// settings file and its migrations, argument checks, log rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/password_cipher.h"
#include "common/xmlrpc.h"
#include "panel/core/gui_config.h"
#include "panel/core/log_rows.h"
#include "panel/core/script_literal.h"
#include "panel/core/validators.h"

namespace fs = std::filesystem;

namespace {

// An error comes back as text with an "ERROR: " prefix, so a failed EXPECT_EQ shows the reader's
// reason next to the expected JSON.
std::string Json(std::string_view text) {
  std::string error;
  const auto json = TScriptLiteral::ToJson(text, &error);
  return json ? *json : "ERROR: " + error;
}

// The input is a script literal with unquoted keys, single quotes, wrapping parentheses and escape
// forms, and it comes out as strict JSON. Numbers are normalized ("007" becomes 7). A surrogate
// pair becomes one code point; a lone surrogate or an invalid byte becomes U+FFFD. Markup inside
// strings passes through unchanged.
TEST(ScriptLiteral, ReadsTheServiceAnswers) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{con:1,st:20,et:3,spam:0}", R"({"con":1,"st":20,"et":3,"spam":0})"},
      {"({mtat:2, cpu_sys:1.5,x:-0.25e1})", R"({"mtat":2,"cpu_sys":1.5,"x":-0.25e1})"},
      {"['1-2', \"3-4\"]", R"(["1-2","3-4"])"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[true,false,null,007]", "[true,false,null,7]"},
      {R"({'q k':'it\'s \"x\" \\ \/ \x41\u00e9'})", "{\"q k\":\"it's \\\"x\\\" \\\\ / A\u00e9\"}"},
      {R"(["<img src=x onerror=alert(1)>"])", R"(["<img src=x onerror=alert(1)>"])"},
      {"['a\\tb\\n']", R"(["a\tb\n"])"},
      {"['\\u0001']", R"(["\u0001"])"},
      {"['\\uD83D\\uDE00']", "[\"\U0001F600\"]"},
      {"['\\uD83Dx']", "[\"\uFFFDx\"]"},
      {"['\xff']", "[\"\uFFFD\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.in), c.out) << c.in;
}

// Expressions, trailing commas, unterminated input, non-literal identifiers, hex numbers, comments
// and raw newlines in strings must all be refused.
TEST(ScriptLiteral, RefusesAnythingElse) {
  for (const char* bad :
       {"", "alert(1)", "{a:1}+x", "{a:function(){}}", "[1,]", "{a}", "'open", "[1 2]", "{a:1",
        "(1", "NaN", "0x10", "1.", "{a:b}", "['a\nb']", "{[1]:2}", "1e", "[1]//"}) {
    EXPECT_FALSE(TScriptLiteral::ToJson(bad)) << bad;
  }
  // Nesting exactly kMaxDepth deep is accepted; one more level is refused, which pins the limit at
  // both sides.
  std::string deep(TScriptLiteral::kMaxDepth, '[');
  deep += std::string(TScriptLiteral::kMaxDepth, ']');
  EXPECT_TRUE(TScriptLiteral::ToJson(deep));
  EXPECT_FALSE(TScriptLiteral::ToJson("[" + deep + "]"));
}

TEST(XmlRpcResponse, ValuesFaultsAndRefusals) {
  TRpcValue v = TRpcValue::MakeStruct();
  v.Set("res", "ok");
  v.Set("sid", "x");
  // A value written by WriteResponse must read back through ParseMethodResponse, so the writer and
  // the reader agree on the format.
  const TRpcResponse ok = ParseMethodResponse(WriteResponse(v));
  ASSERT_FALSE(ok.isFault);
  ASSERT_NE(ok.value.Find("sid"), nullptr);
  EXPECT_EQ(ok.value.Find("sid")->AsText(), "x");
  const TRpcResponse fault = ParseMethodResponse(WriteFault(7, "Boom <&>"));
  EXPECT_TRUE(fault.isFault);
  EXPECT_EQ(fault.faultCode, 7);
  EXPECT_EQ(fault.faultString, "Boom <&>");
  // A response with no param reads as nil, whereas the malformed inputs below, including one with
  // two params, throw ERpcFault.
  EXPECT_TRUE(ParseMethodResponse("<methodResponse><params/></methodResponse>").value.IsNil());
  for (const char* bad :
       {"", "<methodCall/>", "<methodResponse/>", "<methodResponse><params><param><value>a",
        "<methodResponse><params><param><value>a</value></param><param><value>b</value></param>"
        "</params></methodResponse>"}) {
    EXPECT_THROW(ParseMethodResponse(bad), ERpcFault) << bad;
  }
}

TEST(PanelCheck, Identifiers) {
  // A session id must be sixteen hex digits, in either case. Fifteen digits, or any non-hex
  // character, are refused.
  EXPECT_TRUE(PanelCheck::IsSessionId("2026121410550199"));
  EXPECT_TRUE(PanelCheck::IsSessionId("20261214105501aF"));
  EXPECT_FALSE(PanelCheck::IsSessionId("2026121410550g99"));
  EXPECT_FALSE(PanelCheck::IsSessionId("20261214105501a"));
  EXPECT_FALSE(PanelCheck::IsSessionId("20261214105501ag"));
  // A message id is a session id, a hyphen and three hex digits; two digits or an underscore are
  // refused, and so is quote-bearing text.
  EXPECT_TRUE(PanelCheck::IsMessageId("20261214105501ab-00f"));
  EXPECT_FALSE(PanelCheck::IsMessageId("20261214105501ab-00"));
  EXPECT_FALSE(PanelCheck::IsMessageId("20261214105501ab_00f"));
  EXPECT_FALSE(PanelCheck::IsMessageId("'); x('20261214105"));
  EXPECT_TRUE(PanelCheck::IsCountryCode("DE"));
  EXPECT_FALSE(PanelCheck::IsCountryCode("D1"));
  EXPECT_TRUE(PanelCheck::IsPositiveId(1));
  EXPECT_FALSE(PanelCheck::IsPositiveId(0));
  // The rejection of 1 << 40 shows that IsPositiveId has an upper bound as well as refusing zero.
  EXPECT_FALSE(PanelCheck::IsPositiveId(1LL << 40));
  EXPECT_TRUE(PanelCheck::IsListAddress("a@b.example"));
  for (const char* bad : {"", "a", "@b", "a@", "a@@b", "a b@c", "a@b\n"}) {
    EXPECT_FALSE(PanelCheck::IsListAddress(bad)) << bad;
  }
}

TEST(PanelCheck, LoopbackHostsAndNames) {
  // "localhost" is accepted in any case, and so is any 127.x.x.x address or ::1, with or without
  // brackets. Names that only start with loopback text, such as "localhost.example" or
  // "127.0.0.1.nip.io", are refused.
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.1.2", "::1", "[::1]"}) {
    EXPECT_TRUE(PanelCheck::IsLoopbackHost(host)) << host;
  }
  for (const char* host :
       {"10.0.0.1", "128.0.0.1", "localhost.example", "::2", "127.0.0.1.nip.io", ""}) {
    EXPECT_FALSE(PanelCheck::IsLoopbackHost(host)) << host;
  }
  EXPECT_EQ(PanelCheck::ConnectionNameError("Office_2"), "");
  // The error text names the first character that is not allowed, here the space.
  EXPECT_EQ(PanelCheck::ConnectionNameError("my office"), "Invalid character ' '");
}

TEST(LogRows, SplitsBySource) {
  // Two rows are split by "\r\n\n": the CR is stripped and the blank line is skipped, so input
  // made only of line ends gives no rows.
  const std::string data = "1\t2\t3\t4\t5\r\n\n6\t7\t8\t9";
  const auto proxy = SplitLogRows(data, TLogSource::Proxy);
  ASSERT_EQ(proxy.size(), 2u);
  EXPECT_EQ(proxy[0], (TLogRow{"1", "2", "3", "4", "5"}));
  // Each source keeps its own columns. Proxy keeps all five fields, System the first, fourth and
  // fifth, and Mta the first, second and fourth.
  EXPECT_EQ(SplitLogRows(data, TLogSource::System)[0], (TLogRow{"1", "4", "5"}));
  EXPECT_EQ(SplitLogRows(data, TLogSource::Mta)[1], (TLogRow{"6", "7", "9"}));
  EXPECT_TRUE(SplitLogRows("\r\n\n", TLogSource::Php).empty());
}

TEST(LogRows, LaterRulesWin) {
  const std::vector<TGuiConfig::TLogRule> rules = {
      {"!", 0xFFFF00, 0}, {"!!", 0xFF0000, 0}, {"---", 0xCCFFFF, 0x333399}};
  // "!! bad" begins with both the "!" and "!!" prefixes; the later rule in the list decides the
  // color.
  EXPECT_EQ(MatchLogRule(rules, "!! bad")->color, 0xFF0000u);
  EXPECT_EQ(MatchLogRule(rules, "! warn")->color, 0xFFFF00u);
  // A line matching no prefix gives an empty result.
  EXPECT_FALSE(MatchLogRule(rules, "plain"));
}

class GuiConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps parallel test runs apart, and removing the
    // directory first clears what an earlier crashed run left behind.
    fDir = fs::temp_directory_path() / ("cv-gui-config-" + std::to_string(::getpid()));
    fs::remove_all(fDir);
    fFile = (fDir / "corvane" / "gui_config.xml").string();
  }
  void TearDown() override { fs::remove_all(fDir); }
  void Write(const std::string& text) {
    // Creates the missing parent directories, so a test can write a file before any Load or Save
    // has made the directory.
    fs::create_directories(fs::path(fFile).parent_path());
    std::ofstream(fFile) << text;
  }
  std::string Read() const {
    std::ifstream in(fFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path fDir;
  std::string fFile;
};

TEST_F(GuiConfigTest, NewFileHasDefaultsAndNoPassword) {
  TGuiConfig config(fFile);
  // Loading a missing file builds the default settings and writes them out, which is why the text
  // and file modes below can be checked.
  ASSERT_TRUE(config.Load());
  ASSERT_EQ(config.ConnectionCount(), 1u);
  const auto c = config.Connection(0);
  EXPECT_EQ(c.id, "local");
  EXPECT_EQ(c.host, "localhost");
  EXPECT_EQ(c.port, 8888);
  EXPECT_EQ(c.user, "admin");
  EXPECT_FALSE(config.HasLegacyPassword(0));
  EXPECT_EQ(config.SeriesColor("SPF"), 0x99CCFFu);
  EXPECT_EQ(config.LogRules().size(), 5u);
  EXPECT_EQ(config.HelpUrl(), "");
  const std::string text = Read();
  EXPECT_EQ(text.find("pass="), std::string::npos);
  EXPECT_NE(text.find("scheme=\"3\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(fFile.c_str(), &st), 0);
  // The settings file is written readable by its owner only, and its directory is made owner-only
  // too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(fFile).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(config.RemoveConnection(0));  // never the only one
}

TEST_F(GuiConfigTest, OldLoginElementBecomesAConnection) {
  // The old format stored an encrypted password together with its key; Load must decrypt it with
  // that key into LegacyPassword.
  const std::string pass = EncryptPassword("k3y", "s3cret");
  Write(
      "<gui><login><host>192.0.2.7</host><port>9999</port><username>bob</username>"
      "<password>" +
      pass +
      "</password><key>k3y</key></login>"
      "<window width=\"800\" height=\"600\" left=\"1\" top=\"2\" state=\"0\"/></gui>");
  TGuiConfig config(fFile);
  ASSERT_TRUE(config.Load());
  EXPECT_TRUE(config.Migrated());
  ASSERT_EQ(config.ConnectionCount(), 1u);
  const auto c = config.Connection(0);
  EXPECT_EQ(c.id, "remote");
  EXPECT_EQ(c.host, "192.0.2.7");
  EXPECT_EQ(c.port, 9999);
  EXPECT_EQ(c.user, "bob");
  EXPECT_EQ(config.LegacyPassword(0), "s3cret");
  EXPECT_EQ(config.Window("main").width, 800);
  const std::string text = Read();
  // Migration rewrites the file at once: the <login> and <window> elements are gone, and the "==="
  // log rule has been added.
  EXPECT_EQ(text.find("<login"), std::string::npos);
  EXPECT_EQ(text.find("<window "), std::string::npos);
  EXPECT_NE(text.find("prefix=\"===\""), std::string::npos);
  config.ForgetLegacyPassword(0);
  config.Save();
  // Once the legacy password is forgotten and the file saved, the stored ciphertext must be gone
  // from the file.
  EXPECT_EQ(Read().find(pass), std::string::npos);
}

TEST_F(GuiConfigTest, LocalLoginStaysLocalAndSchemesStepUp) {
  const struct {
    int scheme;
    bool ruleAdded;
    bool saAdded;
  } cases[] = {{0, true, true}, {1, false, true}, {2, false, false}};
  for (const auto& c : cases) {
    Write("<gui scheme=\"" + std::to_string(c.scheme) +
          "\"><connections active=\"0\"><connection id=\"a\" host=\"127.0.0.1\" port=\"1\" "
          "user=\"u\"/></connections><stats><colors><SNF color=\"CCCC33\"/></colors>"
          "<session SNF=\"1\"/></stats><logs><colors><color prefix=\"!\" color=\"FFFF00\" "
          "background=\"000000\"/></colors></logs><window width=\"5\"/></gui>");
    TGuiConfig config(fFile);
    ASSERT_TRUE(config.Load());
    EXPECT_TRUE(config.Migrated());
    const std::string text = Read();
    EXPECT_EQ(text.find("prefix=\"===\"") != std::string::npos, c.ruleAdded) << c.scheme;
    EXPECT_EQ(text.find("SA=\"0\"") != std::string::npos, c.saAdded) << c.scheme;
    if (c.saAdded) {
      EXPECT_LT(text.find("<SA "), text.find("<SNF ")) << "SA goes before SNF";
    }
    EXPECT_EQ(config.Window("main").width, 5);
    EXPECT_NE(text.find("<quarantine"), std::string::npos);
    EXPECT_NE(text.find("scheme=\"3\""), std::string::npos);
  }
  // A legacy login whose host is loopback becomes the "local" connection; a remote host, as in the
  // test above, becomes "remote".
  Write("<gui><login><host>localhost</host><username>a</username></login></gui>");
  TGuiConfig config(fFile);
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.Connection(0).id, "local");
}

TEST_F(GuiConfigTest, ConnectionsRoundTrip) {
  TGuiConfig config(fFile);
  ASSERT_TRUE(config.Load());
  const size_t added = config.AddConnection();
  EXPECT_EQ(config.Connection(added).id, "[New Connection]");
  TGuiConfig::TConnection c;
  c.id = "office";
  c.host = "192.0.2.1";
  c.port = 8443;
  c.user = "root";
  c.protocol = "https";
  c.fingerprint = "ab12";
  c.remember = true;
  config.SetConnection(added, c);
  config.SetActive(added);
  // After a save a new instance must reload every field, and it must not report a migration,
  // because the file is already at the current scheme.
  config.Save();
  TGuiConfig again(fFile);
  ASSERT_TRUE(again.Load());
  EXPECT_FALSE(again.Migrated());
  EXPECT_EQ(again.Active(), added);
  const auto read = again.Connection(added);
  EXPECT_EQ(read.protocol, "https");
  EXPECT_EQ(read.fingerprint, "ab12");
  EXPECT_TRUE(read.remember);
  // Removing the active connection moves the active index back to 0.
  EXPECT_TRUE(again.RemoveConnection(added));
  EXPECT_EQ(again.Active(), 0u);
}

}  // namespace
