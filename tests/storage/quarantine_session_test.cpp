// Quarantine and history behind a running gateway: swaks through a direct
// listener to smtp-sink, the message script's verdict "quarantine", and a
// private PostgreSQL server that goes away and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "service/config/cv_config.h"
#include "service/storage/db_engine.h"
#include "service/storage/history_store.h"
#include "service/storage/quarantine_store.h"
#include "service/storage/store_files.h"
#include "service/storage/store_ids.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/storage/pg_cluster.h"
#include "tests/support/mail_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registers a global gtest environment during static initialization, before any case runs. The
// pointer is kept only so that the registration happens.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("hist"));

// The stored .eml must equal this text exactly, CRLF line ends included.
const std::string kMessage =
    "From: a@example.org\r\nSubject: held\r\n\r\nfirst line\r\nlast line\r\n";

// Today as the pages take it: days since 1899-12-30, local time.
int64_t Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  using namespace std::chrono;
  // Uses the local calendar date, not UTC, so near midnight the result follows the machine's time
  // zone.
  const sys_days day = year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday;
  // Counts days from 1899-12-30: for example, 1900-01-01 gives 2.
  return (day - sys_days(year{1899} / December / 30)).count();
}

std::vector<std::string> FilesBelow(const std::string& folder, const std::string& extension) {
  std::vector<std::string> found;
  std::error_code ec;
  // An error code stops the walk instead of throwing, so a missing folder yields an empty list and
  // a later error keeps the files already found.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Files whose names start with a dot are skipped.
    if (it->is_regular_file() && it->path().extension() == extension && name[0] != '.') {
      found.push_back(it->path().string());
    }
  }
  return found;
}

class QuarantineSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = std::make_unique<TTestCluster>();
    TSQLConfig sql(std::string(CORVANE_RESOURCES_DIR) + "/sql.xml");
    ASSERT_TRUE(sql.Load());
    ASSERT_TRUE(PrepareDatabase(cluster->Settings(), SchemaFromConfig(sql)));
  }
  static void TearDownTestSuite() { cluster.reset(); }

  // Empties history and quarantine before each case. If the server is stopped, the cleanup is
  // skipped and no error is raised.
  void SetUp() override {
    ASSERT_TRUE(sink.started);
    // swaks ends the data with its own line end before the final dot.
    WriteText(mailFile, kMessage.substr(0, kMessage.size() - 2));
    TPGConnection conn(cluster->Settings(), true);
    if (conn.Connect()) {
      conn.Query("DELETE FROM history");
      conn.Query("DELETE FROM quarantine");
    }
  }

  // Takes a new free port and a fake script that turns every message into a quarantine with its
  // own reply. It then points the gateway's db_engine connect settings at the test cluster's
  // folder and port.
  void StartGateway() {
    port = FreePort();
    scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
      if (event != TScriptEvent::Message) return;
      session.Vars.SetStr("msg_action", "quarantine");
      session.Vars.SetStr("reply", "250 2.0.0 held by the script");
    });
    // Copied into locals so that the config callback captures values rather than the fixture.
    const std::string dir = cluster->dir;
    const int dbPort = cluster->port;
    gateway.Start(
        Listener(port, "mode=\"direct\"", Server(sink.port)),
        [dir, dbPort](pugi::xml_node config) {
          config.child("db_engine").attribute("start").set_value("0");
          pugi::xml_node connect = config.child("db_engine").child("connect");
          connect.attribute("host").set_value(dir.c_str());
          // The config may not have a port attribute, so it is added before being set.
          if (!connect.attribute("port")) connect.append_attribute("port");
          connect.attribute("port").set_value(dbPort);
        },
        scripts);
    TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Message});
  }

  TSwaksRun Send() {
    return RunSwaks(port, "--from a@example.org --to b@example.net --data " + mailFile);
  }

  std::string QuaraPath() const { return gateway.engine->Config->QuaraPath; }
  std::string HistoryPath() const { return gateway.engine->Config->HistoryPath; }

  // Returns -1 when the server cannot be reached or the query fails. That never equals a wanted
  // count, so polling simply goes on through an outage.
  int64_t Count(const std::string& table) {
    TPGConnection conn(cluster->Settings(), true);
    if (!conn.Connect() || !conn.Query("SELECT COUNT(*) FROM " + table) || !conn.FetchRow()) {
      return -1;
    }
    return conn.ValAsInt64(0);
  }
  // Polls every 100 ms until both tables hold exactly n rows or the wait runs out.
  bool RowsReach(int64_t n, std::chrono::seconds wait) {
    return WaitUntil([&] { return Count("history") == n && Count("quarantine") == n; }, wait,
                     100ms);
  }

  // A listing request for today's page, with the date computed by Today.
  TListingRequest Day() const {
    TListingRequest request;
    request.date = Today();
    return request;
  }

  static std::unique_ptr<TTestCluster> cluster;
  TSmtpSink sink{FreePort()};
  TGateway gateway;
  uint16_t port = 0;
  std::shared_ptr<IScriptHost> scripts;
  // Declared after gateway, so gateway.install is already constructed when this initializer runs.
  std::string mailFile = gateway.install.root / "mail.eml";
};
std::unique_ptr<TTestCluster> QuarantineSessionTest::cluster;

