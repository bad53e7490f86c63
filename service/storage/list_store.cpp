/*
 * Keeps the good and bad lists in email_list and ip_list, and the cache that answers look-ups from
 * them. TDbListSource reads every unexpired row of both tables for a full rebuild, and gives a
 * count/max-id fingerprint of each table. TListStore checks and normalises each write and runs it
 * as a parameterised statement on a borrowed connection. Only after the database accepts the write
 * does it patch fCache with the row as written. Look-ups read fCache alone, and times travel as
 * "yyyy-mm-dd hh:nn:ss" local-time text.
 */
#include "service/storage/list_store.h"

#include <ctime>

#include "common/log_sink.h"
#include "service/storage/db_text.h"
#include "service/storage/pg_database.h"

namespace {

// Reason and str are cut to this many characters; an address, domain or user longer than its limit
// below is refused instead.
constexpr size_t kReasonChars = 32;
constexpr size_t kEmailChars = 320;
constexpr size_t kPartChars = 255;
constexpr uint32_t kMaxIp = 0xFFFFFFFFu;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é@x" is C3 A9 40 78, A9 is
// skipped, so the count is 3.
size_t CharCount(std::string_view utf8) {
  size_t n = 0;
  for (const unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Bool(bool value) {
  return value ? "true" : "false";
}

// An address or pattern as stored: folded, valid UTF-8, split; nothing when
// it is too short or does not fit its columns.
struct TStoredEmail {
  std::string email, domain, user;
};

// The text is folded and converted to database text first, so the length checks and
// AddEmailToList's duplicate test see what will be stored. A pattern keeps domain and user empty,
// which is what marks a pattern row. A text under 2 characters is refused silently; only an
// over-long one is logged.
std::optional<TStoredEmail> StoredEmail(const std::string& text) {
  TStoredEmail out;
  out.email = ToDbText(FoldListText(text));
  if (CharCount(out.email) < 2) return std::nullopt;
  if (!IsListPattern(out.email)) {
    TListAddress parts = SplitListAddress(out.email);
    out.domain = std::move(parts.domain);
    out.user = std::move(parts.user);
  }
  if (CharCount(out.email) > kEmailChars || CharCount(out.domain) > kPartChars ||
      CharCount(out.user) > kPartChars) {
    LogWarning("List entry refused: longer than its column: " + CutChars(out.email, 64) + "...");
    return std::nullopt;
  }
  return out;
}

// An expiry as given, or the no-expiry default; nothing for another form.
std::optional<int64_t> Expiry(std::string& expire) {
  if (expire.empty()) expire = TListStore::kNoExpiry;
  const auto at = ParseListTime(expire);
  if (!at)
    LogWarning("List entry refused: expiry is not yyyy-mm-dd hh:nn:ss: " + CutChars(expire, 32));
  return at;
}

// The column order must match the SELECT lists in Load and AddEmailToList. An expiry that does not
// parse gives expireAt 0, which TRowFilter::Ok treats as expired.
TEmailRow ReadEmailRow(TPGConnection& c) {
  TEmailRow row;
  row.id = c.ValAsInt64(0);
  row.email = c.ValAsString(1);
  row.domain = c.ValAsString(2);
  row.user = c.ValAsString(3);
  row.good = c.ValAsBool(4);
  row.reason = c.ValAsString(5);
  row.expire = c.ValAsString(6);
  row.expireAt = ParseListTime(row.expire).value_or(0);
  return row;
}

// The column order, with str after is_good, must match the SELECT in Load. The range columns are
// read as int64 and narrowed to 32 bits.
TIpRow ReadIpRow(TPGConnection& c) {
  TIpRow row;
  row.id = c.ValAsInt64(0);
  row.from = static_cast<uint32_t>(c.ValAsInt64(1));
  row.to = static_cast<uint32_t>(c.ValAsInt64(2));
  row.good = c.ValAsBool(3);
  row.str = c.ValAsString(4);
  row.reason = c.ValAsString(5);
  row.expire = c.ValAsString(6);
  row.expireAt = ParseListTime(row.expire).value_or(0);
  return row;
}

// Renders the expire column in the form ParseListTime reads, so rows read back get a parseable
// expireAt.
constexpr const char* kExpireText = "to_char(expire, 'YYYY-MM-DD HH24:MI:SS')";

}  // namespace

// Uses local time to match the text stored in expire; 32 bytes hold the 19 characters and the
// terminator.
std::string FormatListTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// --- the source of the snapshot ----------------------------------------------

TDbListSource::TDbListSource(TDatabaseFn db, TClockFn clock)
    : fDb(std::move(db)), fClock(std::move(clock)) {}

// Both tables are read on one connection. If either query fails, nothing is returned, so a reload
// never sees one list without the other. Rows whose is_good is NULL, or whose expiry is not after
// now, are left out.
std::optional<TListRows> TDbListSource::Load() {
  const auto db = fDb();
  if (!db) return std::nullopt;
  TPGConnGuard conn = db->GetConn(std::chrono::seconds(5));
  if (!conn) return std::nullopt;
  const std::string now = FormatListTime(fClock());
  TListRows rows;
  if (!conn->Query(std::string("SELECT id, email, \"domain\", \"user\", is_good, reason, ") +
                       kExpireText + " FROM email_list WHERE is_good IS NOT NULL AND expire > $1",
                   {now})) {
    return std::nullopt;
  }
  rows.emails.reserve(static_cast<size_t>(conn->NumRows()));
  while (conn->FetchRow()) rows.emails.push_back(ReadEmailRow(*conn));
  if (!conn->Query(std::string("SELECT id, ip_from, ip_to, is_good, str, reason, ") + kExpireText +
                       " FROM ip_list WHERE is_good IS NOT NULL AND expire > $1",
                   {now})) {
    return std::nullopt;
  }
  rows.ips.reserve(static_cast<size_t>(conn->NumRows()));
  while (conn->FetchRow()) rows.ips.push_back(ReadIpRow(*conn));
  return rows;
}

// Gives "count/max id;count/max id" for the two tables, waiting at most a second for a connection.
// An update in place leaves it unchanged.
std::optional<std::string> TDbListSource::Fingerprint() {
  const auto db = fDb();
  if (!db) return std::nullopt;
  TPGConnGuard conn = db->GetConn(std::chrono::seconds(1));
  if (!conn) return std::nullopt;
  if (!conn->Query("SELECT (SELECT count(*) || '/' || coalesce(max(id), 0) FROM email_list) || "
                   "';' || (SELECT count(*) || '/' || coalesce(max(id), 0) FROM ip_list)") ||
      !conn->FetchRow()) {
    return std::nullopt;
  }
  return conn->ValAsString(0);
}

// --- the store ------------------------------------------------------------------

TListStore::TListStore(TDatabaseFn db, TClockFn clock)
    : fDb(db),
      fClock(clock),
      fCache(std::make_shared<TListCache>(std::make_shared<TDbListSource>(db, clock), clock)) {}

std::string TListStore::Now() const {
  return FormatListTime(fClock());
}

// Answers from the cache alone; with no match `found` stays false. The entry reported may be a
// pattern rather than the address asked for.
TEmailRec TListStore::LookupEmail(const std::string& address) const {
  TEmailRec rec;
  const auto match = fCache->FindEmail(address);
  if (!match) return rec;
  rec.found = true;
  rec.email = match->entry;
  rec.reason = match->reason;
  rec.is_good = match->good;
  rec.expire = match->expire;
  return rec;
}

TIPRec TListStore::LookupIP(const std::string& ip) const {
  TIPRec rec;
  const auto match = fCache->FindIp(ip);
  if (!match) return rec;
  rec.found = true;
  rec.ip = match->entry;
  rec.reason = match->reason;
  rec.is_good = match->good;
  return rec;
}

// Text and expiry are checked before a connection is borrowed, so refused input uses none. Only
// ordinary addresses are tested for a duplicate (same domain, user and list, unexpired); a pattern
// is inserted every time. For example, adding a listed address with renew set moves its expiry and
// keeps its reason when `reason` is empty. It then patches the cache and still returns false.
bool TListStore::AddEmailToList(const std::string& email, const std::string& reason,
                                std::string expire, bool renew, bool is_good) {
  const auto stored = StoredEmail(email);
  if (!stored) return false;
  const auto expireAt = Expiry(expire);
  if (!expireAt) return false;
  TPGConnGuard conn = Conn();
  if (!conn) return false;
  const std::string cut = CutChars(ToDbText(reason), kReasonChars);
  if (!stored->domain.empty() || !stored->user.empty()) {
    // An ordinary address already on the list is renewed, not added again.
    if (!conn->Query(std::string("SELECT id, email, \"domain\", \"user\", is_good, reason, ") +
                         kExpireText +
                         " FROM email_list WHERE \"domain\" = $1 AND \"user\" = $2 "
                         "AND is_good = $3 AND expire > $4",
                     {stored->domain, stored->user, Bool(is_good), Now()})) {
      return false;
    }
    // Only the first matching row is renewed, even when two racing inserts left duplicates.
    if (conn->FetchRow()) {
      TEmailRow row = ReadEmailRow(*conn);
      if (!renew) return false;
      const bool newReason = !cut.empty();
      const bool done =
          newReason ? conn->Query("UPDATE email_list SET expire = $1, reason = $2 WHERE id = $3",
                                  {expire, cut, std::to_string(row.id)})
                    : conn->Query("UPDATE email_list SET expire = $1 WHERE id = $2",
                                  {expire, std::to_string(row.id)});
      // The cache is patched only when the update went through; the row keeps its id.
      if (done) {
        row.expire = expire;
        row.expireAt = *expireAt;
        if (newReason) row.reason = cut;
        fCache->PutEmail(std::move(row));
      }
      return false;
    }
  }
  // RETURNING id gives the new row's id, which the cache row needs so that later updates and
  // deletes reach it.
  if (!conn->Query("INSERT INTO email_list (\"email\", \"domain\", \"user\", is_good, reason, "
                   "expire) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                   {stored->email, stored->domain, stored->user, Bool(is_good), cut, expire}) ||
      !conn->FetchRow()) {
    return false;
  }
  fCache->PutEmail(TEmailRow{conn->ValAsInt64(0), stored->email, stored->domain, stored->user,
                             is_good, cut, expire, *expireAt});
  return true;
}

// Replaces every column of row `id`. Zero affected rows means there is no such id, and the cache
// is left alone. Unlike AddEmailToList, nothing tests whether the new address is listed already.
bool TListStore::UpdateEmail(int64_t id, const std::string& email, bool is_good,
                             const std::string& reason, std::string expire) {
  const auto stored = StoredEmail(email);
  if (!stored) return false;
  const auto expireAt = Expiry(expire);
  if (!expireAt) return false;
  TPGConnGuard conn = Conn();
  if (!conn) return false;
  const std::string cut = CutChars(ToDbText(reason), kReasonChars);
  if (!conn->Query("UPDATE email_list SET email = $1, \"domain\" = $2, \"user\" = $3, "
                   "is_good = $4, reason = $5, expire = $6 WHERE id = $7",
                   {stored->email, stored->domain, stored->user, Bool(is_good), cut, expire,
                    std::to_string(id)}) ||
      conn->AffectedRows() == 0) {
    return false;
  }
  fCache->PutEmail(
      TEmailRow{id, stored->email, stored->domain, stored->user, is_good, cut, expire, *expireAt});
  return true;
}

std::optional<TListRecord> TListStore::GetEmailRecord(int64_t id) const {
  return ReadRecord("email", "email_list", id);
}

// Exec does not look at affected rows, so an unknown id still reports true and is passed to
// EraseEmail.
bool TListStore::DeleteEmail(int64_t id) {
  if (!Exec("DELETE FROM email_list WHERE id = $1", {std::to_string(id)})) return false;
  fCache->EraseEmail(id);
  return true;
}

// Deletes the whole list, expired rows included, then clears the same list in the cache.
bool TListStore::ClearEmailList(bool is_good) {
  if (!Exec("DELETE FROM email_list WHERE is_good = $1", {Bool(is_good)})) return false;
  fCache->ClearEmails(is_good);
  return true;
}

std::string TListStore::GetEmailListText(bool is_good) const {
  return ListText("SELECT email FROM email_list WHERE is_good = $1 AND expire > $2", is_good);
}

// ParseIpv4 is strict, so text such as "10.0.0" is refused here with a log line. A duplicate is
// the exact same start and end on the same list, unexpired; an overlapping or enclosing range is
// inserted as a new row. There is no renewal: a duplicate only sets *listed.
bool TListStore::AddIPToList(const std::string& ip_from, const std::string& ip_to,
                             std::string expire, const std::string& str, const std::string& reason,
                             bool is_good, bool* listed) {
  if (listed) *listed = false;
  const auto from = ParseIpv4(ip_from);
  const auto to = ParseIpv4(ip_to);
  if (!from || !to || *from > *to) {
    LogWarning("IP list entry refused: not an address range: " + CutChars(ToDbText(ip_from), 40) +
               " - " + CutChars(ToDbText(ip_to), 40));
    return false;
  }
  const auto expireAt = Expiry(expire);
  if (!expireAt) return false;
  TPGConnGuard conn = Conn();
  if (!conn) return false;
  const std::string fromText = std::to_string(*from), toText = std::to_string(*to);
  if (!conn->Query("SELECT is_good FROM ip_list WHERE ip_from = $1 AND ip_to = $2 "
                   "AND is_good = $3 AND expire > $4",
                   {fromText, toText, Bool(is_good), Now()})) {
    return false;
  }
  if (conn->FetchRow()) {
    if (listed) *listed = true;
    return false;
  }
  // Both the entry's text and the reason are cut to 32 characters rather than refused.
  const std::string cutStr = CutChars(ToDbText(str), kReasonChars);
  const std::string cutReason = CutChars(ToDbText(reason), kReasonChars);
  if (!conn->Query("INSERT INTO ip_list (ip_from, ip_to, is_good, str, reason, expire) "
                   "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                   {fromText, toText, Bool(is_good), cutStr, cutReason, expire}) ||
      !conn->FetchRow()) {
    return false;
  }
  fCache->PutIp(
      TIpRow{conn->ValAsInt64(0), *from, *to, cutStr, is_good, cutReason, expire, *expireAt});
  return true;
}

// Takes the range as numbers. Checking 0 <= from <= to <= kMaxIp first makes the uint32 casts
// below exact, so ip_to 4294967296 is refused rather than wrapped to 0.
bool TListStore::UpdateIP(int64_t id, int64_t ip_from, int64_t ip_to, bool is_good,
                          const std::string& ip, const std::string& reason, std::string expire) {
  if (ip_from < 0 || ip_to > kMaxIp || ip_from > ip_to) {
    LogWarning("IP list entry refused: not an address range: " + std::to_string(ip_from) + " - " +
               std::to_string(ip_to));
    return false;
  }
  const auto expireAt = Expiry(expire);
  if (!expireAt) return false;
  TPGConnGuard conn = Conn();
  if (!conn) return false;
  const std::string cutStr = CutChars(ToDbText(ip), kReasonChars);
  const std::string cutReason = CutChars(ToDbText(reason), kReasonChars);
  if (!conn->Query("UPDATE ip_list SET ip_from = $1, ip_to = $2, is_good = $3, str = $4, "
                   "reason = $5, expire = $6 WHERE id = $7",
                   {std::to_string(ip_from), std::to_string(ip_to), Bool(is_good), cutStr,
                    cutReason, expire, std::to_string(id)}) ||
      conn->AffectedRows() == 0) {
    return false;
  }
  fCache->PutIp(TIpRow{id, static_cast<uint32_t>(ip_from), static_cast<uint32_t>(ip_to), cutStr,
                       is_good, cutReason, expire, *expireAt});
  return true;
}

std::optional<TListRecord> TListStore::GetIPRecord(int64_t id) const {
  return ReadRecord("str", "ip_list", id);
}

bool TListStore::DeleteIP(int64_t id) {
  if (!Exec("DELETE FROM ip_list WHERE id = $1", {std::to_string(id)})) return false;
  fCache->EraseIp(id);
  return true;
}

bool TListStore::ClearIPList(bool is_good) {
  if (!Exec("DELETE FROM ip_list WHERE is_good = $1", {Bool(is_good)})) return false;
  fCache->ClearIps(is_good);
  return true;
}

std::string TListStore::GetIPListText(bool is_good) const {
  return ListText("SELECT str FROM ip_list WHERE is_good = $1 AND expire > $2 ORDER BY ip_from",
                  is_good);
}

// A connection, waiting at most kConnWait when all are lent: the callers
// include scripts inside a session, which must not wait without end.
TPGConnGuard TListStore::Conn() const {
  const auto db = fDb();
  return db ? db->GetConn(kConnWait) : TPGConnGuard();
}

// False when no connection is free or the statement fails; affected rows are not checked.
bool TListStore::Exec(const char* sql, const TPGParams& params) const {
  TPGConnGuard conn = Conn();
  return conn && conn->Query(sql, params);
}

// `column` and `table` are fixed names of this file, never outside text.
std::optional<TListRecord> TListStore::ReadRecord(const char* column, const char* table,
                                                  int64_t id) const {
  TPGConnGuard conn = Conn();
  if (!conn ||
      !conn->Query(std::string("SELECT ") + column + ", is_good, reason, hits, " + kExpireText +
                       " FROM " + table + " WHERE id = $1",
                   {std::to_string(id)}) ||
      !conn->FetchRow()) {
    return std::nullopt;
  }
  return TListRecord{conn->ValAsString(0), conn->ValAsBool(1), conn->ValAsString(2),
                     conn->ValAsInt64(3), conn->ValAsString(4)};
}

// An empty result means either an empty list or a failure; callers cannot tell the two apart.
std::string TListStore::ListText(const char* sql, bool is_good) const {
  TPGConnGuard conn = Conn();
  std::string out;
  if (!conn || !conn->Query(sql, {Bool(is_good), Now()})) return out;
  while (conn->FetchRow()) out += conn->ValAsString(0) + "\r\n";
  return out;
}
