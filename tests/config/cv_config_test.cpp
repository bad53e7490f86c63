/*
 * Exercises the service configuration against files written into a fresh temporary home folder:
 * folder setup at construction, reading a complete current file, upgrading the oldest layout,
 * creating the first-start login, and the ways a load can fail. Before each test the fixture
 * copies the SQL schema file and writes two word lists, because Load reads them too. Each test
 * builds its input from CompleteConfig and changes it with string find and replace, so a case
 * differs from a known-good file by one edit. A counting subclass tells a load that writes the
 * file back from one that only reads it.
 */
#include "service/config/cv_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/password_cipher.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Counts saves so a test can tell "saved once" from "saved again".
class TCountingConfig : public TCVConfig {
 public:
  using TCVConfig::TCVConfig;
  // Incremented before delegating, so the base Save still writes the file and a test can check
  // both the count and the bytes on disk.
  int saves = 0;
  void Save() override {
    ++saves;
    TCVConfig::Save();
  }
};

// Fixed login key used in the key attribute and also to encrypt the stored password, so a load of
// CompleteConfig decrypts it back to "s3cret".
const char* const kKey = "AbcdEfghIjkmNpqrStuvWxyz23456789";

// A configuration of the current layout with every element present.
std::string CompleteConfig(const std::string& home, const std::string& extra = "") {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<config scheme="13">
  <gui listen_port="8888"><login key=")" +
         std::string(kKey) + R"(" username="boss" password=")" + EncryptPassword(kKey, "s3cret") +
         R"("/></gui>
  <log level="2" group="1">
    <events maintenance="1" commands="1" replies="0" msg_size="1" msg_subject="0" filter_names="1"/>
    <pack active="0"/><lifetime days="14"/>
  </log>
  <stats active="1"><counters><c0 id="Blocked"/><c1 id="Spam"/><c2 id=""/><c3 id="Late"/></counters><lifetime days="60"/></stats>
  <quarantine active="1"><lifetime days="7"/></quarantine>
  <history active="1"><lifetime days="9"/></history>
  <tarpit active="0" line_lenght="32" max_length="500" max_connections="50"/>
  <misc>
    <disabled_ext>PIPELINING, chunking,,</disabled_ext>
    <noop active="0" interval_sec="20"/>
    <dns host="127.0.0.53" timeout_ms="2500" use_tcp="0"/>
    <notify/>
    <loop_detection active="0"/>
    <update url=""/>
  </misc>
  <db_engine start="1"><connect host="localhost" user="postgres" password="" timeout_sec="5" db_name="corvane"/></db_engine>
  <proxy domain="example.org" fqdn="mx.example.org">
    <listeners><listener active="1" ip="127.0.0.1" port="2525" secure="0" mode="direct" open="0"><servers><server host="127.0.0.1" port="25" active="1"/></servers></listener></listeners>
    <security>
      <connections max="100"/>
      <bad_list active="1" reply="554 go away"/>
      <greeting_delay active="1" wait_ms="1500" reply="554 too early"/>
      <msg max_size_mb="10" max_per_session="5"/>
    </security>
    <timeout client_sec="120" server_sec="180"/>
    <get_ptr active="1"/>
  </proxy>
  <paths>
    <logs path=")" +
         home + R"(logs/"/><pgsql path=")" + home + R"(pgsql/"/><data path=")" + home +
         R"(data/"/>
    <quarantine path=")" +
         home + R"(quarantine/"/><history path=")" + home + R"(history/"/><tmp path=")" + home +
         R"(tmp/"/><queue path=")" + home + R"(queue/"/>
  </paths>
  <snf active="1" internal="0"/>
  <vigilor ip="127.0.0.1" port="33000"/>
  <mta threads="10" interval_min="2" notify_sender="0" try_min="10" failed_lifetime_days="4" helo="gw.example.org" timeout_sec="45"/>
)" + extra +
         "</config>\n";
}

