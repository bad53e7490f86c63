/*
 * Exercises the PostgreSQL layer against one private test server, which the suite starts once and
 * prepares with the schema from the shipped sql.xml. Plain TPGConnection objects check schema
 * preparation, parameter binding, typed reads from results and which errors get logged. Pools
 * built by NewPool check reconnecting after a restart, the down state during an outage, waiting
 * while every connection is lent, and rollback through TPGTransaction and the connection guard.
 * The last case starts its own TCP server and prepares it from two threads at once. Cases share
 * the server and its tables, so rows one case inserts are still there for the cases that run after
 * it.
 */
#include "service/storage/pg_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "service/config/companion_configs.h"
#include "service/storage/db_engine.h"
#include "tests/storage/pg_cluster.h"

namespace {

using namespace std::chrono_literals;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
// void. A failed load therefore marks the case failed, but the schema is still built and returned.
TDBSchema ShippedSchema() {
  TSQLConfig sql(std::string(CORVANE_RESOURCES_DIR) + "/sql.xml");
  EXPECT_TRUE(sql.Load());
  return SchemaFromConfig(sql);
}

// Collects column 0 of every row into a set, so callers compare names without depending on row
// order. Duplicate names collapse into one entry.
std::set<std::string> Names(TPGConnection& conn, const std::string& sql) {
  std::set<std::string> names;
  EXPECT_TRUE(conn.Query(sql));
  while (conn.FetchRow()) names.insert(conn.ValAsString(0));
  return names;
}

// Stops at the first captured line whose text satisfies pred. It returns false when the log is
// empty.
template <class Pred>
bool AnyLine(const TCapturedLog& log, Pred pred) {
  for (const auto& line : log.Lines()) {
    if (pred(line.text)) return true;
  }
  return false;
}

// One server for the cases of this program, prepared with the shipped schema.
class PGDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept in a static raw pointer so every case reuses the one server. TearDownTestSuite deletes
    // it and resets the pointer.
    cluster = new TTestCluster();
    ASSERT_TRUE(PrepareDatabase(cluster->Settings(), ShippedSchema()));
  }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }

  // Each case gets a fresh pool on the shared server, so its connection count and down state start
  // clean. The pool is marked ready before GetConn is used.
  std::shared_ptr<TPGDatabase> NewPool() {
    auto pool = std::make_shared<TPGDatabase>(cluster->Settings());
    pool->SetReady(true);
    return pool;
  }

  static TTestCluster* cluster;
  // Captures log lines for the current case. Cases clear it right before the step whose logging
  // they check.
  TCapturedLog log;
};
TTestCluster* PGDatabaseTest::cluster = nullptr;

// Preparation must create exactly the schema's public tables and idx_ indexes. A second run must
// log nothing and keep existing rows, and a third run must widen a column that was narrowed.
TEST_F(PGDatabaseTest, PreparationMakesExactlyTheSchemaAndARepeatChangesNothing) {
  const TDBSchema schema = ShippedSchema();
  TPGConnection conn(cluster->Settings(), true);
  ASSERT_TRUE(conn.Connect());
  std::set<std::string> tables, indexes;
  for (const auto& [name, sql] : schema.tables) tables.insert(name);
  for (const auto& [name, sql] : schema.indexes) indexes.insert(name);
  EXPECT_EQ(Names(conn,
                  "SELECT table_name FROM information_schema.tables "
                  "WHERE table_schema = 'public'"),
            tables);
  // LIKE treats an underscore as a one-character wildcard, so it is escaped with a backslash,
  // which the C++ literal has to write twice.
  EXPECT_EQ(Names(conn,
                  "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' "
                  "AND indexname LIKE 'idx\\_%'"),
            indexes);
  // This row must survive the repeat, which shows that preparing again neither drops nor recreates
  // the table.
  ASSERT_TRUE(conn.Query("INSERT INTO ip_list (ip_from, ip_to, is_good) VALUES (1, 2, true)"));

  log.Clear();
  ASSERT_TRUE(PrepareDatabase(cluster->Settings(), schema));
  // gtest only evaluates the streamed message when the check fails, so front() is only reached
  // when a line exists.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front().text;
  ASSERT_TRUE(conn.Query("SELECT COUNT(*) FROM ip_list"));
  ASSERT_TRUE(conn.FetchRow());
  EXPECT_EQ(conn.ValAsInt(0), 1) << "rows stay";

  // A narrower column from an older schema is widened.
  ASSERT_TRUE(conn.Query("ALTER TABLE quarantine ALTER COLUMN \"sid\" TYPE varchar(8)"));
  // The column was set to varchar(8) just above, and this preparation must bring it back to 16.
  ASSERT_TRUE(PrepareDatabase(cluster->Settings(), schema));
  ASSERT_TRUE(
      conn.Query("SELECT character_maximum_length FROM information_schema.columns "
                 "WHERE table_name = 'quarantine' AND column_name = 'sid'"));
  ASSERT_TRUE(conn.FetchRow());
  EXPECT_EQ(conn.ValAsInt(0), 16);
}

