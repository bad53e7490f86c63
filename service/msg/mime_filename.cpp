/*
 * Decodes the parameters of Content-Type and Content-Disposition into the names a sender meant.
 * RawParams splits a field value into lower-cased names and unquoted values. DecodedParamOf tries
 * three forms in turn: a single RFC 2231 "name*", then numbered continuations joined in number
 * order, then the plain parameter with its encoded words decoded. DecodedFilename applies this to
 * a part's two fields and falls back to the part's own Filename.
 */
#include "service/msg/mime_filename.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/password_cipher.h"
#include "common/text_util.h"
#include "service/msg/codecs.h"
#include "service/msg/mime_part.h"

namespace {

struct TRawParam {
  std::string name;  // lower case
  std::string value;
};

// The parameters of a structured field value, quotes removed.
std::vector<TRawParam> RawParams(std::string_view aValue) {
  // Scanning starts after the first ";", so the media type before it is never taken for a
  // parameter; a piece without "=" before the next ";" is skipped.
  std::vector<TRawParam> params;
  size_t pos = aValue.find(';');
  while (pos != std::string_view::npos && pos < aValue.size()) {
    ++pos;
    const size_t eq = aValue.find('=', pos);
    const size_t semi = aValue.find(';', pos);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      pos = semi;
      continue;
    }
    TRawParam param{AsciiLower(Trim(aValue.substr(pos, eq - pos))), {}};
    size_t at = eq + 1;
    while (at < aValue.size() &&
           (aValue[at] == ' ' || aValue[at] == '\t' || aValue[at] == '\r' || aValue[at] == '\n')) {
      ++at;
    }
    if (at < aValue.size() && aValue[at] == '"') {
      ++at;
      while (at < aValue.size() && aValue[at] != '"') {
        // A backslash takes the next byte as it is, so a quoted value may hold an escaped quote;
        // CR and LF of folding are dropped from quoted values.
        if (aValue[at] == '\\' && at + 1 < aValue.size()) ++at;
        if (aValue[at] != '\r' && aValue[at] != '\n') param.value.push_back(aValue[at]);
        ++at;
      }
      pos = aValue.find(';', at);
    } else {
      const size_t end = aValue.find(';', at);
      // An unquoted value runs to the next ";" and is trimmed; the last one runs to the end of the
      // field.
      param.value = std::string(Trim(
          aValue.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
      pos = end;
    }
    params.push_back(std::move(param));
  }
  return params;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view aText) {
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    // Only "%" followed by two hex digits is decoded; "%4" at the end or "%zz" stays as written,
    // e.g. "a%20b%2" gives "a b%2".
    if (aText[i] == '%' && i + 2 < aText.size() + 0 && HexDigit(aText[i + 1]) >= 0 &&
        HexDigit(aText[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(aText[i + 1]) * 16 + HexDigit(aText[i + 2])));
      i += 2;
    } else {
      out.push_back(aText[i]);
    }
  }
  return out;
}

// The value of parameter `aName` of the field: the RFC 2231 forms
// (name*=charset'lang'text, name*0, name*1*, ...) first, else the plain one
// with its RFC 2047 encoded words decoded. Empty when there is none.
}  // namespace

std::string DecodedParamOf(std::string_view aValue, std::string_view aName) {
  const std::vector<TRawParam> params = RawParams(aValue);
  const std::string plain(aName);
  const std::string extended = plain + "*";
  // The single extended form wins over continuations and the plain form; names are compared
  // exactly, so aName must be lower case.
  for (const auto& p : params) {
    if (p.name != extended) continue;
    const size_t first = p.value.find('\'');
    const size_t second = first == std::string::npos ? first : p.value.find('\'', first + 1);
    // A value with fewer than two quotes has no charset'language' prefix and is only
    // percent-decoded.
    if (second == std::string::npos) return PercentDecoded(p.value);
    const std::string charset = p.value.substr(0, first);
    const std::string bytes = PercentDecoded(std::string_view(p.value).substr(second + 1));
    if (charset.empty() || SameText(charset, "utf-8") || SameText(charset, "us-ascii")) {
      return bytes;
    }
    // A charset other than UTF-8 or US-ASCII is converted by wrapping the bytes as a base64
    // encoded word and letting DecodeEncodedWords convert it.
    return DecodeEncodedWords("=?" + charset + "?B?" + Base64Encode(bytes) + "?=");
  }
  // Continuations: name*0, name*1*, ... in order of their numbers.
  std::vector<std::pair<int, const TRawParam*>> pieces;
  for (const auto& p : params) {
    // The name must be longer than "name*", so "filename*" itself is not a continuation.
    if (p.name.size() <= extended.size() || p.name.compare(0, extended.size(), extended) != 0) {
      continue;
    }
    std::string number = p.name.substr(extended.size());
    if (!number.empty() && number.back() == '*') number.pop_back();
    // Only one to three digits after "name*" (and an optional trailing "*") count as a piece
    // number, so std::stoi cannot overflow.
    if (number.empty() || number.size() > 3 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    pieces.emplace_back(std::stoi(number), &p);
  }
  if (!pieces.empty()) {
    std::sort(pieces.begin(), pieces.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string charset;
    std::string bytes;
    for (const auto& [number, p] : pieces) {
      std::string_view text = p->value;
      // Only pieces named with a trailing "*" are percent-decoded, and only piece 0 may carry the
      // charset, e.g. filename*0="a" and filename*1*=%20b.pdf give "a b.pdf".
      if (p->name.back() == '*') {
        if (number == 0) {
          const size_t first = text.find('\'');
          const size_t second =
              first == std::string_view::npos ? first : text.find('\'', first + 1);
          if (second != std::string_view::npos) {
            charset = std::string(text.substr(0, first));
            text = text.substr(second + 1);
          }
        }
        bytes += PercentDecoded(text);
      } else {
        bytes += text;
      }
    }
    if (charset.empty() || SameText(charset, "utf-8") || SameText(charset, "us-ascii")) {
      return bytes;
    }
    return DecodeEncodedWords("=?" + charset + "?B?" + Base64Encode(bytes) + "?=");
  }
  for (const auto& p : params) {
    // The plain parameter is used only when no extended form exists.
    if (p.name == plain) return DecodeEncodedWords(p.value);
  }
  return {};
}

std::string DecodedParam(const THeaderField* aField, std::string_view aName) {
  return aField ? DecodedParamOf(aField->Value(), aName) : std::string();
}

std::string DecodedFilename(const TPart& aPart) {
  // Content-Disposition "filename" comes before Content-Type "name"; each must decode to something
  // non-empty to win.
  std::string name = DecodedParam(aPart.Header.FindField("Content-Disposition"), "filename");
  if (name.empty()) name = DecodedParam(aPart.Header.FindField("Content-Type"), "name");
  return name.empty() ? DecodeEncodedWords(aPart.Filename) : name;
}