// The oldest layout: one listener address on the proxy element, the servers
// beside it, old time-out names, and none of the later elements.
const char* const kVersion0 = R"(<?xml version="1.0" encoding="utf-8"?>
<config>
  <gui listen_port="8888"><login key="AbcdEfghIjkmNpqrStuvWxyz23456789" username="admin" password=""/></gui>
  <log level="1" group="0"><events maintenance="0" commands="0" replies="0" msg_size="0" filter_names="0"/><pack active="1"/><lifetime days="5"/></log>
  <stats active="1"><counters><c0 id="Blocked"/></counters><lifetime days="30"/></stats>
  <quarantine active="0"><lifetime days="3"/></quarantine>
  <history active="0"><lifetime days="3"/></history>
  <tarpit active="1" line_lenght="64" max_length="1000" max_connections="500"/>
  <misc><disabled_ext/><noop active="1" interval_sec="0"/><dns host="8.8.8.8" timeout_ms="5000"/></misc>
  <proxy domain="old.example" listen_ip="0.0.0.0" listen_port="25">
    <security><connections max="0"/><bad_list active="0" reply=""/><greeting_delay active="0" wait_ms="0" reply=""/></security>
    <timeout client="60" server="90"/>
    <servers load_balancing="1"><server host="10.0.0.5" port="25"/><server host="10.0.0.6" port="2525"/></servers>
  </proxy>
  <snf active="0"/>
</config>
)";

// Each test gets its own temporary root holding bin/ and home/, and a captured log so error and
// warning lines can be asserted.
class CVConfigTest : public ::testing::Test {
 protected:
  // The administrator-password environment variable is cleared first so a value left behind cannot
  // change the first-start login. The schema copy and both word lists must exist for Load to
  // succeed. The schema and word-list tests remove one of them to show the failure.
  void SetUp() override {
    ::unsetenv("CORVANE_ADMIN_PASSWORD");
    fs::create_directories(bin);
    fs::copy_file(std::string(CORVANE_RESOURCES_DIR) + "/sql.xml", bin + "sql.xml");
    // Mixed case, an empty line and a CRLF line end. The load test expects "org" and "NET" to
    // match and the empty line to add no entry.
    WriteText(home + "tlds.txt", "com\nORG\n\nnet\r\n");
    WriteText(home + "good_domains.txt", "example.com\n");
  }

  TCVLocation Location() const { return {bin, home}; }
  std::string ConfigFile() const { return home + "cv_config.xml"; }
  // Re-parses the file on disk, so checks see what was written rather than the object's state. A
  // parse failure only records a non-fatal expectation and returns an empty document.
  pugi::xml_document Saved() const {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(ConfigFile().c_str()));
    return doc;
  }

  TTempDir root;
  // The trailing slash matches the form in which the configuration keeps its paths, so BinPath and
  // CfgPath compare equal to these strings.
  std::string bin = root / "bin/";
  std::string home = root / "home/";
  TCapturedLog log;
};

