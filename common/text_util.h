// Small text helpers shared by every deliverable: ASCII case folding and
// comparison, trimming, splitting and the strict decimal parser that the
// configuration readers use. Pure functions, thread-safe, never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool SameText(std::string_view a, std::string_view b);    // ASCII case-insensitive equality
int CompareText(std::string_view a, std::string_view b);  // ASCII case-insensitive, <0, 0, >0

// Ordering for sorted, case-insensitive string containers.
struct TCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareText(a, b) < 0; }
};

std::string_view Trim(std::string_view text);
// Removes trailing bytes up to and including the space (control bytes too).
std::string_view TrimRightControls(std::string_view text);
// `text` starts with `prefix`, ASCII case-insensitively.
bool StartsText(std::string_view text, std::string_view prefix);
std::vector<std::string> Split(std::string_view text, char separator);
// Appends code point `cp` (below 0x110000) encoded as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// A decimal 32-bit integer with an optional sign and nothing else; nullopt for
// anything that is not exactly that (empty, letters, overflow).
std::optional<int32_t> ParseInt32(std::string_view text);
