/*
 * Answers list look-ups from immutable indexes built over loaded rows. A TListIndex sorts
 * unexpired rows, per list, into an exact map of domain and user, affix-keyed and unkeyed wildcard
 * patterns, and sorted IP spans. A TListSnapshot layers a small top index of changed rows over a
 * shared base index, where hidden ids and cleared lists mask base rows. Each With or Without call
 * returns a new snapshot with a rebuilt top and leaves the old one unchanged. Look-ups try the
 * good list before the bad one, and the top before the base.
 */
#include "service/storage/list_snapshot.h"

#include <algorithm>
#include <charconv>

namespace {

// The NUL between the parts keeps "ab"+"c" and "a"+"bc" apart.
std::string ExactKey(std::string_view domain, std::string_view user) {
  std::string key;
  key.reserve(domain.size() + user.size() + 1);
  key.append(domain).push_back('\0');
  key.append(user);
  return key;
}

template <class Row>
TListMatch MatchOf(bool good, const Row& row, const std::string& entry) {
  return TListMatch{good, row.reason, entry, row.expire};
}

}  // namespace

std::optional<uint32_t> ParseIpv4(std::string_view text) {
  // An IPv4-mapped IPv6 address is read as its IPv4 part. Only the all-lower and all-upper
  // spellings of the prefix are recognized.
  if (text.starts_with("::ffff:") || text.starts_with("::FFFF:")) text.remove_prefix(7);
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned octet = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), octet);
    const size_t used = static_cast<size_t>(end - text.data());
    // Each octet takes one to three digits up to 255, with no sign or spaces. Leading zeros pass,
    // so "010" reads as 10.
    if (ec != std::errc() || used == 0 || used > 3 || octet > 255) return std::nullopt;
    value = (value << 8) | octet;
    text.remove_prefix(used);
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

// --- one index ---------------------------------------------------------------

TListIndex::TListIndex(std::shared_ptr<const TListRows> rows, int64_t now)
    : fRows(std::move(rows)) {
  // Rows already expired when the index is built are left out of the index but stay in fRows.
  for (const TEmailRow& row : fRows->emails) {
    if (row.expireAt > now) AddEmail(row);
  }
  for (const TIpRow& row : fRows->ips) {
    if (row.expireAt > now) AddIp(row);
  }
  // Seal must follow every AddIp, because Find relies on the sorted spans and the widest array.
  Seal(fIps[0]);
  Seal(fIps[1]);
}

// The address is decoded and folded once; its UTF-8 form comes from that.
TListIndex::TProbe::TProbe(std::string_view address)
    : chars(FoldedListChars(address)), folded(EncodeListChars(chars)) {
  const TListAddress parts = SplitListAddress(folded);
  // An address that splits to nothing, such as a pattern without "@", gets no key and skips the
  // exact map.
  if (!parts.domain.empty() || !parts.user.empty()) key = ExactKey(parts.domain, parts.user);
}

void TListIndex::AddEmail(const TEmailRow& row) {
  fNextExpiry = std::min(fNextExpiry, row.expireAt);
  TEmailIndex& index = fEmails[row.good ? 1 : 0];
  // Rows with a domain or user are plain entries keyed on their folded parts. All others are
  // patterns compiled from the full email text.
  if (!row.domain.empty() || !row.user.empty()) {
    index.exact[ExactKey(FoldListText(row.domain), FoldListText(row.user))].push_back(&row);
    return;
  }
  auto wildcard = TWildcard::Compile(row.email);
  if (!wildcard) return;  // a malformed pattern matches nothing
  std::string suffix = wildcard->LiteralSuffix();
  std::string prefix = wildcard->LiteralPrefix();
  std::string required = wildcard->LongestLiteral();
  TPattern pattern{std::move(*wildcard), std::move(required), &row};
  // A pattern is filed under its literal suffix when it has one, else under its prefix. Only
  // patterns with neither are tried on every look-up.
  if (!suffix.empty()) {
    index.bySuffix.Add(std::move(suffix), std::move(pattern));
  } else if (!prefix.empty()) {
    index.byPrefix.Add(std::move(prefix), std::move(pattern));
  } else {
    index.others.push_back(std::move(pattern));
  }
}

