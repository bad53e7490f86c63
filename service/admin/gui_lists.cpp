/*
 * Serves the "/emaillist" and "/iplist" functions of the control panel. IntroduceSelf registers
 * each call, either as a member through AddSessionFunction or as a lambda wrapped by
 * SessionChecked. A list page goes from PageRequest through AnswerPage, which borrows a
 * connection, to ListPage, which counts the matching rows and then fetches one page. Calls that
 * change a list first check every caller value with ListExpiry, IsListEntryText, ParseIpv4 or
 * IsIpDisplayText, and only then use Store(), which can be null. A refused value answers an error
 * before the store is touched.
 */
#include "service/admin/gui_lists.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "service/admin/account_names.h"
#include "service/admin/gui_answers.h"
#include "service/engine/engine.h"
#include "service/storage/list_cache.h"
#include "service/storage/list_match.h"
#include "service/storage/list_snapshot.h"
#include "service/storage/list_store.h"
#include "service/storage/store_listing.h"

namespace {

// The per-page bounds are applied by ListPerPage; kMaxEntry and kMaxDisplay are the length limits
// of IsListEntryText and IsIpDisplayText; kConnWait is how long AnswerPage waits for a pooled
// connection.
constexpr int64_t kDefaultPerPage = 15;
constexpr int64_t kMaxPerPage = 500;
constexpr size_t kMaxEntry = 320;
constexpr size_t kMaxDisplay = 32;
constexpr auto kConnWait = std::chrono::seconds(5);
constexpr const char* kNoLists = "The lists are not available";
constexpr const char* kBadIp = "Invalid IP address";
constexpr const char* kBadExpiry = "Invalid expiry date";
// The rows query selects the expiry through this expression, so the page shows it as text in the
// same "yyyy-mm-dd hh:nn:ss" form that ListExpiry accepts.
constexpr const char* kExpireText = "to_char(expire, 'YYYY-MM-DD HH24:MI:SS')";

std::string Bool(bool value) {
  return value ? "true" : "false";
}

// Only `a` is lower-cased, so `b` must already be lower case; "DeSc" matches "desc", but nothing
// matches "DESC".
bool Lower(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// True for empty text as well; ListExpiry only passes it fixed slices of 2 or 4 characters.
bool Digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and does no overflow check; callers pass at most 4 digits that Digits has
// already checked.
int Num(std::string_view text) {
  int n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

// The LIKE pattern that finds `text` anywhere, its wildcards literal.
std::string ContainsPattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    // Each escape uses the backslash named by ESCAPE in GetList's condition, so "a_b" becomes
    // "%a\_b%" and "_" matches only itself.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

void PutPage(TRpcValue& r, int64_t found, const std::string& data) {
  AnswerOk(r);
  r.Set("found", found);
  r.Set("data", data);
}

// `textMember` is "email" or "str", depending on the list; is_good goes out as the number 1 or 0.
void PutRecord(TRpcValue& r, const char* textMember, const TListRecord& rec) {
  AnswerOk(r);
  r.Set(textMember, rec.text);
  r.Set("is_good", rec.is_good ? 1 : 0);
  r.Set("reason", rec.reason);
  r.Set("hits", rec.hits);
  r.Set("expire", rec.expire);
}

// The moment compared with `expire > $2`, so rows that have already expired are left out of both
// the count and the page.
std::string Now() {
  return FormatListTime(std::chrono::system_clock::now());
}

// per_page is clamped here, and ListPage clamps it again; page stays as given, because only
// ListPage knows the number of pages.
TListPageRequest PageRequest(const TRpcParams& p) {
  TListPageRequest request;
  request.isGood = p.Bool("is_good");
  request.page = p.Int("page");
  request.perPage = ListPerPage(p.Int("per_page"));
  request.sortBy = p.Str("sort_by");
  request.sortOrder = p.Str("sort_order");
  return request;
}

// Runs the page on a borrowed connection; answers `res` alone without one.
void AnswerPage(TRpcValue& r, TListKind kind, const TListPageRequest& request,
                const std::string& filterSql, const TPGParam& filterParam) {
  const auto db = PGDatabase();
  // With no database, the guard stays empty and the call answers `res` alone.
  TPGConnGuard conn = db ? db->GetConn(kConnWait) : TPGConnGuard();
  if (!conn) return AnswerOk(r);
  int64_t found = 0;
  const auto data = ListPage(*conn, kind, request, Now(), filterSql, filterParam, found);
  // A failed count or rows query also answers `res` alone, with no `found` and no `data`.
  if (!data) return AnswerOk(r);
  PutPage(r, found, *data);
}

}  // namespace

// The column name goes into the SQL text, not into a parameter, so only these fixed names can get
// through: "hits" sorts the e-mail list but falls back to "id" on the IP list.
std::string ListSortColumn(TListKind kind, std::string_view sortBy) {
  static constexpr const char* kEmail[] = {"id", "email", "reason", "expire", "hits"};
  static constexpr const char* kIp[] = {"id", "str", "reason", "expire", "ip_from"};
  for (const char* column : kind == TListKind::Email ? kEmail : kIp) {
    if (sortBy == column) return column;
  }
  return "id";
}

std::string ListSortOrder(std::string_view order) {
  return Lower(order, "desc") ? "DESC" : "ASC";
}

// 0 or a negative value gives 15, 1000 gives 500, and 20 stays 20.
int64_t ListPerPage(int64_t perPage) {
  if (perPage < 1) return kDefaultPerPage;
  return std::min(perPage, kMaxPerPage);
}

// An empty text means no expiry and returns "", not nothing. A date alone gets " 00:00:00"
// appended, so both accepted forms end up as 19 characters.
std::optional<std::string> ListExpiry(std::string_view text) {
  if (text.empty()) return std::string();
  std::string full(text);
  if (full.size() == 10) full += " 00:00:00";
  if (full.size() != 19 || full[4] != '-' || full[7] != '-' || full[10] != ' ' || full[13] != ':' ||
      full[16] != ':') {
    return std::nullopt;
  }
  const std::string_view v(full);
  // Pairs of start and length for year, month, day, hour, minute and second, at the positions the
  // separator check just fixed.
  for (const auto& [at, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}) {
    if (!Digits(v.substr(at, len))) return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day day{year{Num(v.substr(0, 4))}, month{unsigned(Num(v.substr(5, 2)))},
                           std::chrono::day{unsigned(Num(v.substr(8, 2)))}};
  // year_month_day::ok rejects month 0 or 13 and a day past the month's end, such as day 30 of
  // month 2. The time fields are bounded here by hand, because nothing above checks them.
  if (!day.ok() || Num(v.substr(0, 4)) < 1900 || Num(v.substr(11, 2)) > 23 ||
      Num(v.substr(14, 2)) > 59 || Num(v.substr(17, 2)) > 59) {
    return std::nullopt;
  }
  return full;
}

// Refuses controls, blanks, DEL and every listed quote or separator byte. It then needs a letter,
// a digit or a non-ASCII byte, plus an "@" or "." somewhere: "a@" passes, and "@." fails for lack
// of a letter or digit.
bool IsListEntryText(std::string_view text) {
  if (text.size() < 2 || text.size() > kMaxEntry) return false;
  bool word = false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F ||
        std::string_view("'\";/\\<>`|").find(c) != std::string_view::npos) {
      return false;
    }
    word = word || std::isalnum(u) || u >= 0x80;
  }
  return word && text.find_first_of("@.") != std::string_view::npos;
}

// "*" or "-" alone fails the digit check at the end.
bool IsIpDisplayText(std::string_view text) {
  if (text.empty() || text.size() > kMaxDisplay) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) {
                       return (c >= '0' && c <= '9') ||
                              std::string_view(".-/* ").find(c) != std::string_view::npos;
                     }) &&
         text.find_first_of("0123456789") != std::string_view::npos;
}

