/*
 * Makes every value the database stores valid UTF-8 text. Valid UTF-8 without NUL passes through
 * unchanged. Anything else is re-read byte by byte as Windows-1252 and its NUL bytes are dropped.
 * CutChars shortens UTF-8 text by characters, using the same sequence check as IsValidUtf8.
 */
#include "service/storage/db_text.h"

#include <cstdint>

#include "common/text_util.h"

namespace {

// Windows-1252 code points for 0x80..0x9F; 0 marks bytes the code page leaves
// undefined (they map to the C1 controls of the same number).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Length of the valid UTF-8 sequence at `i`, 0 when there is none.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // Lead bytes 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms, so
  // two-byte sequences need no overlong check below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid, not as a shorter character.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t len = SequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToDbText(std::string_view text) {
  // The fast path returns a copy with no conversion; any invalid sequence anywhere sends the whole
  // text through the byte mapping.
  if (IsValidUtf8(text) && text.find('\0') == std::string_view::npos) return std::string(text);
  const bool utf8 = IsValidUtf8(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) continue;
    // When the text is valid UTF-8 and only NUL bytes forced the conversion, multi-byte characters
    // are copied byte by byte unchanged.
    if (utf8 || byte < 0x80) {
      out += c;
    } else if (byte < 0xA0) {
      const char16_t mapped = kCp1252High[byte - 0x80];
      AppendUtf8(out, mapped != 0 ? mapped : byte);
    } else {
      // Bytes from 0xA0 to 0xFF become the code point of the same number, so 0xE9 turns into
      // U+00E9, two bytes of UTF-8.
      AppendUtf8(out, byte);
    }
  }
  return out;
}

std::string CutChars(std::string_view text, size_t maxChars) {
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < maxChars; ++chars) {
    const size_t len = SequenceLength(text, i);
    // A byte that starts no valid sequence counts as one character. Example: "hé!" with maxChars 2
    // advances 1 then 2 bytes and returns "hé", three bytes.
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}
