#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/storage/list_cache.h"

namespace {

constexpr int64_t kT0 = 1'800'000'000;  // a fixed "now"
constexpr int64_t kFar = 4'000'000'000;

TEmailRow Email(int64_t id, const std::string& email, bool good, int64_t expireAt = kFar) {
  TEmailRow row;
  row.id = id;
  row.email = email;
  if (!IsListPattern(email)) {
    const TListAddress parts = SplitListAddress(email);
    row.domain = parts.domain;
    row.user = parts.user;
  }
  row.good = good;
  row.reason = "r" + std::to_string(id);
  row.expireAt = expireAt;
  return row;
}

TIpRow Ip(int64_t id, const char* from, const char* to, bool good, int64_t expireAt = kFar) {
  TIpRow row;
  row.id = id;
  row.from = *ParseIpv4(from);
  row.to = *ParseIpv4(to);
  row.str = std::string(from) + "-" + to;
  row.good = good;
  row.reason = "r" + std::to_string(id);
  row.expireAt = expireAt;
  return row;
}

// The database's part, held in memory: what a reload reads and the
// fingerprint it probes. `onLoad` runs while a reload reads.
class TMemorySource : public IListSource {
 public:
  std::optional<TListRows> Load() override {
    if (onLoad) onLoad();
    std::lock_guard lock(mutex);
    if (away) return std::nullopt;
    return rows;
  }
  std::optional<std::string> Fingerprint() override {
    std::lock_guard lock(mutex);
    if (away) return std::nullopt;
    return std::to_string(rows.emails.size()) + "/" + std::to_string(rows.ips.size()) + "/" +
           std::to_string(version);
  }
  std::mutex mutex;
  TListRows rows;
  int version = 0;
  bool away = false;
  std::function<void()> onLoad;
};

struct TListCacheTest : ::testing::Test {
  std::shared_ptr<TMemorySource> source = std::make_shared<TMemorySource>();
  std::atomic<int64_t> now{kT0};
  TListCache cache{source, [this] {
                     return std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
                   }};
};

TEST_F(TListCacheTest, GoodMatchWinsWhateverTheOrder) {
  source->rows.emails = {Email(1, "both@x.org", false),      Email(2, "both@x.org", true),
                         Email(3, "*@spam.example", false),  Email(4, "friend@spam.example", true),
                         Email(7, "sales*@*", false),        Email(8, "*casino*", false),
                         Email(9, "*@*.example.net", false), Email(10, "[bad..", false)};
  source->rows.ips = {Ip(5, "10.0.0.0", "10.0.0.255", false), Ip(6, "10.0.0.7", "10.0.0.7", true)};
  ASSERT_TRUE(cache.Reload());

  struct {
    const char* address;
    bool found, good;
    const char* entry;
  } const emails[] = {
      {"both@x.org", true, true, "both@x.org"},
      {"Friend@Spam.Example", true, true, "friend@spam.example"},
      {"other@spam.example", true, false, "*@spam.example"},
      {"other@sub.spam.example", false, false, ""},
      {"nobody@x.org", false, false, ""},
      // Patterns indexed by their literal start, by their literal end, and
      // the ones with neither.
      {"Sales-Team@anywhere.org", true, false, "sales*@*"},
      {"me@big-casino.org", true, false, "*casino*"},
      {"me@mail.example.net", true, false, "*@*.example.net"},
      {"me@example.net", false, false, ""},
      {"[bad..", false, false, ""},
  };
  for (const auto& c : emails) {
    const auto match = cache.FindEmail(c.address);
    ASSERT_EQ(match.has_value(), c.found) << c.address;
    if (!match) continue;
    EXPECT_EQ(match->good, c.good) << c.address;
    EXPECT_EQ(match->entry, c.entry) << c.address;
  }
  EXPECT_FALSE(cache.FindIp("10.0.0.9")->good);
  EXPECT_TRUE(cache.FindIp("10.0.0.7")->good);
  EXPECT_TRUE(cache.FindIp("::ffff:10.0.0.7")->good);
  EXPECT_FALSE(cache.FindIp("10.0.1.0"));
  EXPECT_FALSE(cache.FindIp("2001:db8::1"));
  EXPECT_FALSE(cache.FindIp("10.0.0"));
}

TEST_F(TListCacheTest, OverlappingRangesAreAllFound) {
  // A wide range early, narrow ones after it, one far out: every address
  // inside any of them must be found, none outside.
  source->rows.ips = {Ip(1, "10.0.0.0", "10.255.255.255", false),
                      Ip(2, "10.1.0.0", "10.1.0.10", false), Ip(3, "10.2.0.0", "11.0.0.5", false),
                      Ip(4, "192.168.1.1", "192.168.1.1", false)};
  ASSERT_TRUE(cache.Reload());
  for (const char* in : {"10.0.0.0", "10.1.0.5", "10.255.255.255", "11.0.0.5", "192.168.1.1"}) {
    EXPECT_TRUE(cache.FindIp(in)) << in;
  }
  for (const char* out : {"9.255.255.255", "11.0.0.6", "192.168.1.2", "0.0.0.0"}) {
    EXPECT_FALSE(cache.FindIp(out)) << out;
  }
}

TEST_F(TListCacheTest, ExpiryHoldsToTheSecond) {
  source->rows.ips = {Ip(1, "10.0.0.0", "10.0.0.255", false, kT0 + 10),
                      Ip(2, "10.0.0.0", "10.0.0.100", false, kT0 + 20)};
  source->rows.emails = {Email(3, "a@x.org", false, kT0 + 10)};
  ASSERT_TRUE(cache.Reload());
  EXPECT_TRUE(cache.FindIp("10.0.0.200"));
  now = kT0 + 10;
  // Before any rebuild: the wide range expired, the narrow one still holds.
  EXPECT_FALSE(cache.FindIp("10.0.0.200"));
  EXPECT_TRUE(cache.FindIp("10.0.0.50"));
  EXPECT_FALSE(cache.FindEmail("a@x.org"));
  // The refresher rebuilds without the expired rows and asks for the next
  // pass by the next expiry.
  EXPECT_LE(cache.Refresh(), TListCache::kProbeSeconds);
  EXPECT_EQ(cache.Snapshot()->Rows().ips.size(), 1u);
  EXPECT_EQ(cache.Snapshot()->NextExpiry(), kT0 + 20);
}

TEST_F(TListCacheTest, PatchesShowAtOnceAndSurviveAConcurrentReload) {
  source->rows.ips = {Ip(20, "10.0.0.0", "10.255.255.255", false),
                      Ip(21, "10.9.0.0", "10.9.0.255", false)};
  ASSERT_TRUE(cache.Reload());
  // Deleting the wide range hides it at once; the narrow one inside still holds.
  cache.EraseIp(20);
  EXPECT_FALSE(cache.FindIp("10.1.0.1"));
  EXPECT_TRUE(cache.FindIp("10.9.0.1"));
  // An update of a row replaces it.
  cache.PutIp(Ip(21, "10.9.0.0", "10.9.0.255", true));
  EXPECT_TRUE(cache.FindIp("10.9.0.1")->good);
  cache.Refresh();  // folds the patches into the base
  EXPECT_EQ(cache.Snapshot()->Pending(), 0u);
  EXPECT_TRUE(cache.FindIp("10.9.0.1")->good);
  EXPECT_FALSE(cache.FindIp("10.1.0.1"));
  cache.ClearIps(true);

  cache.PutIp(Ip(1, "10.0.0.0", "10.0.0.255", false));
  EXPECT_TRUE(cache.FindIp("10.0.0.1"));

  // A reload that read the database before the next patch landed must not
  // drop it; the patch is applied again on what the reload read.
  std::atomic<bool> reading{false}, patched{false};
  source->onLoad = [&] {
    reading = true;
    while (!patched) std::this_thread::yield();
  };
  std::thread reloader([&] { EXPECT_TRUE(cache.Reload()); });
  while (!reading) std::this_thread::yield();
  cache.PutEmail(Email(2, "late@x.org", false));
  patched = true;
  reloader.join();
  EXPECT_TRUE(cache.FindEmail("late@x.org"));

  cache.EraseEmail(2);
  EXPECT_FALSE(cache.FindEmail("late@x.org"));
  cache.ClearIps(false);
  EXPECT_FALSE(cache.FindIp("10.0.0.1"));
}

TEST_F(TListCacheTest, ProbeReloadsOutsideChangesAndSourceAwayKeepsAnswering) {
  source->rows.emails = {Email(1, "a@x.org", false)};
  ASSERT_TRUE(cache.Reload());
  {
    std::lock_guard lock(source->mutex);
    source->rows.emails.push_back(Email(2, "b@x.org", false));
  }
  EXPECT_FALSE(cache.FindEmail("b@x.org"));
  cache.Refresh();
  EXPECT_TRUE(cache.FindEmail("b@x.org"));

  source->away = true;
  cache.Refresh();
  EXPECT_FALSE(cache.Reload());
  EXPECT_TRUE(cache.FindEmail("a@x.org"));
  EXPECT_TRUE(cache.FindEmail("b@x.org"));
}

TEST(ListTimeTest, ParsesStoredExpiry) {
  EXPECT_TRUE(ParseListTime("2999-01-01 01:01:01"));
  EXPECT_FALSE(ParseListTime("2999-01-01"));
  EXPECT_FALSE(ParseListTime("2999-01-01 01:01:01x"));
  EXPECT_LT(*ParseListTime("2026-01-01 00:00:00"), *ParseListTime("2026-01-01 00:00:01"));
}

}  // namespace
