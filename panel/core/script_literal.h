// The service's answers that are script literals - `{con:1,st:2}`,
// `[{sid:"...",dur:3}]`, `['1-2','3-4']` - read by one strict parser and
// turned into JSON text, so that no answer is ever run as script.
//
// Accepted: objects with bare (identifier) or quoted keys, arrays, strings in
// single or double quotes with backslash escapes (\n \r \t \b \f \v \0 \\ \'
// \" \/ \xHH \uHHHH; any other escaped character stands for itself), numbers
// (decimal, with fraction and exponent), true, false, null; white space
// between tokens; one optional pair of parentheses around the whole value.
// At most kMaxDepth nested containers and kMaxBytes of input. Anything else
// is refused with a reason.
//
// Output: compact JSON in UTF-8. Bytes that are not valid UTF-8 in a string
// become U+FFFD, so the result always loads as JSON.
//
// Threads: a pure function. Errors: the result is empty and `error` says why.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class TScriptLiteral {
 public:
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kMaxBytes = 16u << 20;

  static std::optional<std::string> ToJson(std::string_view text, std::string* error = nullptr);
};
