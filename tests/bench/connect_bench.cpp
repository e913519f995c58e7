// How long Connect takes with the fake engines in a network namespace, and
// how much of it is the controller's own work. Run by hand (as root):
//   build/release/tests/connect_bench
//
// ConnectAsShipped  the product's timings: the engine's port is polled every
//                   150 ms and tun2socks is given its fixed second.
// ConnectOwnWork    the port polled every millisecond, so the time is the
//                   engine's readiness + 1 s + the controller's own work.
// EngineReadiness   start of the fake engine until its port answers.
// The controller's own work is ConnectOwnWork - 1 s - EngineReadiness.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "engine_dir.h"
#include "harness.h"
#include "sys/net.h"
#include "vpn/controller.h"
#include "vpn/engine.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLink = "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?security=reality&pbk=K";

void connectLoop(benchmark::State& state, const vpn::Timings& timings) {
  if (!netns::Inside()) {
    state.SkipWithError("needs root to make network namespaces");
    return;
  }
  netns::EngineDir engine;
  vpn::Controller controller(engine.Path(), nullptr, timings);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto connected = controller.Connect(kLink, "bench");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!connected) {
      state.SkipWithError(connected.error().Message().c_str());
      return;
    }
    state.SetIterationTime(took.count());
    state.PauseTiming();
    controller.Disconnect();
    netns::Eventually([] { return !netns::HasLink("tavro0"); });
    state.ResumeTiming();
  }
}

void ConnectAsShipped(benchmark::State& state) { connectLoop(state, {}); }

void ConnectOwnWork(benchmark::State& state) {
  connectLoop(state, {.port = {.limit = 5s, .dial = 300ms}});
}

void EngineReadiness(benchmark::State& state) {
  netns::EngineDir engine;
  const auto socks = core::NewLocalSocks();
  const auto link = core::ParseVless(kLink);
  std::ofstream(engine / "config.gen.json")
      << *core::BuildXrayConfig(*link, true, "", socks->Port, socks->User, socks->Pass, true);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto proc = vpn::startProc(engine / "xray", vpn::xrayArgs(engine / "config.gen.json"), engine.Path(), std::nullopt);
    while (!sys::ProbeTCP("127.0.0.1", socks->Port, 100ms)) std::this_thread::sleep_for(200us);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    (void)(*proc)->Kill();
    (*proc)->Wait();
  }
}

BENCHMARK(ConnectAsShipped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(1);
BENCHMARK(ConnectOwnWork)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(EngineReadiness)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return netns::Main(argc, argv, [](int n, char** args) {
    benchmark::Initialize(&n, args);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}
