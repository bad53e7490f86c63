// Text rules of the good and bad lists: how an entry is folded to its stored
// form, split into domain and user, and how a wildcard pattern matches.
//
// Texts are read as UTF-8 where they are valid and byte by byte as
// Windows-1252 where they are not (an SMTP session may send either), so a
// raw 8-bit address and its UTF-8 spelling fold to the same entry. Case is
// folded for A-Z and the accented capitals of Windows-1252.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The stored form of a list text: case folded, as UTF-8.
std::string FoldListText(std::string_view text);

// True when the text holds one of the pattern characters ! * , : ? [ ].
bool IsListPattern(std::string_view text);

struct TListAddress {
  std::string domain;  // after the splitting "@"; empty without "@"
  std::string user;    // before it, or the whole text without "@"
};

// Splits an entry or a looked-up address at its last "@" - of those before
// the first point where both an "@" and a pattern character have been seen.
// A text without "@" holding a pattern character gives both parts empty.
// Pattern entries are stored with both parts empty whatever this gives.
TListAddress SplitListAddress(std::string_view text);

// A compiled wildcard pattern. Matching runs in O(text x pattern): every
// token but "*" matches a fixed number of characters, so only the last star
// needs to be retried.
class TWildcard {
 public:
  // Nothing for a malformed pattern (a bad character set): it matches no text.
  static std::optional<TWildcard> Compile(std::string_view pattern);

  bool Matches(std::string_view text) const;
  // The same for a text already decoded and folded (FoldedListChars).
  bool MatchesFolded(const std::u32string& text) const;

  // The folded literal text every match ends with (after the last "*",
  // "?" or set), and the one every match starts with; as UTF-8. Empty when
  // the pattern ends (starts) with a wildcard token. An index uses them to
  // try only the patterns that can match.
  std::string LiteralSuffix() const;
  std::string LiteralPrefix() const;
  // The longest run of literal text in the pattern: every match holds it.
  std::string LongestLiteral() const;

 private:
  struct TRange {
    char32_t low, high;
  };
  struct TToken {
    enum class TKind : uint8_t { Literal, Any, Set, Star } kind = TKind::Literal;
    char32_t ch = 0;              // Literal, folded
    bool negate = false;          // Set
    unsigned count = 1;           // Set: characters it takes
    std::vector<TRange> members;  // Set
  };

  static std::optional<TToken> ParseSet(const std::u32string& p, size_t& at);
  bool TokenMatches(const TToken& token, const std::u32string& text, size_t at) const;

  std::vector<TToken> fTokens;
  bool fMatchAll = false;
};

// True when the whole text matches the pattern ("*" alone matches anything).
bool MatchWildcard(std::string_view text, std::string_view pattern);

// A text decoded and case folded, ready for MatchesFolded.
std::u32string FoldedListChars(std::string_view text);

// Characters as UTF-8.
std::string EncodeListChars(const std::u32string& chars);

// Reads a text as characters: UTF-8 where valid, else a byte as Windows-1252.
std::u32string DecodeListText(std::string_view text);
