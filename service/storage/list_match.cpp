/*
 * Decodes list texts into characters, folds their case, splits entries at "@", and compiles and
 * runs wildcard patterns. Each text becomes a u32string through DecodeListText and is lowered by
 * Fold; for storage it is re-encoded as UTF-8, so a stored entry and a looked-up address are
 * compared in one spelling. A pattern is compiled once into literal, "?", "*" and set tokens, and
 * MatchesFolded walks those tokens against folded text, retrying only from the last star. The
 * literal prefix, suffix and longest literal run of a pattern let an index skip patterns that
 * cannot match.
 */
#include "service/storage/list_match.h"

#include "common/text_util.h"

namespace {

// Windows-1252 bytes 0x80-0x9F that stand for letters with a case pair.
char32_t Cp1252Char(unsigned char byte) {
  switch (byte) {
    case 0x8A:
      return U'\u0160';
    case 0x8C:
      return U'\u0152';
    case 0x8E:
      return U'\u017D';
    case 0x9A:
      return U'\u0161';
    case 0x9C:
      return U'\u0153';
    case 0x9E:
      return U'\u017E';
    case 0x9F:
      return U'\u0178';
    default:
      // Every other byte, including the rest of 0x80-0x9F, becomes the code point of the same
      // number.
      return byte;
  }
}

// Length of a valid UTF-8 sequence at `at`, or 0.
size_t Utf8Length(std::string_view s, size_t at, char32_t& out) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(at);
  size_t len = 0;
  char32_t cp = 0;
  // Leads 0xC0-0xC1 and 0xF5-0xFF, cut-off sequences, overlong forms, surrogates and values past
  // U+10FFFF all give 0, and the caller then reads the byte as Windows-1252.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (at + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Adds 32 to A-Z and to U+00C0-U+00DE except U+00D7, and maps the four Windows-1252 capitals
// outside that block; for example U+00C9 becomes U+00E9.
char32_t Fold(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  switch (c) {
    case 0x160:
      return 0x161;
    case 0x152:
      return 0x153;
    case 0x17D:
      return 0x17E;
    case 0x178:
      return 0xFF;
    default:
      return c;
  }
}

// The capital of a folded character, or the character itself.
char32_t Capital(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  switch (c) {
    case 0x161:
      return 0x160;
    case 0x153:
      return 0x152;
    case 0x17E:
      return 0x17D;
    case 0xFF:
      return 0x178;
    default:
      return c;
  }
}

bool IsPatternChar(char c) {
  switch (c) {
    case '!':
    case '*':
    case ',':
    case ':':
    case '?':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

bool IsSetDelimiter(char32_t c) {
  return c == U',' || c == U'.' || c == U':' || c == U']';
}

constexpr unsigned kMaxSetCount = 100000;

}  // namespace

std::u32string DecodeListText(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  // Each position tries plain ASCII, then a whole UTF-8 sequence, then one Windows-1252 byte. For
  // example "\xC3\xA9" and a lone "\xE9" both give U+00E9, so both spellings fold to one entry.
  for (size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out += byte;
      ++at;
    } else if (size_t len = Utf8Length(text, at, cp)) {
      out += cp;
      at += len;
    } else {
      out += Cp1252Char(byte);
      ++at;
    }
  }
  return out;
}

std::u32string FoldedListChars(std::string_view text) {
  std::u32string chars = DecodeListText(text);
  for (char32_t& c : chars) c = Fold(c);
  return chars;
}

std::string EncodeListChars(const std::u32string& chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) AppendUtf8(out, c);
  return out;
}

std::string FoldListText(std::string_view text) {
  return EncodeListChars(FoldedListChars(text));
}

bool IsListPattern(std::string_view text) {
  for (char c : text) {
    if (IsPatternChar(c)) return true;
  }
  return false;
}

// For example, "a@b@c" splits at the second "@", giving domain "c" and user "a@b". "x@y*@z" stops
// at the "*" and splits at the first "@", giving domain "y*@z" and user "x".
TListAddress SplitListAddress(std::string_view text) {
  // The scan stops once both an "@" and a pattern character were seen, so
  // the "@" that splits is the last one before that point.
  size_t lastAt = std::string_view::npos;
  bool pattern = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '@') lastAt = i;
    if (IsPatternChar(text[i])) pattern = true;
    if (pattern && lastAt != std::string_view::npos) break;
  }
  if (lastAt != std::string_view::npos) {
    return {std::string(text.substr(lastAt + 1)), std::string(text.substr(0, lastAt))};
  }
  if (pattern) return {};
  return {"", std::string(text)};
}

// Reads the set whose "[" is at `at`: an optional "!", then items separated by "," up to "]". An
// item is one character or a range "low..high" with any number of dots, and may be led by "N:",
// which sets how many text characters the whole set takes; the last count given wins. For example,
// "[2:a..c,x]" takes two characters, each in a-c or equal to x. On success `at` moves past the
// "]".
std::optional<TWildcard::TToken> TWildcard::ParseSet(const std::u32string& p, size_t& at) {
  TToken token;
  token.kind = TToken::TKind::Set;
  size_t i = at + 1;
  if (i < p.size() && p[i] == U'!') token.negate = true, ++i;
  for (;;) {
    size_t digits = i;
    while (digits < p.size() && p[digits] >= U'0' && p[digits] <= U'9') ++digits;
    // Digits form a count only when a ":" follows them; otherwise a digit is an ordinary item, as
    // in "[0..9]".
    if (digits > i && digits < p.size() && p[digits] == U':') {
      unsigned long count = 0;
      for (size_t d = i; d < digits; ++d) {
        count = count * 10 + (p[d] - U'0');
        if (count > kMaxSetCount) return std::nullopt;
      }
      if (count == 0) return std::nullopt;
      token.count = static_cast<unsigned>(count);
      i = digits + 1;
    }
    if (i >= p.size()) return std::nullopt;  // unterminated
    // An empty item, as in "[a,,b]" or "[]", adds nothing, so "[]" is a set that no character is
    // in.
    if (p[i] != U',' && p[i] != U']') {
      const char32_t low = p[i++];
      if (IsSetDelimiter(low)) return std::nullopt;
      char32_t high = low;
      if (i < p.size() && p[i] == U'.') {
        while (i < p.size() && p[i] == U'.') ++i;
        if (i >= p.size() || IsSetDelimiter(p[i]) || p[i] < low) return std::nullopt;
        high = p[i++];
      }
      token.members.push_back({low, high});
      if (i >= p.size()) return std::nullopt;
      if (p[i] != U',' && p[i] != U']') return std::nullopt;  // item of several characters
    }
    if (p[i++] == U']') break;
  }
  at = i;
  return token;
}

