/*
 * Tests the helpers that prepare text and settings for the database engine. ToDbText must turn any
 * byte string into valid UTF-8: valid input stays as it is, and other bytes are read as
 * Windows-1252. CutChars shortens text by characters, not bytes. ReadEnginePort takes the port
 * from postgresql.conf, and the last uncommented setting wins. Each test runs a table of cases.
 */
#include "service/storage/db_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/storage/db_engine.h"
#include "tests/support/test_support.h"

using namespace std::string_literals;

namespace {

TEST(DbTextTest, InvalidUtf8IsReadAsWindows1252AndValidTextStays) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // valid UTF-8 stays
      {"caf\xE9", "caf\xC3\xA9"},                                // Latin-1 range
      {"\x80 \x93quoted\x94", "\xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"\x81", "\xC2\x81"},                              // undefined in 1252
      {"a\0b"s, "ab"},                                   // NUL never reaches a column
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                  // overlong form is not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // nor is a surrogate
      {"cut \xE2\x82", "cut \xC3\xA2\xE2\x80\x9A"},      // nor a cut sequence
  };
  for (const auto& c : cases) {
    const std::string converted = ToDbText(c.in);
    EXPECT_EQ(converted, c.out) << c.in;
    // Whatever the input, the output must itself pass IsValidUtf8, so the conversion never hands a
    // column bytes it would refuse.
    EXPECT_TRUE(IsValidUtf8(converted)) << c.in;
  }
}

TEST(DbTextTest, CutsCountCharactersNotBytes) {
  EXPECT_EQ(CutChars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(CutChars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(CutChars("short", 32), "short");
  // A limit of zero gives an empty string. A limit above the length returns the text unchanged.
  EXPECT_EQ(CutChars("abc", 0), "");
}

TEST(EnginePortTest, TheLastSettingOutsideCommentsWins) {
  const struct {
    // A null conf means no file is written at all, which makes ReadEnginePort return -1 and log
    // that postgresql.conf can't be found.
    const char* conf;  // nullptr: no file
    int port;
  } cases[] = {
      {nullptr, -1},
      {"#port = 5432\t\t\t\t# (change requires restart)\n", 5432},
      {"#port = 5432\n\nport = 5433\t# moved\n", 5433},
      {"port=5434\n", 5434},
      {"port = 5435 # a comment\nport = '5436'\n", 5436},
      {"portal = 1\n", 5432},
      {"port = none\n", -1},
      {"  port\t=\t5437#x\n", 5437},
  };
  // One captured log spans every case, so the two checks below find the messages from the
  // missing-file case and the "none" case.
  TCapturedLog log;
  for (const auto& c : cases) {
    TTempDir dir;
    if (c.conf) WriteText(dir / "postgresql.conf", c.conf);
    EXPECT_EQ(ReadEnginePort(dir.Path()), c.port) << (c.conf ? c.conf : "(missing)");
  }
  EXPECT_TRUE(log.Has(TLogKind::Info, "!DBError: Can't find 'postgresql.conf'"));
  EXPECT_TRUE(log.Has(TLogKind::Info, "!DBError: Invalid DB engine port"));
}

}  // namespace
