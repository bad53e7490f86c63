// The Logs tab's data: "/logs" `get` answers split into list rows, the
// colouring rule of a row, and the 500-row cap.
//
// Threads: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/core/gui_config.h"

enum class TLogSource { Proxy, System, Php, Mta };

using TLogRow = std::vector<std::string>;

constexpr size_t kLogRowLimit = 500;

// Lines end with LF (a CR before it is dropped); fields are separated by TAB.
// Proxy and PHP rows keep every field; System rows drop the 2nd and 3rd
// fields; MTA rows drop the 3rd. Empty lines give no row.
std::vector<TLogRow> SplitLogRows(std::string_view data, TLogSource source);

// The column captions of a source's list (after the first column).
std::vector<std::string> LogColumns(TLogSource source);

// The rule for a row whose last column is `text`: rules are tried from the
// last to the first; the first whose prefix starts the text wins.
std::optional<TGuiConfig::TLogRule> MatchLogRule(const std::vector<TGuiConfig::TLogRule>& rules,
                                                 std::string_view text);