TEST_F(PGDatabaseTest, CommandsQueriesAndErrors) {
  TPGConnection conn(cluster->Settings(), true);
  ASSERT_TRUE(conn.Connect());
  // A std::nullopt parameter is sent as SQL NULL, so the NOT NULL reason column rejects the row
  // and Query returns false.
  ASSERT_TRUE(conn.Query("INSERT INTO email_list (email, is_good, reason) VALUES ($1, $2, $3)",
                         {"a@example.org", "t", std::nullopt}) == false)
      << "reason is NOT NULL";
  // rfind(text, 0) == 0 is a starts-with test. The line must begin with the prefix and the
  // statement, and it must carry the server's "null value" message.
  EXPECT_TRUE(AnyLine(log, [](const std::string& t) {
    return t.rfind("!DBError: Query failed: INSERT INTO email_list", 0) == 0 &&
           t.find("null value") != std::string::npos;
  }));

  EXPECT_TRUE(conn.Query("INSERT INTO email_list (email, is_good) VALUES ($1, true), ($2, false)",
                         {"a@example.org", "b@example.org"}));
  // A command leaves no rows to fetch, and AffectedRows counts both inserted rows.
  EXPECT_FALSE(conn.FetchRow()) << "a command has no rows";
  EXPECT_EQ(conn.AffectedRows(), 2);

  ASSERT_TRUE(conn.Query("SELECT email, is_good, hits, reason FROM email_list ORDER BY email"));
  EXPECT_EQ(conn.NumRows(), 2);
  ASSERT_TRUE(conn.FetchRow());
  EXPECT_EQ(conn.ValAsString(0), "a@example.org");
  EXPECT_TRUE(conn.ValAsBool(1));
  EXPECT_EQ(conn.ValAsInt64(2), 0);
  // Reading non-numeric text as an int yields 0 instead of failing.
  EXPECT_EQ(conn.ValAsInt(0), 0) << "not a number";
  ASSERT_TRUE(conn.FetchRow());
  EXPECT_FALSE(conn.ValAsBool(1));
  EXPECT_FALSE(conn.FetchRow());

  log.Clear();
  // The duplicate-table error is still available through LastError, but it is kept out of the log.
  EXPECT_FALSE(conn.Query("CREATE TABLE ip_list (x integer)"));
  EXPECT_NE(conn.LastError().find("already exists"), std::string::npos);
  EXPECT_TRUE(log.Lines().empty()) << "\"already exists\" is not logged";
  // An empty statement counts as a failure and is logged, unlike the "already exists" case above.
  EXPECT_FALSE(conn.Query(""));
  EXPECT_FALSE(log.Lines().empty()) << "an empty statement is a failure";
}

