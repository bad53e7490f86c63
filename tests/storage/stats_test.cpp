// Statistics on a real PostgreSQL server: counts aggregated in memory reach
// their hour's row exactly once, through outages and restarts, and the
// reports read them back with hostile requests changing nothing.
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/config/cv_config.h"
#include "service/storage/db_engine.h"
#include "service/storage/stats_recorder.h"
#include "service/storage/stats_reports.h"
#include "tests/storage/pg_cluster.h"

namespace {

using namespace std::chrono_literals;
using TTime = std::chrono::system_clock::time_point;

// Turns local calendar fields into a time point, so the cases can name exact local hours.
TTime LocalTime(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies, so the given wall-clock hour is kept as
  // it is.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Blocked, Spam and Infected take slots 0, 1 and 2 in that order, so they land in c0, c1 and c2.
// Rows expire 30 days after their event.
TStatsSettings ThreeCounters() {
  TStatsSettings settings;
  settings.expirationDays = 30;
  settings.featureCount = 3;
  settings.counters = {"Blocked", "Spam", "Infected"};
  for (int slot = 0; slot < 3; ++slot) settings.slots.emplace(settings.counters[slot], slot);
  return settings;
}

class StatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = std::make_unique<TTestCluster>();
    TSQLConfig sql(std::string(CORVANE_RESOURCES_DIR) + "/sql.xml");
    ASSERT_TRUE(sql.Load());
    ASSERT_TRUE(PrepareDatabase(cluster->Settings(), SchemaFromConfig(sql)));
  }
  static void TearDownTestSuite() { cluster.reset(); }

  // Empties the three stats tables before each case. The pool is marked ready first because Exec
  // runs on it.
  void SetUp() override {
    pool->SetReady(true);
    for (const char* table : {"stats_session", "stats_msg", "stats_infection"})
      ASSERT_TRUE(pool->Exec(std::string("DELETE FROM ") + table));
  }

  // The recorder reaches the pool through a callback that returns null while database is false,
  // and it reads time from the fixture's now. Cases therefore control availability and the clock
  // by assigning those fields. maxKeys bounds how many keys may wait in memory.
  std::unique_ptr<TStatsRecorder> NewRecorder(size_t maxKeys = TStatsRecorder::kMaxKeys) {
    return std::make_unique<TStatsRecorder>([this] { return database ? pool : nullptr; },
                                            [] { return ThreeCounters(); }, pending,
                                            [this] { return now; }, maxKeys);
  }

  // The first column of the first row, as text ("" without a row).
  std::string Value(const std::string& sql, const TPGParams& params = {}) {
    // A failed connection or query is reported as a nonfatal failure and yields "".
    TPGConnGuard conn = pool->GetConn();
    EXPECT_TRUE(conn && conn->Query(sql, params)) << sql;
    return conn && conn->FetchRow() ? conn->ValAsString(0) : "";
  }

  // A server that went away and came back: the pool learns it as the
  // database engine's watcher would.
  void RestartServer() {
    cluster->Start();
    // Polls Probe for up to 10 s so that the pool leaves its down state before the next flush.
    ASSERT_TRUE(WaitUntil([&] { return pool->Probe(); }, 10s));
  }

  static std::unique_ptr<TTestCluster> cluster;
  // Built from the static cluster, which SetUpTestSuite creates before gtest constructs any
  // fixture object.
  std::shared_ptr<TPGDatabase> pool = std::make_shared<TPGDatabase>(cluster->Settings());
  bool database = true;
  // The flush clock starts at 2024-03-10 12:00 local time. Events carry their own timestamps.
  TTime now = LocalTime(2024, 3, 10, 12);
  TTempDir dir;
  // Declared after dir, so the temporary folder exists when this path is formed.
  std::string pending = dir / "stats.pending";
  // Reports read through the same pool and counter names that the recorder uses.
  TStatsReports reports{[this] { return pool; }, [] { return ThreeCounters(); }};
  TCapturedLog log;
};
std::unique_ptr<TTestCluster> StatsTest::cluster;

