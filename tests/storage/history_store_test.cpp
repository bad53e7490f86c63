// The history and quarantine stores on a real PostgreSQL server: files
// first, then rows; rows wait through an outage and a stop; the pages list
// what is stored and nothing a request smuggles in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "service/config/cv_config.h"
#include "service/msg/mime_part.h"
#include "service/storage/history_store.h"
#include "service/storage/quarantine_store.h"
#include "service/storage/store_files.h"
#include "service/storage/store_ids.h"
#include "tests/storage/pg_cluster.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Listing requests name their day by this number. It has to be the same calendar day that At() and
// Entry() use.
constexpr int64_t kDay = 45306;  // 2024-01-15

std::chrono::system_clock::time_point At(int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 0;
  local.tm_mday = 15;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // tm_isdst = -1 lets mktime decide whether daylight saving applies, so the local hour stays as
  // given.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// A finished session's record with one message entry per (from, to,
// subject, qid).
struct TMsgFacts {
  // An empty qid means the message was not quarantined. Record then leaves its action empty and
  // writes no qid attribute.
  std::string from, to, subject, qid;
  int64_t size = 100;
};
std::unique_ptr<TSessionHistory> Record(const std::string& sid, const std::vector<TMsgFacts>& msgs,
                                        const std::string& ip = "10.0.0.1") {
  auto record = std::make_unique<TSessionHistory>();
  record->dt = At(9, 30, 45);
  pugi::xml_node info = record->NInfo;
  info.append_attribute("id").set_value("7");
  info.append_attribute("sid").set_value(sid.c_str());
  info.append_attribute("cip").set_value(ip.c_str());
  info.append_attribute("dur").set_value("1234");
  for (const TMsgFacts& msg : msgs) {
    record->Senders += "|" + msg.from;
    record->Recipients += "|" + msg.to;
    pugi::xml_node m = record->NMsgs.append_child("m");
    m.append_attribute("action").set_value(msg.qid.empty() ? "" : "quarantine");
    m.append_attribute("size").set_value(static_cast<long long>(msg.size));
    m.append_attribute("exceed").set_value("0");
    if (!msg.qid.empty()) m.append_attribute("qid").set_value(msg.qid.c_str());
    m.append_child("subject").text().set(msg.subject.c_str());
    pugi::xml_node envelope = m.append_child("envelope");
    envelope.append_child("from").text().set(msg.from.c_str());
    envelope.append_child("to").text().set(msg.to.c_str());
  }
  // The log line ends in CR LF. GetLog gives it back with LF, while TakeTestLog keeps the CR LF.
  record->NLog.append_child("l").text().set(("log of " + sid + "\r\n").c_str());
  record->Country = "DE";
  record->Attr = "SPAM,BLOCKED";
  return record;
}

TQuarantineEntry Entry(const std::string& qid, const std::string& from = "a@b.org",
                       const std::string& to = "c@d.org") {
  // The session id is the first 16 characters of the qid, and the timestamp matches At(9, 30, 45).
  return {"2024-01-15 09:30:45", qid.substr(0, 16), qid, from, to};
}

std::unique_ptr<TMsg> Message(const std::string& text) {
  auto msg = std::make_unique<TMsg>();
  msg->SetAsText(text);
  return msg;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, and its schema is prepared once from sql.xml. Each test
  // clears the two tables instead.
  static void SetUpTestSuite() {
    cluster = std::make_unique<TTestCluster>();
    TSQLConfig sql(std::string(CORVANE_RESOURCES_DIR) + "/sql.xml");
    ASSERT_TRUE(sql.Load());
    ASSERT_TRUE(PrepareDatabase(cluster->Settings(), SchemaFromConfig(sql)));
  }
  static void TearDownTestSuite() { cluster.reset(); }

  void SetUp() override {
    pool->SetReady(true);
    ASSERT_TRUE(pool->Exec("DELETE FROM history"));
    ASSERT_TRUE(pool->Exec("DELETE FROM quarantine"));
    settings.historyPath = dir.Path() + "history/";
    settings.quaraPath = dir.Path() + "quarantine/";
    // The stores reach the pool only through this callback. The log callback appends under a lock
    // because the store threads call it.
    settings.db = [this] { return pool; };
    settings.log = [this](const std::string& text) {
      std::lock_guard<std::mutex> guard(fLogLock);
      fLog += text + "\n";
    };
    // A 50 ms store interval keeps the waits in these tests short.
    settings.intervalMs = 50;
    fs::create_directories(settings.historyPath);
    fs::create_directories(settings.quaraPath);
  }

  void StartStores() {
    history = std::make_unique<TStartedThr<THistory>>(settings);
    quarantine = std::make_unique<TStartedThr<TQuarantine>>(settings);
  }
  void StopStores() {
    history.reset();
    quarantine.reset();
  }

  // Any failure gives -1, so RowsReach simply keeps polling.
  int64_t Count(const std::string& sql, const TPGParams& params = {}) {
    TPGConnGuard conn = pool->GetConn();
    if (!conn || !conn->Query(sql, params) || !conn->FetchRow()) return -1;
    return conn->ValAsInt64(0);
  }
  // Polls every 20 ms until the table holds exactly n rows or the wait ends.
  bool RowsReach(const char* table, int64_t n, std::chrono::milliseconds wait = 5s) {
    return WaitUntil([&] { return Count(std::string("SELECT COUNT(*) FROM ") + table) == n; }, wait,
                     20ms);
  }
  std::string Log() {
    std::lock_guard<std::mutex> guard(fLogLock);
    return fLog;
  }
  // The server is back and the pool knows it (the database engine's probe).
  void Restart() {
    cluster->Start();
    // Starting the server is not enough: the pool's Probe must succeed before rows can be written
    // again.
    ASSERT_TRUE(WaitUntil([&] { return pool->Probe(); }, 10s, 100ms));
  }

  // By default the type is -1 and user and domain are empty, as used for the plain listing of one
  // day.
  TListingRequest Day(int64_t type = -1, const std::string& user = {},
                      const std::string& domain = {}) {
    TListingRequest request;
    request.date = kDay;
    request.type = type;
    request.user = user;
    request.domain = domain;
    return request;
  }

  static std::unique_ptr<TTestCluster> cluster;
  TTempDir dir;
  // Every test builds its own pool on the suite's server.
  std::shared_ptr<TPGDatabase> pool = std::make_shared<TPGDatabase>(cluster->Settings());
  TStoreSettings settings;
  std::unique_ptr<THistory> history;
  std::unique_ptr<TQuarantine> quarantine;
  TCapturedLog captured;

 private:
  std::mutex fLogLock;
  std::string fLog;
};
std::unique_ptr<TTestCluster> HistoryStoreTest::cluster;

TEST_F(HistoryStoreTest, RecordsAreFiledByTheirIdAndListedWithTheirMessages) {
  StartStores();
  const std::string sid = "2401150930450001";
  const std::string qid = sid + "-002";
  ASSERT_TRUE(quarantine->Quarantine(Message("Subject: held\r\n\r\nbody\r\n"), Entry(qid)));
  // After Quarantine returns, LiveQuarantineHistories reports 1.
  EXPECT_EQ(LiveQuarantineHistories(), 1) << StoreCountsText();
  // The message file exists as soon as Quarantine returns.
  std::string eml;
  ASSERT_TRUE(ReadSmallFile(settings.quaraPath + "2024-01/15/09/" + qid + ".eml", 1000, eml));
  EXPECT_EQ(eml, "Subject: held\r\n\r\nbody\r\n");
  history->QueueForStore(Record(sid, {{"x@y.org", "c@d.org", "first", ""},
                                      {"a@b.org", "c@d.org", "=?utf-8?Q?held_mail?=", qid}}));
  ASSERT_TRUE(RowsReach("history", 1));
  ASSERT_TRUE(RowsReach("quarantine", 1));
  EXPECT_TRUE(fs::exists(settings.historyPath + "2024-01/15/09/" + sid + ".xml"));
  EXPECT_EQ(Count("SELECT ip FROM history WHERE sid = $1", {sid}), 167772161);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history WHERE \"from\" = 'x@y.org|a@b.org'"), 1);

  // The Q-encoded subject is listed decoded as "held mail". Each message entry carries its size,
  // addresses, subject, qid and a trailing 0.
  EXPECT_EQ(history->GetJS(Day()),
            "{p:1,ptotal:1,rtotal:1,records:[[\"2401150930450001\",\"7\",167772161,\"DE\","
            "\"2024-01-15 09:30:45\",\"SPAM,BLOCKED\",[[100,\"x@y.org\",\"c@d.org\",\"first\","
            "\"\",0],[100,\"a@b.org\",\"c@d.org\",\"held mail\",\"2401150930450001-002\",0]],"
            "1234]]}");
  EXPECT_EQ(quarantine->GetJS(Day()),
            "{p:1,ptotal:1,rtotal:1,records:[[\"2401150930450001-002\",0,\"2024-01-15 09:30:45\","
            "\"a@b.org\",\"c@d.org\",\"held mail\",100,\"\",\"2401150930450001\"]]}");
  TListingRequest single;
  single.id = qid;
  EXPECT_NE(quarantine->GetJS(single).find("\"held mail\""), std::string::npos);
  single.id = sid;
  EXPECT_NE(history->GetJS(single).find("rtotal:1,records:[[\"2401150930450001\""),
            std::string::npos);
  // (XML reads a line end as LF.)
  EXPECT_EQ(history->GetLog(sid), "<log>\n  <l>log of 2401150930450001\n</l>\n</log>\n");
  // 0 for the stored message. -1 when the qid or the session has no file.
  EXPECT_EQ(quarantine->GetStatus(sid, qid), 0);
  EXPECT_EQ(quarantine->GetStatus(sid, sid + "-003"), -1);
  EXPECT_EQ(quarantine->GetStatus("2401150930450002", qid), -1) << "no such file";
  TListingRequest otherDay = Day();
  otherDay.date = kDay + 1;
  // A day with no rows still reports p:1, with ptotal and rtotal at 0.
  EXPECT_EQ(history->GetJS(otherDay), "{p:1,ptotal:0,rtotal:0,records:[]}");
}