// Each input is bound as $1 and must come back unchanged, whether it holds quotes, backslashes,
// placeholder-like text, an injection attempt or 300 characters. Only the 8-bit case expects other
// bytes back.
TEST_F(PGDatabaseTest, ParametersComeBackUnchanged) {
  TPGConnection conn(cluster->Settings(), true);
  ASSERT_TRUE(conn.Connect());
  const struct {
    TPGParam in;
    std::string out;
  } cases[] = {
      {"it's", "it's"},
      {"back\\slash \\' \\\\", "back\\slash \\' \\\\"},
      {"$1 $2 ?", "$1 $2 ?"},
      {"x'; DROP TABLE ip_list; --", "x'; DROP TABLE ip_list; --"},
      {"\xC3\xBC\xC3\xA9\xE2\x82\xAC \xF0\x9F\x93\xA7",
       "\xC3\xBC\xC3\xA9\xE2\x82\xAC \xF0\x9F\x93\xA7"},
      {"M\xFCller \x80", "M\xC3\xBCller \xE2\x82\xAC"},  // 8-bit bytes of a session
      {std::string(300, 'x'), std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    // *c.in reads the optional parameter so it can be printed when the query fails.
    ASSERT_TRUE(conn.Query("SELECT $1::text, length($1::text)", {c.in})) << *c.in;
    ASSERT_TRUE(conn.FetchRow());
    EXPECT_EQ(conn.ValAsString(0), c.out);
  }
  ASSERT_TRUE(conn.Query("SELECT $1::text IS NULL", {std::nullopt}));
  ASSERT_TRUE(conn.FetchRow());
  EXPECT_TRUE(conn.ValAsBool(0));
  // The DROP TABLE inside the parameter was treated as data, so ip_list is still there.
  EXPECT_TRUE(conn.Query("SELECT COUNT(*) FROM ip_list")) << "the table is still there";
  // QuoteIdentifier wraps the name in double quotes and doubles each embedded double quote.
  EXPECT_EQ(conn.QuoteIdentifier("we\"ird name"), "\"we\"\"ird name\"");
}

// A pooled connection that sat idle across a restart still looks usable. Its first query finds the
// break, reconnects, runs the statement and logs both steps, and the pool is not marked down.
TEST_F(PGDatabaseTest, AServerRestartedBetweenStatementsIsReconnectedAndTheStatementRuns) {
  auto pool = NewPool();
  {
    TPGConnGuard conn = pool->GetConn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Query("SELECT 1"));
  }
  cluster->Restart();
  log.Clear();
  TPGConnGuard conn = pool->GetConn();
  ASSERT_TRUE(conn) << "the idle connection does not know yet";
  ASSERT_TRUE(conn->Query("SELECT $1::int + 1", {"41"}));
  ASSERT_TRUE(conn->FetchRow());
  EXPECT_EQ(conn->ValAsInt(0), 42);
  EXPECT_TRUE(log.Has(TLogKind::Info, "Reconnecting..."));
  EXPECT_TRUE(log.Has(TLogKind::Info, "Reconnected successfully"));
  EXPECT_FALSE(pool->IsDown());
}

TEST_F(PGDatabaseTest, AnOutageMarksTheServerDownUntilAProbeReachesIt) {
  auto pool = NewPool();
  { ASSERT_TRUE(pool->GetConn()); }
  cluster->Stop();
  {
    TPGConnGuard conn = pool->GetConn();
    ASSERT_TRUE(conn) << "lent before anyone noticed";
    // This first failing query is what tells the pool that the server is down.
    EXPECT_FALSE(conn->Query("SELECT 1"));
  }
  EXPECT_TRUE(pool->IsDown());
  // When the guard hands back the broken connection, the pool keeps no connection at all.
  EXPECT_EQ(pool->ConnCount(), 0) << "broken and idle connections are discarded";
  // Callers during the outage get no connection, and at once.
  const auto before = std::chrono::steady_clock::now();
  // While the pool is down, each call returns an empty guard without trying to connect.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(pool->GetConn());
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The one-second bound is only checked in builds without thread or address sanitizer.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
#else
  (void)before;
#endif
  // A probe fails while the server is still stopped, and the pool stays down.
  EXPECT_FALSE(pool->Probe());
  const auto outageLines = [&] {
    int n = 0;
    for (const auto& line : log.Lines()) n += line.text.rfind("!DBError: Can't connect", 0) == 0;
    return n;
  };
  // Only one can't-connect line may appear across the failed query, the 100 refused calls and the
  // failed probe.
  EXPECT_EQ(outageLines(), 1) << "the outage is logged when it begins, not per caller";

  cluster->Start();
  log.Clear();
  // A successful probe clears the down state and logs the reconnection, and after that GetConn
  // lends again.
  EXPECT_TRUE(pool->Probe());
  EXPECT_TRUE(log.Has(TLogKind::Info, "Reconnected successfully"));
  TPGConnGuard conn = pool->GetConn();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->Query("SELECT 1"));
}