std::optional<TWildcard> TWildcard::Compile(std::string_view pattern) {
  TWildcard w;
  if (pattern == "*") {
    w.fMatchAll = true;
    return w;
  }
  // The pattern is decoded but not folded as a whole. Literals are folded one by one below, while
  // set members keep their written case and are tested against both cases.
  const std::u32string p = DecodeListText(pattern);
  for (size_t i = 0; i < p.size();) {
    if (p[i] == U'[') {
      auto set = ParseSet(p, i);
      if (!set) return std::nullopt;
      w.fTokens.push_back(std::move(*set));
      continue;
    }
    TToken token;
    token.kind = TToken::TKind::Literal;
    if (p[i] == U'*') {
      token.kind = TToken::TKind::Star;
      if (!w.fTokens.empty() && w.fTokens.back().kind == TToken::TKind::Star) {
        ++i;
        continue;  // "**" is "*"
      }
    } else if (p[i] == U'?') {
      token.kind = TToken::TKind::Any;
    } else {
      token.ch = Fold(p[i]);
    }
    w.fTokens.push_back(std::move(token));
    ++i;
  }
  return w;
}

// The caller ensures the token's width fits before `at` runs past the text. A set tests each of
// its count characters in folded form and as its capital, so "[A..Z]" takes a folded 'q' through
// 'Q'. A character passes when its membership differs from negate.
bool TWildcard::TokenMatches(const TToken& token, const std::u32string& text, size_t at) const {
  switch (token.kind) {
    case TToken::TKind::Literal:
      return text[at] == token.ch;
    case TToken::TKind::Any:
      return true;
    case TToken::TKind::Star:
      return true;
    case TToken::TKind::Set:
      break;
  }
  for (unsigned n = 0; n < token.count; ++n) {
    const char32_t folded = text[at + n];
    const char32_t capital = Capital(folded);
    bool in = false;
    for (const TRange& r : token.members) {
      if ((r.low <= folded && folded <= r.high) || (r.low <= capital && capital <= r.high)) {
        in = true;
        break;
      }
    }
    if (in == token.negate) return false;
  }
  return true;
}

bool TWildcard::Matches(std::string_view text) const {
  return fMatchAll || MatchesFolded(FoldedListChars(text));
}

// Walks the tokens left to right. On a mismatch it goes back to the last star, lets it swallow one
// more character and retries the tokens after it. For example, "a*b" on "axb": "a" matches, the
// star records position 1, "b" fails on "x", then the star takes "x" and "b" matches at position
// 2.
bool TWildcard::MatchesFolded(const std::u32string& t) const {
  if (fMatchAll) return true;
  const size_t n = t.size();
  const size_t m = fTokens.size();
  size_t ti = 0, k = 0;
  size_t starK = m, starT = 0;  // starK == m: no star seen yet
  while (ti < n || k < m) {
    if (k < m) {
      const TToken& token = fTokens[k];
      if (token.kind == TToken::TKind::Star) {
        starK = k++;
        starT = ti;
        continue;
      }
      const size_t width = token.kind == TToken::TKind::Set ? token.count : 1;
      if (width <= n - ti && TokenMatches(token, t, ti)) {
        ti += width;
        ++k;
        continue;
      }
    }
    // There is no star to widen, or the star already takes the rest of the text, so the match
    // fails.
    if (starK == m || starT >= n) return false;
    ti = ++starT;
    k = starK + 1;
  }
  return true;
}

std::string TWildcard::LiteralSuffix() const {
  if (fMatchAll) return {};
  size_t first = fTokens.size();
  while (first > 0 && fTokens[first - 1].kind == TToken::TKind::Literal) --first;
  std::string out;
  for (size_t i = first; i < fTokens.size(); ++i) AppendUtf8(out, fTokens[i].ch);
  return out;
}

std::string TWildcard::LiteralPrefix() const {
  std::string out;
  if (fMatchAll) return out;
  for (const TToken& token : fTokens) {
    if (token.kind != TToken::TKind::Literal) break;
    AppendUtf8(out, token.ch);
  }
  return out;
}

// Runs are compared by UTF-8 byte length, and on a tie the earlier run stays. A match-all pattern
// has no tokens and gives empty.
std::string TWildcard::LongestLiteral() const {
  std::string best, run;
  for (const TToken& token : fTokens) {
    if (token.kind == TToken::TKind::Literal) {
      AppendUtf8(run, token.ch);
      continue;
    }
    if (run.size() > best.size()) best.swap(run);
    run.clear();
  }
  return run.size() > best.size() ? run : best;
}

bool MatchWildcard(std::string_view text, std::string_view pattern) {
  const auto compiled = TWildcard::Compile(pattern);
  return compiled && compiled->Matches(text);
}