TEST_F(HistoryStoreTest, TypeUserAndDomainFilterAndMissingFilesAreCountedNotListed) {
  StartStores();
  const std::string s1 = "2401150930450001", s2 = "2401150930450002", s3 = "2401150930450003";
  ASSERT_TRUE(quarantine->Quarantine(Message("a"), Entry(s1 + "-001", "u@d", "r@x")));
  ASSERT_TRUE(quarantine->Quarantine(Message("b"), Entry(s2 + "-001", "U@D.org", "r@x")));
  ASSERT_TRUE(quarantine->Quarantine(Message("c"), Entry(s3 + "-001", "v@e", "u@d")));
  history->QueueForStore(Record(s1, {{"u@d", "r@x", "one", s1 + "-001"}}));
  history->QueueForStore(Record(s2, {{"U@D.org", "r@x", std::string(50, 's'), s2 + "-001"}}));
  // s3's history file never exists: its message is counted, not listed.
  ASSERT_TRUE(RowsReach("quarantine", 3));
  ASSERT_TRUE(RowsReach("history", 2));

  const std::string senders = quarantine->GetJS(Day(1, "u", "d"));
  EXPECT_NE(senders.find("rtotal:2,"), std::string::npos) << senders;
  EXPECT_NE(senders.find(s1 + "-001"), std::string::npos);
  EXPECT_NE(senders.find(s2 + "-001"), std::string::npos) << "case ignored";
  EXPECT_EQ(senders.find(s3), std::string::npos);
  const std::string recipients = quarantine->GetJS(Day(0, "u", "d"));
  // u@d received only s3's message, which has no history file, so the total is 1 and the records
  // are empty.
  EXPECT_NE(recipients.find("rtotal:1,records:[]"), std::string::npos) << recipients;
  EXPECT_NE(quarantine->GetJS(Day(5, "u", "d")).find("rtotal:3,"), std::string::npos);

  TListingRequest cut = Day();
  // A maxSubj of 10 cuts the 50-character subject to 10 characters plus "...". With one record per
  // page, page 2 holds the older session.
  cut.maxSubj = 10;
  cut.perPage = 1;
  cut.page = 2;
  const std::string page = history->GetJS(cut);
  EXPECT_NE(page.find("{p:2,ptotal:2,rtotal:2,"), std::string::npos) << page;
  EXPECT_NE(page.find(s1), std::string::npos) << "newest first: page 2 holds the older";
  cut.page = 1;
  EXPECT_NE(history->GetJS(cut).find("\"ssssssssss...\""), std::string::npos);
}