// $1 is is_good as the text "true" or "false", $2 is `now`, and $3 is the optional filter value.
// Suppose 31 rows are found with 15 per page: that makes 3 pages, so a request for page 5 becomes
// page 3 with an offset of 30. With 0 rows, page and pages are both 0, the offset is clamped to 0
// and the rows query is skipped.
std::optional<std::string> ListPage(TPGConnection& conn, TListKind kind,
                                    const TListPageRequest& request, const std::string& now,
                                    const std::string& filterSql, const TPGParam& filterParam,
                                    int64_t& found) {
  const bool email = kind == TListKind::Email;
  const std::string table = email ? "email_list" : "ip_list";
  std::string where = " WHERE is_good = $1 AND expire > $2";
  TPGParams params{Bool(request.isGood), now};
  if (!filterSql.empty()) where += " AND " + filterSql;
  // The filter value must be the third parameter, because filterSql refers to it as $3.
  if (filterParam) params.push_back(filterParam);
  if (!conn.Query("SELECT COUNT(id) FROM " + table + where, params) || !conn.FetchRow()) {
    return std::nullopt;
  }
  found = conn.ValAsInt64(0);
  const int64_t perPage = ListPerPage(request.perPage);
  const int64_t pages = (found + perPage - 1) / perPage;
  int64_t page = std::max<int64_t>(request.page, 1);
  if (page > pages) page = pages;
  const int64_t offset = std::max<int64_t>(0, perPage * (page - 1));
  std::string column = ListSortColumn(kind, request.sortBy);
  // Addresses are stored folded: their own index orders them.
  if (column == "email") column = "lower(email)";
  const std::string order = ListSortOrder(request.sortOrder);
  // LIMIT and OFFSET are numbered after the parameters already present: $3 and $4 without a
  // filter, $4 and $5 with one.
  const size_t n = params.size();
  params.push_back(std::to_string(perPage));
  params.push_back(std::to_string(offset));
  std::string records;
  if (found > 0) {
    // Every piece of this text is fixed or comes from a whitelist. The trailing "id" gives rows
    // with equal sort values a fixed order, so they neither repeat nor go missing between pages.
    if (!conn.Query(std::string("SELECT id, ") + (email ? "email" : "str") + ", reason, " +
                        kExpireText + " FROM " + table + where + " ORDER BY " + column + " " +
                        order + ", id " + order + " LIMIT $" + std::to_string(n + 1) + " OFFSET $" +
                        std::to_string(n + 2),
                    params)) {
      return std::nullopt;
    }
    while (conn.FetchRow()) {
      // Each field is passed through PageSafe before it is placed between quotes in the page text.
      records += ",[" + std::to_string(conn.ValAsInt64(0)) + ",\"" + PageSafe(conn.ValAsString(1)) +
                 "\",\"" + PageSafe(conn.ValAsString(2)) + "\",\"" + PageSafe(conn.ValAsString(3)) +
                 "\"]";
    }
  }
  TPaging paging;
  paging.page = page;
  paging.pages = pages;
  paging.total = found;
  return PageText(paging, records);
}