void TListIndex::TAffixIndex::Add(std::string affix, TPattern pattern) {
  // lengths stays sorted and unique, so Find tries each distinct affix length once, shortest
  // first.
  const auto at = std::lower_bound(lengths.begin(), lengths.end(), affix.size());
  if (at == lengths.end() || *at != affix.size()) lengths.insert(at, affix.size());
  buckets[std::move(affix)].push_back(std::move(pattern));
}

void TListIndex::AddIp(const TIpRow& row) {
  if (row.from > row.to) return;
  fNextExpiry = std::min(fNextExpiry, row.expireAt);
  fIps[row.good ? 1 : 0].spans.push_back({row.from, row.to, &row});
}

// Sorts spans by start, then sets widest[i] to the index of the span reaching furthest among spans
// 0..i. For example, spans 1-10, 3-5 and 4-6 give widest 0, 0, 0.
void TListIndex::Seal(TIpIndex& index) {
  std::sort(index.spans.begin(), index.spans.end(),
            [](const TSpan& a, const TSpan& b) { return a.from < b.from; });
  index.widest.resize(index.spans.size());
  for (uint32_t i = 0; i < index.spans.size(); ++i) {
    const bool wider = i == 0 || index.spans[i].to > index.spans[index.widest[i - 1]].to;
    index.widest[i] = wider ? i : index.widest[i - 1];
  }
}

const TIpRow* TListIndex::TIpIndex::Find(uint32_t ip, const TRowFilter& filter) const {
  const auto after = std::upper_bound(spans.begin(), spans.end(), ip,
                                      [](uint32_t v, const TSpan& s) { return v < s.from; });
  if (after == spans.begin()) return nullptr;
  // Every span up to last starts at or below ip, so a span covers ip only if the furthest-reaching
  // one does. In the example above, ip 8 gives last 2, and span 1-10 covers it.
  const size_t last = static_cast<size_t>(after - spans.begin()) - 1;
  const TSpan& top = spans[widest[last]];
  if (top.to < ip) return nullptr;
  if (filter.Ok(top.row->id, top.row->expireAt)) return top.row;
  // The widest range expired or was replaced since the index was built:
  // look further, until the refresher rebuilds the index without it.
  for (size_t i = 0; i <= last; ++i) {
    if (spans[i].to >= ip && filter.Ok(spans[i].row->id, spans[i].row->expireAt)) {
      return spans[i].row;
    }
  }
  return nullptr;
}

const TEmailRow* TListIndex::TryPatterns(const std::vector<TPattern>& patterns, const TProbe& probe,
                                         const TRowFilter& filter) {
  for (const TPattern& p : patterns) {
    if (!filter.Ok(p.row->id, p.row->expireAt)) continue;
    // The required literal is a cheap substring test on the folded UTF-8, run before the full
    // match.
    if (!p.required.empty() && probe.folded.find(p.required) == std::string::npos) continue;
    if (p.wildcard.MatchesFolded(probe.chars)) return p.row;
  }
  return nullptr;
}

const TEmailRow* TListIndex::TAffixIndex::Find(const TProbe& probe, bool suffix,
                                               const TRowFilter& filter) const {
  const std::string_view address = probe.folded;
  std::string affix;
  for (const size_t length : lengths) {
    if (length > address.size()) break;
    // Cuts that many bytes off the end or the start of the folded address and looks the piece up
    // as a bucket key.
    affix.assign(suffix ? address.substr(address.size() - length) : address.substr(0, length));
    const auto it = buckets.find(affix);
    if (it == buckets.end()) continue;
    if (const TEmailRow* row = TryPatterns(it->second, probe, filter)) return row;
  }
  return nullptr;
}

