// The good and bad lists as sessions see them: an immutable snapshot in
// memory, swapped atomically, so a look-up takes no lock and keeps answering
// while the database is away.
//
// Freshness: writes of this process patch the snapshot as soon as their
// statement succeeded (the next look-up sees them); changes made elsewhere
// (psql, another gateway on a shared server) are found by a cheap probe of
// the tables every few seconds, which reloads them when they moved, and a
// full reload every five minutes catches any other change. Expired entries
// leave the snapshot at their expiry second.
//
// Threads: Find* from any thread, lock-free. Reload, Refresh and the patches
// from any thread; they serialise among themselves. A patch that lands
// while a reload reads the database is applied again on top of what the
// reload read, so it is not lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/storage/list_lookup.h"
#include "service/storage/list_snapshot.h"
#include "service/threads/simple_thread.h"

// Where the rows come from: the database.
class IListSource {
 public:
  virtual ~IListSource() = default;
  // Every unexpired row of both lists; nothing when the source is away.
  virtual std::optional<TListRows> Load() = 0;
  // A cheap fingerprint of both tables that moves when rows are added or
  // deleted (row counts and highest ids); nothing when the source is away.
  virtual std::optional<std::string> Fingerprint() = 0;
};

class TListCache final : public IListLookup {
 public:
  static constexpr int64_t kProbeSeconds = 3;
  static constexpr int64_t kFullReloadSeconds = 300;

  explicit TListCache(std::shared_ptr<IListSource> source, TClockFn clock = SystemClock());

  std::optional<TListMatch> FindIp(const std::string& ip) override;
  std::optional<TListMatch> FindEmail(const std::string& address) override;

  // Reads both lists afresh; false when the source is away (the last
  // snapshot goes on answering).
  bool Reload();
  // One pass of the refresher: reloads when the probe moved or the full
  // reload is due, rebuilds when an entry expired. Returns the seconds
  // until the next pass is wanted.
  int64_t Refresh();
  // True once a load succeeded.
  bool Loaded() const { return fLoaded.load(); }
  std::shared_ptr<const TListSnapshot> Snapshot() const { return fSnapshot.load(); }

  // Patches after a write of this process succeeded.
  void PutEmail(TEmailRow row);
  void PutIp(TIpRow row);
  void EraseEmail(int64_t id);
  void EraseIp(int64_t id);
  void ClearEmails(bool good);
  void ClearIps(bool good);

 private:
  using TPatch = std::function<void(TListRows&)>;
  using TSnapshotPatch =
      std::function<std::shared_ptr<const TListSnapshot>(const TListSnapshot&, int64_t now)>;
  // Patches beyond this are folded into the base at once rather than by
  // the refresher.
  static constexpr size_t kMaxPending = 512;

  int64_t Now() const;
  // Applies a patch to the snapshot, and to the rows a running reload
  // reads once they are in.
  void Patch(TPatch rows, TSnapshotPatch snapshot);
  // Builds and swaps in a snapshot of `rows`; caller holds fWrite.
  void Publish(std::shared_ptr<const TListRows> rows, int64_t now);
  // Folds the patches and drops expired rows; caller holds fWrite.
  void Compact(int64_t now);

  std::shared_ptr<IListSource> fSource;
  TClockFn fClock;
  std::atomic<std::shared_ptr<const TListSnapshot>> fSnapshot;
  std::atomic<bool> fLoaded{false};

  std::mutex fWrite;  // guards everything below
  bool fReloading = false;
  std::vector<TPatch> fJournal;  // patches made while a reload reads
  std::optional<std::string> fFingerprint;
  int64_t fLastFullLoad = 0;
};

// The refresher: runs TListCache::Refresh when it asks, and a first load
// as soon as the database is there.
class TListRefreshThr : public TSimpleThr {
 public:
  explicit TListRefreshThr(TListCache& cache) : TSimpleThr(1000), fCache(cache) {}

 protected:
  void DoStart() override {}
  void DoWork() override;

 private:
  TListCache& fCache;
};

// "yyyy-mm-dd hh:nn:ss" in local time, as seconds since the epoch; nothing
// for another form.
std::optional<int64_t> ParseListTime(const std::string& text);
