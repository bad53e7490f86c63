// The database engine inside the running gateway: the managed server it
// makes and runs itself, and the gateway going on without a database.
#include "service/storage/db_engine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>

#include "service/engine/engine.h"
#include "service/net/socket.h"
#include "tests/engine/engine_fixture.h"
#include "tests/storage/pg_cluster.h"
#include "tests/support/mail_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Port 0 asks the system for any free port, and LocalPort reads back the one it chose. Nothing
// reserves that port for the caller's later use.
uint16_t FreeTcpPort() {
  TTcpSocket probe;
  probe.Bind("127.0.0.1", 0);
  return probe.LocalPort();
}

// One direct listener on `port` in front of `upstream`.
void SetListener(const TInstallation& install, uint16_t port, uint16_t upstream) {
  // Rewrites cv_config.xml in the installation home in place. It sets the first listener's port
  // and the port of that listener's first server, and switches get_ptr off. A failed ASSERT here
  // only returns from this helper, so callers that must stop wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((install.home + "cv_config.xml").c_str()));
  pugi::xml_node proxy = doc.child("config").child("proxy");
  pugi::xml_node listener = proxy.child("listeners").child("listener");
  listener.attribute("port").set_value(port);
  listener.child("servers").child("server").attribute("port").set_value(upstream);
  proxy.child("get_ptr").attribute("active").set_value("0");
  ASSERT_TRUE(doc.save_file((install.home + "cv_config.xml").c_str()));
}

// A successful connect within 200 ms counts as the listener being open. Each probe is also a
// session the gateway sees, which the statistics test has to count.
bool Accepts(uint16_t port) {
  TTcpSocket probe;
  return probe.Connect("127.0.0.1", port, 200);
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search restarts one byte past the last hit, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The server's process id from its lock file; -1 when it is not running.
pid_t ServerPid(const std::string& pgPath) {
  // pgPath is concatenated directly, so it must end in a separator. A missing file or a
  // non-numeric first token leaves the stream failed and gives -1.
  std::ifstream in(pgPath + "postmaster.pid");
  pid_t pid = -1;
  return in >> pid ? pid : -1;
}

// The first column of the first row of `sql`.
std::string ReadFirst(TPGConnection& conn, const std::string& sql) {
  // A failed query and an empty result both give "", so callers can't tell them apart.
  return conn.Query(sql) && conn.FetchRow() ? conn.ValAsString(0) : "";
}

// Every test gets a fresh TInstallation. CORVANE_PG_BINDIR is cleared before and after each test,
// so a case that points it at an empty folder can't affect the next test.
class DBEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("CORVANE_PG_BINDIR"); }
  void TearDown() override { ::unsetenv("CORVANE_PG_BINDIR"); }

  // The log is read whole on each call. Its lines start with a tab and end with CR LF, and the
  // searches below include both so that they match whole messages.
  std::string SysLog() const { return ReadText(install.LogFile("SRV")); }

  // Loads the configs, then runs Setup, then Start. A failed config load is only recorded as a
  // failure, and the engine is still started.
  std::unique_ptr<TCVEngine> Start() {
    auto engine = std::make_unique<TCVEngine>(install.Location());
    EXPECT_TRUE(engine->LoadCfgs());
    engine->Setup();
    engine->Start();
    return engine;
  }

  // Expects exactly one integer row. If the query fails, the EXPECTs record it, but ValAsInt is
  // still read.
  int Count(TPGConnection& conn, const std::string& sql) {
    EXPECT_TRUE(conn.Query(sql));
    EXPECT_TRUE(conn.FetchRow());
    return conn.ValAsInt(0);
  }

  TInstallation install;
};