// Construction alone sets up the folders; no Load is involved.
TEST_F(CVConfigTest, ConstructorFixesAndCreatesTheFolders) {
  TCVConfig config(Location());
  EXPECT_EQ(config.BinPath, bin);
  EXPECT_EQ(config.CfgPath, home);
  EXPECT_EQ(config.LogsPath, home + "logs/");
  // The failed folder sits inside the queue folder, and the API and SSL folders sit under bin
  // rather than home.
  EXPECT_EQ(config.FailedPath, home + "queue/failed/");
  EXPECT_EQ(config.PGPath, home + "pgsql/");
  EXPECT_EQ(config.ApiPath, bin + "api/");
  EXPECT_EQ(config.SSLPath, bin + "ssl/");
  EXPECT_EQ(config.AccPath, home + "data/accounts/");
  // The "[Default]" account folder is created under the accounts path along with the top-level
  // folders.
  for (const std::string& folder :
       {config.LogsPath, config.QuaraPath, config.HistoryPath, config.TmpPath, config.SnfPath,
        config.AccPath + "[Default]/"}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  EXPECT_EQ(config.Filters->Filename(), home + "data/filters.xml");
  EXPECT_FALSE(config.HasSSLKey);
  EXPECT_FALSE(config.CVVersion.empty());

  // An existing database data folder is preferred.
  fs::create_directories(home + "pgsql/data");
  // Once pgsql/data exists under home, a new object points PGPath at it instead of at pgsql/.
  EXPECT_EQ(TCVConfig(Location()).PGPath, home + "pgsql/data/");
}

// A scheme-13 file with every element needs no upgrade. Load therefore writes nothing and the
// bytes on disk stay identical.
TEST_F(CVConfigTest, CurrentCompleteFileIsReadWithoutBeingSaved) {
  WriteText(ConfigFile(), CompleteConfig(home));
  const std::string before = ReadText(ConfigFile());
  TCountingConfig config(Location());
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.saves, 0);
  EXPECT_EQ(ReadText(ConfigFile()), before);

  EXPECT_EQ(config.LocalDomain, "example.org");
  EXPECT_EQ(config.FQDN, "mx.example.org");
  EXPECT_TRUE(config.GetPtr);
  EXPECT_TRUE(config.SnfActive);
  EXPECT_EQ(config.Username, "boss");
  EXPECT_EQ(config.Password, "s3cret");
  EXPECT_EQ(config.StatsExpirationDays, 60);
  EXPECT_EQ(config.QuarantineLifetimeDays, 7);
  // QueueLifetimeDays comes from the mta failed_lifetime_days attribute (4), not from the
  // quarantine or history lifetimes.
  EXPECT_EQ(config.QueueLifetimeDays, 4);
  EXPECT_EQ(config.TimeoutClient, 120);
  EXPECT_EQ(config.TimeoutServer, 180);
  EXPECT_FALSE(config.TarpitActive);
  // The file attribute is spelled line_lenght, and that spelling is what gets read: "32" gives 32.
  EXPECT_EQ(config.TarpitLineLength, 32);
  // level="2" maps to mpHigh, and group="1" sets LogGroupByID.
  EXPECT_EQ(config.LogLevel, mpHigh);
  EXPECT_TRUE(config.LogGroupByID);
  EXPECT_TRUE(config.LogMaintenance);
  EXPECT_FALSE(config.LogReplies);
  EXPECT_FALSE(config.PackLogs);
  EXPECT_EQ(config.HistoryLifetimeDays, 9);
  EXPECT_FALSE(config.IsNOOPEnabled);
  EXPECT_EQ(config.NOOPInterval, 20);
  EXPECT_FALSE(config.LoopDetection);
  EXPECT_EQ(config.DNSHost, "127.0.0.53");
  EXPECT_EQ(config.DNSTimeout, 2500);
  EXPECT_EQ(config.MaxConnections, 100);
  EXPECT_EQ(config.MaxMsg, 5);
  EXPECT_EQ(config.BlacklistReply, "554 go away");
  EXPECT_TRUE(config.GDActive);
  EXPECT_EQ(config.GDWait, 1500);
  EXPECT_EQ(config.MTAHelo, "gw.example.org");
  // mta timeout_sec="45" is stored in milliseconds: 45 * 1000 = 45000.
  EXPECT_EQ(config.MTATimeout, 45000);
  EXPECT_TRUE(config.TLDs.Contains("org"));
  EXPECT_TRUE(config.TLDs.Contains("NET"));
  // The empty line in the word list adds no empty entry.
  EXPECT_FALSE(config.TLDs.Contains(""));
  // Lookups ignore letter case: "Example.COM" finds the listed example.com.
  EXPECT_TRUE(config.GoodDomains.Contains("Example.COM"));
  // The message after << is only built when the check fails, so front() is never taken on an empty
  // list.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front().text;

  // Unchanged on disk: the next load neither reads nor saves.
  ASSERT_TRUE(config.Load());
  // Still zero after the second Load, so an unchanged file is never written back.
  EXPECT_EQ(config.saves, 0);
}

// Slots c0 to c3 include an empty id at c2. StatsFeatureCount still reports 4 and slot 3 keeps
// "Late". The name map, however, ends at the empty slot, holding only Blocked and Spam (two
// entries). "SPAM" finds slot 1 despite its letter case.
TEST_F(CVConfigTest, CountersStopAtTheFirstEmptySlot) {
  WriteText(ConfigFile(), CompleteConfig(home));
  TCVConfig config(Location());
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.StatsFeatureCount, 4);
  EXPECT_EQ(config.StatsCounters[1], "Spam");
  EXPECT_EQ(config.StatsCounters[3], "Late");
  EXPECT_EQ(config.StatsCountersByName.size(), 2u);
  EXPECT_EQ(config.StatsCountersByName.at("SPAM"), 1);
  EXPECT_EQ(config.StatsCountersByName.count("Late"), 0u);
}

