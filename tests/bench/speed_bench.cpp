// Our speed test against curl through the same local SOCKS entry and the
// same file, with the real engine (v2ray) and VLESS server of the
// end-to-end tests, in network namespaces. Run by hand (as root):
//   build/release/tests/speed_bench
//
// Each iteration is one pair: our speed test and curl fetching the same
// first 8,000,000 bytes, taking turns at going first. The counters are the
// medians of both rates (Mbit/s) and of each pair's ratio ours / curl.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "fixture.h"
#include "harness.h"
#include "vpn/controller.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double curlRate(const e2e::Network& net, const core::LocalSocks& socks) {
  const std::string bytesPerSecond = netns::Run(
      {"curl", "-sS", "--fail", "-o", "/dev/null", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks.Port),
       "--proxy-user", socks.User + ":" + socks.Pass, "--cacert", net.CAFile(), "-r",
       "0-" + std::to_string(vpn::kSpeedTestBytes - 1), "-w", "%{speed_download}", net.FileURL()});
  return std::stod(bytesPerSecond) * 8 / 1'000'000;
}

void pairs(benchmark::State& state, const e2e::Network& net, vpn::Controller& controller) {
  std::vector<double> ours;
  std::vector<double> curls;
  std::vector<double> ratios;
  bool oursFirst = true;
  for (auto _ : state) {
    const auto start = Clock::now();
    double curl = 0;
    if (!oursFirst) curl = curlRate(net, controller.LocalEntry());
    const auto rate = controller.SpeedTest();
    if (!rate) {
      state.SkipWithError(rate.error().Message().c_str());
      return;
    }
    if (oursFirst) curl = curlRate(net, controller.LocalEntry());
    oursFirst = !oursFirst;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ours.push_back(*rate);
    curls.push_back(curl);
    ratios.push_back(*rate / curl);
  }
  state.counters["ours_Mbps"] = median(ours);
  state.counters["curl_Mbps"] = median(curls);
  state.counters["ours/curl"] = median(ratios);
}

void SpeedTestAgainstCurl(benchmark::State& state) {
  if (!netns::Inside()) {
    state.SkipWithError("needs root to make network namespaces");
    return;
  }
  try {
    const e2e::Network net;
    vpn::Controller controller(net.EngineDir(), nullptr);
    const auto connected = controller.Connect(net.Link(), "bench");
    if (!connected) {
      state.SkipWithError(connected.error().Message().c_str());
      return;
    }
    const struct Disconnects {
      vpn::Controller& controller;
      ~Disconnects() { controller.Disconnect(); }
    } disconnects{controller};
    pairs(state, net, controller);
  } catch (const std::exception& e) {  // the fixture's and curl's failures
    state.SkipWithError(e.what());
  }
}

BENCHMARK(SpeedTestAgainstCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);

}  // namespace

int main(int argc, char** argv) {
  return netns::Main(argc, argv, [](int n, char** args) {
    benchmark::Initialize(&n, args);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}
