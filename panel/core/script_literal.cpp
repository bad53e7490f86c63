/*
 * Converts a script-literal answer into compact JSON text by parsing it, never by running it.
 * TParser walks the input once with a single cursor and writes JSON into its output string as it
 * goes. Value dispatches to Object, Array, String or Number. String decodes escapes and UTF-8 into
 * code points and passes each to AppendJsonChar, which re-escapes them for JSON. Any problem
 * throws ELiteral with a reason and the offset, and ToJson turns that into an empty result plus
 * the message.
 */
#include "panel/core/script_literal.h"

#include <cstdint>
#include <stdexcept>

namespace {

// The only exception that ToJson catches; other exceptions leave ToJson.
class ELiteral : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One code point written into a JSON string body.
void AppendJsonChar(std::string& out, uint32_t c) {
  static const char* const kHex = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    return;
  }
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // lone surrogate
  AppendUtf8(out, c);
}

// Returns -1 for anything that is not a hex digit. Hex treats that as a bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Identifiers start with a letter, '_' or '$'. Digits may only follow, as Identifier allows.
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Holds the input, the cursor `fAt` and the JSON built so far. A parser is used once: Run moves
// the output out.
class TParser {
 public:
  explicit TParser(std::string_view text) : fText(text) {}

  // Accepts one value, optionally in a single pair of parentheses, with only white space around
  // it. Example: "( [1] )" gives "[1]".
  std::string Run() {
    SkipSpace();
    bool wrapped = false;
    if (Peek() == '(') {
      wrapped = true;
      ++fAt;
    }
    Value(1);
    SkipSpace();
    if (wrapped) {
      if (Peek() != ')') Fail("missing ')'");
      ++fAt;
      SkipSpace();
    }
    // Trailing text is refused rather than ignored, so "1 2" fails at offset 2.
    if (fAt != fText.size()) Fail("text after the value");
    return std::move(fOut);
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const {
    throw ELiteral(why + " at offset " + std::to_string(fAt));
  }
  // '\0' at the end matches no token, so each caller reports a missing piece instead of reading
  // past the input.
  char Peek() const { return fAt < fText.size() ? fText[fAt] : '\0'; }
  bool AtEnd() const { return fAt >= fText.size(); }

  void SkipSpace() {
    while (!AtEnd() &&
           (fText[fAt] == ' ' || fText[fAt] == '\t' || fText[fAt] == '\n' || fText[fAt] == '\r')) {
      ++fAt;
    }
  }

  // The top value has depth 1 and each container adds one for its members, so any value at depth
  // 33 or deeper is refused before its text is read.
  void Value(int depth) {
    if (depth > TScriptLiteral::kMaxDepth) Fail("nested too deep");
    SkipSpace();
    const char c = Peek();
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"' || c == '\'') return String();
    if (c == '-' || IsDigit(c)) return Number();
    if (IsIdentStart(c)) {
      const std::string_view word = Identifier();
      if (word == "true" || word == "false" || word == "null") {
        fOut += word;
        return;
      }
      Fail("unknown word");
    }
    Fail(AtEnd() ? "unexpected end" : "unexpected character");
  }

  // Bare keys are written in double quotes as they are, which needs no escaping because
  // identifiers hold only letters, digits, '_' and '$'. Quoted keys go through String. Duplicate
  // keys pass through unchanged.
  void Object(int depth) {
    ++fAt;
    fOut += '{';
    SkipSpace();
    if (Peek() == '}') {
      ++fAt;
      fOut += '}';
      return;
    }
    // After a ',' the loop expects another key, so a trailing comma as in "{a:1,}" fails with "bad
    // key".
    for (;;) {
      SkipSpace();
      const char c = Peek();
      if (c == '"' || c == '\'') {
        String();
      } else if (IsIdentStart(c)) {
        const std::string_view key = Identifier();
        fOut += '"';
        fOut += key;
        fOut += '"';
      } else {
        Fail("bad key");
      }
      SkipSpace();
      if (Peek() != ':') Fail("missing ':'");
      ++fAt;
      fOut += ':';
      Value(depth + 1);
      SkipSpace();
      if (Peek() == ',') {
        ++fAt;
        fOut += ',';
        continue;
      }
      if (Peek() == '}') {
        ++fAt;
        fOut += '}';
        return;
      }
      Fail("missing ',' or '}'");
    }
  }

  void Array(int depth) {
    ++fAt;
    fOut += '[';
    SkipSpace();
    if (Peek() == ']') {
      ++fAt;
      fOut += ']';
      return;
    }
    // In an array, a trailing comma reaches Value at ']' and fails as an unexpected character.
    for (;;) {
      Value(depth + 1);
      SkipSpace();
      if (Peek() == ',') {
        ++fAt;
        fOut += ',';
        continue;
      }
      if (Peek() == ']') {
        ++fAt;
        fOut += ']';
        return;
      }
      Fail("missing ',' or ']'");
    }
  }

  std::string_view Identifier() {
    const size_t start = fAt;
    while (!AtEnd() && (IsIdentStart(fText[fAt]) || IsDigit(fText[fAt]))) ++fAt;
    return fText.substr(start, fAt - start);
  }

  // Accepts an optional '-', then digits, an optional fraction and an optional exponent. A leading
  // '+', ".5" and "1." are all refused.
  void Number() {
    const size_t start = fAt;
    if (Peek() == '-') ++fAt;
    if (!IsDigit(Peek())) Fail("bad number");
    // JSON allows no leading zeros: "007" is written as 7.
    while (Peek() == '0' && fAt + 1 < fText.size() && IsDigit(fText[fAt + 1])) ++fAt;
    // Example: "-007" skips two zeros, rebuilds "-" plus "7" and writes "-7". A lone "0" and
    // "00.5" become "0" and "0.5".
    std::string digits(fText.substr(start, 1) == "-" ? "-" : "");
    const size_t intStart = fAt;
    while (IsDigit(Peek())) ++fAt;
    digits += fText.substr(intStart, fAt - intStart);
    if (Peek() == '.') {
      ++fAt;
      if (!IsDigit(Peek())) Fail("bad number");
      const size_t fracStart = fAt;
      while (IsDigit(Peek())) ++fAt;
      digits += '.';
      digits += fText.substr(fracStart, fAt - fracStart);
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++fAt;
      // 'E' is always written as 'e', so "1E+5" becomes "1e+5".
      digits += 'e';
      if (Peek() == '+' || Peek() == '-') digits += fText[fAt++];
      if (!IsDigit(Peek())) Fail("bad number");
      while (IsDigit(Peek())) digits += fText[fAt++];
    }
    // A number run into a word, such as "12abc", is refused instead of being split into two
    // tokens.
    if (IsIdentStart(Peek())) Fail("bad number");
    fOut += digits;
  }

  // Needs exactly `count` digits: "\x4'" fails, because the quote is not a hex digit.
  uint32_t Hex(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      const int digit = HexDigit(Peek());
      if (digit < 0) Fail("bad escape");
      value = value * 16 + static_cast<uint32_t>(digit);
      ++fAt;
    }
    return value;
  }

