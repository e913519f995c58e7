// Plain traffic through the adapter (tools/tun2socks) against curl through
// the engine's SOCKS entry directly, with the real engine and VLESS server of
// the end-to-end tests, in network namespaces. Run by hand (as root):
//   build/release/tests/tun_bench
//
// Prints, for the 100,000,000-byte file: the median rate of a plain curl
// (through the adapter) and of curl --socks5-hostname (the same entry, no
// adapter) over alternating runs, their ratio and tun2socks' processor
// seconds per 100 MB; the same for a 100,000,000-byte upload; then 200 concurrent small requests through the adapter
// and tun2socks' descriptors once connected and after everything (it exits 1
// when a request failed or a descriptor stayed open).

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "harness.h"
#include "support/proc_stats.h"
#include "vpn/controller.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRuns = 5;
constexpr int kConcurrent = 200;
constexpr std::size_t kUploadBytes = 100'000'000;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The tun2socks started from this engine directory (its working directory).
int tun2socksPid(const std::string& engineDir) {
  DIR* proc = opendir("/proc");
  int found = 0;
  for (dirent* entry; (entry = readdir(proc)) != nullptr;) {
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::ifstream in(dir + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    std::error_code error;
    if (cmdline.find("tun2socks") != std::string::npos &&
        std::filesystem::read_symlink(dir + "/cwd", error) == std::filesystem::path(engineDir)) {
      found = std::atoi(entry->d_name);
    }
  }
  closedir(proc);
  return found;
}

// Uploads the file at `path` to the HTTPS server; Mbit/s, after checking
// that the server received every byte.
double upload(const e2e::Network& net, const std::string& path, const std::vector<std::string>& via) {
  std::vector<std::string> argv{"curl",          "-sS",      "--fail", "--cacert",        net.CAFile(),
                                "--data-binary", "@" + path, "-w",     " %{speed_upload}"};
  argv.insert(argv.end(), via.begin(), via.end());
  argv.push_back(std::string("https://") + e2e::kWebIP + "/upload");
  std::istringstream out(netns::Run(argv));
  std::size_t received = 0;
  double rate = 0;
  out >> received >> rate;
  if (received != kUploadBytes) throw std::runtime_error("upload: the server received " + std::to_string(received));
  return rate * 8 / 1'000'000;
}

double download(const e2e::Network& net, const std::vector<std::string>& via) {
  std::vector<std::string> argv{"curl",       "-sS", "--fail",           "-o", "/dev/null", "--cacert",
                                net.CAFile(), "-w",  "%{speed_download}"};
  argv.insert(argv.end(), via.begin(), via.end());
  argv.push_back(net.FileURL());
  return std::stod(netns::Run(argv)) * 8 / 1'000'000;
}

int run() {
  const e2e::Network net;
  vpn::Controller controller(net.EngineDir(), nullptr);
  const auto connected = controller.Connect(net.Link(), "bench");
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().Message().c_str());
    return 1;
  }
  const struct Disconnects {
    vpn::Controller& controller;
    ~Disconnects() { controller.Disconnect(); }
  } disconnects{controller};
  const int pid = tun2socksPid(net.EngineDir());
  if (pid == 0) throw std::runtime_error("no tun2socks runs from " + net.EngineDir());
  const core::LocalSocks socks = controller.LocalEntry();
  const std::vector<std::string> viaSocks{"--socks5-hostname", "127.0.0.1:" + std::to_string(socks.Port),
                                          "--proxy-user", socks.User + ":" + socks.Pass};

  const int fdsAtStart = testing_support::Descriptors(pid);
  std::vector<double> adapter, entry, ratios, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const double direct = i % 2 == 0 ? download(net, viaSocks) : 0;
    const double before = testing_support::CpuSeconds(pid);
    const double plain = download(net, {});
    cpu.push_back(testing_support::CpuSeconds(pid) - before);
    const double socksRate = i % 2 == 0 ? direct : download(net, viaSocks);
    adapter.push_back(plain);
    entry.push_back(socksRate);
    ratios.push_back(plain / socksRate);
  }
  std::printf(
      "100 MB download, median of %d: adapter %.0f Mbit/s, SOCKS entry %.0f Mbit/s, ratio %.2f; "
      "tun2socks %.2f CPU s per 100 MB\n",
      kRuns, median(adapter), median(entry), median(ratios), median(cpu));

  const std::string file = net.EngineDir() + "/../upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1'000'000, 'u');
    for (std::size_t i = 0; i < kUploadBytes / block.size(); ++i) out << block;
  }
  adapter.clear(), entry.clear(), ratios.clear(), cpu.clear();
  for (int i = 0; i < kRuns; ++i) {
    const double direct = i % 2 == 0 ? upload(net, file, viaSocks) : 0;
    const double before = testing_support::CpuSeconds(pid);
    const double plain = upload(net, file, {});
    cpu.push_back(testing_support::CpuSeconds(pid) - before);
    const double socksRate = i % 2 == 0 ? direct : upload(net, file, viaSocks);
    adapter.push_back(plain);
    entry.push_back(socksRate);
    ratios.push_back(plain / socksRate);
  }
  std::remove(file.c_str());
  std::printf(
      "100 MB upload, median of %d: adapter %.0f Mbit/s, SOCKS entry %.0f Mbit/s, ratio %.2f; "
      "tun2socks %.2f CPU s per 100 MB\n",
      kRuns, median(adapter), median(entry), median(ratios), median(cpu));

  const std::string codes =
      netns::Run({"curl", "-sS", "--parallel", "--parallel-immediate", "--parallel-max", std::to_string(kConcurrent),
                  "--cacert", net.CAFile(), "-o", "/dev/null", "-w", "%{http_code}\\n",
                  std::string("https://") + e2e::kWebIP + "/echo?[1-" + std::to_string(kConcurrent) + "]"});
  int ok = 0;
  std::istringstream lines(codes);
  for (std::string line; std::getline(lines, line);) ok += line == "200";
  int fdsAfter = testing_support::Descriptors(pid);
  for (int waited = 0; fdsAfter != fdsAtStart && waited < 100; ++waited) {  // flows end as lwIP sees the FINs
    std::this_thread::sleep_for(100ms);
    fdsAfter = testing_support::Descriptors(pid);
  }
  std::printf("%d concurrent requests: %d answered 200; tun2socks descriptors %d at the start, %d after\n", kConcurrent,
              ok, fdsAtStart, fdsAfter);
  return ok == kConcurrent && fdsAfter == fdsAtStart ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return netns::Main(argc, argv, [](int, char**) {
    if (!netns::Inside()) {
      std::fprintf(stderr, "needs root to make network namespaces\n");
      return 1;
    }
    try {
      return run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  });
}