const TEmailRow* TListIndex::TEmailIndex::Find(const TProbe& probe,
                                               const TRowFilter& filter) const {
  // Exact entries come first, then suffix, prefix and unkeyed patterns; the first row the filter
  // accepts wins.
  if (!probe.key.empty()) {
    if (const auto it = exact.find(probe.key); it != exact.end()) {
      for (const TEmailRow* row : it->second) {
        if (filter.Ok(row->id, row->expireAt)) return row;
      }
    }
  }
  if (const TEmailRow* row = bySuffix.Find(probe, true, filter)) return row;
  if (const TEmailRow* row = byPrefix.Find(probe, false, filter)) return row;
  return TryPatterns(others, probe, filter);
}

const TIpRow* TListIndex::FindIp(bool good, uint32_t ip, const TRowFilter& filter) const {
  return fIps[good ? 1 : 0].Find(ip, filter);
}

const TEmailRow* TListIndex::FindEmail(bool good, const TProbe& probe,
                                       const TRowFilter& filter) const {
  return fEmails[good ? 1 : 0].Find(probe, filter);
}

// --- the layered snapshot ------------------------------------------------------

TListSnapshot::TListSnapshot(std::shared_ptr<const TListRows> rows, int64_t now)
    : fBase(std::make_shared<const TListIndex>(std::move(rows), now)) {}

std::optional<TListMatch> TListSnapshot::FindIp(uint32_t ip, int64_t now) const {
  const TRowFilter topFilter{now, nullptr};
  const TRowFilter baseFilter{now, &fHiddenIps};
  // Good is tried first, so an address on both lists reports the good entry. The top is searched
  // without hidden ids. The base filter carries the ids hidden by With and Without calls, and a
  // cleared list skips the base entirely.
  for (const bool good : {true, false}) {
    const TIpRow* row = fTop ? fTop->FindIp(good, ip, topFilter) : nullptr;
    if (!row && !fBaseIpsCleared[good ? 1 : 0]) row = fBase->FindIp(good, ip, baseFilter);
    if (row) return MatchOf(good, *row, row->str);
  }
  return std::nullopt;
}

std::optional<TListMatch> TListSnapshot::FindEmail(std::string_view address, int64_t now) const {
  const TListIndex::TProbe probe(address);
  const TRowFilter topFilter{now, nullptr};
  const TRowFilter baseFilter{now, &fHiddenEmails};
  for (const bool good : {true, false}) {
    const TEmailRow* row = fTop ? fTop->FindEmail(good, probe, topFilter) : nullptr;
    if (!row && !fBaseEmailsCleared[good ? 1 : 0]) row = fBase->FindEmail(good, probe, baseFilter);
    if (row) return MatchOf(good, *row, row->email);
  }
  return std::nullopt;
}

TListRows TListSnapshot::Rows() const {
  TListRows rows;
  // Builds the effective row set: base rows that are neither cleared nor hidden, then every top
  // row.
  for (const TEmailRow& r : fBase->Rows().emails) {
    if (!fBaseEmailsCleared[r.good ? 1 : 0] && !fHiddenEmails.contains(r.id)) {
      rows.emails.push_back(r);
    }
  }
  for (const TIpRow& r : fBase->Rows().ips) {
    if (!fBaseIpsCleared[r.good ? 1 : 0] && !fHiddenIps.contains(r.id)) rows.ips.push_back(r);
  }
  if (fTop) {
    rows.emails.insert(rows.emails.end(), fTop->Rows().emails.begin(), fTop->Rows().emails.end());
    rows.ips.insert(rows.ips.end(), fTop->Rows().ips.begin(), fTop->Rows().ips.end());
  }
  return rows;
}

