// The cost of one log line with logging on, written to a temporary
// directory. Run by hand:
//   build/release/tests/applog_bench
// Each iteration is one Printf: a short line with two texts, or a line with a
// 1 KiB text. The file rotates at its size cap along the way, as in real use.

#include <benchmark/benchmark.h>

#include <string>

#include "applog/applog.h"
#include "support/temp_dir.h"

namespace {

void BM_ShortLine(benchmark::State& state) {
  testing_support::TempDir dir;
  auto log = applog::New(dir.Path(), "bench");
  log->SetEnabled(true);
  for (auto _ : state) log->Printf("Connect(): шлюз=%s, локальный IP=%s", "10.0.0.1", "10.0.0.2");
}
BENCHMARK(BM_ShortLine)->Iterations(100'000);

void BM_KibibyteText(benchmark::State& state) {
  testing_support::TempDir dir;
  auto log = applog::New(dir.Path(), "bench");
  log->SetEnabled(true);
  const std::string text(1024, 'x');
  for (auto _ : state) log->Printf("-> %s", text);
}
BENCHMARK(BM_KibibyteText)->Iterations(100'000);

}  // namespace

BENCHMARK_MAIN();
