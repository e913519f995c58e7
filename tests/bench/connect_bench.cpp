// How long Connect takes with the fake engines in a network namespace, and
// how much of it is the controller's own work. Run by hand (as root; it
// makes its own namespaces):
//   build/release/tests/connect_bench
//
// ConnectAsShipped   Connect with the product's timings.
// EngineReadiness    start of the fake engine until its port answers, seen
//                    by the port wait that Connect uses.
// AdapterAppearance  start of the fake tun2socks until tavro0 exists, seen
//                    by the adapter wait that Connect uses.
// At the end the controller's own work (routing commands, files, process
// starts) is printed: the median Connect minus the two medians of the waits.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "engine_dir.h"
#include "harness.h"
#include "vpn/adapter.h"
#include "vpn/controller.h"
#include "vpn/engine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLink = "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?security=reality&pbk=K";
// Only an upper bound: the wait ends when the adapter appears.
constexpr std::chrono::milliseconds kAdapterLimit = 5s;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool inside(benchmark::State& state) {
  if (netns::Inside()) return true;
  state.SkipWithError("needs root to make network namespaces");
  return false;
}

// Ends a started process on every way out of an iteration.
struct Ended {
  const vpn::runningProc& proc;
  ~Ended() {
    (void)proc->Kill();
    proc->Wait();
  }
};

void ConnectAsShipped(benchmark::State& state) {
  if (!inside(state)) return;
  netns::EngineDir engine;
  vpn::Controller controller(engine.Path(), nullptr, vpn::Timings{});
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto connected = controller.Connect(kLink, "bench");
    const double took = secondsSince(start);
    if (!connected) {
      state.SkipWithError(connected.error().Message().c_str());
      return;
    }
    state.SetIterationTime(took);
    controller.Disconnect();
    netns::Eventually([] { return !netns::HasLink(std::string(vpn::kTunDevice)); });
  }
}

void EngineReadiness(benchmark::State& state) {
  netns::EngineDir engine;
  const auto socks = core::NewLocalSocks();
  const auto link = core::ParseVless(kLink);
  std::ofstream(engine / "config.gen.json")
      << *core::BuildXrayConfig(*link, true, "", socks->Port, socks->User, socks->Pass, true);
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto proc =
        vpn::startProc(engine / "xray", vpn::xrayArgs(engine / "config.gen.json"), engine.Path(), std::nullopt);
    if (!proc) {
      state.SkipWithError(proc.error().Message().c_str());
      return;
    }
    const Ended ended{*proc};
    const auto ready = vpn::waitLocalPortOrExit(socks->Port, vpn::PortWait{}, **proc);
    const double took = secondsSince(start);
    if (!ready) {
      state.SkipWithError(ready.error().Message().c_str());
      return;
    }
    state.SetIterationTime(took);
  }
}

void AdapterAppearance(benchmark::State& state) {
  if (!inside(state)) return;
  netns::EngineDir engine;
  const auto socks = core::NewLocalSocks();
  const std::string device(vpn::kTunDevice);
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto proc =
        vpn::startProc(engine / "tun2socks", vpn::tun2socksArgs(socks->ProxyURL()), engine.Path(), std::nullopt);
    if (!proc) {
      state.SkipWithError(proc.error().Message().c_str());
      return;
    }
    {
      const Ended ended{*proc};
      const vpn::AdapterWait got = vpn::waitForAdapter(device, kAdapterLimit, **proc, {});
      const double took = secondsSince(start);
      if (got != vpn::AdapterWait::Appeared) {
        state.SkipWithError(("tavro0 did not appear: " + (*proc)->Output()).c_str());
        return;
      }
      state.SetIterationTime(took);
    }
    // The next start must not find this one's adapter.
    netns::Eventually([&] { return !netns::HasLink(device); });
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(ConnectAsShipped)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(EngineReadiness)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(AdapterAppearance)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The console report, keeping each benchmark's median for the sum at the end.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.aggregate_name == "median" && !run.error_occurred)
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void PrintOwnWork() const {
    const auto connect = medians_.find("ConnectAsShipped");
    const auto ready = medians_.find("EngineReadiness");
    const auto appear = medians_.find("AdapterAppearance");
    if (connect == medians_.end() || ready == medians_.end() || appear == medians_.end()) return;
    std::printf("controller's own work: %.1f ms (Connect %.1f - engine readiness %.1f - adapter appearance %.1f)\n",
                connect->second - ready->second - appear->second, connect->second, ready->second, appear->second);
  }

 private:
  std::map<std::string, double> medians_;  // milliseconds
};

}  // namespace

int main(int argc, char** argv) {
  return netns::Main(argc, argv, [](int n, char** args) {
    benchmark::Initialize(&n, args);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintOwnWork();
    benchmark::Shutdown();
    return 0;
  });
}