TEST_F(DBEngineTest, AFreshHomeGetsItsOwnServerAndASecondStartKeepsTheRows) {
  // The same home serves two engine lifetimes: the first must create the cluster and the database,
  // and the second must reuse both.
  install.UseManagedDatabase();
  std::string pgPath;
  {
    auto engine = Start();
    pgPath = engine->Config->PGPath;
    ASSERT_NE(SysLog().find("\tDB engine started\r\n"), std::string::npos) << SysLog();
    const pid_t server = ServerPid(pgPath);
    ASSERT_GT(server, 0);
    // Only a socket in its private folder, which belongs to the server's account.
    EXPECT_TRUE(fs::exists(pgPath + ".s.PGSQL.5432"));
    struct stat st {};
    ASSERT_EQ(::stat(pgPath.c_str(), &st), 0);
    // The folder mode must be exactly 0700, so only its owner can enter it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    uid_t uid;
    gid_t gid;
    // The owner check runs only when the test runs as root and a restricted account exists,
    // because only then does the server run under that account.
    if (::geteuid() == 0 && RestrictedAccount(uid, gid)) {
      EXPECT_EQ(st.st_uid, uid);
    }

    TPGConnGuard conn = PGDatabase()->GetConn();
    ASSERT_TRUE(conn);
    // The expected counts come from the same SQL config the engine used. Index names are matched
    // by their idx_ prefix, with the underscore escaped because _ is a LIKE wildcard.
    const TDBSchema schema = SchemaFromConfig(*engine->Config->SQL);
    EXPECT_EQ(Count(*conn,
                    "SELECT COUNT(*) FROM information_schema.tables "
                    "WHERE table_schema = 'public'"),
              static_cast<int>(schema.tables.size()));
    EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM pg_indexes WHERE indexname LIKE 'idx\\_%'"),
              static_cast<int>(schema.indexes.size()));
    ASSERT_TRUE(conn->Query("INSERT INTO ip_list (ip_from, ip_to, is_good) VALUES (1, 1, true)"));
    // The borrowed connection goes back to the pool before Stop is called.
    conn.Release();
    engine->Stop();
    // After Stop the process must be gone, and postgresql's lock file must be removed.
    EXPECT_FALSE(IsProcessAlive(server)) << "the server is stopped and reaped";
    EXPECT_FALSE(fs::exists(pgPath + "postmaster.pid"));
  }
  {
    auto engine = Start();
    TPGConnGuard conn = PGDatabase()->GetConn();
    ASSERT_TRUE(conn);
    EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM ip_list"), 1);
  }
  const std::string log = SysLog();
  // Counted across both runs: one cluster creation and one database creation against two starts,
  // which proves the second start reused both.
  EXPECT_EQ(Occurrences(log, "\tCreating DB cluster ...\r\n"), 1) << "no second initdb";
  EXPECT_EQ(Occurrences(log, "\tCreating database ...\r\n"), 1);
  EXPECT_EQ(Occurrences(log, "\tDB engine started\r\n"), 2);
  EXPECT_EQ(log.find("!DBError"), std::string::npos) << log;
  EXPECT_EQ(log.find("!Error"), std::string::npos) << log;
}

TEST_F(DBEngineTest, AKilledServerIsStartedAgainWhileMailKeepsFlowing) {
  install.UseManagedDatabase();
  // A cluster made before (initdb is the slow part and shown above).
  TProcessInfo copy;
  // Copying a prepared template cluster with cp -a keeps its files and modes and avoids running
  // initdb.
  ASSERT_TRUE(
      SpawnProcess({"/bin/cp", "-a", TTestCluster::Template(), install.home + "pgsql"}, {}, copy));
  ASSERT_EQ(WaitChild(copy.pid, 60000), 0);
  // The sink plays the upstream server that the listener relays mail to.
  TSmtpSink sink(FreeTcpPort());
  ASSERT_TRUE(sink.started);
  const uint16_t port = FreeTcpPort();
  ASSERT_NO_FATAL_FAILURE(SetListener(install, port, sink.port));
  auto engine = Start();
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, 10s));
  const pid_t server = ServerPid(engine->Config->PGPath);
  ASSERT_GT(server, 0);

  // SIGKILL ends the server with no shutdown of its own, so the engine must notice the exit by
  // itself and start a new server.
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  // Mail is sent right after the kill, while there is no database, and it must still be relayed
  // with status 0.
  const TSwaksRun run = RunSwaks(port, "--from a@example.org --to b@example.net --body hi");
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(WaitUntil(
      [&] { return SysLog().find("!DBError: DB engine exited") != std::string::npos; }, 10s))
      << SysLog();
  // Back within 30 s, and the pool lends working connections again.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Polled every 200 ms for up to 30 s. A lent connection counts only if a query through it
        // succeeds.
        TPGConnGuard conn = PGDatabase()->GetConn();
        return conn && conn->Query("SELECT 1");
      },
      30s, 200ms))
      << SysLog();
  // A different pid shows that a new server process runs, not the killed one.
  EXPECT_NE(ServerPid(engine->Config->PGPath), server);
  EXPECT_NE(SysLog().find("\tReconnected successfully\r\n"), std::string::npos) << SysLog();
  EXPECT_EQ(RunSwaks(port, "--from a@example.org --to b@example.net --body again").status, 0);
}