// A quarantined message must produce the .eml file, one row in each table, the session XML and
// both JS listings.
TEST_F(QuarantineSessionTest, AQuarantinedMessageIsFiledIndexedAndListed) {
  StartGateway();
  const TSwaksRun run = Send();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("<-  250 2.0.0 held by the script"), std::string::npos) << run.output;

  const std::vector<std::string> emls = FilesBelow(QuaraPath(), ".eml");
  ASSERT_EQ(emls.size(), 1u);
  // The file name without its extension is the quarantine id, and its first 16 characters are the
  // session id.
  const std::string qid = fs::path(emls[0]).stem().string();
  ASSERT_TRUE(IsQuarantineId(qid)) << qid;
  const std::string sid = qid.substr(0, 16);
  EXPECT_EQ(emls[0], QuarantineFilePath(QuaraPath(), qid));
  std::string eml;
  ASSERT_TRUE(ReadSmallFile(emls[0], 100000, eml));
  EXPECT_EQ(eml, kMessage) << "as sent, without the final dot";

  // The rows are written in the background, so the test polls for up to 4 s.
  ASSERT_TRUE(RowsReach(1, 4s)) << Count("history") << " " << Count("quarantine");
  pugi::xml_document doc;
  // The session XML links the message to its qid, and its log lines hold the SMTP dialog and the
  // quarantine notice.
  ASSERT_TRUE(doc.load_file(SessionFilePath(HistoryPath(), sid).c_str()));
  const pugi::xml_node session = doc.child("session");
  EXPECT_EQ(std::string(session.child("msgs").child("m").attribute("qid").value()), qid);
  std::string log;
  for (pugi::xml_node l : session.child("log").children("l")) log += l.text().get();
  EXPECT_NE(log.find("MAIL FROM:<a@example.org>"), std::string::npos) << log;
  EXPECT_NE(log.find("The message is quarantined [QID:" + qid + "]"), std::string::npos) << log;

  const std::string histories = gateway.engine->HistoryWriter->GetJS(Day());
  // The history listing must show page 1 of 1 with one record whose first field is the sid.
  EXPECT_NE(histories.find("{p:1,ptotal:1,rtotal:1,records:[[\"" + sid + "\","), std::string::npos)
      << histories;
  EXPECT_NE(histories.find("\"a@example.org\",\"b@example.net\",\"held\",\"" + qid + "\",0]"),
            std::string::npos)
      << histories;
  const std::string held = gateway.engine->QuarantineWriter->GetJS(Day());
  // In the quarantine listing, a record starts with the qid and status 0 and ends with the size of
  // kMessage, an empty field and the sid.
  EXPECT_NE(held.find("records:[[\"" + qid + "\",0,\""), std::string::npos) << held;
  EXPECT_NE(held.find(",\"a@example.org\",\"b@example.net\",\"held\"," +
                      std::to_string(kMessage.size()) + ",\"\",\"" + sid + "\"]"),
            std::string::npos)
      << held;
  EXPECT_NE(gateway.engine->HistoryWriter->GetLog(sid).find("MAIL FROM"), std::string::npos);
  // GetStatus returns the same 0 that the listing shows.
  EXPECT_EQ(gateway.engine->QuarantineWriter->GetStatus(sid, qid), 0);
}

// Mail flows with the database stopped, and the rows follow once it is back. A gateway stopped
// during an outage keeps the rows in the spool file, and the next gateway writes them.
TEST_F(QuarantineSessionTest, SessionsGoOnWithoutTheDatabaseAndTheRowsFollowItsReturn) {
  StartGateway();
  cluster->Stop();
  ASSERT_EQ(Send().status, 0);
  // The quarantine file is written even with no database.
  EXPECT_EQ(FilesBelow(QuaraPath(), ".eml").size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return FilesBelow(HistoryPath(), ".xml").size() == 1; }, 4s));
  cluster->Start();
  // The database engine notices within its 5 s check.
  ASSERT_TRUE(RowsReach(1, 20s));
  EXPECT_NE(gateway.engine->QuarantineWriter->GetJS(Day()).find("rtotal:1,records:[[\""),
            std::string::npos);

  // A stop during an outage: the rows wait in the spool files ...
  cluster->Stop();
  ASSERT_EQ(Send().status, 0);
  const std::string historyPath = HistoryPath();
  // Destroying the engine stops it. The spool must exist afterwards, and both sessions' XML files
  // must remain.
  gateway.engine.reset();
  EXPECT_TRUE(fs::exists(historyPath + THistory::kSpoolName));
  EXPECT_EQ(FilesBelow(historyPath, ".xml").size(), 2u);
  // ... and the next start writes them.
  cluster->Start();
  // The new gateway finds the spool and inserts both sessions' rows.
  StartGateway();
  ASSERT_TRUE(RowsReach(2, 10s));
  EXPECT_NE(gateway.engine->HistoryWriter->GetJS(Day()).find("rtotal:2,"), std::string::npos);
}

// When the quarantine file cannot be stored, the sender gets a 451, the session still reaches
// history and no quarantine row is written.
TEST_F(QuarantineSessionTest, AQuarantineThatCannotBeWrittenAnswers451AndIndexesNothing) {
  StartGateway();
  // A file where this month's folder goes (refused even for root).
  char month[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(month, sizeof month, "%Y-%m", &local);
  // A plain file at the month folder's path makes creating that folder fail.
  WriteText(QuaraPath() + month, "in the way");
  const TSwaksRun run = Send();
  EXPECT_NE(run.output.find("<** 451 4.3.0 Message not quarantined, please try again later"),
            std::string::npos)
      << run.output;
  // The session is recorded even though quarantining failed.
  ASSERT_TRUE(WaitUntil([&] { return Count("history") == 1; }, 4s)) << "the session is recorded";
  EXPECT_EQ(Count("quarantine"), 0);
}

}  // namespace