TEST_F(HistoryStoreTest, RowsWaitThroughAnOutageAndAStopAndComeInAfterwards) {
  StartStores();
  // The server is stopped before anything is queued, so every row has to wait.
  cluster->Stop();
  const std::string sid = "2401150930450011";
  ASSERT_TRUE(quarantine->Quarantine(Message("held"), Entry(sid + "-001")));
  history->QueueForStore(Record(sid, {{"a@b.org", "c@d.org", "s", sid + "-001"}}));
  // Files first, whatever the database does.
  EXPECT_TRUE(WaitUntil(
      [&] { return fs::exists(settings.historyPath + "2024-01/15/09/" + sid + ".xml"); }, 4s));
  // Rows().Waiting counts the rows held back while the database is away.
  EXPECT_TRUE(WaitUntil([&] { return history->Rows().Waiting() == 1; }, 4s));
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_TRUE(RowsReach("history", 1));
  ASSERT_TRUE(RowsReach("quarantine", 1));
  EXPECT_NE(history->GetJS(Day()).find(sid), std::string::npos);

  // A stop during an outage keeps the rows in a spool file ...
  cluster->Stop();
  const std::string sid2 = "2401150930450012";
  ASSERT_TRUE(quarantine->Quarantine(Message("held"), Entry(sid2 + "-001")));
  history->QueueForStore(Record(sid2, {{"a@b.org", "c@d.org", "s", sid2 + "-001"}}));
  // Stopping the stores while the server is down writes the waiting rows to a spool file in each
  // folder.
  StopStores();
  EXPECT_TRUE(fs::exists(settings.historyPath + THistory::kSpoolName));
  EXPECT_TRUE(fs::exists(settings.quaraPath + TQuarantine::kSpoolName));
  EXPECT_TRUE(fs::exists(settings.historyPath + "2024-01/15/09/" + sid2 + ".xml"));
  ASSERT_NO_FATAL_FAILURE(Restart());
  // ... and the next start writes them.
  StartStores();
  ASSERT_TRUE(RowsReach("history", 2));
  ASSERT_TRUE(RowsReach("quarantine", 2));
  // The spool file is deleted once its rows are in the table.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(settings.historyPath + THistory::kSpoolName); }));
  EXPECT_NE(quarantine->GetJS(Day()).find(sid2 + "-001"), std::string::npos);
}