// --- "/emaillist" -------------------------------------------------------------

TListStore* TGuiEmailList::Store() const {
  // Null when the engine has no list store; every caller checks for this before use.
  return fEngine.ListStore.get();
}

void TGuiEmailList::IntroduceSelf() {
  // Wraps member handlers in AddSessionFunction; the lambdas below get the same session check from
  // SessionChecked.
  const auto add = [this](const char* name,
                          void (TGuiEmailList::*fn)(const TRpcParams&, TRpcValue&)
                              const) { AddSessionFunction(fProvider, fSrv, name, this, fn); };
  add("get_list", &TGuiEmailList::GetList);
  add("add_email", &TGuiEmailList::AddEmail);
  // No session check and no value: the panel only pings it.
  fProvider.AddFunction("check_email", [](TCallContext&, const TRpcParams&, TRpcValue&) {});
  // Deleting and clearing answer ok even without a store, and "export" then answers an empty
  // `data`.
  fProvider.AddFunction("del_email",
                        SessionChecked(fSrv, [this](const TRpcParams& p, TRpcValue& r) {
                          if (TListStore* store = Store()) store->DeleteEmail(p.Int("id"));
                          AnswerOk(r);
                        }));
  add("get_email", &TGuiEmailList::GetEmail);
  add("update_email", &TGuiEmailList::UpdateEmail);
  fProvider.AddFunction("clear", SessionChecked(fSrv, [this](const TRpcParams& p, TRpcValue& r) {
                          if (TListStore* store = Store()) store->ClearEmailList(p.Bool("is_good"));
                          AnswerOk(r);
                        }));
  fProvider.AddFunction("export", SessionChecked(fSrv, [this](const TRpcParams& p, TRpcValue& r) {
                          AnswerOk(r);
                          TListStore* store = Store();
                          r.Set("data", store ? store->GetEmailListText(p.Bool("is_good")) : "");
                        }));
}

