/*
 * Parses listing requests into integers and strings, turns them into a parameterized WHERE
 * condition for one day with an optional address match, and computes page numbers and offsets from
 * the row total. It then writes the page text, escaping quoted strings with PageSafe and
 * shortening subjects. Callers go From, then BuildListingFilter, count the rows, then MakePaging,
 * and finally assemble records for PageText.
 */
#include "service/storage/store_listing.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>

#include "service/msg/codecs.h"
#include "service/storage/db_text.h"

namespace {

constexpr int64_t kMaxDay = 2958465;  // 9999-12-31
constexpr int64_t kMaxPerPage = 500;

// The ILIKE pattern that finds `text` anywhere, its own wildcards taken
// literally (the escape character is "\").
std::string ContainsPattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    // Escaping lets the user's text match only itself: "a_b" becomes "%a\_b%".
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace

int64_t ParseInt(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters or a value outside int64_t both give 0: " +42 " gives 42, and "4x" gives
  // 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

TListingRequest TListingRequest::From(const std::function<std::string(const std::string&)>& field,
                                      const std::string& idName) {
  TListingRequest request;
  // A missing page parses as 0, which MakePaging shows as page 1.
  request.page = ParseInt(field("page"));
  const std::string perPage = field("per_page");
  // Only an absent per_page falls back to 15; text that does not parse gives 0, which MakePaging
  // raises to 1.
  request.perPage = perPage.empty() ? 15 : ParseInt(perPage);
  request.maxSubj = ParseInt(field("max_subj"));
  request.date = ParseInt(field("date"));
  const std::string type = field("type");
  request.type = type.empty() ? -1 : ParseInt(type);
  request.domain = field("domain");
  request.user = field("user");
  request.id = field(idName);
  return request;
}

std::optional<std::string> DayText(int64_t day) {
  if (day < 1 || day > kMaxDay) return std::nullopt;
  using namespace std::chrono;
  const sys_days base = sys_days(year{1899} / December / 30);
  // Day 1 is 1899-12-31 and kMaxDay is 9999-12-31, so the year always fits four digits.
  const year_month_day ymd(base + days(day));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return std::string(text);
}

std::optional<TListingFilter> BuildListingFilter(const TListingRequest& request) {
  const std::optional<std::string> day = DayText(request.date);
  if (!day) return std::nullopt;
  TListingFilter filter;
  // $1 is used twice, giving the half-open range from the start of the day to the start of the
  // next.
  filter.sql = "dt >= $1::date AND dt < $1::date + 1";
  filter.params.push_back(*day);
  const int64_t type = (request.type == 0 || request.type == 1) ? request.type : -1;
  // No address filter applies when the side is "any" or the domain is empty. An empty user still
  // adds the filter, matching on "@" plus the domain.
  if (type == -1 || request.domain.empty()) return filter;
  filter.sql +=
      type == 0 ? " AND \"to\" ILIKE $2 ESCAPE '\\'" : " AND \"from\" ILIKE $2 ESCAPE '\\'";
  filter.params.push_back(ContainsPattern(request.user + "@" + request.domain));
  return filter;
}

TPaging MakePaging(const TListingRequest& request, int64_t total) {
  TPaging paging;
  paging.limit = std::clamp<int64_t>(request.perPage, 1, kMaxPerPage);
  paging.total = std::max<int64_t>(total, 0);
  // Rounds up: a total of 31 with a limit of 15 gives 3 pages.
  paging.pages = (paging.total + paging.limit - 1) / paging.limit;
  paging.page = request.page;
  // An empty listing shows page 1 whatever was asked (and no offset can
  // overflow).
  if (paging.page <= 1 || paging.pages == 0) paging.page = 1;
  if (paging.page > paging.pages && paging.pages > 0) paging.page = paging.pages;
  // Page 3 at a limit of 15 gives offset 30.
  paging.offset = (paging.page - 1) * paging.limit;
  return paging;
}

std::string PageText(const TPaging& paging, const std::string& records) {
  std::string text = "{p:" + std::to_string(paging.page) +
                     ",ptotal:" + std::to_string(paging.pages) +
                     ",rtotal:" + std::to_string(paging.total) + ",records:[";
  // Each record starts with a comma, so the first one is dropped to produce a valid list.
  text.append(records.empty() ? std::string_view() : std::string_view(records).substr(1));
  text += "]}";
  return text;
}

std::string EmptyPageText() {
  return "{p:0,ptotal:0,rtotal:0,records:[]}";
}

std::string PageSafe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // A whole UTF-8 character outside ASCII is one "_".
    if (byte >= 0xC2 && byte <= 0xF4) {
      const size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (i + len <= text.size() && IsValidUtf8(text.substr(i, len))) {
        safe += '_';
        i += len - 1;
        continue;
      }
    }
    switch (c) {
      case '"':
        safe += "&quot;";
        break;
      case '&':
        safe += "&amp;";
        break;
      case '<':
        safe += "&lt;";
        break;
      case '>':
        safe += "&gt;";
        break;
      case '\'':
        safe += "&#39;";
        break;
      case '\\':
        safe += "&#92;";
        break;
      default:
        safe += (byte < 32 || byte > 126) ? '_' : c;
    }
  }
  return safe;
}

std::string CutWithDots(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...";
}

std::string SubjectText(std::string_view raw, int64_t maxSubj) {
  std::string subject;
  try {
    subject = DecodeEncodedWords(raw);
  } catch (const std::exception&) {
    // A decoding failure gives an empty subject rather than raw encoded text.
    return {};
  }
  for (char& c : subject) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  // The cut counts bytes, so it may split a multi-byte character.
  if (maxSubj > 0) return CutWithDots(subject, static_cast<size_t>(maxSubj));
  return subject;
}
