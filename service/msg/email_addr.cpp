#include "service/msg/email_addr.h"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/text_util.h"

namespace {

enum : unsigned char { kUser = 1, kDomain = 2 };

constexpr std::array<unsigned char, 256> MakeCharClasses() {
  std::array<unsigned char, 256> table{};
  for (const char c : std::string_view("!#$%&*+-.=_{}~"))
    table[static_cast<unsigned char>(c)] |= kUser;
  for (const char c : std::string_view("-.[]")) table[static_cast<unsigned char>(c)] |= kDomain;
  for (int c = '0'; c <= '9'; ++c) table[c] |= kUser | kDomain;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kUser | kDomain;
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= kUser | kDomain;
  return table;
}

constexpr std::array<unsigned char, 256> kCharClasses = MakeCharClasses();

}  // namespace

bool TEmailAddr::IsUserChar(unsigned char c) {
  return (kCharClasses[c] & kUser) != 0;
}
bool TEmailAddr::IsDomainChar(unsigned char c) {
  return (kCharClasses[c] & kDomain) != 0;
}

TEmailAddr TEmailAddr::Raw(std::string_view aDomain, std::string_view aUser) {
  TEmailAddr addr;
  addr.fUser = aUser;
  addr.fDomain = aDomain;
  addr.fIsEmpty = addr.fUser.empty() && addr.fDomain.empty();
  return addr;
}

std::string TEmailAddr::AsText() const {
  if (fDomain.empty()) return fUser;
  std::string text;
  text.reserve(fUser.size() + 1 + fDomain.size());
  text += fUser;
  text += '@';
  text += fDomain;
  return text;
}

void TEmailAddr::SetAsText(std::string_view aEmail) {
  Clear();
  // Only leading white space goes: Trim finds where the text starts, and the
  // tail is kept as it is (a bare word keeps trailing bytes).
  const std::string_view trimmed = Trim(aEmail);
  if (trimmed.empty()) return;
  std::string_view text = aEmail.substr(static_cast<size_t>(trimmed.data() - aEmail.data()));

  // The last "<" before the first ">" opens the address.
  size_t open = std::string_view::npos;
  size_t close = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '>') {
      close = i;
      break;
    }
    if (text[i] == '<') open = i;
  }
  if (open != std::string_view::npos) {
    const size_t end = close == std::string_view::npos ? text.size() : close;
    text = text.substr(open + 1, end - open - 1);
  }

  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) {
    fUser = text;
  } else {
    size_t userStart = at;
    while (userStart > 0 && IsUserChar(static_cast<unsigned char>(text[userStart - 1])))
      --userStart;
    size_t domainEnd = at + 1;
    while (domainEnd < text.size() && IsDomainChar(static_cast<unsigned char>(text[domainEnd]))) {
      ++domainEnd;
    }
    fUser = text.substr(userStart, at - userStart);
    fDomain = text.substr(at + 1, domainEnd - at - 1);
  }
  fIsEmpty = fUser.empty() && fDomain.empty();
}

bool TEmailAddr::IsLocal(std::string_view aAccPath) const {
  if (fDomain.empty()) return !fUser.empty();
  if (aAccPath.empty()) return false;
  // The domain is compared with the names the folder holds instead of being
  // joined to the path: a domain such as ".." (or a raw one holding "/")
  // then never reaches outside the accounts folder, and case does not matter
  // on a case-sensitive file system.
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(std::string(aAccPath)), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!SameText(it->path().filename().native(), fDomain)) continue;
    std::error_code typeEc;
    if (it->is_directory(typeEc)) return true;
  }
  return false;
}

void TEmailAddr::Clear() {
  fUser.clear();
  fDomain.clear();
  fIsEmpty = true;
}

TEmailAddr& TEmailList::AddEmail(std::string_view aEmail) {
  return fItems.emplace_back(aEmail);
}

TEmailAddr& TEmailList::AddRaw(std::string_view aDomain, std::string_view aUser) {
  return fItems.emplace_back(TEmailAddr::Raw(aDomain, aUser));
}

std::string TEmailList::GetAsText(std::string_view aSep) const {
  std::string text;
  for (size_t i = 0; i < fItems.size(); ++i) {
    if (i > 0) text += aSep;
    text += fItems[i].AsText();
  }
  return text;
}

const TEmailAddr& TEmailList::LastAddress() const {
  if (fItems.empty()) throw std::out_of_range("TEmailList::LastAddress on an empty list");
  return fItems.back();
}