TEST_F(HistoryStoreTest, ARefusedRowIsDroppedAndTheOthersAreWrittenInOrder) {
  StartStores();
  const std::string sid = "2401150930450021";
  // The same qid twice: the second row breaks the primary key.
  ASSERT_TRUE(quarantine->Quarantine(Message("one"), Entry(sid + "-001")));
  // Both calls return true, since the files come first. Only one row for this qid can enter the
  // table, yet the next entry is still written.
  ASSERT_TRUE(quarantine->Quarantine(Message("two"), Entry(sid + "-001")));
  ASSERT_TRUE(
      quarantine->Quarantine(Message("three"), Entry(sid + "-002", std::string(5000, 'f'))));
  ASSERT_TRUE(RowsReach("quarantine", 2));
  EXPECT_TRUE(WaitUntil([&] { return quarantine->Rows().Waiting() == 0; }));
  // The 5000-character sender is stored at 1024 characters.
  EXPECT_EQ(Count("SELECT length(\"from\") FROM quarantine WHERE qid = $1", {sid + "-002"}), 1024)
      << "a long sender is cut to its column";
}

TEST_F(HistoryStoreTest, WaitingRowsAreBoundedTheOldestGo) {
  // Holds at most 3 waiting rows. Of five adds, two are dropped, and the row of the wrong width
  // counts neither as waiting nor as dropped.
  TPendingRows rows(THistory::kInsert, dir.Path() + "x.spool", settings.log, 3);
  for (int i = 0; i < 5; ++i) rows.Add({std::to_string(i), "s", "0", "f", "t", "c", "d", "a"});
  rows.Add({"a row of the wrong width"});
  EXPECT_EQ(rows.Waiting(), 3u);
  EXPECT_EQ(rows.Dropped(), 2u);
  // A flush without a connection writes nothing, but it reports in the log how many rows were
  // dropped.
  rows.Flush(nullptr);
  EXPECT_NE(Log().find("!Error: 2 index rows waiting for the database were dropped"),
            std::string::npos)
      << Log();
  // A new instance loads the three saved rows and removes the spool file.
  rows.SaveSpool();
  TPendingRows again(THistory::kInsert, dir.Path() + "x.spool", settings.log, 3);
  again.LoadSpool();
  EXPECT_EQ(again.Waiting(), 3u);
  EXPECT_FALSE(fs::exists(dir.Path() + "x.spool"));
}

