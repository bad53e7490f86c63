// The history writer's rows per second: index rows of finished sessions
// written the way the writer does at each wake, one transaction per batch,
// against a private PostgreSQL server. A gateway at 2,000 sessions per
// second needs 2,000 rows per second from it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "service/config/companion_configs.h"
#include "service/storage/db_engine.h"
#include "service/storage/history_store.h"
#include "service/storage/pending_rows.h"
#include "tests/storage/pg_cluster.h"

namespace {

struct TBenchDatabase {
  TBenchDatabase() {
    TSQLConfig sql(std::string(CORVANE_RESOURCES_DIR) + "/sql.xml");
    sql.Load();
    PrepareDatabase(cluster.Settings(), SchemaFromConfig(sql));
    pool = std::make_shared<TPGDatabase>(cluster.Settings());
    pool->SetReady(true);
  }
  TTestCluster cluster;
  std::shared_ptr<TPGDatabase> pool;
  TTempDir dir;
};

TBenchDatabase& Database() {
  static TBenchDatabase db;
  return db;
}

// One wake's worth of rows (state.range(0)) written in one flush.
void BM_HistoryRowsPerWake(benchmark::State& state) {
  TBenchDatabase& db = Database();
  TPendingRows rows(THistory::kInsert, db.dir.Path() + "bench.spool", {});
  const int64_t perWake = state.range(0);
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < perWake; ++i, ++n) {
      char sid[32];
      std::snprintf(sid, sizeof sid, "24011509%06lld%02X",
                    static_cast<long long>(n / 256 % 1000000), static_cast<unsigned>(n % 256));
      rows.Add({std::to_string(n), sid, "167772161", "sender@example.org", "rcpt@example.net", "DE",
                "2024-01-15 09:30:45", "SPAM,BLOCKED"});
    }
    state.ResumeTiming();
    if (!rows.Flush(db.pool)) {
      state.SkipWithError("flush failed");
      break;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * perWake),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HistoryRowsPerWake)->Arg(100)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
