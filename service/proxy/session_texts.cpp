/*
 * Text helpers for the session's output: durations and sizes in readable units, escaping for
 * script string literals, queue ids built from a session id and a message count, and a bounded
 * record of client commands with their reply codes.
 */
#include "service/proxy/session_texts.h"

#include <cstdio>

#include "common/text_util.h"

std::string DurationText(int64_t ms) {
  struct TUnit {
    int64_t ms;
    const char* name;
    int64_t restMs;
  };
  // Each unit gives its whole count and the remainder in the next smaller unit. For example,
  // 3725000 ms gives "1h 2" (one hour, two minutes) and 61500 ms gives "1m 1".
  static constexpr TUnit kUnits[] = {{3600000, "h", 60000}, {60000, "m", 1000}, {1000, "s", 1}};
  // Zero, negative and a day or more give an empty text.
  if (ms <= 0 || ms >= 86400000) return {};
  if (ms < 1000) return std::to_string(ms) + "ms";
  for (const TUnit& unit : kUnits) {
    if (ms >= unit.ms) {
      return std::to_string(ms / unit.ms) + unit.name + " " +
             std::to_string((ms % unit.ms) / unit.restMs);
    }
  }
  return {};
}

std::string SizeText(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " Bytes";
  const char* unit = "KB";
  double value = static_cast<double>(bytes) / 1024.0;
  if (bytes >= int64_t{1} << 30) {
    unit = "GB";
    value = static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 30);
  } else if (bytes >= int64_t{1} << 20) {
    unit = "MB";
    value = static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 20);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string number = text;
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number + " " + unit;
}

std::string EscapeScriptString(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"' || c == '\'') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F || c == '<' || c == '>' || c == '&') {
      // Line ends would end the string literal; "<" and ">" could close the
      // page's script element around it.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueueId(const std::string& sid, int msgCount) {
  char hex[16];
  // Only the low 12 bits of the count are used, so a count of 4097 gives "001".
  std::snprintf(hex, sizeof hex, "%03X", static_cast<unsigned>(msgCount) & 0xFFFu);
  return sid + "-" + hex;
}

void CleanupCommands(std::vector<std::pair<std::string, int>>& commands) {
  // Keeps only the entries before the last one whose text contains "mail from", in any case;
  // without such an entry, all are cleared.
  for (size_t i = commands.size(); i-- > 0;) {
    if (AsciiLower(commands[i].first).find("mail from") != std::string::npos) {
      commands.resize(i);
      return;
    }
  }
  commands.clear();
}

void RecordCommand(std::vector<std::pair<std::string, int>>& commands, std::string command,
                   int code) {
  commands.emplace_back(std::move(command), code);
  size_t bytes = 0;
  for (const auto& entry : commands) bytes += entry.first.size();
  size_t drop = 0;
  // Drops the oldest entries until both the count and the byte total fit, but always keeps the
  // newest entry, even when it alone exceeds the byte limit.
  while (commands.size() - drop > 1 &&
         (commands.size() - drop > kMaxRecordedCommands || bytes > kMaxRecordedBytes)) {
    bytes -= commands[drop].first.size();
    ++drop;
  }
  commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(drop));
}