TEST_F(HistoryStoreTest, AQuarantineFolderThatCannotBeMadeRefusesTheMessage) {
  StartStores();
  // A file where the month's folder should be (refused even for root).
  WriteText(settings.quaraPath + "2024-01", "in the way");
  // The message is refused, and no row reaches the table, even after the stores stop.
  EXPECT_FALSE(quarantine->Quarantine(Message("m"), Entry("2401150930450031-001")));
  EXPECT_EQ(LiveQuarantineHistories(), 0);
  StopStores();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM quarantine"), 0);
  EXPECT_NE(Log().find("!Error: Can't write the quarantined message"), std::string::npos);
}

TEST_F(HistoryStoreTest, TheTestSessionsLogIsHandedOutOnce) {
  StartStores();
  auto record = Record("2401150930450041", {});
  record->NInfo.append_attribute("is_test").set_value("1");
  history->QueueForStore(std::move(record));
  // A record marked is_test keeps its log for a single TakeTestLog call, and later calls give "".
  EXPECT_EQ(history->TakeTestLog(), "<log>\n  <l>log of 2401150930450041\r\n</l>\n</log>\n");
  EXPECT_EQ(history->TakeTestLog(), "");
}

// Hostile request values: nothing outside the two folders is read, the
// tables keep their rows, every page is well-formed.
TEST_F(HistoryStoreTest, HostileRequestValuesFindNothingAndHarmNothing) {
  StartStores();
  const std::string sid = "2401150930450051";
  ASSERT_TRUE(quarantine->Quarantine(Message("m"), Entry(sid + "-001")));
  history->QueueForStore(Record(sid, {{"a@b.org", "c@d.org", "s", sid + "-001"}}));
  ASSERT_TRUE(RowsReach("history", 1));
  ASSERT_TRUE(RowsReach("quarantine", 1));
  // A file just outside the history folder that a path trick would reach.
  WriteText(dir.Path() + "secret.xml",
            "<session><info dur=\"1\"/><msgs/><log><l>secret</l></log></session>");
  // Path tricks, SQL quoting, a real session id with a NUL inside it (17 bytes), a 1 MiB string,
  // and quotes that would end the page's script.
  const std::string payloads[] = {"../../etc/passwd",
                                  "../secret",
                                  "%' OR '1'='1",
                                  "'; DROP TABLE history; --",
                                  std::string("24011509304500\0"
                                              "51",
                                              17),
                                  std::string(1 << 20, 'A'),
                                  "\"]});alert(1);//"};
  for (const std::string& p : payloads) {
    const std::string label = p.substr(0, 30);
    EXPECT_EQ(history->GetLog(p), "") << label;
    EXPECT_EQ(quarantine->GetStatus(p, sid + "-001"), -1) << label;
    EXPECT_EQ(quarantine->GetStatus(sid, p), -1) << label;
    TListingRequest single;
    single.id = p;
    // A single-id listing of an unknown id still reports p, ptotal and rtotal as 1, with no
    // records.
    EXPECT_EQ(history->GetJS(single), "{p:1,ptotal:1,rtotal:1,records:[]}") << label;
    EXPECT_EQ(quarantine->GetJS(single), "{p:1,ptotal:1,rtotal:1,records:[]}") << label;
    for (int64_t type : {0, 1}) {
      const std::string h = history->GetJS(Day(type, p, p));
      const std::string q = quarantine->GetJS(Day(type, p, p));
      EXPECT_EQ(h, "{p:1,ptotal:0,rtotal:0,records:[]}") << label;
      EXPECT_EQ(q, "{p:1,ptotal:0,rtotal:0,records:[]}") << label;
    }
  }
  // Each table still holds its one row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM history"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM quarantine"), 1);
  EXPECT_EQ(history->GetJS(Day()).find("secret"), std::string::npos);
}