// disabled_ext holds "PIPELINING, chunking,,". The space after the comma and the empty trailing
// fields add nothing, and matching ignores case.
TEST_F(CVConfigTest, DisabledExtensionsMatchWithoutLetterCase) {
  WriteText(ConfigFile(), CompleteConfig(home));
  TCVConfig config(Location());
  ASSERT_TRUE(config.Load());
  EXPECT_TRUE(config.IsBadExtension("pipelining"));
  EXPECT_TRUE(config.IsBadExtension("CHUNKING"));
  EXPECT_FALSE(config.IsBadExtension("SIZE"));
  // The empty fields of the list do not make an empty extension name count as disabled.
  EXPECT_FALSE(config.IsBadExtension(""));
}

// The oldest layout has no scheme attribute. One Load rewrites it to scheme 13 and saves exactly
// once. The checks below read the saved document rather than the object.
TEST_F(CVConfigTest, VersionZeroFileIsUpgradedAndSavedOnce) {
  WriteText(ConfigFile(), kVersion0);
  TCountingConfig config(Location());
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.saves, 1);

  const pugi::xml_document doc = Saved();
  const pugi::xml_node top = doc.document_element();
  EXPECT_STREQ(top.attribute("scheme").value(), "13");
  const pugi::xml_node proxy = top.child("proxy");
  EXPECT_FALSE(proxy.attribute("listen_ip"));
  EXPECT_FALSE(proxy.attribute("listen_port"));
  EXPECT_FALSE(proxy.child("servers")) << "the proxy-level servers moved into the listeners";
  // With no fqdn in the old file, the upgrade copies the domain attribute into it.
  EXPECT_STREQ(proxy.attribute("fqdn").value(), "old.example");
  // The new listeners element is inserted where security stood, which makes it the proxy's first
  // child.
  EXPECT_STREQ(proxy.first_child().name(), "listeners") << "inserted where security stood";

  const auto listeners = proxy.child("listeners").children("listener");
  ASSERT_EQ(std::distance(listeners.begin(), listeners.end()), 1);
  const pugi::xml_node listener = *listeners.begin();
  // The single listener is built from the old listen_ip and listen_port, which are removed from
  // the proxy element.
  EXPECT_STREQ(listener.attribute("active").value(), "1");
  EXPECT_STREQ(listener.attribute("ip").value(), "0.0.0.0");
  EXPECT_STREQ(listener.attribute("port").value(), "25");
  EXPECT_STREQ(listener.attribute("secure").value(), "0");
  EXPECT_STREQ(listener.attribute("mode").value(), "direct");
  const pugi::xml_node servers = listener.child("servers");
  // load_balancing moves with the servers element, and each server gains active="1".
  EXPECT_STREQ(servers.attribute("load_balancing").value(), "1");
  int count = 0;
  for (pugi::xml_node server : servers.children("server")) {
    EXPECT_STREQ(server.attribute("active").value(), "1");
    ++count;
  }
  EXPECT_EQ(count, 2);

  const pugi::xml_node timeout = proxy.child("timeout");
  // The old time-out names client and server become client_sec and server_sec with their values
  // kept (60, 90).
  EXPECT_STREQ(timeout.attribute("client_sec").value(), "60");
  EXPECT_STREQ(timeout.attribute("server_sec").value(), "90");
  EXPECT_FALSE(timeout.attribute("client"));
  // Elements missing from the old file are added with default values: max_size_mb "0" and
  // max_per_session "10" here, and get_ptr inactive below.
  EXPECT_STREQ(proxy.child("security").child("msg").attribute("max_size_mb").value(), "0");
  EXPECT_STREQ(proxy.child("security").child("msg").attribute("max_per_session").value(), "10");
  EXPECT_STREQ(proxy.child("get_ptr").attribute("active").value(), "0");

  // db_engine is placed directly before proxy, not appended at the end.
  EXPECT_EQ(top.child("db_engine").next_sibling(), proxy) << "db_engine is placed before proxy";
  EXPECT_STREQ(top.child("db_engine").attribute("start").value(), "1");
  EXPECT_STREQ(top.child("db_engine").child("connect").attribute("db_name").value(), "corvane");
  EXPECT_STREQ(top.child("vigilor").attribute("port").value(), "33000");
  const pugi::xml_node mta = top.child("mta");
  // The added mta element uses defaults, and none of them is an attempts attribute.
  EXPECT_STREQ(mta.attribute("try_min").value(), "30");
  EXPECT_STREQ(mta.attribute("interval_min").value(), "1");
  EXPECT_STREQ(mta.attribute("notify_sender").value(), "1");
  EXPECT_STREQ(mta.attribute("failed_lifetime_days").value(), "3");
  EXPECT_FALSE(mta.attribute("attempts"));
  EXPECT_STREQ(top.child("stats").child("counters").child("c10").attribute("id").value(), "SA");
  EXPECT_STREQ(top.child("log").child("events").attribute("msg_subject").value(), "1");
  EXPECT_STREQ(top.child("snf").attribute("internal").value(), "0");
  EXPECT_STREQ(top.child("misc").child("loop_detection").attribute("active").value(), "1");
  EXPECT_TRUE(top.child("misc").child("notify"));
  EXPECT_STREQ(top.child("misc").child("dns").attribute("use_tcp").value(), "1");
  // The upgrade writes a data path of home + "data/".
  EXPECT_STREQ(top.child("paths").child("data").attribute("path").value(),
               (home + "data/").c_str());

  EXPECT_TRUE(config.DNSUseTCP);
  EXPECT_EQ(config.TimeoutClient, 60);
  EXPECT_EQ(config.StatsCounters[1], "SA");

  // The upgraded file is current now: a fresh object reads it without saving.
  TCountingConfig again(Location());
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.saves, 0);
}

