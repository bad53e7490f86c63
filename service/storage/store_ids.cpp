/*
 * Validates session and quarantine ids by their exact length and character classes, and maps a
 * valid id to its dated folder and file path. Every path function checks its id first and returns
 * "" when the check fails.
 */
#include "service/storage/store_ids.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsUpperHex(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F');
}

bool AllOf(std::string_view text, bool (*test)(char)) {
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

}  // namespace

bool IsSessionId(std::string_view id) {
  // For example, "24011509300000AB" passes: 14 digits, then two upper-case hex digits. Lower-case
  // hex such as "ab" fails.
  return id.size() == 16 && AllOf(id.substr(0, 14), IsDigit) && AllOf(id.substr(14), IsUpperHex);
}

bool IsQuarantineId(std::string_view id) {
  return id.size() == 20 && IsSessionId(id.substr(0, 16)) && id[16] == '-' &&
         AllOf(id.substr(17), IsUpperHex);
}

std::string DatedFolder(std::string_view id) {
  // Only validated ids reach the path building, so the folder can contain only digits, "-" and
  // "/".
  if (!IsSessionId(id) && !IsQuarantineId(id)) return {};
  std::string folder = "20";
  folder.append(id.substr(0, 2)).append("-").append(id.substr(2, 2)).append("/");
  folder.append(id.substr(4, 2)).append("/").append(id.substr(6, 2)).append("/");
  return folder;
}

std::string SessionFilePath(const std::string& historyPath, std::string_view sid) {
  if (!IsSessionId(sid)) return {};
  return historyPath + DatedFolder(sid) + std::string(sid) + ".xml";
}

std::string QuarantineFilePath(const std::string& quaraPath, std::string_view qid) {
  if (!IsQuarantineId(qid)) return {};
  return quaraPath + DatedFolder(qid) + std::string(qid) + ".eml";
}