TEST_F(StatsTest, TheFirstCountsOfAnHourMakeItsRowAndLaterOnesAddToIt) {
  auto recorder = NewRecorder();
  const TTime start = LocalTime(2024, 3, 10, 9, 15);
  recorder->CountSession("DE", {"SPAM", "unknown"}, start);
  recorder->CountSession("DE", {}, start + 10min);  // no configured name: the count alone
  // A size above 2^31 shows that volume is summed in 64 bits: 3,000,000,000 + 5 gives 3000000005.
  recorder->CountMessage("Bob@Example.ORG", 1, start, {"spam", "Blocked"}, 3'000'000'000LL);
  recorder->CountMessage("bob@example.org", 1, start, {}, 5);
  recorder->CountMessage("postmaster", 2, start, {}, 7);
  recorder->CountInfection("a@b@example.org", 1, start, "Eicar-Test");
  ASSERT_TRUE(recorder->Flush());

  // expire is the first event plus 30 days, so 09:15 on March 10 becomes 09:15 on April 9. The
  // count is 2, and c1 is 1 because SPAM matches Spam regardless of case, while the unknown name
  // is ignored.
  EXPECT_EQ(Value("SELECT count || '/' || c0 || '/' || c1 || '/' || c2 || ' ' || "
                  "to_char(expire, 'YYYY-MM-DD HH24:MI') FROM stats_session WHERE date = "
                  "'2024-03-10' AND hour = 9 AND country = 'DE'"),
            "2/0/1/0 2024-04-09 09:15");
  // The two addresses differ only in case, and they merge into one row for user bob at
  // example.org.
  EXPECT_EQ(Value("SELECT count || '/' || size || '/' || c0 || '/' || c1 FROM stats_msg WHERE "
                  "\"domain\" = 'example.org' AND \"user\" = 'bob' AND type = 1"),
            "2/3000000005/1/1");
  // An address without an @ keeps all of its text as the user, with an empty domain.
  EXPECT_EQ(Value("SELECT count || '/' || size FROM stats_msg WHERE \"domain\" = '' AND \"user\" "
                  "= 'postmaster' AND type = 2"),
            "1/7");
  // The address is split at its last @, so the user keeps the first @.
  EXPECT_EQ(Value("SELECT \"user\" || ' ' || \"domain\" || ' ' || virus FROM stats_infection"),
            "a@b example.org Eicar-Test");

  // The next flush adds to the same rows; an hour later makes a new one.
  recorder->CountSession("DE", {"Spam"}, start + 20min);
  recorder->CountSession("DE", {}, start + 1h);
  ASSERT_TRUE(recorder->Flush());
  // Hour 9 gains one session with Spam, reaching 3 sessions with 2 in c1. The session at 10:15
  // makes a new row for hour 10.
  EXPECT_EQ(Value("SELECT string_agg(hour || ':' || count || '/' || c1, ' ' ORDER BY hour) FROM "
                  "stats_session"),
            "9:3/2 10:1/0");
  EXPECT_EQ(recorder->WaitingKeys(), 0u);
}

// The event at 23:59:59 on December 31 is flushed after midnight but still goes to its own day and
// hour.
TEST_F(StatsTest, AnEventCountsOnTheDayAndHourItHappenedWhateverTheFlushTime) {
  auto recorder = NewRecorder();
  recorder->CountSession("FR", {}, LocalTime(2024, 12, 31, 23, 59, 59));
  now = LocalTime(2025, 1, 1, 0, 0, 5);
  ASSERT_TRUE(recorder->Flush());
  EXPECT_EQ(Value("SELECT date || ' ' || hour FROM stats_session"), "2024-12-31 23");
}

// Two rows already exist for the same key, holding 2 and 5. The flush adds its 3 to only one of
// them, so there are still 2 rows, which sum to 10.
TEST_F(StatsTest, RowsThatOtherGatewaysMadeForTheKeyAreAddedToOnceAndReportsSumThem) {
  const TTime start = LocalTime(2024, 3, 10, 8);
  for (int n : {2, 5}) {
    ASSERT_TRUE(
        pool->Exec("INSERT INTO stats_session (date, hour, country, count, expire) "
                   "VALUES ('2024-03-10', 8, 'US', $1, '2030-01-01')",
                   {std::to_string(n)}));
  }
  auto recorder = NewRecorder();
  for (int i = 0; i < 3; ++i) recorder->CountSession("US", {}, start);
  ASSERT_TRUE(recorder->Flush());
  EXPECT_EQ(Value("SELECT count(*) || ' ' || sum(count) FROM stats_session"), "2 10");
  // The day report adds both rows into the one entry for hour 8.
  const TStatsReport report = reports.Report({"session", "day", "2024-03-10"});
  ASSERT_NE(report.Numbers("overall"), nullptr);
  EXPECT_EQ(*report.Numbers("hours"), std::vector<int64_t>{8});
  EXPECT_EQ(*report.Numbers("overall"), std::vector<int64_t>{10});
}

TEST_F(StatsTest, AnOutageKeepsTheCountsAndAStopDuringItLeavesThemForTheNextStart) {
  auto recorder = NewRecorder();
  const TTime start = LocalTime(2024, 3, 10, 11);
  recorder->CountSession("IT", {}, start);
  ASSERT_TRUE(recorder->Flush());

  cluster->Stop();
  recorder->CountSession("IT", {"Spam"}, start);
  // With the server stopped, Flush fails but keeps the counts for the next try.
  EXPECT_FALSE(recorder->Flush());
  recorder->CountSession("IT", {}, start);  // merged with the deltas kept
  EXPECT_FALSE(recorder->Flush());
  RestartServer();
  ASSERT_TRUE(recorder->Flush());
  // 1 session flushed before the outage plus 2 during it gives 3. One of them counted Spam, and
  // each reached the row only once.
  EXPECT_EQ(Value("SELECT count || '/' || c1 FROM stats_session"), "3/1");

  // A stop while the server is away writes the pending file; the next start
  // flushes it once and removes it.
  cluster->Stop();
  recorder->CountMessage("x@example.org", 1, start, {"Blocked"}, 100);
  recorder->CountSession("IT", {}, start);
  // Stopping while the server is away writes the waiting counts to the pending file.
  recorder->Stop();
  recorder.reset();
  ASSERT_TRUE(std::filesystem::exists(pending));
  RestartServer();
  recorder = NewRecorder();
  recorder->Start(1h);
  ASSERT_TRUE(recorder->Flush());
  EXPECT_FALSE(std::filesystem::exists(pending));
  // 3 earlier sessions plus 1 from the pending file make 4. The Stop below does not write it a
  // second time.
  EXPECT_EQ(Value("SELECT count FROM stats_session"), "4");
  EXPECT_EQ(Value("SELECT count || '/' || size || '/' || c0 FROM stats_msg"), "1/100/1");
  recorder->Stop();
  EXPECT_EQ(Value("SELECT count FROM stats_session"), "4");
}

// A constraint makes the server refuse one message row, and the flush must still write the rest.
// Then, with no database, only a bounded number of new keys may wait.
TEST_F(StatsTest, ARefusedKeyIsDroppedAloneAndTheAggregateStaysBounded) {
  ASSERT_TRUE(
      pool->Exec("ALTER TABLE stats_msg ADD CONSTRAINT refuse_evil CHECK (\"user\" <> 'evil')"));
  constexpr size_t kBound = 50;
  auto recorder = NewRecorder(kBound);
  const TTime start = LocalTime(2024, 3, 10, 11);
  recorder->CountMessage("evil@example.org", 1, start, {}, 1);
  recorder->CountMessage("good@example.org", 1, start, {}, 1);
  recorder->CountSession("NL", {}, start);
  const bool flushed = recorder->Flush();
  // The constraint is dropped before the checks, so a failed check cannot leave the table refusing
  // rows in later cases.
  ASSERT_TRUE(pool->Exec("ALTER TABLE stats_msg DROP CONSTRAINT refuse_evil"));
  EXPECT_TRUE(flushed);
  EXPECT_EQ(Value("SELECT string_agg(\"user\", ',') FROM stats_msg"), "good");
  EXPECT_EQ(Value("SELECT count FROM stats_session"), "1");
  EXPECT_TRUE(
      log.Contains(TLogKind::Info, "!Stats: a stats_msg row of 2024-03-10 11:00 was refused"));

  // Without a database new keys beyond the bound are dropped and reported.
  database = false;
  // 55 new keys with room for 50 means the last 5 are dropped.
  for (size_t i = 0; i < kBound + 5; ++i)
    recorder->CountMessage("u" + std::to_string(i) + "@example.org", 1, start, {}, 1);
  recorder->CountMessage("u0@example.org", 1, start, {}, 1);  // a known key still counts
  EXPECT_EQ(recorder->WaitingKeys(), kBound);
  EXPECT_FALSE(recorder->Flush());
  EXPECT_TRUE(
      log.Contains(TLogKind::Info, "!Stats: 5 counts dropped, the database is unavailable"));
  database = true;
  ASSERT_TRUE(recorder->Flush());
  // u0 was counted twice, and all 50 kept keys reached the table.
  EXPECT_EQ(Value("SELECT count FROM stats_msg WHERE \"user\" = 'u0'"), "2");
  EXPECT_EQ(Value("SELECT count(*) FROM stats_msg WHERE \"user\" LIKE 'u%'"),
            std::to_string(kBound));
}

// 4 threads each count 2000 sessions with Spam and 2000 messages of size 10 while the flush thread
// runs every 5 ms. The totals must come to 8000 and 80000, each written once. Stop, with the
// server up, leaves no pending file.
TEST_F(StatsTest, CountsFromManyThreadsWhileTheThreadFlushesAreAllWrittenOnce) {
  auto recorder = NewRecorder();
  recorder->Start(5ms);
  const TTime start = LocalTime(2024, 3, 10, 11);
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&recorder, start, t] {
      for (int i = 0; i < 2000; ++i) {
        recorder->CountSession("DE", {"Spam"}, start);
        recorder->CountMessage("u" + std::to_string(t) + "@example.org", 1, start, {}, 10);
      }
    });
  }
  for (std::thread& thread : sessions) thread.join();
  recorder->Stop();
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_EQ(Value("SELECT sum(count) || '/' || sum(c1) FROM stats_session"), "8000/8000");
  EXPECT_EQ(Value("SELECT sum(count) || '/' || sum(size) FROM stats_msg"), "8000/80000");
}