// Lends kMaxConnections connections, then shows that a bounded wait comes back empty. A thread
// with an unbounded wait then gets a returned connection, and the pool does not grow.
TEST_F(PGDatabaseTest, WithAllConnectionsLentTheNextCallerWaitsForOneToComeBack) {
  auto pool = NewPool();
  std::vector<TPGConnGuard> lent;
  for (int i = 0; i < TPGDatabase::kMaxConnections; ++i) {
    lent.push_back(pool->GetConn());
    ASSERT_TRUE(lent.back()) << i;
  }
  EXPECT_EQ(pool->ConnCount(), TPGDatabase::kMaxConnections);
  // With nothing free, a call with a 100 ms timeout gives up and returns an empty guard.
  EXPECT_FALSE(pool->GetConn(100ms)) << "a bounded wait ends empty";

  std::atomic<bool> got{false};
  // GetConn without a timeout blocks. got only becomes true once a connection arrives and a query
  // runs on it.
  std::thread waiter([&] {
    TPGConnGuard conn = pool->GetConn();
    got = conn && conn->Query("SELECT 1");
  });
  // 200 ms gives the waiter time to block, and it must still have nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got) << "still waiting";
  // Destroying the last guard returns its connection, which wakes the waiter.
  lent.pop_back();  // hands one back
  waiter.join();
  EXPECT_TRUE(got);
  // The waiter reused the returned connection, so the count stays at the maximum.
  EXPECT_EQ(pool->ConnCount(), TPGDatabase::kMaxConnections);
}

TEST_F(PGDatabaseTest, TransactionsRollBackUnlessCommittedAndNeverReachTheNextBorrower) {
  auto pool = NewPool();
  // Borrows its own connection for each count, so it only sees committed rows.
  const auto count = [&] {
    TPGConnGuard conn = pool->GetConn();
    EXPECT_TRUE(conn->Query("SELECT COUNT(*) FROM history"));
    EXPECT_TRUE(conn->FetchRow());
    return conn->ValAsInt(0);
  };
  const std::string insert = "INSERT INTO history (uid, sid, dt) VALUES (1, $1, now())";
  {
    TPGConnGuard conn = pool->GetConn();
    // The guard and tx leave scope without Commit, so the insert is rolled back.
    TPGTransaction tx(*conn);
    ASSERT_TRUE(tx.Begun());
    ASSERT_TRUE(conn->Query(insert, {"rolled-back"}));
  }
  EXPECT_EQ(count(), 0);
  {
    TPGConnGuard conn = pool->GetConn();
    TPGTransaction tx(*conn);
    ASSERT_TRUE(conn->Query(insert, {"committed"}));
    EXPECT_TRUE(tx.Commit());
  }
  EXPECT_EQ(count(), 1);
  {
    TPGConnGuard conn = pool->GetConn();
    TPGTransaction tx(*conn);
    EXPECT_FALSE(conn->Query("INSERT INTO history (uid) VALUES (1)"));  // fails: sid NOT NULL
    // Once a statement has failed, the transaction is aborted, and Commit reports false.
    EXPECT_FALSE(tx.Commit()) << "a failed transaction does not commit";
  }
  {
    // A borrower that leaves a transaction open: the guard rolls it back.
    TPGConnGuard conn = pool->GetConn();
    // A raw BEGIN bypasses TPGTransaction, so only the guard's return path can roll it back.
    ASSERT_TRUE(conn->Query("BEGIN"));
    ASSERT_TRUE(conn->Query(insert, {"left-open"}));
  }
  TPGConnGuard next = pool->GetConn();
  EXPECT_FALSE(next->InTransaction());
  // Hands the connection back before count() borrows one.
  next.Release();
  // Only the committed row remains: the failed insert and the transaction left open were both
  // rolled back.
  EXPECT_EQ(count(), 1);
}

