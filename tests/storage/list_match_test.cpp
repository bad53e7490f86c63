/*
 * Checks the list matcher against tables: MatchWildcard on pattern and text rows, SplitListAddress
 * on expected domain and user parts, and FoldListText and IsListPattern on a few inputs. Each
 * table row is checked on its own, and a failing row prints its inputs. A separate case times
 * patterns full of stars or counted sets against a long text that cannot match. The goal is that
 * matching cost stays small even for the worst patterns.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "service/storage/list_match.h"

namespace {

// One row: the pattern, the text it is tried on, and whether they must match. MatchWildcard takes
// the text first and the pattern second.
struct TMatchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// The rows show the rules. Case is ignored, '?' takes exactly one character, and repeated stars
// act as one. Sets allow ranges written with one to three dots, '!' negation written before an
// 'n:' count, and comma lists. A set the parser rejects makes the whole pattern fail, even beside
// stars.
const TMatchCase kMatchCases[] = {
    {"*", "anything at all", true},
    {"*", "", true},
    {"*@example.com", "user@example.com", true},
    {"*@example.com", "user@example.org", false},
    {"*@example.com", "user@sub.example.com", false},
    {"*.example.com", "user@sub.example.com", true},
    // A star-suffix pattern matches a text whose suffix also occurs earlier.
    {"*ab", "abxab", true},
    {"*ab", "abxa", false},
    {"a*b*c", "axxbyyc", true},
    {"a*b*c", "axxbyy", false},
    {"a?c", "abc", true},
    {"a?c", "ac", false},
    {"USER@Example.COM", "user@example.com", true},
    {"", "", true},
    {"", "a", false},
    {"a**b", "ab", true},
    // Sets: ranges, negation, counts, lists.
    {"[a..z]", "q", true},
    {"[a..z]", "7", false},
    {"[a...z]", "q", true},
    {"[!0.9]", "x", true},
    {"[!0.9]", "5", false},
    {"[3:0..9]", "123", true},
    {"[3:0..9]", "12", false},
    {"[3:0..9]", "12a", false},
    {"x[3:0..9]y", "x123y", true},
    {"[a,b,c]d", "bd", true},
    {"[a,b,c]d", "ed", false},
    {"[A..C]", "b", true},
    {"[a..c]", "B", true},
    {"*[!2:a]", "xxaa", false},
    {"*[!2:a]", "xxbb", true},
    {"[2:!a]", "bb", false},
    // Malformed sets never match.
    {"[ab]", "a", false},
    {"[a..z", "a", false},
    {"[0:a]", "a", false},
    {"[z..a]", "m", false},
    {"[a..,]", "a", false},
    {"[a..]]", "a", false},
    {"*[ab]*", "ab", false},
    // Windows-1252 capitals fold, raw bytes and UTF-8 alike.
    {"\xc3\xa9t\xc3\xa9@x", "\xc3\x89T\xc3\x89@X", true},
    {"\xe9t\xe9@x", "\xc3\x89t\xc3\xa9@x", true},
    {"\x9a*",
     "\xc5\xa0"
     "ana",
     true},
};

TEST(ListWildcardTest, MatchesByTheTable) {
  for (const TMatchCase& c : kMatchCases) {
    EXPECT_EQ(MatchWildcard(c.text, c.pattern), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

// A thousand 'a's with no 'b' makes every star try every split point. All three calls together
// must finish within 3 ms.
TEST(ListWildcardTest, HostilePatternStaysFast) {
  const std::string text(1000, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MatchWildcard(text, "*a*a*a*a*a*a*b"));
  EXPECT_FALSE(MatchWildcard(text, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_FALSE(MatchWildcard(text, "*[5:a]*[5:a]*[5:a]*[5:a]*b"));
  const auto took = std::chrono::steady_clock::now() - start;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer builds run too slowly for this limit, so there the time is only measured.
  EXPECT_LT(took, std::chrono::milliseconds(3));
#else
  (void)took;
#endif
}

struct TSplitCase {
  const char* text;
  const char* domain;
  const char* user;
};

// Expected splits follow a left-to-right scan that keeps the latest '@' and stops once both an '@'
// and a star have appeared. With no '@', the whole text is the user, except that "*.example.com"
// gives two empty parts.
const TSplitCase kSplitCases[] = {
    {"user@example.com", "example.com", "user"},
    {"a@b@example.com", "example.com", "a@b"},
    {"justtext", "", "justtext"},
    {"*.example.com", "", ""},
    {"*@example.com", "example.com", "*"},
    // The scan stops at the first point where both have been seen.
    {"a@b*c@d", "b*c@d", "a"},
    {"a*b@c@d", "c@d", "a*b"},
    {"", "", ""},
};

TEST(ListWildcardTest, SplitsByTheTable) {
  for (const TSplitCase& c : kSplitCases) {
    const TListAddress parts = SplitListAddress(c.text);
    EXPECT_EQ(parts.domain, c.domain) << c.text;
    EXPECT_EQ(parts.user, c.user) << c.text;
  }
}

// Folding lowercases ASCII and also maps 8-bit capitals.
TEST(ListWildcardTest, FoldsToOneStoredForm) {
  EXPECT_EQ(FoldListText("User@Example.COM"), "user@example.com");
  // A raw Windows-1252 byte and its UTF-8 spelling give the same text.
  EXPECT_EQ(FoldListText("\xc9t\xe9"), FoldListText("\xc3\x89t\xc3\xa9"));
  // The folded form of a two-byte capital is a different two-byte sequence, not the input
  // unchanged.
  EXPECT_EQ(FoldListText("\xc3\x89"), "\xc3\xa9");
  // A star makes a text a pattern; a dot alone does not.
  EXPECT_TRUE(IsListPattern("*@x"));
  EXPECT_FALSE(IsListPattern("a.b@x"));
}

}  // namespace