TEST_F(CVConfigTest, DnsOverTcpFollowsThePublicResolverOnlyWhenUpgrading) {
  const struct {
    const char* scheme;
    const char* host;
    const char* expected;
  } cases[] = {
      {"12", "8.8.4.4", "1"},
      {"12", "127.0.0.1", "0"},
      {"12", "", "0"},
      {"13", "8.8.8.8", "0"},  // already current: left as configured
  };
  for (const auto& c : cases) {
    std::string text = CompleteConfig(home);
    // 11 is the length of scheme="13", so only the value changes.
    text.replace(text.find("scheme=\"13\""), 11, std::string("scheme=\"") + c.scheme + "\"");
    // 10 is the length of 127.0.0.53. An empty host leaves host="".
    text.replace(text.find("127.0.0.53"), 10, c.host);
    WriteText(ConfigFile(), text);
    TCVConfig config(Location());
    ASSERT_TRUE(config.Load());
    EXPECT_STREQ(Saved().document_element().child("misc").child("dns").attribute("use_tcp").value(),
                 c.expected)
        << c.scheme << " " << c.host;
  }
}

TEST_F(CVConfigTest, DataPathEntryMovesFiltersAndAccounts) {
  const std::string other = root / "elsewhere/";
  std::string text = CompleteConfig(home);
  const std::string data = "<data path=\"" + home + "data/\"/>";
  // The new path has no trailing slash, yet DataPath is expected to equal `other`, which has one.
  // The load therefore adds the separator.
  text.replace(text.find(data), data.size(), "<data path=\"" + root / "elsewhere" + "\"/>");
  WriteText(ConfigFile(), text);
  TCVConfig config(Location());
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.DataPath, other);
  EXPECT_EQ(config.Filters->Filename(), other + "filters.xml");
  // The filter list file is created in the new data folder, and the accounts tree with its
  // [Default] folder follows.
  EXPECT_TRUE(fs::exists(other + "filters.xml")) << "the filter list is created in the new folder";
  EXPECT_EQ(config.AccPath, other + "accounts/");
  EXPECT_TRUE(fs::is_directory(other + "accounts/[Default]"));
}