size_t TListSnapshot::Pending() const {
  size_t n = fHiddenEmails.size() + fHiddenIps.size();
  // Each set flag adds one, so the total counts hidden ids, cleared lists and top rows.
  for (int i = 0; i < 2; ++i) n += fBaseEmailsCleared[i] + fBaseIpsCleared[i];
  if (fTop) n += fTop->Rows().emails.size() + fTop->Rows().ips.size();
  return n;
}

int64_t TListSnapshot::NextExpiry() const {
  return std::min(fBase->NextExpiry(), fTop ? fTop->NextExpiry() : kNever);
}

std::shared_ptr<const TListSnapshot> TListSnapshot::Retop(std::shared_ptr<TListSnapshot> next,
                                                          TListRows top, int64_t now) const {
  const bool empty = top.emails.empty() && top.ips.empty();
  // An empty top becomes null so look-ups skip it; otherwise the whole top index is rebuilt from
  // its rows.
  next->fTop = empty ? nullptr
                     : std::make_shared<const TListIndex>(
                           std::make_shared<const TListRows>(std::move(top)), now);
  return next;
}

namespace {

TListRows TopRows(const std::shared_ptr<const TListIndex>& top) {
  return top ? top->Rows() : TListRows{};
}

template <class Row, class Pred>
void EraseIf(std::vector<Row>& rows, Pred pred) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), pred), rows.end());
}

}  // namespace

std::shared_ptr<const TListSnapshot> TListSnapshot::WithEmail(TEmailRow row, int64_t now) const {
  // Hiding the id masks the base copy of the row, and any earlier top row with the same id is
  // replaced, so only the new version can match.
  auto next = Copy();
  next->fHiddenEmails.insert(row.id);
  TListRows top = TopRows(fTop);
  EraseIf(top.emails, [&](const TEmailRow& r) { return r.id == row.id; });
  top.emails.push_back(std::move(row));
  return Retop(std::move(next), std::move(top), now);
}

std::shared_ptr<const TListSnapshot> TListSnapshot::WithIp(TIpRow row, int64_t now) const {
  auto next = Copy();
  next->fHiddenIps.insert(row.id);
  TListRows top = TopRows(fTop);
  EraseIf(top.ips, [&](const TIpRow& r) { return r.id == row.id; });
  top.ips.push_back(std::move(row));
  return Retop(std::move(next), std::move(top), now);
}

std::shared_ptr<const TListSnapshot> TListSnapshot::WithoutEmail(int64_t id, int64_t now) const {
  auto next = Copy();
  // Removing a row means hiding its id in the base and dropping it from the top.
  next->fHiddenEmails.insert(id);
  TListRows top = TopRows(fTop);
  EraseIf(top.emails, [&](const TEmailRow& r) { return r.id == id; });
  return Retop(std::move(next), std::move(top), now);
}

std::shared_ptr<const TListSnapshot> TListSnapshot::WithoutIp(int64_t id, int64_t now) const {
  auto next = Copy();
  next->fHiddenIps.insert(id);
  TListRows top = TopRows(fTop);
  EraseIf(top.ips, [&](const TIpRow& r) { return r.id == id; });
  return Retop(std::move(next), std::move(top), now);
}

std::shared_ptr<const TListSnapshot> TListSnapshot::WithoutEmails(bool good, int64_t now) const {
  auto next = Copy();
  // Clearing a list masks all its base rows by flag rather than by id, and drops that list's top
  // rows; the other list is untouched.
  next->fBaseEmailsCleared[good ? 1 : 0] = true;
  TListRows top = TopRows(fTop);
  EraseIf(top.emails, [&](const TEmailRow& r) { return r.good == good; });
  return Retop(std::move(next), std::move(top), now);
}

std::shared_ptr<const TListSnapshot> TListSnapshot::WithoutIps(bool good, int64_t now) const {
  auto next = Copy();
  next->fBaseIpsCleared[good ? 1 : 0] = true;
  TListRows top = TopRows(fTop);
  EraseIf(top.ips, [&](const TIpRow& r) { return r.good == good; });
  return Retop(std::move(next), std::move(top), now);
}
