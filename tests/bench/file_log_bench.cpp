// Cost of one session line in the session log: the hot path of every SMTP
// command and answer. Lines go to a file in a temporary folder that each run
// creates and removes.
#include <benchmark/benchmark.h>

#include <memory>

#include "service/logs/file_log.h"
#include "tests/support/test_support.h"

namespace {

struct TBenchLog {
  TTempDir dir;
  TFileLog log{"proxy", dir.Path(), ""};
};

std::unique_ptr<TBenchLog> gBench;

void SetUp(const benchmark::State&) {
  gBench = std::make_unique<TBenchLog>();
}
void TearDown(const benchmark::State&) {
  gBench.reset();
}

void BM_FileLogWrite(benchmark::State& state) {
  // About 80 characters, like a typical answer line.
  constexpr std::string_view kLine =
      "250 2.0.0 Ok: queued as 4F2A1C3B9D, 2048 bytes from <sender@example.org>";
  TFileLog& log = gBench->log;
  const int sid = 1000 + state.thread_index();
  int64_t tick = 0;
  for (auto _ : state) log.Write(kLine, sid, {}, "-->", ++tick);
  state.SetItemsProcessed(state.iterations());
}
// Wall time, so the two-thread figure is the lines per second of both together.
BENCHMARK(BM_FileLogWrite)->Setup(SetUp)->Teardown(TearDown)->UseRealTime()->Threads(1)->Threads(2);

}  // namespace
