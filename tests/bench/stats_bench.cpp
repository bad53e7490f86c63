// What one session's statistics cost the session: CountSession and two
// CountMessage calls with three names, on one and two threads, next to the
// same calls into a recorder that does nothing; and how long a flush of
// 10,000 keys takes against a private PostgreSQL server.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/config/companion_configs.h"
#include "service/storage/db_engine.h"
#include "service/storage/stats_recorder.h"
#include "tests/storage/pg_cluster.h"

namespace {

class TNoStats final : public IStatsRecorder {
 public:
  void CountMessage(const std::string&, int, std::chrono::system_clock::time_point,
                    const std::vector<std::string>& names, int64_t) override {
    benchmark::DoNotOptimize(names.size());
  }
  void CountInfection(const std::string&, int, std::chrono::system_clock::time_point,
                      const std::string&) override {}
  void CountSession(const std::string&, const std::vector<std::string>& names,
                    std::chrono::system_clock::time_point) override {
    benchmark::DoNotOptimize(names.size());
  }
};

TStatsSettings Settings() {
  TStatsSettings settings;
  settings.featureCount = 11;
  settings.counters = {"Blocked", "DNSBL", "Infected",  "Phishing", "Quarantined", "SNF",
                       "SPF",     "Spam",  "Tarpitted", "Vigilor",  "SA"};
  for (int slot = 0; slot < settings.featureCount; ++slot)
    settings.slots.emplace(settings.counters[slot], slot);
  return settings;
}

// A recorder without a database: counting only (the flush thread is not started).
IStatsRecorder& Recorder(bool real) {
  static TNoStats none;
  static TStatsRecorder recorder({}, Settings, "");
  return real ? static_cast<IStatsRecorder&>(recorder) : none;
}

void OneSession(benchmark::State& state) {
  IStatsRecorder& recorder = Recorder(state.range(0) != 0);
  const std::vector<std::string> names = {"SPAM", "DNSBL", "Blocked"};
  const auto start = std::chrono::system_clock::now();
  const std::string sender = "sender" + std::to_string(state.thread_index()) + "@corvane.test";
  for (auto _ : state) {
    recorder.CountSession("DE", names, start);
    recorder.CountMessage(sender, 2, start, names, 2048);
    recorder.CountMessage("user@corvane.test", 1, start, names, 2048);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OneSession)->ArgName("recording")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

// One flush of 10,000 new keys, then one adding to the 10,000 rows they made.
void Flush10000Keys(benchmark::State& state) {
  TTestCluster cluster;
  TSQLConfig sql(std::string(CORVANE_RESOURCES_DIR) + "/sql.xml");
  sql.Load();
  PrepareDatabase(cluster.Settings(), SchemaFromConfig(sql));
  auto pool = std::make_shared<TPGDatabase>(cluster.Settings());
  pool->SetReady(true);
  TStatsRecorder recorder([pool] { return pool; }, Settings, "");
  const auto start = std::chrono::system_clock::now();
  const std::vector<std::string> names = {"Spam"};
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10000; ++i)
      recorder.CountMessage("user" + std::to_string(i) + "@corvane.test", 1, start, names, 100);
    state.ResumeTiming();
    if (!recorder.Flush()) state.SkipWithError("the flush failed");
  }
  state.counters["keys_per_s"] = benchmark::Counter(
      10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Flush10000Keys)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
