/*
 * Checks the text helpers against literal inputs: strict decimal parsing into an optional 32-bit
 * value, case-insensitive comparison that folds ASCII letters only, and splitting and trimming.
 * The case tables also record the edge cases callers can rely on.
 */
#include "common/text_util.h"

#include <gtest/gtest.h>

namespace {

TEST(TextUtilTest, ParseInt32AcceptsOnlyPlainDecimals) {
  const struct {
    const char* text;
    std::optional<int32_t> expected;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  // The input is printed in quotes on failure, so the failing row is identifiable and an empty
  // input shows as "".
  for (const auto& c : cases) EXPECT_EQ(ParseInt32(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TextUtilTest, CaseInsensitiveComparisonIsAsciiOnly) {
  EXPECT_TRUE(SameText("PIPELINING", "pipelining"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_GT(CompareText("b", "A"), 0);
  // Bytes above 127 compare as they are (no locale folding).
  EXPECT_FALSE(SameText("\xC4", "\xE4"));
}

TEST(TextUtilTest, SplitKeepsEmptyFieldsAndTrimStripsWhitespace) {
  // Two commas in a row and a trailing comma each give an empty field, so "a,,b," yields four
  // fields. An empty input still yields one empty field, not none.
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(Trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(Trim("   "), "");
}

}  // namespace