TEST_F(DBEngineTest, APendingDumpGoesIntoANewClusterAndTheOldOneIsKept) {
  install.UseManagedDatabase();
  TProcessInfo copy;
  ASSERT_TRUE(
      SpawnProcess({"/bin/cp", "-a", TTestCluster::Template(), install.home + "pgsql"}, {}, copy));
  ASSERT_EQ(WaitChild(copy.pid, 60000), 0);
  // A dump.sql in the bin folder marks a pending import. The engine deletes it once imported,
  // which is what the wait below looks for.
  WriteText(install.bin + "dump.sql",
            "CREATE TABLE imported (v text);\nINSERT INTO imported VALUES ('from the dump');\n");
  auto engine = Start();
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(install.bin + "dump.sql"); }, 60s)) << SysLog();
  // After the import the database is prepared and the pool lends connections.
  ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(PGDatabase()->GetConn()); }, 30s));
  // The previous cluster is moved aside as pgsql.before-import, with its config file.
  EXPECT_TRUE(fs::exists(install.home + "pgsql.before-import/postgresql.conf"));
  TPGSettings settings = PGDatabase()->Settings();
  // The imported table is read through the postgres database on a connection of its own, not from
  // the pool.
  settings.dbName = "postgres";
  TPGConnection conn(settings, true);
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(conn.Query("SELECT v FROM imported"));
  ASSERT_TRUE(conn.FetchRow());
  EXPECT_EQ(conn.ValAsString(0), "from the dump");
  const std::string log = SysLog();
  const size_t imported = log.find("Importing DB data ...");
  ASSERT_NE(imported, std::string::npos) << log;
  // Searching for "Creating database" only from the import's position proves that the database was
  // prepared after the import.
  EXPECT_GT(log.find("Creating database ...", imported), imported) << "prepared after the import";
}

TEST_F(DBEngineTest, WithoutADatabaseTheListenersOpenAndMailRelays) {
  TSmtpSink sink(FreeTcpPort());
  ASSERT_TRUE(sink.started);
  const std::string emptyBin = install.root / "empty-bin/";
  fs::create_directories(emptyBin);
  // Each case describes one way the gateway ends up without a database, and the log text expected
  // for it. The listener must still open and relay mail in every case.
  const struct {
    const char* name;
    bool managed;
    bool programs;
    const char* expected;
  } cases[] = {
      {"external server unreachable", false, true, "!DBError: Can't connect to DB engine"},
      {"folder out of the server account's reach", true, true, "can't reach the DB folder"},
      {"programs missing", true, false, "!Error: Failed starting 'initdb'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A managed server that has its programs is only started by root, so that case is skipped for
    // other users.
    if (::geteuid() != 0 && c.programs && c.managed) continue;  // only root drops to an account
    if (c.managed) install.UseManagedDatabase();
    // Narrowing the root folder to owner-only puts the DB folder out of the server account's
    // reach.
    if (c.managed && c.programs) fs::permissions(install.root.Path(), fs::perms::owner_all);
    // Pointing the bin folder at an empty directory leaves initdb nowhere to be found.
    if (!c.programs) ::setenv("CORVANE_PG_BINDIR", emptyBin.c_str(), 1);
    const uint16_t port = FreeTcpPort();
    ASSERT_NO_FATAL_FAILURE(SetListener(install, port, sink.port));
    const auto started = std::chrono::steady_clock::now();
    auto engine = Start();
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, 10s));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // The listener must open within 10 s even though the database fails. The bound is skipped
    // under sanitizers, which slow everything down.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
#else
    (void)started;
#endif
    const TSwaksRun run = RunSwaks(port, "--from a@example.org --to b@example.net --body hi");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(SysLog().find(c.expected), std::string::npos) << SysLog();
    EXPECT_EQ(SysLog().find("\tDB engine started\r\n"), std::string::npos);
    // Either no pool exists, or the pool lends no connection.
    ASSERT_TRUE(PGDatabase() == nullptr || !PGDatabase()->GetConn());
    // The engine is destroyed and its logs removed, so the next case's log searches see only that
    // case's own lines.
    engine.reset();
    fs::remove_all(install.home + "logs");
  }
}