// Rows cover the same path, the same path in other letter case, a different folder with no
// trailing slash, and an empty path. Only the third calls the hook.
TEST_F(CVConfigTest, LogsAreReopenedOnlyWhenTheFolderReallyChanges) {
  const struct {
    std::string path;
    bool reopened;
  } cases[] = {
      {home + "logs/", false},
      {home + "LOGS/", false},  // the same folder apart from letter case
      {home + "logs2", true},
      {"", false},  // no path: the current folder stays
  };
  for (const auto& c : cases) {
    std::string text = CompleteConfig(home);
    const std::string logs = "<logs path=\"" + home + "logs/\"/>";
    text.replace(text.find(logs), logs.size(), "<logs path=\"" + c.path + "\"/>");
    WriteText(ConfigFile(), text);
    TCVConfig config(Location());
    int reopened = 0;
    // Set before Load, since the hook fires during Load when the logs folder changes.
    config.OnLogsPathChanged = [&] { ++reopened; };
    ASSERT_TRUE(config.Load());
    EXPECT_EQ(reopened, c.reopened ? 1 : 0) << c.path;
    if (c.path.empty()) {
      // An empty logs path keeps the folder set at construction.
      EXPECT_EQ(config.LogsPath, home + "logs/");
    }
  }
}

TEST_F(CVConfigTest, FirstStartCreatesTheAdministratorLoginOnce) {
  std::string text = CompleteConfig(home);
  // The substring runs from "<login" up to, but not including, "/></gui>". The replacement
  // therefore keeps the element's close.
  const std::string login =
      text.substr(text.find("<login"), text.find("/></gui>") - text.find("<login"));
  text.replace(text.find(login), login.size(), "<login key=\"\" username=\"\" password=\"\"");
  WriteText(ConfigFile(), text);

  TCountingConfig config(Location());
  ASSERT_TRUE(config.Load());
  // Creating the login is a change to the file, so it is saved exactly once.
  EXPECT_EQ(config.saves, 1);
  // The generated key has 32 characters, all ASCII letters or digits.
  EXPECT_EQ(config.Key.size(), 32u);
  EXPECT_EQ(config.Key.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  EXPECT_EQ(config.Username, "admin");
  EXPECT_EQ(config.Password, "tulk");

  const pugi::xml_document doc = Saved();
  const pugi::xml_node saved = doc.document_element().child("gui").child("login");
  EXPECT_EQ(saved.attribute("key").value(), config.Key);
  EXPECT_STREQ(saved.attribute("username").value(), "admin");
  // The file stores the password encrypted with the new key, and decrypting it with config.Key
  // gives the plain value back.
  EXPECT_NE(std::string(saved.attribute("password").value()), "tulk") << "stored encrypted";
  EXPECT_EQ(DecryptPassword(config.Key, saved.attribute("password").value()), "tulk");

  const std::string key = config.Key;
  // A second Load on the saved file keeps the same key and saves nothing more.
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.saves, 1);
  EXPECT_EQ(config.Key, key);

  // A new object decrypts the stored password with the stored key.
  TCVConfig reread(Location());
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.Password, "tulk");
}

TEST_F(CVConfigTest, FirstStartPasswordComesFromTheEnvironmentWhenSet) {
  std::string text = CompleteConfig(home);
  // 5 + 32 covers key=" plus the 32-character key. Putting key=" back leaves key="" before the
  // original closing quote, while username and password stay as they were.
  text.replace(text.find("key=\""), 5 + 32, "key=\"");
  WriteText(ConfigFile(), text);
  ::setenv("CORVANE_ADMIN_PASSWORD", "from-env", 1);
  TCVConfig config(Location());
  ASSERT_TRUE(config.Load());
  ::unsetenv("CORVANE_ADMIN_PASSWORD");
  EXPECT_EQ(config.Password, "from-env");
}

// A missing file and an unparsable one both make Load return false and log an error. Neither case
// writes a file.
TEST_F(CVConfigTest, MissingOrBrokenFileIsReportedAndChangesNothing) {
  {
    TCVConfig config(Location());
    EXPECT_FALSE(config.Load());
    EXPECT_TRUE(log.Has(TLogKind::Error, "Can't open '" + ConfigFile() + "'"));
    EXPECT_FALSE(fs::exists(ConfigFile())) << "no default main configuration is written";
    // With no file read, the constructor's values stay in force: 30 statistics days, and the
    // tarpit on.
    EXPECT_EQ(config.StatsExpirationDays, 30) << "fallbacks stay in force";
    EXPECT_TRUE(config.TarpitActive);
  }
  log.Clear();
  {
    WriteText(ConfigFile(), "<config><gui>");
    TCVConfig config(Location());
    EXPECT_FALSE(config.Load());
    EXPECT_TRUE(
        log.Contains(TLogKind::Error, "Can't load XML file: " + ConfigFile() + ", error: "));
    // The unparsable text is left byte for byte as it was.
    EXPECT_EQ(ReadText(ConfigFile()), "<config><gui>") << "a broken file is never overwritten";
  }
}

