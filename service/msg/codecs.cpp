#include "service/msg/codecs.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/password_cipher.h"
#include "common/text_util.h"

namespace {

constexpr int kNotBase64 = -1;

constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kNotBase64;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr std::array<int8_t, 256> kBase64Table = MakeBase64Table();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of "=XX" at text[pos] (pos at the "="), or nullopt when the two
// characters after it are not both hexadecimal digits.
std::optional<char> HexEscape(std::string_view text, size_t pos) {
  if (pos + 2 >= text.size()) return std::nullopt;
  const int hi = HexValue(text[pos + 1]);
  const int lo = HexValue(text[pos + 2]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<char>(hi << 4 | lo);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// ---------------------------------------------------------------------------
// Base64

void TBase64Decoder::Feed(std::string_view in, std::string& out) {
  out.reserve(out.size() + (in.size() + static_cast<size_t>(fCount)) / 4 * 3);
  uint32_t bits = fBits;
  int count = fCount;
  for (const char c : in) {
    const int v = kBase64Table[static_cast<unsigned char>(c)];
    if (v == kNotBase64) continue;
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      const char group[3] = {static_cast<char>(bits >> 16 & 0xff),
                             static_cast<char>(bits >> 8 & 0xff), static_cast<char>(bits & 0xff)};
      out.append(group, 3);
      bits = 0;
      count = 0;
    }
  }
  fBits = bits;
  fCount = count;
}

void TBase64Decoder::Finish(std::string& out) {
  if (fCount == 3) {
    // 18 bits: two whole bytes and two unused bits.
    out.push_back(static_cast<char>(fBits >> 10 & 0xff));
    out.push_back(static_cast<char>(fBits >> 2 & 0xff));
  } else if (fCount == 2) {
    // 12 bits: one whole byte and four unused bits.
    out.push_back(static_cast<char>(fBits >> 4 & 0xff));
  }
  Reset();
}

std::string DecodeBase64Body(std::string_view text) {
  std::string out;
  TBase64Decoder decoder;
  decoder.Feed(text, out);
  decoder.Finish(out);
  return out;
}

// ---------------------------------------------------------------------------
// Quoted-printable

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eq = text.find('=', pos);
    if (eq == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, eq - pos));
    if (const auto byte = HexEscape(text, eq)) {
      out.push_back(*byte);
      pos = eq + 3;
      continue;
    }
    // A soft line break may carry transport padding between "=" and the break.
    size_t after = eq + 1;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after == text.size()) {
      pos = after;
    } else if (text[after] == '\n') {
      pos = after + 1;
    } else if (text[after] == '\r' && after + 1 < text.size() && text[after + 1] == '\n') {
      pos = after + 2;
    } else {
      out.push_back('=');  // malformed: kept, and the text after it is read as usual
      pos = eq + 1;
    }
  }
  return out;
}

std::string EncodeQuotedPrintable(std::string_view data) {
  constexpr size_t kMaxBeforeSoftBreak = 75;  // plus the "=" of the soft break: 76
  std::string out;
  out.reserve(data.size() + data.size() / 8 + 8);
  size_t line_length = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      out.append("\r\n");
      line_length = 0;
      ++i;
      continue;
    }
    const bool ends_line =
        i + 1 == data.size() || (data[i + 1] == '\r' && i + 2 < data.size() && data[i + 2] == '\n');
    const bool literal =
        (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !ends_line);
    const size_t width = literal ? 1 : 3;
    if (line_length + width > kMaxBeforeSoftBreak) {
      out.append("=\r\n");
      line_length = 0;
    }
    if (literal) {
      out.push_back(static_cast<char>(c));
    } else {
      const char escape[3] = {'=', kHexDigits[c >> 4], kHexDigits[c & 0x0f]};
      out.append(escape, 3);
    }
    line_length += width;
  }
  return out;
}

// ---------------------------------------------------------------------------
// RFC 2047 encoded words

namespace {

struct TIconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using TIconvHandle = std::unique_ptr<void, TIconvCloser>;

bool IsLinearWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A charset name is an RFC 2047 token: printable ASCII without the especials.
// Excluding "/" also keeps iconv suffixes such as "//IGNORE" out of it.
bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\"/[]?.=").find(c) == std::string_view::npos;
}

// Converts charsets for one DecodeEncodedWords call, opening each source
// charset once.
class TCharsetConverter {
 public:
  explicit TCharsetConverter(const std::string& target) : fTarget(target) {}