// After a restart in the middle of a transaction, the next statement fails instead of reconnecting
// and running on its own, because the earlier insert went away with the server's session.
TEST_F(PGDatabaseTest, AStatementInsideATransactionIsNotRepeatedAfterTheServerWentAway) {
  auto pool = NewPool();
  TPGConnGuard conn = pool->GetConn();
  TPGTransaction tx(*conn);
  ASSERT_TRUE(conn->Query("INSERT INTO history (uid, sid, dt) VALUES (7, 'a', now())"));
  cluster->Restart();
  log.Clear();
  EXPECT_FALSE(conn->Query("INSERT INTO history (uid, sid, dt) VALUES (7, 'b', now())"));
  // No reconnect is tried inside a transaction.
  EXPECT_FALSE(log.Has(TLogKind::Info, "Reconnecting..."));
  EXPECT_FALSE(tx.Commit()) << "the caller retries the whole batch";
  conn.Release();
  TPGConnGuard again = pool->GetConn();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Query("SELECT COUNT(*) FROM history WHERE uid = 7"));
  ASSERT_TRUE(again->FetchRow());
  // Neither insert for uid 7 survived.
  EXPECT_EQ(again->ValAsInt(0), 0);
}

// Runs on its own TCP server. Two threads prepare the same database at once, using a password and
// a database name that a pasted connection string would split, and both runs must succeed without
// a DBError line.
TEST(PGExternalServerTest, TwoGatewaysPrepareOneServerAtOnce) {
  TTestCluster cluster(/*tcp=*/true);
  // A password that a connection string made by pasting would break on.
  const std::string password = "p w'd\\ x=1 host=evil";
  {
    TPGConnection admin(cluster.Settings("postgres"), true);
    ASSERT_TRUE(admin.Connect());
    // The quote is doubled inside the SQL literal. With the server's standard_conforming_strings
    // the backslash stays as written, so the stored password equals password.
    ASSERT_TRUE(
        admin.Query("ALTER USER postgres PASSWORD " + std::string("'p w''d\\ x=1 host=evil'")));
  }
  TPGSettings external;
  external.host = "127.0.0.1";
  external.port = cluster.port;
  external.password = password;
  // The space in the name, like those in the password, must survive into the connection.
  external.dbName = "shared db";
  const TDBSchema schema = ShippedSchema();
  TCapturedLog log;
  std::atomic<int> prepared{0};
  std::vector<std::thread> gateways;
  for (int i = 0; i < 2; ++i) {
    // Each thread adds 1 only when its PrepareDatabase succeeds.
    gateways.emplace_back([&] { prepared += PrepareDatabase(external, schema) ? 1 : 0; });
  }
  for (auto& gateway : gateways) gateway.join();
  EXPECT_EQ(prepared, 2);
  EXPECT_FALSE(AnyLine(log, [](const std::string& t) { return t.rfind("!DBError", 0) == 0; }))
      << log.Lines().front().text;
  TPGConnection conn(external, true);
  ASSERT_TRUE(conn.Connect());
  EXPECT_EQ(Names(conn,
                  "SELECT table_name FROM information_schema.tables "
                  "WHERE table_schema = 'public'")
                .size(),
            schema.tables.size());
  // A wrong password must be refused, which shows the password setting is actually sent.
  external.password = "wrong";
  TPGConnection refused(external, true);
  EXPECT_FALSE(refused.Connect());
}

}  // namespace