void TGuiEmailList::GetList(const TRpcParams& p, TRpcValue& r) const {
  const std::string filter = p.Str("filter");
  // With a filter, the text is folded by FoldListText in the same way stored addresses are, and it
  // is matched as a literal substring through $3.
  if (filter.empty()) return AnswerPage(r, TListKind::Email, PageRequest(p), "", std::nullopt);
  AnswerPage(r, TListKind::Email, PageRequest(p), "email LIKE $3 ESCAPE '\\'",
             ContainsPattern(FoldListText(filter)));
}

void TGuiEmailList::AddEmail(const TRpcParams& p, TRpcValue& r) const {
  const std::string email = p.Str("email");
  // Every check runs before the store is looked up, so a bad value answers its own error even when
  // the lists are missing.
  if (!IsListEntryText(email)) return AnswerError(r, InvalidName(email));
  const auto expire = ListExpiry(p.Str("expire"));
  if (!expire) return AnswerError(r, kBadExpiry);
  TListStore* store = Store();
  if (!store) return AnswerError(r, kNoLists);
  // False also for an entry that was renewed: both are what was asked.
  store->AddEmailToList(email, p.Str("reason"), *expire, true, p.Bool("is_good"));
  AnswerOk(r);
}

void TGuiEmailList::GetEmail(const TRpcParams& p, TRpcValue& r) const {
  TListStore* store = Store();
  // With no store or no such id, the answer carries `res` alone and no record fields.
  const auto rec = store ? store->GetEmailRecord(p.Int("id")) : std::nullopt;
  if (!rec) return AnswerOk(r);
  PutRecord(r, "email", *rec);
}

void TGuiEmailList::UpdateEmail(const TRpcParams& p, TRpcValue& r) const {
  const std::string email = p.Str("email");
  if (!IsListEntryText(email)) return AnswerError(r, InvalidName(email));
  const auto expire = ListExpiry(p.Str("expire"));
  if (!expire) return AnswerError(r, kBadExpiry);
  TListStore* store = Store();
  if (!store) return AnswerError(r, kNoLists);
  // Here is_good counts as good only when it equals 1, while AddEmail reads it with Bool.
  if (!store->UpdateEmail(p.Int("id"), email, p.Int("is_good") == 1, p.Str("reason"), *expire)) {
    return AnswerError(r, "Can't update the entry");
  }
  AnswerOk(r);
}

// --- "/iplist" ----------------------------------------------------------------

TListStore* TGuiIPList::Store() const {
  return fEngine.ListStore.get();
}

