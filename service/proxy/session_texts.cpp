#include "service/proxy/session_texts.h"

#include <cstdio>

#include "common/text_util.h"

std::string DurationText(int64_t ms) {
  struct TUnit {
    int64_t ms;
    const char* name;
    int64_t restMs;
  };
  static constexpr TUnit kUnits[] = {{3600000, "h", 60000}, {60000, "m", 1000}, {1000, "s", 1}};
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
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '"' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string QueueId(const std::string& sid, int msgCount) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%03X", static_cast<unsigned>(msgCount) & 0xFFFu);
  return sid + "-" + hex;
}

void CleanupCommands(std::vector<std::pair<std::string, int>>& commands) {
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
  while (commands.size() - drop > 1 &&
         (commands.size() - drop > kMaxRecordedCommands || bytes > kMaxRecordedBytes)) {
    bytes -= commands[drop].first.size();
    ++drop;
  }
  commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(drop));
}

size_t TDataEnd::Find(std::string_view chunk) {
  // Search the kept tail and the chunk together, then map back.
  std::string window = fTail;
  window.append(chunk);
  size_t end = std::string::npos;
  for (size_t at = window.find("\n."); at != std::string::npos; at = window.find("\n.", at + 1)) {
    if (window.compare(at + 2, 2, "\r\n") == 0) {
      end = at + 4;
      break;
    }
    if (window.compare(at + 2, 1, "\n") == 0) {
      end = at + 3;
      break;
    }
  }
  if (end != std::string::npos) {
    const size_t offset = end - fTail.size();  // the marker's last byte is in this chunk
    fTail.assign(1, '\n');
    return offset;
  }
  fTail = window.size() > 3 ? window.substr(window.size() - 3) : window;
  return std::string::npos;
}
