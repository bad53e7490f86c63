/*
 * Turns the text of a "/logs" answer into list rows and picks a row's colouring rule. SplitLogRows
 * cuts the text into lines and each line into TAB fields, then drops the fields the source does
 * not show. LogColumns gives the captions for each source's list. MatchLogRule is given a row's
 * last cell and returns the latest rule whose prefix starts it.
 */
#include "panel/core/log_rows.h"

std::vector<TLogRow> SplitLogRows(std::string_view data, TLogSource source) {
  std::vector<TLogRow> rows;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find('\n', at);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(at, end - at);
    // When the last line has no LF, `end` is the size, so `at` moves one past the end and the loop
    // stops.
    at = end + 1;
    // The CR is removed before the empty test, so a line holding only "\r" gives no row.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    TLogRow fields;
    size_t from = 0;
    for (;;) {
      const size_t tab = line.find('\t', from);
      // A line without TAB gives one field, and a trailing TAB adds an empty last field: "a\t"
      // gives {"a", ""}.
      fields.emplace_back(
          line.substr(from, tab == std::string_view::npos ? line.npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    TLogRow row;
    for (size_t i = 0; i < fields.size(); ++i) {
      // `i` counts the line's original fields, so a System line "t\tx\ty\tmsg" keeps {"t", "msg"}.
      // Field 0 is always kept, so no row is empty.
      if (source == TLogSource::System && (i == 1 || i == 2)) continue;
      if (source == TLogSource::Mta && i == 2) continue;
      row.push_back(std::move(fields[i]));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> LogColumns(TLogSource source) {
  switch (source) {
    case TLogSource::System:
      return {"Time", "Event"};
    case TLogSource::Mta:
      return {"Date/Time", "Session", "Event"};
    default:
      return {"Date/Time", "Session", "Timeline (ms)", "Event"};
  }
}

std::optional<TGuiConfig::TLogRule> MatchLogRule(const std::vector<TGuiConfig::TLogRule>& rules,
                                                 std::string_view text) {
  // The search runs from the end, so a later rule beats an earlier one with the same or a shorter
  // prefix. An empty prefix matches any text.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (text.starts_with(it->prefix)) return *it;
  }
  return std::nullopt;
}
