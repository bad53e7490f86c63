// The pages of the history and quarantine stores: the request fields, the
// row filter as SQL text with parameters, the paging, and the texts placed
// in a page.
//
// Every request value travels as a statement parameter. The address match
// is a literal substring ("%", "_" and "\" match themselves) that ignores
// case; a "type" other than -1, 0 and 1 counts as -1; a "date" (days since
// 1899-12-30) outside 1..2958465 gives an empty page; "per_page" is held
// within 1..500.
//
// A page runs the administration panel's script on its text, so every text
// placed in quotes goes through PageSafe, and numbers written bare come from
// parsed integers.
//
// Thread-safety: plain functions and values. Errors: none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/storage/pg_database.h"

struct TListingRequest {
  int64_t page = 1;
  int64_t perPage = 15;
  int64_t maxSubj = 0;  // 0: subjects are not cut
  int64_t date = 0;     // days since 1899-12-30
  int64_t type = -1;    // -1 any, 0 recipient side, 1 sender side
  std::string domain, user;
  std::string id;  // one session ("ssid") or message ("qid"); "" for a day's page

  // Reads the fields through `field` (an absent field is ""); `idName` is
  // the request field of the single id.
  static TListingRequest From(const std::function<std::string(const std::string&)>& field,
                              const std::string& idName);
};

// The WHERE condition of a day's page: parameters $1 (the day) and, with an
// address, $2 (the ILIKE pattern). None when the day is out of range.
struct TListingFilter {
  std::string sql;
  TPGParams params;
};
std::optional<TListingFilter> BuildListingFilter(const TListingRequest& request);

// Which rows a page shows once the total is known.
struct TPaging {
  int64_t page = 0, pages = 0, total = 0;
  int64_t limit = 0, offset = 0;
};
TPaging MakePaging(const TListingRequest& request, int64_t total);

// "{p:%d,ptotal:%d,rtotal:%d,records:[%s]}"; `records` each start with ",".
std::string PageText(const TPaging& paging, const std::string& records);
// The page without a database: everything 0, no records.
std::string EmptyPageText();

// Characters outside 32..126 become "_" (one per UTF-8 character, one per
// byte that is not UTF-8); the double quote, ampersand, less-than,
// greater-than, apostrophe and backslash become character references.
std::string PageSafe(std::string_view text);

// A decimal integer, or 0 when `text` is not one.
int64_t ParseInt(std::string_view text);

// "yyyy-mm-dd" of a day number (days since 1899-12-30); none outside
// 1..2958465.
std::optional<std::string> DayText(int64_t day);

// The subject of a message entry: encoded words decoded (empty when that
// fails), bytes below 32 turned into spaces, cut after `maxSubj` characters
// (when above 0) and followed by "...".
std::string SubjectText(std::string_view raw, int64_t maxSubj);
// `text` cut after `max` bytes, followed by "..." when longer.
std::string CutWithDots(std::string_view text, size_t max);