// The first line a client from `source` hears.
std::string Greeting(const std::string& source, uint16_t port) {
  TTcpSocket client;
  // Binding the client to a chosen loopback address makes the gateway see that address as the
  // client IP. A failed bind or connect gives "".
  if (!client.Bind(source, 0) || !client.Connect("127.0.0.1", port, 2000)) return "";
  return client.RecvLine(5000);
}

TEST_F(DBEngineTest, SessionsAreCheckedAgainstTheListsFromTheStartAndFollowTheDatabase) {
  install.UseManagedDatabase();
  TSmtpSink sink(FreeTcpPort());
  const uint16_t port = FreeTcpPort();
  SetListener(install, port, sink.port);
  auto engine = Start();
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  TListStore& lists = *engine->ListStore;

  // A bad network with one good address inside it.
  ASSERT_TRUE(lists.AddIPToList("127.0.0.0", "127.0.0.255", "", "127.0.0.0/24", "test", false));
  ASSERT_TRUE(lists.AddIPToList("127.0.0.1", "127.0.0.1", "", "127.0.0.1", "", true));
  // rfind(x, 0) == 0 is a starts-with test on the first line.
  EXPECT_EQ(Greeting("127.0.0.2", port).rfind("554 Your IP address is blocked", 0), 0u);
  EXPECT_EQ(Greeting("127.0.0.1", port).rfind("220", 0), 0u);
  EXPECT_EQ(RunSwaks(port, "--from a@example.org --to b@example.net --body hi").status, 0);
  // An entry that expired blocks nothing.
  ASSERT_TRUE(lists.AddIPToList("127.0.1.0", "127.0.1.255", "2001-01-01 00:00:00", "", "", false));
  EXPECT_EQ(Greeting("127.0.1.1", port).rfind("220", 0), 0u);

  // A row put in by hand (psql, another gateway) blocks within seconds.
  {
    TPGConnGuard conn = PGDatabase()->GetConn();
    ASSERT_TRUE(conn);
    // The row goes straight into ip_list, bypassing ListStore, with the address in the integer
    // form ParseIpv4 gives. Blocking must follow within 10 s, checked every 500 ms.
    ASSERT_TRUE(conn->Query("INSERT INTO ip_list (ip_from, ip_to, is_good) VALUES ($1, $1, false)",
                            {std::to_string(*ParseIpv4("127.0.2.9"))}));
  }
  EXPECT_TRUE(
      WaitUntil([&] { return Greeting("127.0.2.9", port).rfind("554", 0) == 0; }, 10s, 500ms));
  engine->Stop();
  engine.reset();

  // A second start has the lists loaded before its first session.
  engine = Start();
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  EXPECT_EQ(Greeting("127.0.0.3", port).rfind("554", 0), 0u);
}