// The first Load fills MaxMsg with 5. The second file lacks the tarpit element and also says 7.
// The failed load must apply neither the 7 nor any save.
TEST_F(CVConfigTest, MissingRequiredElementKeepsPreviousValuesAndTheFile) {
  WriteText(ConfigFile(), CompleteConfig(home));
  TCountingConfig config(Location());
  ASSERT_TRUE(config.Load());
  ASSERT_EQ(config.MaxMsg, 5);

  std::string text = CompleteConfig(home);
  // The substring runs from "<tarpit" through the first "/>" after it (+2 keeps the two
  // characters), so the whole element is removed.
  const std::string tarpit = text.substr(
      text.find("<tarpit"), text.find("/>", text.find("<tarpit")) + 2 - text.find("<tarpit"));
  text.erase(text.find(tarpit), tarpit.size());
  // 19 is the length of max_per_session="5".
  text.replace(text.find("max_per_session=\"5\""), 19, "max_per_session=\"7\"");
  WriteText(ConfigFile(), text);
  EXPECT_FALSE(config.Load());
  EXPECT_TRUE(log.Has(TLogKind::Error, "Can't find 'tarpit' node, file: '" + ConfigFile() + "'"));
  EXPECT_EQ(config.MaxMsg, 5);
  EXPECT_EQ(config.saves, 0);
  EXPECT_EQ(ReadText(ConfigFile()), text);
}

// A value that is not a number takes the built-in value (tarpit line length 64, MTA time-out 60000
// ms). An attribute that is missing reads as 0 and logs a warning.
TEST_F(CVConfigTest, NonNumbersFallBackAndMissingAttributesReadAsZero) {
  std::string text = CompleteConfig(home);
  text.replace(text.find("line_lenght=\"32\""), 16, "line_lenght=\"wide\"");
  // 17 includes the leading space, so no double space is left behind.
  text.replace(text.find(" max_length=\"500\""), 17, "");
  text.replace(text.find(" timeout_sec=\"45\""), 17, " timeout_sec=\"soon\"");
  WriteText(ConfigFile(), text);
  TCVConfig config(Location());
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.TarpitLineLength, 64);
  EXPECT_EQ(config.TarpitMaxLength, 0);
  EXPECT_TRUE(log.Has(TLogKind::Warning, "The attribute 'max_length' not found"));
  EXPECT_EQ(config.MTATimeout, 60000);
}

// Unlike max_length, an absent timeout_sec gives 60000 ms and logs no warning.
TEST_F(CVConfigTest, MtaTimeoutDefaultsWhenAbsent) {
  std::string text = CompleteConfig(home);
  text.replace(text.find(" timeout_sec=\"45\""), 17, "");
  WriteText(ConfigFile(), text);
  TCVConfig config(Location());
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.MTATimeout, 60000);
  EXPECT_FALSE(log.Contains(TLogKind::Warning, "timeout_sec"));
}

// The settings of the session path (time-outs, stop grace, plain-text AUTH): a file
// written before they existed runs with safe values, not with 0.
TEST_F(CVConfigTest, SessionPathSettingsFallBackWhenAbsentOrNotNumbers) {
  // Row one has none of the attributes and gets 30, 30, off, 300 and 600. Row two sets each one,
  // and its zeros are taken as given. In row three "soon" gives 30, "-4" gives a grace of 0, "x"
  // gives 300, data_sec is absent and gives 600, and allow_plain="yes" leaves plain AUTH off.
  const struct {
    const char* timeoutAttrs;
    const char* auth;
    int connect, grace;
    bool plainAuth;
    int command, data;
  } cases[] = {
      {"", "", 30, 30, false, 300, 600},
      {R"( connect_sec="5" stop_grace_sec="0" command_sec="0" data_sec="60")",
       R"(<auth allow_plain="1"/>)", 5, 0, true, 0, 60},
      {R"( connect_sec="soon" stop_grace_sec="-4" command_sec="x")", R"(<auth allow_plain="yes"/>)",
       30, 0, false, 300, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutAttrs);
    std::string text = CompleteConfig(home);
    const std::string timeout = R"(<timeout client_sec="120" server_sec="180")";
    // The attributes go right after server_sec="180", before the element's "/>".
    text.insert(text.find(timeout) + timeout.size(), c.timeoutAttrs);
    // The auth element is placed inside security, just before its closing tag.
    text.insert(text.find("</security>"), c.auth);
    WriteText(ConfigFile(), text);
    TCVConfig config(Location());
    ASSERT_TRUE(config.Load());
    EXPECT_EQ(config.TimeoutConnect, c.connect);
    EXPECT_EQ(config.StopGraceSec, c.grace);
    EXPECT_EQ(config.AllowPlainAuth, c.plainAuth);
    EXPECT_EQ(config.TimeoutCommand, c.command);
    EXPECT_EQ(config.TimeoutData, c.data);
  }
}