TEST_F(StatsTest, ExpiredRowsAreDeleted) {
  auto recorder = NewRecorder();
  recorder->CountSession("SE", {}, LocalTime(2024, 1, 1, 10));
  recorder->CountSession("SE", {}, LocalTime(2024, 3, 1, 10));
  recorder->CountMessage("a@example.org", 1, LocalTime(2024, 1, 1, 10), {}, 1);
  ASSERT_TRUE(recorder->Flush());
  now = LocalTime(2024, 2, 15, 0);
  // Today is set to 2024-02-15. Rows from January 1 expired on January 31 and are deleted, one
  // session and one message, while the March row lasts until April.
  EXPECT_EQ(recorder->ExpireStats(), 2);
  EXPECT_EQ(Value("SELECT date FROM stats_session"), "2024-03-01");
}

// --- reports ---------------------------------------------------------------------

TEST_F(StatsTest, DayAndMonthSeriesWithCountersFiltersAndVolume) {
  auto recorder = NewRecorder();
  recorder->CountSession("DE", {"Spam"}, LocalTime(2024, 12, 5, 9));
  recorder->CountSession("DE", {}, LocalTime(2024, 12, 5, 14));
  recorder->CountSession("DE", {}, LocalTime(2024, 12, 31, 23));
  recorder->CountSession("DE", {}, LocalTime(2025, 1, 1, 0));  // the next month
  recorder->CountSession("DE", {}, LocalTime(2024, 11, 30, 23));
  recorder->CountMessage("in@example.org", 1, LocalTime(2024, 12, 5, 9), {"Blocked"}, 100);
  recorder->CountMessage("out@example.org", 2 | 4, LocalTime(2024, 12, 5, 9), {}, 50);
  recorder->CountMessage("in@other.org", 1, LocalTime(2024, 12, 6, 9), {}, 7);
  ASSERT_TRUE(recorder->Flush());

  // A day report lists only the hours that have data: 9 and 14.
  const TStatsReport day = reports.Report({"session", "day", "2024-12-05"});
  EXPECT_EQ(*day.Numbers("hours"), (std::vector<int64_t>{9, 14}));
  EXPECT_EQ(*day.Numbers("overall"), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(*day.Numbers("c1"), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(*day.Texts("counters"), (std::vector<std::string>{"Blocked", "Spam", "Infected"}));

  // Any day in December selects December 1 through 31. Day 5 has 2 sessions and day 31 has 1, and
  // the sessions on November 30 and January 1 fall outside.
  const TStatsReport december = reports.Report({"session", "month", "2024-12-17"});
  EXPECT_EQ(*december.Numbers("days"), (std::vector<int64_t>{5, 31}));
  EXPECT_EQ(*december.Numbers("overall"), (std::vector<int64_t>{2, 1}));

  // stype 1 keeps the in@ messages, one on each day. The domain matches EXAMPLE.org regardless of
  // case, giving both messages of day 5. data sums sizes, so 100 + 50 gives 150 at hour 9.
  struct {
    TStatsRequest request;
    std::vector<int64_t> units, values;
  } cases[] = {
      {{"msg", "month", "2024-12-01"}, {5, 6}, {2, 1}},
      {{"msg", "month", "2024-12-01", 1}, {5, 6}, {1, 1}},
      {{"msg", "month", "2024-12-01", 3}, {5}, {1}},
      {{"msg", "month", "2024-12-01", 0, "EXAMPLE.org"}, {5}, {2}},
      {{"msg", "day", "2024-12-05", 0, "any", "out"}, {9}, {1}},
      {{"data", "day", "2024-12-05"}, {9}, {150}},
      {{"data", "month", "2024-12-01", 1}, {5, 6}, {100, 7}},
  };
  for (const auto& c : cases) {
    const TStatsReport report = reports.Report(c.request);
    const bool volume = c.request.type == "data";
    const auto* units = report.Numbers(c.request.period == "day" ? "hours" : "days");
    const auto* values = report.Numbers(volume ? "size" : "overall");
    ASSERT_TRUE(units && values) << c.request.type << " " << c.request.stype;
    EXPECT_EQ(*units, c.units) << c.request.type << " " << c.request.stype << c.request.domain;
    EXPECT_EQ(*values, c.values) << c.request.type << " " << c.request.stype;
    // Only count reports carry the counter names; volume reports have none.
    EXPECT_EQ(report.Texts("counters") != nullptr, !volume);
  }
}

TEST_F(StatsTest, TopTenCountriesAndVirusesWithTheRestAsOthers) {
  auto recorder = NewRecorder();
  const TTime start = LocalTime(2024, 6, 1, 10);
  const char* countries[] = {"AA", "BB", "CC", "DD", "EE", "FF", "GG", "HH", "II", "JJ", "KK"};
  for (int i = 0; i < 11; ++i) {
    // Country number i gets 12 - i sessions, so AA starts at 12 and KK at 2.
    for (int n = 0; n <= 11 - i; ++n) recorder->CountSession(countries[i], {}, start);
  }
  recorder->CountSession("AA", {"Spam"}, start);
  recorder->CountSession("KK", {"Spam"}, start);
  recorder->CountSession("KK", {"Spam"}, start);
  for (const char* virus : {"Eicar", "Eicar", "Worm", "Trojan's"})
    recorder->CountInfection("u@example.org", 1, start, virus);
  ASSERT_TRUE(recorder->Flush());

  TStatsRequest request{"country", "day", "2024-06-01"};
  TStatsReport report = reports.Report(request);
  ASSERT_TRUE(report.Texts("countries"));
  EXPECT_EQ(report.Texts("countries")->size(), 11u);
  EXPECT_EQ(report.Texts("countries")->front(), "AA");
  EXPECT_EQ(report.Texts("countries")->back(), "OTHERS");
  // The counts are AA 13, BB 11 and then down by one to II 4, with KK at 4 after its two Spam
  // sessions. JJ, with 3, is left for OTHERS.
  EXPECT_EQ(report.Numbers("values")->front(), 13);
  EXPECT_EQ(report.Numbers("values")->back(), 3);  // JJ, the eleventh
  EXPECT_EQ(report.Texts("counters"), nullptr);

  request.counter = 2;  // the "Spam" slot
  request.needCounters = true;
  report = reports.Report(request);
  // By Spam only, KK has 2 and AA has 1, and the countries tied at 0 follow in name order.
  EXPECT_EQ(*report.Texts("countries"),
            (std::vector<std::string>{"KK", "AA", "BB", "CC", "DD", "EE", "FF", "GG", "HH", "II",
                                      "OTHERS"}));
  EXPECT_EQ(report.Numbers("values")->front(), 2);
  EXPECT_EQ(report.Numbers("values")->back(), 0);
  EXPECT_NE(report.Texts("counters"), nullptr);

  // Eicar counted twice leads. The two single viruses follow by name, with the apostrophe kept,
  // and OTHERS is 0.
  report = reports.Report({"av", "month", "2024-06-30", 1, "example.org"});
  EXPECT_EQ(*report.Texts("viruses"),
            (std::vector<std::string>{"Eicar", "Trojan's", "Worm", "OTHERS"}));
  EXPECT_EQ(*report.Numbers("values"), (std::vector<int64_t>{2, 1, 1, 0}));
}

// Requests with injection text, 1 MiB strings, embedded NULs or out-of-range numbers must give
// plain results. Bad dates and unknown types must give empty reports, and no request may change
// the tables.
TEST_F(StatsTest, HostileRequestsGiveEmptyOrPlainResultsAndChangeNothing) {
  auto recorder = NewRecorder();
  recorder->CountSession("DE", {}, LocalTime(2024, 6, 1, 10));
  recorder->CountMessage("u@example.org", 1, LocalTime(2024, 6, 1, 10), {}, 1);
  recorder->CountMessage("x' OR '1'='1@example.org", 1, LocalTime(2024, 6, 1, 10), {}, 1);
  ASSERT_TRUE(recorder->Flush());
  const std::string big(1 << 20, 'x');
  const std::string nul("a\0b", 3);

  struct {
    TStatsRequest request;
    bool empty;
  } cases[] = {
      {{"msg", "day", "2024-06-01", 0, "x' OR '1'='1"}, false},
      {{"msg", "day", "2024-06-01", 0, "", "x' OR '1'='1"}, false},
      {{"msg", "day", "2024-06-01", 0, big, nul}, false},
      {{"av", "day", "2024-06-01", 9, nul, big}, false},
      {{"country", "day", "2024-06-01", 0, "", "", 99}, false},
      {{"country", "day", "2024-06-01", 0, "", "", -1}, false},
      {{"session", "day", "2024-13-45"}, true},
      {{"session", "day", "2024-02-30"}, true},
      {{"session", "day", "2024-06-01' OR '1'='1"}, true},
      {{"session", "day", big}, true},
      {{"session", "day", nul}, true},
      {{"x' OR '1'='1", "day", "2024-06-01"}, true},
  };
  for (const auto& c : cases) {
    const TStatsReport report = reports.Report(c.request);
    EXPECT_EQ(report.Empty(), c.empty) << c.request.type << " " << c.request.date.substr(0, 20);
  }
  // A literal user matches only itself; a counter out of range reads the count.
  const TStatsReport literal =
      reports.Report({"msg", "day", "2024-06-01", 0, "example.org", "x' OR '1'='1"});
  // The user with quotes matches only its own row, so the count is 1.
  EXPECT_EQ(*literal.Numbers("overall"), std::vector<int64_t>{1});
  const TStatsReport countries = reports.Report({"country", "day", "2024-06-01", 0, "", "", 99});
  EXPECT_EQ(countries.Numbers("values")->front(), 1);
  // The tables still hold exactly the rows flushed above.
  EXPECT_EQ(Value("SELECT count(*) FROM stats_msg"), "2");
  EXPECT_EQ(Value("SELECT count(*) FROM stats_session"), "1");
}

// Only zero-padded dates that exist on the calendar, with nothing after them, are accepted.
// MonthRange returns the first day of that month and of the next, crossing into the next year for
// December.
TEST(StatsDatesTest, DaysAndMonthRanges) {
  struct {
    const char* text;
    bool valid;
    const char* first;
    const char* next;
  } cases[] = {
      {"2024-12-31", true, "2024-12-01", "2025-01-01"},
      {"2024-02-29", true, "2024-02-01", "2024-03-01"},
      {"2023-02-29", false, "", ""},
      {"2024-13-45", false, "", ""},
      {"2024-1-05", false, "", ""},
      {"2024-01-05x", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto day = ParseStatsDay(c.text);
    ASSERT_EQ(day.has_value(), c.valid) << c.text;
    if (!day) continue;
    EXPECT_EQ(MonthRange(*day), std::make_pair(std::string(c.first), std::string(c.next)));
  }
}

}  // namespace