  // One UTF-8 sequence from the input; invalid bytes read as U+FFFD.
  uint32_t Utf8() {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(fText[i]); };
    const unsigned char lead = b(fAt);
    size_t len = 0;
    uint32_t c = 0;
    if (lead < 0x80) {
      ++fAt;
      return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
      len = 2;
      c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      c = lead & 0x07;
    } else {
      ++fAt;
      return 0xFFFD;
    }
    if (fAt + len > fText.size()) {
      ++fAt;
      return 0xFFFD;
    }
    for (size_t i = 1; i < len; ++i) {
      if ((b(fAt + i) & 0xC0) != 0x80) {
        ++fAt;
        return 0xFFFD;
      }
      c = (c << 6) | (b(fAt + i) & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF) c = 0xFFFD;
    fAt += len;
    return c;
  }

  // Either quote kind opens a string. The other kind needs no escape inside, and a '"' inside a
  // single-quoted string is escaped on output.
  void String() {
    const char quote = fText[fAt++];
    fOut += '"';
    uint32_t highSurrogate = 0;
    for (;;) {
      if (AtEnd()) Fail("unterminated string");
      const char c = fText[fAt];
      if (c == quote) {
        ++fAt;
        break;
      }
      uint32_t code;
      if (c == '\\') {
        ++fAt;
        if (AtEnd()) Fail("unterminated string");
        const char e = fText[fAt++];
        switch (e) {
          case 'n':
            code = '\n';
            break;
          case 'r':
            code = '\r';
            break;
          case 't':
            code = '\t';
            break;
          case 'b':
            code = '\b';
            break;
          case 'f':
            code = '\f';
            break;
          case 'v':
            code = '\v';
            break;
          case '0':
            code = 0;
            break;
          case 'x':
            code = Hex(2);
            break;
          case 'u':
            code = Hex(4);
            break;
          default:
            --fAt;
            code = Utf8();
            break;
        }
      } else if (c == '\n' || c == '\r') {
        Fail("line break in string");
      } else {
        code = Utf8();
      }
      // \uD83D\uDE00 pairs join into one character.
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (highSurrogate) AppendJsonChar(fOut, 0xFFFD);
        highSurrogate = code;
        continue;
      }
      if (code >= 0xDC00 && code <= 0xDFFF && highSurrogate) {
        // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four
        // UTF-8 bytes.
        code = 0x10000 + ((highSurrogate - 0xD800) << 10) + (code - 0xDC00);
        highSurrogate = 0;
      } else if (highSurrogate) {
        // A held high surrogate not followed by a low one becomes U+FFFD before the current code
        // point. A low surrogate with nothing held reaches AppendJsonChar, which also writes
        // U+FFFD.
        AppendJsonChar(fOut, 0xFFFD);
        highSurrogate = 0;
      }
      AppendJsonChar(fOut, code);
    }
    // A high surrogate left at the closing quote is written as U+FFFD.
    if (highSurrogate) AppendJsonChar(fOut, 0xFFFD);
    fOut += '"';
  }

  std::string_view fText;
  size_t fAt = 0;
  std::string fOut;
};

}  // namespace

std::optional<std::string> TScriptLiteral::ToJson(std::string_view text, std::string* error) {
  // The size is checked before any parsing. An input of exactly kMaxBytes is still accepted.
  if (text.size() > kMaxBytes) {
    if (error) *error = "answer too large";
    return std::nullopt;
  }
  try {
    return TParser(text).Run();
  } catch (const ELiteral& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}