  // Appends `in` converted from `charset` to `out`; false (and `out`
  // unchanged) when the charset is unknown or a byte sequence is invalid or
  // has no equivalent in the target.
  bool Convert(std::string_view charset, std::string& in, std::string& out) {
    iconv_t cd = Handle(charset);
    if (cd == nullptr) return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
    const size_t start = out.size();
    size_t used = start;
    out.resize(start + in.size() * 2 + 16);
    char* in_ptr = in.data();
    size_t in_left = in.size();
    bool flushing = false;
    for (;;) {
      char* out_ptr = out.data() + used;
      size_t out_left = out.size() - used;
      const size_t result = flushing ? iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                                     : iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
      const int error = errno;
      used = static_cast<size_t>(out_ptr - out.data());
      if (result == static_cast<size_t>(-1)) {
        if (error != E2BIG) {  // EILSEQ, or EINVAL for a truncated sequence
          out.resize(start);
          return false;
        }
        out.resize(out.size() * 2);
        continue;
      }
      if (flushing) break;
      flushing = true;  // input done: write any closing shift sequence
    }
    out.resize(used);
    return true;
  }

 private:
  iconv_t Handle(std::string_view charset) {
    for (const auto& [name, handle] : fHandles) {
      if (SameText(name, charset)) return static_cast<iconv_t>(handle.get());
    }
    const std::string name(charset);
    iconv_t cd = iconv_open(fTarget.c_str(), name.c_str());
    TIconvHandle handle;
    if (cd != reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1))) handle.reset(cd);
    fHandles.emplace_back(name, std::move(handle));  // failures too: open each name once
    return static_cast<iconv_t>(fHandles.back().second.get());
  }

  const std::string& fTarget;
  std::vector<std::pair<std::string, TIconvHandle>> fHandles;
};

// Parses and decodes the encoded word that starts at text[pos] ("=?").
// Returns the position after its "?=", or npos when there is no well-formed,
// convertible word there; the decoded text is appended to `out` only on
// success.
size_t DecodeWordAt(std::string_view text, size_t pos, TCharsetConverter& converter,
                    std::string& raw, std::string& out) {
  size_t i = pos + 2;
  const size_t charset_start = i;
  while (i < text.size() && IsTokenChar(text[i])) ++i;
  if (i == charset_start || i >= text.size() || text[i] != '?') return std::string_view::npos;
  std::string_view charset = text.substr(charset_start, i - charset_start);
  if (const size_t star = charset.find('*'); star != std::string_view::npos) {
    charset = charset.substr(0, star);  // RFC 2231 language suffix
    if (charset.empty()) return std::string_view::npos;
  }
  ++i;
  if (i + 1 >= text.size() || text[i + 1] != '?') return std::string_view::npos;
  const char encoding = text[i];
  i += 2;
  const size_t data_start = i;
  while (i < text.size() && text[i] > 0x20 && text[i] < 0x7f && text[i] != '?') ++i;
  if (i + 1 >= text.size() || text[i] != '?' || text[i + 1] != '=') return std::string_view::npos;
  const std::string_view data = text.substr(data_start, i - data_start);
  const size_t end = i + 2;

  raw.clear();
  if (encoding == 'Q' || encoding == 'q') {
    raw.reserve(data.size());
    for (size_t k = 0; k < data.size(); ++k) {
      if (data[k] == '_') {
        raw.push_back(' ');
      } else if (data[k] == '=') {
        const auto byte = HexEscape(data, k);
        if (!byte) return std::string_view::npos;
        raw.push_back(*byte);
        k += 2;
      } else {
        raw.push_back(data[k]);
      }
    }
  } else if (encoding == 'B' || encoding == 'b') {
    auto decoded = TryBase64Decode(data);
    if (!decoded) return std::string_view::npos;
    raw = std::move(*decoded);
  } else {
    return std::string_view::npos;
  }
  if (!converter.Convert(charset, raw, out)) return std::string_view::npos;
  return end;
}

}  // namespace

std::string DecodeEncodedWords(std::string_view text, const std::string& target_charset) {
  std::string out;
  out.reserve(text.size());
  if (text.find("=?") == std::string_view::npos) {
    out.assign(text);
    return out;
  }
  TCharsetConverter converter(target_charset);
  std::string raw;
  // Whether everything since the last decoded word is linear whitespace; that
  // whitespace is then the tail of `out` and is dropped if a word follows.
  bool after_word = false;
  size_t gap = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t word = text.find("=?", pos);
    const size_t plain_end = word == std::string_view::npos ? text.size() : word;
    for (; pos < plain_end; ++pos) {
      const char c = text[pos];
      if (after_word) {
        if (IsLinearWhitespace(c)) {
          ++gap;
        } else {
          after_word = false;
        }
      }
      out.push_back(c);
    }
    if (word == std::string_view::npos) break;
    const size_t before = out.size();
    const size_t end = DecodeWordAt(text, word, converter, raw, out);
    if (end == std::string_view::npos) {
      out.push_back('=');  // not a word: rescan from the "?" in case one starts there
      after_word = false;
      pos = word + 1;
      continue;
    }
    if (after_word && gap > 0) out.erase(before - gap, gap);
    after_word = true;
    gap = 0;
    pos = end;
  }
  return out;
}
