// The good and bad lists on a real PostgreSQL server: what is stored comes
// back unchanged, the add rules hold, and the snapshot follows the database.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/config/cv_config.h"
#include "service/storage/list_store.h"
#include "tests/storage/pg_cluster.h"

namespace {

// One server for the cases of this program, with the shipped schema.
class ListStoreTest : public ::testing::Test {
 protected:
  // One server serves every test in the suite, with the schema built from the shipped sql.xml.
  static void SetUpTestSuite() {
    cluster = std::make_unique<TTestCluster>();
    TSQLConfig sql(std::string(CORVANE_RESOURCES_DIR) + "/sql.xml");
    ASSERT_TRUE(sql.Load());
    ASSERT_TRUE(PrepareDatabase(cluster->Settings(), SchemaFromConfig(sql)));
  }
  // Resetting runs the cluster's destructor, which stops the server.
  static void TearDownTestSuite() { cluster.reset(); }

  // Both tables are shared across tests because the cluster is static, so each test empties them.
  // The reload then brings the new store's snapshot in line with the empty tables before any
  // lookup.
  void SetUp() override {
    pool->SetReady(true);
    ASSERT_TRUE(pool->Exec("DELETE FROM email_list"));
    ASSERT_TRUE(pool->Exec("DELETE FROM ip_list"));
    ASSERT_TRUE(store.Cache()->Reload());
  }

  // Only the values in `params` are bound; the table name and the condition are spliced into the
  // SQL text. Returns 0 when no row matches.
  int64_t IdOf(const std::string& table, const std::string& where, const TPGParams& params) {
    TPGConnGuard conn = pool->GetConn();
    EXPECT_TRUE(conn->Query("SELECT id FROM " + table + " WHERE " + where, params));
    return conn->FetchRow() ? conn->ValAsInt64(0) : 0;
  }

  static std::unique_ptr<TTestCluster> cluster;
  // Each test gets its own pool. It reads cluster settings, so SetUpTestSuite must have run before
  // the fixture is built.
  std::shared_ptr<TPGDatabase> pool = std::make_shared<TPGDatabase>(cluster->Settings());
  // The store gets the pool through this callback rather than holding it directly.
  TListStore store{[this] { return pool; }};
  TCapturedLog log;
};
std::unique_ptr<TTestCluster> ListStoreTest::cluster;

// Quotes, backslashes, SQL-like text and "$n" placeholders must all come back byte for byte, both
// from the row and from the cache.
TEST_F(ListStoreTest, HostileTextsAreStoredAsTextAndComeBackUnchanged) {
  const std::string reasons[] = {"it's", "back\\slash", "\"quoted\"", "x'); DROP TABLE ip_list; --",
                                 "$1 and $2"};
  // The counter makes each address unique, so every add inserts a new row.
  int n = 0;
  for (const std::string& reason : reasons) {
    const std::string address = "o'brien" + std::to_string(n++) + "@ex\\ample.org";
    // Arguments are address, reason, expiry, renew and good list. This is a bad-list entry with no
    // expiry.
    ASSERT_TRUE(store.AddEmailToList(address, reason, "", false, false)) << reason;
    const int64_t id = IdOf("email_list", "email = $1", {address});
    const auto record = store.GetEmailRecord(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text, address);
    EXPECT_EQ(record->reason, reason);
    EXPECT_EQ(store.LookupEmail(address).reason, reason);
  }
  // 8-bit bytes that are not UTF-8 are read as Windows-1252, and the
  // address a session sends in that spelling finds its entry.
  ASSERT_TRUE(store.AddEmailToList("j\xf6rg@example.de", "gr\xfc\xdf", "", false, true));
  // A different case and a UTF-8 spelling of the stored raw byte still find the good entry.
  const TEmailRec found = store.LookupEmail("J\xc3\x96RG@example.de");
  EXPECT_TRUE(found.found && found.is_good);
  EXPECT_EQ(found.reason, "gr\xc3\xbc\xc3\x9f");
  // The bad-list text ends every entry with CRLF.
  EXPECT_NE(store.GetEmailListText(false).find("o'brien0@ex\\ample.org\r\n"), std::string::npos);

  // Arguments are from, to, expiry, the listed text, the reason and the good flag.
  ASSERT_TRUE(store.AddIPToList("10.1.0.0", "10.1.0.255", "", "x'); DROP TABLE ip_list; --",
                                "a \"reason\" \\", false));
  // The list text shows the stored text, not the range.
  EXPECT_EQ(store.GetIPListText(false), "x'); DROP TABLE ip_list; --\r\n");
  EXPECT_EQ(store.LookupIP("10.1.0.9").reason, "a \"reason\" \\");
}

// The rows run in order, and later rows rely on earlier ones. For example, "after it expired"
// inserts again only because the row before it was stored with an expiry in the past.
TEST_F(ListStoreTest, AddRulesRenewalPatternsExpiryAndBadInput) {
  const std::string later =
      FormatListTime(std::chrono::system_clock::now() + std::chrono::hours(48));
  const std::string past = "2001-01-01 00:00:00";
  struct {
    const char* what;
    std::function<bool()> add;
    bool inserted;
  } const cases[] = {
      {"first add", [&] { return store.AddEmailToList("A@X.org", "r", "", false, false); }, true},
      {"again, no renew", [&] { return store.AddEmailToList("a@x.org", "", later, false, false); },
       false},
      {"again, renew", [&] { return store.AddEmailToList("a@x.org", "new", later, true, false); },
       false},
      {"same, other list", [&] { return store.AddEmailToList("a@x.org", "", "", false, true); },
       true},
      {"pattern", [&] { return store.AddEmailToList("*@Spam.example", "", "", false, false); },
       true},
      {"same pattern", [&] { return store.AddEmailToList("*@spam.example", "", "", false, false); },
       true},
      {"expired entry", [&] { return store.AddEmailToList("old@x.org", "", past, false, false); },
       true},
      {"after it expired", [&] { return store.AddEmailToList("old@x.org", "", "", false, false); },
       true},
      {"too short", [&] { return store.AddEmailToList("a", "", "", false, false); }, false},
      {"too long",
       [&] { return store.AddEmailToList(std::string(321, 'a'), "", "", false, false); }, false},
      {"bad expiry", [&] { return store.AddEmailToList("e@x.org", "", "tomorrow", false, false); },
       false},
      {"bad address",
       [&] { return store.AddIPToList("10.0.0.1", "10.0.0.256", "", "", "", false); }, false},
      {"start above end",
       [&] { return store.AddIPToList("10.0.0.9", "10.0.0.1", "", "", "", false); }, false},
      {"range",
       [&] {
         return store.AddIPToList("10.0.0.0", "10.0.0.255", "", "10.0.0.0/24", std::string(40, 'r'),
                                  false);
       },
       true},
      {"same range", [&] { return store.AddIPToList("10.0.0.0", "10.0.0.255", "", "", "", false); },
       false},
  };
  // The return value says whether a new row was inserted. A repeat add returns false even when it
  // renews the existing row.
  for (const auto& c : cases) EXPECT_EQ(c.add(), c.inserted) << c.what;

  // The renew case replaced both the reason and the expiry of the bad-list row.
  const auto renewed =
      store.GetEmailRecord(IdOf("email_list", "email = 'a@x.org' AND NOT is_good", {}));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->expire, later);
  EXPECT_EQ(renewed->reason, "new");
  // The address is on both lists, and the lookup reports it as good.
  EXPECT_TRUE(store.LookupEmail("a@x.org").is_good) << "a good entry wins";
  EXPECT_TRUE(store.LookupEmail("other@spam.example").found);
  // The 40-character reason comes back cut to 32 characters.
  EXPECT_EQ(store.LookupIP("10.0.0.7").reason, std::string(32, 'r')) << "cut to its column";

