// An immutable picture of the good and bad lists, built in memory from their
// rows so that a session's look-up costs microseconds whatever the size of
// the lists and takes no lock.
//
// IP ranges are sorted by their first address with a running maximum of
// their last one, so a range holding an address is found in O(log n) even
// when ranges overlap. Ordinary addresses sit in a hash map by domain and
// user; patterns are compiled once and indexed by the literal text a match
// must end with ("*@example.com": "@example.com"), or else begin with; the
// few with neither are tried in turn. A good match wins over a bad one.
//
// Threads: a snapshot never changes after construction; any thread may read it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/storage/list_lookup.h"
#include "service/storage/list_match.h"

// One row of the address list, as stored.
struct TEmailRow {
  int64_t id = 0;
  std::string email;
  std::string domain;  // both empty: a pattern entry
  std::string user;
  bool good = false;
  std::string reason;
  std::string expire;    // as stored, "yyyy-mm-dd hh:nn:ss"
  int64_t expireAt = 0;  // the same, as seconds since the epoch
};

// One row of the IPv4 range list, as stored.
struct TIpRow {
  int64_t id = 0;
  uint32_t from = 0;
  uint32_t to = 0;
  std::string str;  // the text the entry was added with
  bool good = false;
  std::string reason;
  std::string expire;
  int64_t expireAt = 0;
};

struct TListRows {
  std::vector<TEmailRow> emails;
  std::vector<TIpRow> ips;
};

// Reads a dotted IPv4 address ("::ffff:" prefix allowed) strictly.
std::optional<uint32_t> ParseIpv4(std::string_view text);

// Which rows a look-up may report: unexpired, and not hidden by a later
// patch of the layer above.
struct TRowFilter {
  int64_t now = 0;
  const std::unordered_set<int64_t>* hidden = nullptr;
  bool Ok(int64_t id, int64_t expireAt) const {
    return expireAt > now && (!hidden || !hidden->contains(id));
  }
};

// The look-up structures over one set of rows.
class TListIndex {
 public:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // Holds the rows whose expiry lies after `now`.
  TListIndex(std::shared_ptr<const TListRows> rows, int64_t now);

  // A looked-up address, folded once for every layer.
  struct TProbe {
    std::u32string chars;  // first: `folded` is made from it
    std::string folded;
    std::string key;  // domain '\0' user; empty: equals no ordinary entry
    explicit TProbe(std::string_view address);
  };

  const TIpRow* FindIp(bool good, uint32_t ip, const TRowFilter& filter) const;
  const TEmailRow* FindEmail(bool good, const TProbe& probe, const TRowFilter& filter) const;

  // The earliest expiry of the entries held.
  int64_t NextExpiry() const { return fNextExpiry; }
  const TListRows& Rows() const { return *fRows; }

 private:
  struct TSpan {
    uint32_t from, to;
    const TIpRow* row;
  };
  struct TIpIndex {
    std::vector<TSpan> spans;      // by `from`
    std::vector<uint32_t> widest;  // index of the largest `to` in spans[0..i]
    const TIpRow* Find(uint32_t ip, const TRowFilter& filter) const;
  };
  struct TPattern {
    TWildcard wildcard;
    std::string required;  // a literal every match holds: a cheap first test
    const TEmailRow* row;
  };
  // Patterns by the literal text every match ends with (or, lacking one,
  // starts with): a look-up tries one bucket per length in use.
  struct TAffixIndex {
    std::unordered_map<std::string, std::vector<TPattern>> buckets;
    std::vector<size_t> lengths;  // sorted, distinct
    void Add(std::string affix, TPattern pattern);
    const TEmailRow* Find(const TProbe& probe, bool suffix, const TRowFilter& filter) const;
  };
  struct TEmailIndex {
    std::unordered_map<std::string, std::vector<const TEmailRow*>> exact;  // domain '\0' user
    TAffixIndex bySuffix;
    TAffixIndex byPrefix;
    std::vector<TPattern> others;  // neither: tried in turn
    const TEmailRow* Find(const TProbe& probe, const TRowFilter& filter) const;
  };

  static const TEmailRow* TryPatterns(const std::vector<TPattern>& patterns, const TProbe& probe,
                                      const TRowFilter& filter);
  void AddEmail(const TEmailRow& row);
  void AddIp(const TIpRow& row);
  static void Seal(TIpIndex& index);

  std::shared_ptr<const TListRows> fRows;
  TIpIndex fIps[2];        // [0] bad, [1] good
  TEmailIndex fEmails[2];  // [0] bad, [1] good
  int64_t fNextExpiry = kNever;
};

// What sessions look up: a large base index, rebuilt by reloads, and a small
// top layer of this process's patches since then, which hides the base rows
// it replaced or deleted. The refresher folds the top layer into a new base
// (Compacted) within seconds, so the layer stays small.
class TListSnapshot {
 public:
  static constexpr int64_t kNever = TListIndex::kNever;

  // A snapshot of `rows` alone.
  TListSnapshot(std::shared_ptr<const TListRows> rows, int64_t now);

  std::optional<TListMatch> FindIp(uint32_t ip, int64_t now) const;
  std::optional<TListMatch> FindEmail(std::string_view address, int64_t now) const;

  // Patched copies; cheap, whatever the size of the base.
  std::shared_ptr<const TListSnapshot> WithEmail(TEmailRow row, int64_t now) const;
  std::shared_ptr<const TListSnapshot> WithIp(TIpRow row, int64_t now) const;
  std::shared_ptr<const TListSnapshot> WithoutEmail(int64_t id, int64_t now) const;
  std::shared_ptr<const TListSnapshot> WithoutIp(int64_t id, int64_t now) const;
  std::shared_ptr<const TListSnapshot> WithoutEmails(bool good, int64_t now) const;
  std::shared_ptr<const TListSnapshot> WithoutIps(bool good, int64_t now) const;

  // Every row that takes part: the base's not hidden, then the top's.
  TListRows Rows() const;
  // Size of the top layer: the patches not yet folded into the base.
  size_t Pending() const;
  // The earliest expiry of the entries held: from then on the snapshot
  // should be rebuilt (look-ups stay right meanwhile, only slower).
  int64_t NextExpiry() const;

 private:
  std::shared_ptr<TListSnapshot> Copy() const { return std::make_shared<TListSnapshot>(*this); }
  std::shared_ptr<const TListSnapshot> Retop(std::shared_ptr<TListSnapshot> next, TListRows top,
                                             int64_t now) const;

  std::shared_ptr<const TListIndex> fBase;
  std::shared_ptr<const TListIndex> fTop;                 // may be null
  std::unordered_set<int64_t> fHiddenEmails, fHiddenIps;  // base rows replaced or deleted
  bool fBaseEmailsCleared[2] = {false, false};            // [0] bad, [1] good
  bool fBaseIpsCleared[2] = {false, false};
};