// A missing word list makes Load throw rather than return false.
TEST_F(CVConfigTest, MissingWordListIsAnErrorForTheCaller) {
  WriteText(ConfigFile(), CompleteConfig(home));
  fs::remove(home + "good_domains.txt");
  TCVConfig config(Location());
  EXPECT_THROW(config.Load(), std::runtime_error);
}

// The schema is read after the main file. A missing schema fails the load, yet values from the
// main file are already set.
TEST_F(CVConfigTest, MissingSchemaMakesTheLoadFail) {
  WriteText(ConfigFile(), CompleteConfig(home));
  fs::remove(bin + "sql.xml");
  TCVConfig config(Location());
  EXPECT_FALSE(config.Load());
  EXPECT_TRUE(log.Has(TLogKind::Error, "Can't open '" + bin + "sql.xml'"));
  EXPECT_EQ(config.LocalDomain, "example.org") << "the main file itself was read";
}

// The first load renames the old fid "unauth" to "openrelay" and saves the filter file, leaving
// the other filter as it was. A second load finds nothing to rename and leaves the file's stamp
// unchanged.
TEST_F(CVConfigTest, OldFilterIdIsRenamedAndSavedOnlyWhenFound) {
  WriteText(ConfigFile(), CompleteConfig(home));
  WriteText(
      home + "data/filters.xml",
      R"(<filters><filter cid="spam" fid="unauth" active="1"/><filter cid="spam" fid="x"/></filters>)");
  {
    TCVConfig config(Location());
    ASSERT_TRUE(config.Load());
    EXPECT_TRUE(config.Filters->LocateFilter("spam", "openrelay"));
    EXPECT_FALSE(config.Filters->LocateFilter("spam", "unauth"));
    EXPECT_TRUE(config.Filters->LocateFilter("spam", "x"));
  }
  pugi::xml_document saved;
  ASSERT_TRUE(saved.load_file((home + "data/filters.xml").c_str()));
  EXPECT_STREQ(saved.child("filters").first_child().attribute("fid").value(), "openrelay");

  const TFileStamp stamp = ReadFileStamp(home + "data/filters.xml");
  TCVConfig config(Location());
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(ReadFileStamp(home + "data/filters.xml"), stamp) << "nothing to rename, no save";
}

// SetAsString saves the new text to disk and applies it to the fields. Malformed text throws
// EConfig and leaves both the values and the document unchanged.
TEST_F(CVConfigTest, ReplacingTheTextSavesAndRebinds) {
  WriteText(ConfigFile(), CompleteConfig(home));
  TCVConfig config(Location());
  ASSERT_TRUE(config.Load());
  std::string text = config.AsString();
  ASSERT_NE(text.find("example.org"), std::string::npos);

  // 20 is the length of domain="example.org".
  text.replace(text.find("domain=\"example.org\""), 20, "domain=\"new.example\"");
  config.SetAsString(text);
  EXPECT_EQ(config.LocalDomain, "new.example");
  EXPECT_NE(ReadText(ConfigFile()).find("new.example"), std::string::npos);

  EXPECT_THROW(config.SetAsString("<config><proxy"), EConfig);
  EXPECT_EQ(config.LocalDomain, "new.example");
  EXPECT_NE(config.AsString().find("new.example"), std::string::npos) << "document untouched";
}

}  // namespace
