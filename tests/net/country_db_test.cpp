// The country database against Debian's shipped GeoIP.dat: known public
// blocks, addresses that belong to no country, running without a usable file,
// and the first-start copy into the configuration folder.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/net/country_db.h"
#include "tests/support/test_support.h"

namespace {

// Every test takes the database path from TCountryDb itself, so the tests follow whatever file the
// class opens by default.
const std::string kShipped = TCountryDb::kSystemDatabase;

// Fixture whose SetUp stops each test with a readable message when the system database is absent,
// rather than letting it fail later inside a lookup.
class TCountryDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kShipped)) << "geoip-database is not installed";
  }
};

// The IPv4-mapped IPv6 form must give the same country as the plain address. Loopback, private,
// documentation, all-zero, broadcast and malformed input must all come out as "N/A".
TEST_F(TCountryDbTest, LooksUpCountries) {
  struct TCase {
    std::string ip, code, name;
  };
  // Checked against the installed database with geoiplookup.
  const std::vector<TCase> cases = {
      {"8.8.8.8", "US", "United States"},
      {"193.0.6.139", "NL", "Netherlands"},
      {"81.2.69.160", "GB", "United Kingdom"},
      {"::ffff:8.8.8.8", "US", "United States"},
      {"127.0.0.1", "N/A", "N/A"},
      {"10.1.2.3", "N/A", "N/A"},
      {"192.168.1.1", "N/A", "N/A"},
      {"0.0.0.0", "N/A", "N/A"},
      {"255.255.255.255", "N/A", "N/A"},
      {"2001:db8::1", "N/A", "N/A"},
      {"8.8.8", "N/A", "N/A"},
      {"", "N/A", "N/A"},
  };
  // The log is captured for the whole test, and the final check requires that even the "N/A" cases
  // log nothing when the database is good.
  TCapturedLog log;
  const TCountryDb db(kShipped);
  ASSERT_TRUE(db.IsOpen());
  for (const auto& c : cases) {
    const TCountry country = db.Lookup(c.ip);
    EXPECT_EQ(country.code, c.code) << c.ip;
    EXPECT_EQ(country.name, c.name) << c.ip;
  }
  EXPECT_TRUE(log.Lines().empty());
}

// Eight threads share one const database and alternate between two addresses. The offset t makes
// neighbouring threads ask different addresses at the same step. Wrong answers are counted in an
// atomic and checked once, after every thread has joined.
TEST_F(TCountryDbTest, ConcurrentLookupsAgree) {
  const TCountryDb db(kShipped);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&db, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        const bool us = (i + t) % 2 == 0;
        const TCountry country = db.Lookup(us ? "8.8.8.8" : "193.0.6.139");
        if (country.code != (us ? "US" : "NL")) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Whatever is wrong with the file, the gateway keeps running: one error in the
// log, then "N/A" for everything.
TEST_F(TCountryDbTest, UnusableDatabaseAnswersNotAvailable) {
  TTempDir dir;
  const std::string shipped = ReadText(kShipped);
  struct TCase {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> make;
  };
  // Paths the constructor cannot use. make is null for the missing file and the folder, because
  // those need nothing written.
  const std::vector<TCase> cases = {
      {"missing file", dir / "missing/GeoIP.dat", nullptr},
      {"a folder", dir.Path(), nullptr},
      {"empty file", dir / "empty.dat", [](const std::string& p) { WriteText(p, ""); }},
      {"three bytes", dir / "tiny.dat", [](const std::string& p) { WriteText(p, "\xff\xff\xff"); }},
      {"another edition", dir / "v6.dat",
       [](const std::string& p) { std::filesystem::copy_file("/usr/share/GeoIP/GeoIPv6.dat", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file for this case is written before the log capture starts, so writing it adds no line
    // to the count.
    if (c.make) c.make(c.path);
    TCapturedLog log;
    {
      // The database lives in an inner scope, so its destructor runs before the lines are read.
      // The count then covers construction, three lookups and destruction.
      const TCountryDb db(c.path);
      EXPECT_FALSE(db.IsOpen());
      for (const std::string ip : {"8.8.8.8", "127.0.0.1", "193.0.6.139"}) {
        const TCountry country = db.Lookup(ip);
        EXPECT_EQ(country.code, "N/A");
        EXPECT_EQ(country.name, "N/A");
      }
    }
    const auto lines = log.Lines();
    // Exactly one error, naming the path, must be logged for the whole lifetime, so lookups on a
    // closed database add nothing to the log.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, TLogKind::Error);
    EXPECT_NE(lines[0].text.find(c.path), std::string::npos) << lines[0].text;
  }
}

// A damaged file that libGeoIP still opens must not make look-ups read out of
// bounds (the sanitizer build watches) or invent countries for private space.
TEST_F(TCountryDbTest, DamagedDatabaseStaysInBounds) {
  TTempDir dir;
  const std::string shipped = ReadText(kShipped);
  // Truncated copies of the shipped file, and 4096 bytes of a single repeated value.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"first half", shipped.substr(0, shipped.size() / 2)},
      {"first kilobyte", shipped.substr(0, 1024)},
      {"garbage", std::string(4096, '\xa5')},
      {"trailer only", shipped.substr(shipped.size() - 64)},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    const std::string path = dir / "damaged.dat";
    WriteText(path, content);
    TCapturedLog log;
    // IsOpen is not checked here, because such a file may or may not be accepted. The lookups only
    // have to return some non-empty code and name.
    const TCountryDb db(path);
    for (const std::string ip : {"8.8.8.8", "1.1.1.1", "200.1.2.3", "255.255.255.254"}) {
      const TCountry country = db.Lookup(ip);
      EXPECT_FALSE(country.code.empty());
      EXPECT_FALSE(country.name.empty());
    }
    // Private 10/8 space must still be "N/A", whatever the damaged file holds.
    EXPECT_EQ(db.Lookup("10.1.2.3").code, "N/A");
  }
}

TEST(CountryDbCopyTest, CopiesIntoAnEmptyFolderOnce) {
  TTempDir dir;
  TCapturedLog log;
  // With one argument, the folder's GeoIP.dat is filled from the system database when absent, and
  // its path is returned.
  const std::string path = TCountryDb::EnsureCountryDatabase(dir.Path());
  EXPECT_EQ(path, dir / "GeoIP.dat");
  EXPECT_EQ(ReadText(path), ReadText(kShipped));
  EXPECT_TRUE(TCountryDb(path).IsOpen());

  // An administrator's newer file is never replaced by the system's.
  WriteText(path, "custom");
  // A second call on a folder that already has the file returns the same path and leaves the
  // content alone.
  EXPECT_EQ(TCountryDb::EnsureCountryDatabase(dir.Path()), path);
  EXPECT_EQ(ReadText(path), "custom");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(CountryDbCopyTest, MissingSourceIsLoggedAndLeavesNothingBehind) {
  TTempDir dir;
  TCapturedLog log;
  // The second argument names the source to copy. When it does not exist, the target path is still
  // returned, but no file is made and one error names the source.
  const std::string path = TCountryDb::EnsureCountryDatabase(dir.Path(), dir / "nowhere/GeoIP.dat");
  EXPECT_EQ(path, dir / "GeoIP.dat");
  // is_empty shows that no partial or empty copy was left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  EXPECT_TRUE(log.Contains(TLogKind::Error, "nowhere/GeoIP.dat"));
}

}  // namespace