  // An update cuts as an add does, instead of failing on a long reason.
  const int64_t id = IdOf("email_list", "email = 'a@x.org' AND is_good", {});
  // The arguments are id, new address, good, reason and expiry. The 33-character reason is stored
  // as its first 32 characters.
  EXPECT_TRUE(store.UpdateEmail(id, "b@x.org", true, std::string(33, 'u'), ""));
  EXPECT_TRUE(store.LookupEmail("b@x.org").is_good);
  EXPECT_EQ(store.GetEmailRecord(id)->reason, std::string(32, 'u'));
  EXPECT_FALSE(store.UpdateIP(12345678, 1, 2, true, "", "", "")) << "no such row";
  // A range whose start (5) is above its end (4) is refused.
  EXPECT_FALSE(store.UpdateIP(id, 5, 4, true, "", "", ""));
}

TEST_F(ListStoreTest, TheSnapshotFollowsOutsideChangesAndOutlivesTheServer) {
  ASSERT_TRUE(store.AddIPToList("10.9.0.0", "10.9.0.255", "", "10.9.0.0/24", "", false));
  // A row inserted elsewhere shows after the refresher's next probe.
  ASSERT_TRUE(
      pool->Exec("INSERT INTO ip_list (ip_from, ip_to, is_good, str) VALUES ($1, $1, "
                 "false, 'by hand')",
                 {std::to_string(*ParseIpv4("192.0.2.7"))}));
  // Not visible until the refresher probes.
  EXPECT_FALSE(store.LookupIP("192.0.2.7").found);
  store.Cache()->Refresh();
  // The lookup's ip field holds the row's listed text.
  EXPECT_EQ(store.LookupIP("192.0.2.7").ip, "by hand");
  // Deleted and cleared rows leave at once.
  ASSERT_TRUE(store.DeleteIP(IdOf("ip_list", "str = 'by hand'", {})));
  EXPECT_FALSE(store.LookupIP("192.0.2.7").found);

  // With the server stopped, lookups still answer from the last snapshot, adds fail, and a refresh
  // keeps that snapshot.
  cluster->Stop();
  EXPECT_TRUE(store.LookupIP("10.9.0.1").found) << "the last snapshot goes on answering";
  EXPECT_FALSE(store.AddIPToList("10.8.0.1", "10.8.0.1", "", "", "", false));
  store.Cache()->Refresh();
  EXPECT_TRUE(store.LookupIP("10.9.0.1").found);

  cluster->Start();
  // Probe brings the pool back to use after the restart, before adding again.
  ASSERT_TRUE(pool->Probe());
  EXPECT_TRUE(store.AddIPToList("10.8.0.1", "10.8.0.1", "", "", "", false));
  EXPECT_TRUE(store.LookupIP("10.8.0.1").found);
  // Clearing the bad IP list empties the snapshot too, with no refresh.
  EXPECT_TRUE(store.ClearIPList(false));
  EXPECT_FALSE(store.LookupIP("10.9.0.1").found);
}

}  // namespace
