/*
 * Checks and formats the names that become folder and file names in the accounts tree. Domain,
 * user, filter id and marker names may hold only ASCII letters, digits and a fixed set of
 * punctuation per kind. No set contains "/" or NUL, so a valid name is a single path component.
 * InvalidName and InvalidId quote rejected text through ShownText, which shortens it and removes
 * control characters.
 */
#include "service/admin/account_names.h"

#include <algorithm>

namespace {

constexpr size_t kMaxName = 255;
constexpr size_t kMaxShown = 64;
constexpr size_t kMaxIdPart = 64;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsName(std::string_view name, std::string_view extra) {
  // Both extra sets allow dots, so "." and ".." are refused by name.
  if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return IsAlnum(c) || extra.find(c) != std::string_view::npos; });
}

}  // namespace

bool IsDomainName(std::string_view name) {
  return IsName(name, "-.[]");
}

bool IsUserName(std::string_view name) {
  return IsName(name, "!#$%&*+-.=_{}~");
}

bool IsFilterIdPart(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdPart &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return IsAlnum(c) || c == '_' || c == '-'; });
}

bool IsMarkerName(std::string_view name) {
  if (name.size() > kMaxName) return false;
  // "c1_f2.rcpt" passes: kind "rcpt", stem "c1_f2", first "_" at 2. "_f.sndr" fails (sep 0), and
  // so does "c_.sndr" (nothing after it). Only the first "_" is checked for position.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view kind = name.substr(dot + 1);
  if (kind != "sndr" && kind != "rcpt") return false;
  const std::string_view stem = name.substr(0, dot);
  // cid "_" fid with both parts present; "_" may also occur inside them.
  const size_t sep = stem.find('_');
  if (sep == std::string_view::npos || sep == 0 || sep + 1 >= stem.size()) return false;
  return std::all_of(stem.begin(), stem.end(),
                     [](char c) { return IsAlnum(c) || c == '_' || c == '-'; });
}

std::optional<std::vector<std::string>> SplitAccountsPath(std::string_view path) {
  std::vector<std::string> names;
  // Every name must end with "/", and there are at most two: a domain, then a user. "" gives an
  // empty list, meaning the accounts folder itself. "example.com/bob/" gives two names;
  // "example.com" without a slash, or a third name, gives nullopt.
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos || names.size() == 2) return std::nullopt;
    const std::string_view name = path.substr(0, slash);
    if (names.empty() ? !IsDomainName(name) : !IsUserName(name)) return std::nullopt;
    names.emplace_back(name);
    path.remove_prefix(slash + 1);
  }
  return names;
}

std::string ShownText(std::string_view text) {
  // At most 64 bytes are kept, and control bytes and DEL become "_".
  std::string out(text.substr(0, kMaxShown));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  return out;
}

std::string InvalidName(std::string_view text) {
  return "Invalid name '" + ShownText(text) + "'";
}

std::string InvalidId(std::string_view text) {
  return "Invalid id '" + ShownText(text) + "'";
}
