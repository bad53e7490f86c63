// The connection pool's cost per statement: GetConn, a one-row SELECT by key,
// hand back, next to the same statement on a libpq connection the benchmark
// holds itself; and the time from a fresh home to the first answered
// statement (initdb, server start, database and schema).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <memory>

#include "service/config/companion_configs.h"
#include "service/storage/db_engine.h"
#include "service/storage/pg_database.h"
#include "tests/storage/pg_cluster.h"

namespace {

// ip_list gets this many rows. The benchmarks turn their running counters into ids from 1 to
// kRows.
constexpr int kRows = 1000;

// Loads the schema from sql.xml in the resources directory. It is used both to prepare the shared
// server and for each fresh home in the start-up benchmark.
TDBSchema Schema() {
  TSQLConfig sql(std::string(CORVANE_RESOURCES_DIR) + "/sql.xml");
  sql.Load();
  return SchemaFromConfig(sql);
}

// One prepared server with `kRows` list rows for the whole run.
struct TBenchDatabase {
  // Creates the database and schema, inserts kRows rows over a direct connection using
  // generate_series, and only then builds the pool and marks it ready.
  TBenchDatabase() {
    PrepareDatabase(cluster.Settings(), Schema());
    TPGConnection conn(cluster.Settings(), true);
    conn.Connect();
    conn.Query(
        "INSERT INTO ip_list (ip_from, ip_to, is_good, reason) "
        "SELECT n, n, true, 'bench' FROM generate_series(1, $1::int) AS n",
        {std::to_string(kRows)});
    pool = std::make_shared<TPGDatabase>(cluster.Settings());
    pool->SetReady(true);
  }
  TTestCluster cluster;
  std::shared_ptr<TPGDatabase> pool;
};

// A function-local static: the cluster is built and filled on the first call only, and every
// benchmark and thread shares it. The language makes that first initialisation thread-safe.
TBenchDatabase& Database() {
  static TBenchDatabase db;
  return db;
}

const char* const kSelect = "SELECT reason FROM ip_list WHERE id = $1";

void BM_PoolGetConnSelectHandBack(benchmark::State& state) {
  TPGDatabase& pool = *Database().pool;
  // Each thread starts its keys at thread_index × 97 so threads ask for different rows. For
  // example, thread 7 starts at 679, which gives id 680; key % kRows + 1 keeps every id between 1
  // and 1000.
  int key = static_cast<int>(state.thread_index()) * 97;
  for (auto _ : state) {
    // The guard gives the connection back when it leaves scope at the end of each iteration. Each
    // timed iteration is therefore take, select and hand back.
    TPGConnGuard conn = pool.GetConn();
    const std::string id = std::to_string(key++ % kRows + 1);
    if (!conn || !conn->Query(kSelect, {id}) || !conn->FetchRow()) {
      state.SkipWithError("statement failed");
      break;
    }
    benchmark::DoNotOptimize(conn->ValAsString(0));
  }
}
// Registers one run with 1 thread and one with 8, timed by wall clock.
BENCHMARK(BM_PoolGetConnSelectHandBack)->Threads(1)->Threads(8)->UseRealTime();

void BM_HeldLibpqConnection(benchmark::State& state) {
  const TPGSettings s = Database().cluster.Settings();
  const std::string port = std::to_string(s.port);
  const char* keys[] = {"host", "port", "dbname", "user", "client_encoding", nullptr};
  const char* values[] = {s.host.c_str(), port.c_str(), s.dbName.c_str(),
                          s.user.c_str(), "UTF8",       nullptr};
  // Each thread opens its own connection with no pool in between. PQfinish closes it when the
  // benchmark ends.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), PQfinish);
  int key = static_cast<int>(state.thread_index()) * 97;
  for (auto _ : state) {
    const std::string id = std::to_string(key++ % kRows + 1);
    const char* params[] = {id.c_str()};
    PGresult* res = PQexecParams(conn.get(), kSelect, 1, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
      PQclear(res);
      state.SkipWithError("statement failed");
      break;
    }
    benchmark::DoNotOptimize(std::string(PQgetvalue(res, 0, 0)));
    PQclear(res);
  }
}
BENCHMARK(BM_HeldLibpqConnection)->Threads(1)->Threads(8)->UseRealTime();

// initdb, server start, database and schema, first statement.
void BM_FreshHomeToFirstStatement(benchmark::State& state) {
  for (auto _ : state) {
    TTempDir home;
    std::filesystem::permissions(
        home.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    TDBEngineSettings settings;
    settings.pgBinPath = TCVEngine::PgBinPath();
    settings.pgPath = home / "pgsql/";
    settings.cfgPath = home.Path();
    settings.logsPath = home.Path();
    settings.schema = Schema();
    // The timed span covers StartDBEngine (initdb, server start, database, schema) and the first
    // query. StopDBEngine lies outside it, and the span is reported through SetIterationTime
    // because of UseManualTime.
    const auto start = std::chrono::steady_clock::now();
    bool answered = StartDBEngine(settings);
    if (answered) {
      TPGConnGuard conn = PGDatabase()->GetConn();
      answered = conn && conn->Query("SELECT COUNT(*) FROM ip_list");
    }
    const auto end = std::chrono::steady_clock::now();
    StopDBEngine();
    if (!answered) {
      state.SkipWithError("no answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
// Only two iterations run, since each one builds a whole new cluster.
BENCHMARK(BM_FreshHomeToFirstStatement)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