#ifdef CORVANE_HAVE_PHP
TEST_F(DBEngineTest, ScriptsAddToTheListsAndTheNextSessionIsRefused) {
  install.UseManagedDatabase();
  TSmtpSink sink(FreeTcpPort());
  const uint16_t port = FreeTcpPort();
  SetListener(install, port, sink.port);
  const std::string data = install.home + "data/";
  fs::create_directories(data);
  // The script acts only for client 127.0.3.1. It writes the result of each call to done.txt: two
  // successful adds, three rejected addresses caught as CvException messages, and a lookup padded
  // with spaces and using mixed case.
  WriteText(data + "on_connect.php", R"(<?php
if ($CV_SESSION['client_ip'] === '127.0.3.1') {
    $done = [];
    $done[] = json_encode(cv_add_ip_to_list('127.0.4.9/24', false, " it's bad "));
    $done[] = json_encode(cv_add_email_to_list('A@spam.example, ,b@spam.example', false, 'spam', 60));
    foreach (['127.0.0.300', '127.0.0.1/33', 'x/24'] as $bad) {
        try {
            cv_add_ip_to_list($bad, false);
            $done[] = 'no error';
        } catch (CvException $e) {
            $done[] = $e->getMessage();
        }
    }
    $r = cv_email_in_list(' b@Spam.example ');
    $done[] = json_encode([$r['in_list'], $r['is_good'], $r['reason'], $r['email']]);
    file_put_contents(CV_DATA_PATH . 'done.txt', implode("\n", $done));
}
)");
  auto engine = Start();
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  // The list cache must be loaded before the scripted session, or the script's lookup could miss
  // the entries it just added.
  ASSERT_TRUE(WaitUntil([&] { return engine->ListStore->Cache()->Loaded(); }));

  EXPECT_EQ(Greeting("127.0.3.1", port).rfind("220", 0), 0u);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(data + "done.txt"); }));
  // The lookup result shows the address trimmed and lowercased, found as a bad entry with the
  // reason "spam".
  EXPECT_EQ(ReadText(data + "done.txt"),
            "true\ntrue\nInvalid IP address '127.0.0.300'\nInvalid CIDR mask '127.0.0.1/33'\n"
            "Invalid IP address or CIDR mask 'x/24'\n[true,false,\"spam\",\"b@spam.example\"]");
  // Rejected calls are also written to cv_error.log, with the function name and the client IP.
  const std::string diagnostic = ReadText(install.home + "logs/cv_error.log");
  EXPECT_NE(diagnostic.find("cv_add_ip_to_list\r\n"), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find("ClientIP: 127.0.3.1\r\n"), std::string::npos) << diagnostic;

  // The range the script added refuses the next session from it at once.
  EXPECT_EQ(Greeting("127.0.4.200", port).rfind("554", 0), 0u);
  EXPECT_EQ(engine->ListStore->LookupIP("127.0.4.1").reason, "it's bad");
  const TEmailRec a = engine->ListStore->LookupEmail("a@spam.example");
  EXPECT_TRUE(a.found && !a.is_good);
  const auto expiry = ParseListTime(a.expire);
  ASSERT_TRUE(expiry);
  const auto inAnHour =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 3600;
  // The 60 given to cv_add_email_to_list yields an expiry about 3600 s later, with 120 s of slack.
  EXPECT_NEAR(static_cast<double>(*expiry), static_cast<double>(inAnHour), 120);
}

