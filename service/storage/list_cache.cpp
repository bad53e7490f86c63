/*
 * Keeps the good and bad lists in an immutable snapshot behind an atomic pointer, so lookups read
 * it without a lock. Writers hold fWrite and publish new snapshots. Reload reads the source
 * outside the lock, and patches made during that read are journalled and replayed onto the loaded
 * rows. Refresh chooses between a reload and a compaction, and the refresher thread runs it at the
 * interval it returns.
 */
#include "service/storage/list_cache.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// Replaces the row that has the same id, or appends it, so an id appears at most once.
template <class Row>
void PutRow(std::vector<Row>& rows, Row row) {
  const auto it =
      std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == row.id; });
  if (it == rows.end()) {
    rows.push_back(std::move(row));
  } else {
    *it = std::move(row);
  }
}

template <class Row, class Pred>
void EraseRows(std::vector<Row>& rows, Pred pred) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), pred), rows.end());
}

}  // namespace

std::optional<int64_t> ParseListTime(const std::string& text) {
  std::tm tm{};
  char tail = 0;
  // The trailing %c makes sscanf return 7 when anything follows the seconds, so only exactly six
  // fields are accepted.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // -1 lets mktime decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

TListCache::TListCache(std::shared_ptr<IListSource> source, TClockFn clock)
    : fSource(std::move(source)), fClock(std::move(clock)) {
  // Starts with an empty snapshot, so lookups before the first load find nothing instead of
  // dereferencing null.
  fSnapshot.store(std::make_shared<const TListSnapshot>(std::make_shared<const TListRows>(), 0));
}

int64_t TListCache::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(fClock().time_since_epoch()).count();
}

std::optional<TListMatch> TListCache::FindIp(const std::string& ip) {
  const auto address = ParseIpv4(ip);
  if (!address) return std::nullopt;  // the lists hold IPv4 ranges only
  return fSnapshot.load()->FindIp(*address, Now());
}

std::optional<TListMatch> TListCache::FindEmail(const std::string& address) {
  return fSnapshot.load()->FindEmail(address, Now());
}

void TListCache::Publish(std::shared_ptr<const TListRows> rows, int64_t now) {
  fSnapshot.store(std::make_shared<const TListSnapshot>(std::move(rows), now));
}

bool TListCache::Reload() {
  {
    std::lock_guard lock(fWrite);
    // A second caller returns false at once instead of reading the source a second time.
    if (fReloading) return false;
    fReloading = true;
    fJournal.clear();
  }
  // The fingerprint is read first: a change while the rows are read moves
  // it again, and the next probe reloads.
  auto fingerprint = fSource->Fingerprint();
  // When the probe fails the source is taken as away and Load is not tried.
  auto rows = fingerprint ? fSource->Load() : std::nullopt;
  std::lock_guard lock(fWrite);
  fReloading = false;
  if (!rows) return false;
  // Patches that landed during the read are replayed onto the fresh rows, so they are not lost
  // from the published snapshot.
  for (const TPatch& patch : fJournal) patch(*rows);
  fJournal.clear();
  fFingerprint = std::move(fingerprint);
  fLastFullLoad = Now();
  Publish(std::make_shared<const TListRows>(std::move(*rows)), fLastFullLoad);
  fLoaded.store(true);
  return true;
}

int64_t TListCache::Refresh() {
  const int64_t now = Now();
  // A reload is forced until one has succeeded, and again 300 s after the last full load, whatever
  // the probe says.
  bool reload = !fLoaded.load() || now - fLastFullLoad >= kFullReloadSeconds;
  if (!reload) {
    const auto fingerprint = fSource->Fingerprint();
    std::lock_guard lock(fWrite);
    // A failed probe (no fingerprint) never triggers a reload.
    reload = fingerprint && fingerprint != fFingerprint;
  }
  if (!reload || !Reload()) {
    std::lock_guard lock(fWrite);
    const auto snapshot = fSnapshot.load();
    // Compaction runs only when an entry has expired or patches are pending; otherwise the
    // snapshot is kept as it is.
    if (now >= snapshot->NextExpiry() || snapshot->Pending() > 0) Compact(now);
  }
  const int64_t untilExpiry = fSnapshot.load()->NextExpiry() - Now();
  // Example: the next expiry 10 s away gives 3; an expiry already past gives 0.
  return std::clamp<int64_t>(untilExpiry, 0, kProbeSeconds);
}

void TListCache::Compact(int64_t now) {
  auto rows = std::make_shared<TListRows>(fSnapshot.load()->Rows());
  // expireAt <= now, so a row that expires exactly at now is already gone.
  EraseRows(rows->emails, [&](const TEmailRow& r) { return r.expireAt <= now; });
  EraseRows(rows->ips, [&](const TIpRow& r) { return r.expireAt <= now; });
  Publish(std::move(rows), now);
}

void TListCache::Patch(TPatch rows, TSnapshotPatch snapshot) {
  std::lock_guard lock(fWrite);
  const int64_t now = Now();
  fSnapshot.store(snapshot(*fSnapshot.load(), now));
  // A burst of over 512 patches is folded at once instead of waiting for the refresher.
  if (fSnapshot.load()->Pending() > kMaxPending) Compact(now);
  if (fReloading) fJournal.push_back(std::move(rows));
}

void TListCache::PutEmail(TEmailRow row) {
  // The row is captured by copy because a journalled patch may run after this call has returned.
  Patch([row](TListRows& rows) { PutRow(rows.emails, row); },
        [row](const TListSnapshot& s, int64_t now) { return s.WithEmail(row, now); });
}

void TListCache::PutIp(TIpRow row) {
  Patch([row](TListRows& rows) { PutRow(rows.ips, row); },
        [row](const TListSnapshot& s, int64_t now) { return s.WithIp(row, now); });
}

void TListCache::EraseEmail(int64_t id) {
  Patch(
      [id](TListRows& rows) { EraseRows(rows.emails, [&](const auto& r) { return r.id == id; }); },
      [id](const TListSnapshot& s, int64_t now) { return s.WithoutEmail(id, now); });
}

void TListCache::EraseIp(int64_t id) {
  Patch([id](TListRows& rows) { EraseRows(rows.ips, [&](const auto& r) { return r.id == id; }); },
        [id](const TListSnapshot& s, int64_t now) { return s.WithoutIp(id, now); });
}

void TListCache::ClearEmails(bool good) {
  Patch(
      [good](TListRows& rows) {
        EraseRows(rows.emails, [&](const auto& r) { return r.good == good; });
      },
      [good](const TListSnapshot& s, int64_t now) { return s.WithoutEmails(good, now); });
}

void TListCache::ClearIps(bool good) {
  Patch(
      [good](TListRows& rows) {
        EraseRows(rows.ips, [&](const auto& r) { return r.good == good; });
      },
      [good](const TListSnapshot& s, int64_t now) { return s.WithoutIps(good, now); });
}

void TListRefreshThr::DoWork() {
  const int64_t seconds = fCache.Refresh();
  // At least 1 s, so a Refresh that returns 0 does not spin the thread.
  SetWaitFor(static_cast<uint32_t>(std::max<int64_t>(seconds, 1) * 1000));
}