void TGuiIPList::IntroduceSelf() {
  const auto add = [this](const char* name,
                          void (TGuiIPList::*fn)(const TRpcParams&, TRpcValue&)
                              const) { AddSessionFunction(fProvider, fSrv, name, this, fn); };
  add("get_list", &TGuiIPList::GetList);
  fProvider.AddFunction("del_ip", SessionChecked(fSrv, [this](const TRpcParams& p, TRpcValue& r) {
                          if (TListStore* store = Store()) store->DeleteIP(p.Int("id"));
                          AnswerOk(r);
                        }));
  fProvider.AddFunction("clear_ip_list",
                        SessionChecked(fSrv, [this](const TRpcParams& p, TRpcValue& r) {
                          if (TListStore* store = Store()) store->ClearIPList(p.Bool("is_good"));
                          AnswerOk(r);
                        }));
  add("add_ip", &TGuiIPList::AddIp);
  add("get_ip", &TGuiIPList::GetIp);
  add("update_ip", &TGuiIPList::UpdateIp);
  fProvider.AddFunction("export", SessionChecked(fSrv, [this](const TRpcParams& p, TRpcValue& r) {
                          AnswerOk(r);
                          TListStore* store = Store();
                          r.Set("data", store ? store->GetIPListText(p.Bool("is_good")) : "");
                        }));
}

void TGuiIPList::GetList(const TRpcParams& p, TRpcValue& r) const {
  const std::string filter = p.Str("filter");
  if (filter.empty()) {
    // With no filter, only rows whose range ends are both above 0 are listed.
    return AnswerPage(r, TListKind::IP, PageRequest(p), "ip_from > 0 AND ip_to > 0", std::nullopt);
  }
  const auto address = ParseIpv4(filter);
  // A filter that is not an address is refused, instead of listing everything.
  if (!address) return AnswerError(r, kBadIp);
  // Written twice so the parameter's type is read from both comparisons.
  AnswerPage(r, TListKind::IP, PageRequest(p), "$3::bigint >= ip_from AND $3::bigint <= ip_to",
             std::to_string(*address));
}

void TGuiIPList::AddIp(const TRpcParams& p, TRpcValue& r) const {
  const std::string from = p.Str("ip_from"), to = p.Str("ip_to"), ip = p.Str("ip");
  const auto a = ParseIpv4(from), b = ParseIpv4(to);
  // Both ends must parse and must not be in reverse order, so a start above its end is refused.
  if (!a || !b || *a > *b || !IsIpDisplayText(ip)) return AnswerError(r, kBadIp);
  const auto expire = ListExpiry(p.Str("expire"));
  if (!expire) return AnswerError(r, kBadExpiry);
  TListStore* store = Store();
  if (!store) return AnswerError(r, kNoLists);
  // The store receives the range ends as the caller wrote them; UpdateIp passes the parsed numbers
  // instead.
  store->AddIPToList(from, to, *expire, ip, p.Str("reason"), p.Bool("is_good"));
  AnswerOk(r);
}

void TGuiIPList::GetIp(const TRpcParams& p, TRpcValue& r) const {
  TListStore* store = Store();
  const auto rec = store ? store->GetIPRecord(p.Int("id")) : std::nullopt;
  if (!rec) return AnswerOk(r);
  PutRecord(r, "str", *rec);
}

void TGuiIPList::UpdateIp(const TRpcParams& p, TRpcValue& r) const {
  const std::string ip = p.Str("ip");
  const auto a = ParseIpv4(p.Str("ip_from")), b = ParseIpv4(p.Str("ip_to"));
  if (!a || !b || *a > *b || !IsIpDisplayText(ip)) return AnswerError(r, kBadIp);
  const auto expire = ListExpiry(p.Str("expire"));
  if (!expire) return AnswerError(r, kBadExpiry);
  TListStore* store = Store();
  if (!store) return AnswerError(r, kNoLists);
  // A false return from the store, whatever its cause, answers this error.
  if (!store->UpdateIP(p.Int("id"), *a, *b, p.Int("is_good") == 1, ip, p.Str("reason"), *expire)) {
    return AnswerError(r, "Can't update the entry");
  }
  AnswerOk(r);
}