// Texts of a stored record that would break out of the page's quotes.
TEST_F(HistoryStoreTest, StoredTextsArePageSafe) {
  StartStores();
  const std::string sid = "2401150930450061";
  const std::string qid = sid + "-001";
  // Mixes quotes, a backslash, angle brackets, an ampersand, a control byte and a byte that is not
  // UTF-8.
  const std::string evil = "\"],x:alert('1')\\<b>&\x01\xff";
  ASSERT_TRUE(quarantine->Quarantine(Message("m"), Entry(qid, evil, evil)));
  auto record = Record(sid, {{evil, evil, evil, qid}});
  record->Attr = evil;
  record->Country = evil;
  pugi::xml_node m = record->NMsgs.child("m");
  m.append_attribute("status").set_value("3");
  m.append_attribute("last_error").set_value(evil.c_str());
  // A size that is not a number, which the listing shows as 0.
  m.attribute("size").set_value("1,2");
  history->QueueForStore(std::move(record));
  ASSERT_TRUE(RowsReach("history", 1));
  ASSERT_TRUE(RowsReach("quarantine", 1));
  // The printable part of the string must come out as HTML entities, and no raw backslash,
  // apostrophe or < may remain on either page.
  const std::string safe = "&quot;],x:alert(&#39;1&#39;)&#92;&lt;b&gt;&amp;";
  const std::string h = history->GetJS(Day());
  const std::string q = quarantine->GetJS(Day());
  for (const std::string& page : {h, q}) {
    EXPECT_EQ(page.find('\\'), std::string::npos) << page;
    EXPECT_EQ(page.find('\''), std::string::npos) << page;
    EXPECT_EQ(page.find('<'), std::string::npos) << page;
    EXPECT_NE(page.find(safe), std::string::npos) << page;
  }
  // The status 3 set on the history message appears as the second field of the quarantine record.
  EXPECT_NE(q.find("[\"" + qid + "\",3,"), std::string::npos) << q;
  EXPECT_NE(q.find(",0,\"" + safe), std::string::npos) << "a size that is not a number is 0: " << q;
  EXPECT_EQ(quarantine->GetStatus(sid, qid), 3);
}

}  // namespace
