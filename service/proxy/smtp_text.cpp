#include "service/proxy/smtp_text.h"

#include <algorithm>
#include <vector>

#include "common/text_util.h"

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) < 33;
}

std::string TrimmedBlank(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Lines of a reply without their CR LF; a trailing line end gives no empty
// last line.
std::vector<std::string_view> ReplyLines(std::string_view reply) {
  std::vector<std::string_view> lines;
  while (!reply.empty()) {
    const size_t lf = reply.find('\n');
    std::string_view line = reply.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    reply.remove_prefix(lf + 1);
  }
  return lines;
}

bool IsContinuation(std::string_view line) {
  return line.size() >= 4 && line[3] == '-';
}

}  // namespace

TCommandParts SplitCommand(std::string_view line) {
  TCommandParts parts{std::string(line), {}};
  bool spaceSeen = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ':') {
      parts.name = std::string(line.substr(0, i));
      parts.params = TrimmedBlank(line.substr(i + 1));
      break;
    }
    if (!IsBlank(c)) continue;
    if (c == ' ') {
      if (spaceSeen) break;
      spaceSeen = true;
    }  // other blanks separate like a space but are not counted
    parts.name = std::string(line.substr(0, i));
    parts.params = TrimmedBlank(line.substr(i + 1));
  }
  return parts;
}

std::string ControlsToSpaces(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return out;
}

TRequest::TTake TRequest::TakeLine() {
  // Only bytes that arrived since the last look can hold the line feed: a
  // line that comes a byte at a time is not scanned again from its start.
  const size_t lf = fBuf.find('\n', fPos + fScanned);
  if (lf == std::string::npos) {
    fScanned = fBuf.size() - fPos;
    if (fScanned <= kMaxLine) return TTake::None;
    Clear();
    return TTake::TooLong;
  }
  const std::string_view line = TrimRightControls(std::string_view(fBuf).substr(fPos, lf - fPos));
  fValid = !line.empty();
  fCommand = ControlsToSpaces(line);
  fParts = SplitCommand(fCommand);
  fPos = lf + 1;
  fScanned = 0;
  // Taken lines are dropped once they are half the buffer, so a deep
  // pipeline costs amortised constant copying instead of one move per line.
  if (fPos == fBuf.size()) {
    fBuf.clear();
    fPos = 0;
  } else if (fPos >= fBuf.size() / 2) {
    fBuf.erase(0, fPos);
    fPos = 0;
  }
  return TTake::Line;
}

std::string TRequest::TakeRest() {
  std::string rest;
  if (fPos == 0) {
    rest.swap(fBuf);
  } else {
    rest.assign(fBuf, fPos);
    fBuf.clear();
  }
  fPos = fScanned = 0;
  return rest;
}

void TRequest::Clear() {
  fBuf.clear();
  fPos = fScanned = 0;
  fCommand.clear();
  fParts = {};
  fValid = false;
}

std::optional<std::string> TResponse::TakeReply() {
  size_t start = 0;
  while (start < fBuf.size()) {
    const size_t lf = fBuf.find('\n', start);
    if (lf == std::string::npos) return std::nullopt;
    if (!IsContinuation(std::string_view(fBuf).substr(start, lf - start))) {
      std::string reply = fBuf.substr(0, lf + 1);
      fBuf.erase(0, lf + 1);
      return reply;
    }
    start = lf + 1;
  }
  return std::nullopt;
}

TReplyParts ParseReply(std::string_view reply) {
  size_t digits = 0;
  while (digits < reply.size() && reply[digits] >= '0' && reply[digits] <= '9') ++digits;
  TReplyParts parts;
  // Replies have three digits; more would not fit and are not a code.
  if (digits > 0 && digits <= 9) parts.code = ParseInt32(reply.substr(0, digits)).value_or(0);
  if (digits + 1 < reply.size()) parts.text = std::string(Trim(reply.substr(digits + 1)));
  return parts;
}

std::string HideExtensions(std::string_view reply,
                           const std::function<bool(std::string_view)>& isDisabled) {
  std::string out;
  for (const std::string_view line : ReplyLines(reply)) {
    std::string_view kept = line;
    if (line.size() > 4) {
      std::string_view keyword = line.substr(4);
      keyword = keyword.substr(0, keyword.find(' '));
      if (isDisabled(keyword)) {
        if (IsContinuation(line)) continue;
        kept = "250 OK";
      }
    }
    if (!out.empty()) out += "\r\n";
    out += kept;
  }
  return out;
}

std::string TrimReply(std::string_view reply) {
  std::string out(TrimRightControls(reply));
  const size_t lineStart = out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1;
  if (out.size() - lineStart == 3) out += ' ';
  return out;
}

std::string AddExtension(std::string_view reply, std::string_view keyword) {
  const size_t lastStart = reply.rfind('\n') == std::string_view::npos ? 0 : reply.rfind('\n') + 1;
  const std::string_view last = reply.substr(lastStart);
  const std::string_view code = last.substr(0, std::min<size_t>(3, last.size()));
  std::string out(reply.substr(0, lastStart));
  out.append(code).append("-");
  if (last.size() > 4) out.append(last.substr(4));
  out.append("\r\n").append(code).append(" ").append(keyword);
  return out;
}
