// Look-ups in the good and bad lists from an in-memory snapshot of 100,000
// entries: 50,000 IP entries (single addresses and ranges, good and bad),
// 45,000 addresses and 5,000 patterns, 500 of them not of the "*@domain"
// form. Reports the mean and the 99th percentile per look-up, hits and
// misses, on 1 and 2 threads; and the time and memory of building the
// snapshot.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "service/storage/list_cache.h"

namespace {

// A fixed now makes expiry identical on every run; kFar lies after it, so no row expires.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kFar = 4'000'000'000;

std::string Dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

std::shared_ptr<const TListRows> MakeRows() {
  auto rows = std::make_shared<TListRows>();
  // The fixed seed gives the same rows on every run, so runs compare.
  std::mt19937 rng(7);
  int64_t id = 0;
  for (int i = 0; i < 50'000; ++i) {
    TIpRow r;
    r.id = ++id;
    // Spread over 10.0.0.0/8 and 172.16.0.0/12; every fifth entry a /24.
    r.from = (i % 2 ? 0x0A000000u : 0xAC100000u) + static_cast<uint32_t>(rng() % 0x000FFFFF);
    r.to = i % 5 == 0 ? (r.from | 0xFF) : r.from;
    r.str = Dotted(r.from);
    r.good = i % 10 == 0;
    r.reason = "bench";
    r.expireAt = kFar;
    rows->ips.push_back(std::move(r));
  }
  for (int i = 0; i < 45'000; ++i) {
    TEmailRow r;
    r.id = ++id;
    r.user = "user" + std::to_string(i);
    // 3,000 domains, each shared by 15 of the 45,000 addresses.
    r.domain = "domain" + std::to_string(i % 3000) + ".example";
    r.email = r.user + "@" + r.domain;
    r.good = i % 7 == 0;
    r.expireAt = kFar;
    rows->emails.push_back(std::move(r));
  }
  for (int i = 0; i < 5'000; ++i) {
    TEmailRow r;
    r.id = ++id;
    // 4,500 "*@domain" patterns, then 200 subdomain wildcards, 200 local-part prefixes and 100 of
    // the bracket form: the 500 of other shapes.
    if (i < 4'500) {
      r.email = "*@pattern" + std::to_string(i) + ".example";
    } else if (i < 4'700) {
      r.email = "*@*.sub" + std::to_string(i) + ".example";
    } else if (i < 4'900) {
      r.email = "promo" + std::to_string(i) + "*@*";
    } else {
      r.email = "*[3:0..9]spam" + std::to_string(i) + "*";
    }
    r.good = i % 11 == 0;
    r.expireAt = kFar;
    rows->emails.push_back(std::move(r));
  }
  return rows;
}

const TListSnapshot& Snapshot() {
  // A function-local static, built once on first use and shared by both threads.
  static const auto snapshot = std::make_shared<TListSnapshot>(MakeRows(), kNow);
  return *snapshot;
}

std::vector<std::string> Probes(bool hits) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    if (!hits) {
      out.push_back("nobody" + std::to_string(i) + "@nowhere" + std::to_string(i) + ".example");
    } else if (i % 3 == 0) {
      out.push_back("user" + std::to_string(i * 40) + "@domain" + std::to_string(i * 40 % 3000) +
                    ".example");
    } else if (i % 3 == 1) {
      out.push_back("anyone@pattern" + std::to_string(i * 4) + ".example");
    } else {
      out.push_back("x@mail.sub" + std::to_string(4'500 + i % 200) + ".example");
    }
  }
  return out;
}

// Times each call and reports the mean and the 99th percentile.
template <class Fn>
void Timed(benchmark::State& state, size_t probes, Fn fn) {
  // Samples stop at 2^20 to bound memory; the mean comes from the benchmark's own timing.
  std::vector<double> ns;
  ns.reserve(1 << 16);
  size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // DoNotOptimize keeps the look-up from being dropped as unused.
    benchmark::DoNotOptimize(fn(i++ % probes));
    const auto took = std::chrono::steady_clock::now() - start;
    if (ns.size() < (1u << 20))
      ns.push_back(std::chrono::duration<double, std::nano>(took).count());
  }
  std::sort(ns.begin(), ns.end());
  // p99 is the sorted sample at n*99/100, e.g. ns[990] of 1000, converted from nanoseconds to
  // microseconds; with no samples it reports 0.
  state.counters["p99_us"] = ns.empty() ? 0 : ns[ns.size() * 99 / 100] / 1000;
}

void BM_FindEmail(benchmark::State& state) {
  const auto probes = Probes(state.range(0) != 0);
  const TListSnapshot& snap = Snapshot();
  Timed(state, probes.size(), [&](size_t i) { return snap.FindEmail(probes[i], kNow); });
}
BENCHMARK(BM_FindEmail)->ArgName("hits")->Arg(1)->Arg(0)->Threads(1)->Threads(2);

void BM_FindIp(benchmark::State& state) {
  std::vector<uint32_t> probes;
  const TListRows rows = Snapshot().Rows();
  for (const auto& r : rows.ips) {
    if (probes.size() == 1000) break;
    // Hits take the first address of the first 1,000 IP rows; misses take consecutive addresses
    // counted up from a fixed base.
    probes.push_back(state.range(0) ? r.from : 0xC0A80000u + static_cast<uint32_t>(probes.size()));
  }
  const TListSnapshot& snap = Snapshot();
  Timed(state, probes.size(), [&](size_t i) { return snap.FindIp(probes[i], kNow); });
}
BENCHMARK(BM_FindIp)->ArgName("hits")->Arg(1)->Arg(0)->Threads(1)->Threads(2);

long RssKb() {
  // Reads the "VmRSS:" line in kB and skips the rest of every other line; returns 0 if the line is
  // missing.
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

void BM_BuildSnapshot(benchmark::State& state) {
  const auto rows = MakeRows();
  long before = RssKb(), grown = 0;
  for (auto _ : state) {
    auto snapshot = std::make_shared<TListSnapshot>(rows, kNow);
    // Measured while the new snapshot is alive, against the RSS before the loop; each snapshot is
    // freed at the end of its iteration.
    grown = RssKb() - before;
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["index_MB"] = static_cast<double>(grown) / 1024;
}
BENCHMARK(BM_BuildSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);

// A script adding one address to lists of 100,000 entries: what the patch
// costs the session that made it.
void BM_PatchIp(benchmark::State& state) {
  // Gives the same 100,000 rows on every load under a constant fingerprint.
  struct TFixedSource : IListSource {
    std::optional<TListRows> Load() override { return *MakeRows(); }
    std::optional<std::string> Fingerprint() override { return "fixed"; }
  };
  TListCache cache(std::make_shared<TFixedSource>());
  // The full lists are loaded before timing, so each iteration times only PutIp.
  cache.Reload();
  int64_t id = 1'000'000;
  for (auto _ : state) {
    TIpRow row;
    row.id = ++id;
    // Ids only grow, so each row is new, while its address cycles through 256 values above a fixed
    // base.
    row.from = row.to = 0xC0000200u + static_cast<uint32_t>(id % 256);
    row.expireAt = kFar;
    cache.PutIp(std::move(row));
  }
}
BENCHMARK(BM_PatchIp)->Unit(benchmark::kMicrosecond);

}  // namespace