TEST_F(DBEngineTest, BadSendersAreRefusedUnlessAGoodEntryHoldsTheAddress) {
  install.UseManagedDatabase();
  TSmtpSink sink(FreeTcpPort());
  const uint16_t port = FreeTcpPort();
  SetListener(install, port, sink.port);
  const std::string data = install.home + "data/";
  fs::create_directories(data);
  WriteText(data + "filters.xml",
            "<filters><filter cid=\"lists\" fid=\"bad_senders\" name=\"\" active=\"1\" "
            "sndr=\"all\" rcpt=\"all\" listeners=\"all\"/></filters>");
  WriteText(install.home + "rebuild.txt", "");
  auto engine = Start();
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  // A wildcard bad entry covers the whole domain, and a good entry covers one address in it. The
  // good entry wins for friend@, as the second send below shows.
  ASSERT_TRUE(engine->ListStore->AddEmailToList("*@spam.example", "spam", "", false, false));
  ASSERT_TRUE(engine->ListStore->AddEmailToList("friend@spam.example", "", "", false, true));

  const TSwaksRun refused = RunSwaks(port, "--from other@spam.example --to b@example.net");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("550 5.7.1 Sender <other@spam.example> is blocked"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(RunSwaks(port, "--from friend@spam.example --to b@example.net").status, 0);
  EXPECT_EQ(RunSwaks(port, "--from a@example.org --to b@example.net").status, 0);
}

TEST_F(DBEngineTest, SessionsMessagesCountersAndVirusesAreCountedInTheirHour) {
  install.UseManagedDatabase();
  TSmtpSink sink(FreeTcpPort());
  const uint16_t port = FreeTcpPort();
  SetListener(install, port, sink.port);
  const std::string data = install.home + "data/";
  // A folder under accounts makes corvane.test a local domain, so mail to it is counted per user.
  fs::create_directories(data + "accounts/corvane.test");  // our own domain
  // Senders starting with "spammer" are marked as spam for the statistics. Senders starting with
  // "virus" get a virus name and a 550 reply.
  WriteText(data + "on_message.php", R"(<?php
if (strpos($CV_SESSION['sender'], 'spammer') === 0) $CV_STATS['SPAM'] = true;
if (strpos($CV_SESSION['sender'], 'virus') === 0) {
    $CV_SESSION['virus'] = "Eicar-Test's";
    $CV_SESSION['reply'] = '550 5.7.1 Infected';
}
)");
  // swaks ends the text with CR LF before the final dot.
  const std::string message = "Subject: counted\r\n\r\nOne line.";
  WriteText(install.root / "message.eml", message);
  auto engine = Start();
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  ASSERT_TRUE(engine->Statistics);

  const std::string body = " --data " + (install.root / "message.eml");
  // Three messages go to the local user: one clean, one spam, one infected. Their status is not
  // checked, because the infected one is refused.
  for (const char* sender : {"someone", "spammer", "virus"}) {
    RunSwaks(port,
             std::string("--from ") + sender + "@outside.example --to user@corvane.test" + body);
  }
  // Mail between outside parties counts its session only.
  ASSERT_EQ(RunSwaks(port, "--from a@outside.example --to b@else.example" + body).status, 0);
  // Statistics are counted when a session ends, so the test waits for zero active sessions before
  // Flush writes them to the database.
  ASSERT_TRUE(WaitUntil([] { return ActiveSessions.load() == 0; }));  // counted when they end
  ASSERT_TRUE(engine->Statistics->Flush());

  TPGConnGuard conn = PGDatabase()->GetConn();
  ASSERT_TRUE(conn);
  // Slots of the factory counters: c0 Blocked, c2 Infected, c7 Spam. The
  // probe that found the listener open is a session that sent nothing.
  ASSERT_TRUE(conn->Query("SELECT country, count, c0, c2, c7 FROM stats_session"));
  ASSERT_TRUE(conn->FetchRow());
  EXPECT_EQ(conn->ValAsString(0), "N/A");
  // 5 sessions: the three to the local user, the one between outside parties, and the Accepts
  // probe.
  EXPECT_EQ(conn->ValAsInt(1), 5);
  EXPECT_EQ(conn->ValAsInt(2), 2);
  EXPECT_EQ(conn->ValAsInt(3), 1);
  EXPECT_EQ(conn->ValAsInt(4), 1);
  ASSERT_TRUE(
      conn->Query("SELECT \"domain\", \"user\", type, count, size, c0, c2, c7 FROM stats_msg"));
  ASSERT_EQ(conn->NumRows(), 1);
  ASSERT_TRUE(conn->FetchRow());
  EXPECT_EQ(conn->ValAsString(0) + " " + conn->ValAsString(1), "corvane.test user");
  EXPECT_EQ(conn->ValAsInt(2), 1);
  EXPECT_EQ(conn->ValAsInt(3), 3);
  // Each stored size is the message length plus the 2 bytes of CR LF that swaks adds, times 3
  // messages.
  EXPECT_EQ(conn->ValAsInt64(4), 3 * static_cast<int64_t>(message.size() + 2));
  // The three counters are packed into digits, so one check shows that each is exactly 1.
  EXPECT_EQ(conn->ValAsInt(5) * 100 + conn->ValAsInt(6) * 10 + conn->ValAsInt(7), 111);
  ASSERT_TRUE(conn->Query("SELECT virus, count FROM stats_infection"));
  ASSERT_TRUE(conn->FetchRow());
  EXPECT_EQ(conn->ValAsString(0) + " " + conn->ValAsString(1), "Eicar-Test's 1");

  // Switched off: nothing more is written, and the reports still read.
  {
    // StatsActive is changed under the config's write lock.
    TWriteGuard guard(engine->Config->Lock());
    engine->Config->StatsActive = false;
  }
  ASSERT_EQ(RunSwaks(port, "--from someone@outside.example --to user@corvane.test" + body).status,
            0);
  ASSERT_TRUE(WaitUntil([] { return ActiveSessions.load() == 0; }));
  ASSERT_TRUE(engine->Statistics->Flush());
  TStatsRequest request;
  request.type = "session";
  request.period = "day";
  request.date = ReadFirst(*conn, "SELECT to_char(date, 'YYYY-MM-DD') FROM stats_session");
  const TStatsReport report = engine->StatsReports->Report(request);
  ASSERT_NE(report.Numbers("overall"), nullptr);
  // The day's report still shows 5 sessions overall, so the session sent after switching off was
  // not counted.
  EXPECT_EQ(*report.Numbers("overall"), std::vector<int64_t>{5});
  EXPECT_EQ(*report.Texts("counters")->begin(), "Blocked");
}

TEST_F(DBEngineTest, AutoWhitelistPutsTheOutsideRecipientsOfOutgoingMailOnTheGoodList) {
  install.UseManagedDatabase();
  TSmtpSink sink(FreeTcpPort());
  const uint16_t port = FreeTcpPort();
  SetListener(install, port, sink.port);
  const std::string data = install.home + "data/";
  fs::create_directories(data + "accounts/corvane.test");  // our own domain
  // Turns on auto_whitelist for all traffic, with days=2 as the lifetime of each entry it adds.
  WriteText(data + "filters.xml",
            "<filters><filter cid=\"lists\" fid=\"auto_whitelist\" name=\"\" active=\"1\" "
            "sndr=\"all\" rcpt=\"all\" listeners=\"all\"><params><param id=\"days\" "
            "type=\"integer\" value=\"2\"/></params></filter></filters>");
  WriteText(install.home + "rebuild.txt", "");
  auto engine = Start();
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }));
  // The list cache must be loaded before mail is sent, so the whitelist entries land where
  // LookupEmail reads them.
  ASSERT_TRUE(WaitUntil([&] { return engine->ListStore->Cache()->Loaded(); }));

  // A local client sending for our own domain: outgoing mail.
  ASSERT_EQ(
      RunSwaks(port, "--from me@corvane.test --to friend@outside.example,colleague@corvane.test")
          .status,
      0);
  // Mail from outside whitelists nobody.
  ASSERT_EQ(RunSwaks(port, "--from stranger@else.example --to other@outside.example").status, 0);

  TListStore& lists = *engine->ListStore;
  const TEmailRec friendRec = lists.LookupEmail("friend@outside.example");
  ASSERT_TRUE(friendRec.found && friendRec.is_good);
  EXPECT_EQ(friendRec.reason, "auto-whitelist");
  const auto expiry = ParseListTime(friendRec.expire);
  ASSERT_TRUE(expiry);
  const auto inTwoDays =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 2 * 86400;
  // An expiry about 2 × 86400 s from now comes from days=2, allowing 120 s of slack.
  EXPECT_NEAR(static_cast<double>(*expiry), static_cast<double>(inTwoDays), 120);
  EXPECT_FALSE(lists.LookupEmail("colleague@corvane.test").found) << "our own are not listed";
  EXPECT_FALSE(lists.LookupEmail("other@outside.example").found);
}
#endif

}  // namespace
