// The road of one connection: App signs in at the development backend and
// connects through the real service (tavro-pc -service), the real engine
// and a real VLESS server, in the test's namespaces.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <thread>

#include "app/app.h"
#include "core/vless.h"
#include "core/xrayconfig.h"
#include "engine_dir.h"
#include "fixture.h"
#include "harness.h"
#include "support/privileged.h"
#include "sys/http.h"
#include "sys/net.h"
#include "sys/process.h"
#include "vpn/engine.h"
#include "vpn/proc.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<sys::Process> start(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto proc = sys::Process::Start({.program = program, .args = args, .environment = env});
  if (!proc) throw std::runtime_error(proc.error().Message());
  return *proc;
}

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// How long the engine itself takes from its start to an open SOCKS port.
std::chrono::duration<double, std::milli> engineReadiness(const std::string& engineDir, const std::string& link) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto socks = core::NewLocalSocks();
    const auto config =
        core::BuildXrayConfig(*core::ParseVless(link), true, "", socks->Port, socks->User, socks->Pass, true);
    const std::string path = engineDir + "/readiness.json";
    std::ofstream(path) << *config;
    const auto begin = Clock::now();
    auto proc = vpn::startProc(engineDir + "/xray", vpn::xrayArgs(path), engineDir, std::nullopt);
    waitFor([&] { return sys::ProbeTCP("127.0.0.1", socks->Port, 50ms).has_value(); }, 5s);
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    (void)(*proc)->Kill();
    (*proc)->Wait();
    std::filesystem::remove(path);
  }
  std::sort(runs.begin(), runs.end());
  return std::chrono::duration<double, std::milli>(runs[runs.size() / 2]);
}

struct Page {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> states;
  app::Host host() {
    return {[this](const std::string& event, const nlohmann::ordered_json& data) {
              if (event != "vpn:status") return;
              std::lock_guard lock(mu);
              if (states.empty() || states.back().second != data["state"])
                states.emplace_back(Clock::now(), data["state"]);
            },
            [](const std::string&) {}};
  }
  std::optional<Clock::time_point> when(const std::string& state) {
    std::lock_guard lock(mu);
    for (const auto& [at, s] : states) {
      if (s == state) return at;
    }
    return std::nullopt;
  }
};

TEST(EndToEnd, TheRoadOfOneConnection) {
  TAVRO_REQUIRE_NETNS();
  e2e::Network net;
  testing_support::TempDir dir;

  // The service, with the engine directory of the network and its CA for the probe.
  auto service = start(TAVRO_PC, {"-service"},
                       {"TAVRO_SOCKET_PATH=" + dir / "svc.sock", "TAVRO_ENGINE_DIR=" + net.EngineDir(),
                        "ProgramData=" + dir / "service-data"});
  // The development backend hands out the network's VLESS link.
  const int port = sys::TcpListener::Listen("127.0.0.1", 0)->Port();
  auto backend =
      start(TAVRO_DEVBACKEND, {"--port", std::to_string(port), "--data", dir / "backend", "--vless", net.Link()});
  ASSERT_TRUE(waitFor([&] { return backend->Output().find("код для входа") != std::string::npos; }, 10s));
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";

  std::list<testing_support::ScopedEnv> env;
  env.emplace_back("TAVRO_CA_FILE", dir / "backend/ca.pem");
  env.emplace_back("TAVRO_API_BASE_URLS", base);
  env.emplace_back("TAVRO_SOCKET_PATH", dir / "svc.sock");
  env.emplace_back("XDG_CONFIG_HOME", dir / "config");
  env.emplace_back("ProgramData", dir / "app-data");
  app::SetProcessValues();

  app::App a({.poll = 100ms});
  Page page;
  a.startup(page.host());
  ASSERT_TRUE(waitFor([&] { return a.IsServiceReady(); }, 10s)) << service->Output();

  const std::string code =
      nlohmann::json::parse(sys::HttpDo({.url = base + "dev/code", .caFile = dir / "backend/ca.pem"}).body)["code"];
  ASSERT_TRUE(a.AuthByCode(code));
  EXPECT_TRUE(a.IsLinked());
  EXPECT_EQ(testing_support::ModeOf(dir / "config/Tavro/token.bin"), 0600u);

  const auto begin = Clock::now();
  const auto connected = a.Connect();
  const auto returned = Clock::now();
  ASSERT_TRUE(connected) << connected.error().Message();
  ASSERT_TRUE(waitFor([&] { return page.when("connected").has_value(); }, 5s));
  {
    std::lock_guard lock(page.mu);
    std::vector<std::string> seen;
    for (const auto& [at, s] : page.states) seen.push_back(s);
    // Each state once and in order; "connecting" only shows when the connect outlasts a poll.
    const std::vector<std::string> withConnecting{"disconnected", "connecting", "connected"};
    const std::vector<std::string> withoutConnecting{"disconnected", "connected"};
    EXPECT_TRUE(seen == withConnecting || seen == withoutConnecting) << testing::PrintToString(seen);
  }
  const auto events = a.events().All();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().Type, "vpn_connected");
  EXPECT_EQ(events.front().Message, "Подключено к Германия");

  ASSERT_TRUE(waitFor([&] { return a.GetVpnStatus().InternetOK == true; }, 10s));
  EXPECT_EQ(a.GetVpnStatus().ExitIP, e2e::kVlessServerIP);

  // The time that is ours: Connect beyond the engine's own start.
  const auto readiness = engineReadiness(net.EngineDir(), net.Link());
  const std::chrono::duration<double, std::milli> untilReturned = returned - begin;
  const std::chrono::duration<double, std::milli> untilEmitted = *page.when("connected") - begin;
  const double ours = untilReturned.count() - readiness.count();
  std::printf(
      "Connect: returned after %.0f ms, \"connected\" emitted after %.0f ms; engine readiness %.0f ms; "
      "beyond the engine: %.0f ms (returned), %.0f ms (emitted)\n",
      untilReturned.count(), untilEmitted.count(), readiness.count(), ours, untilEmitted.count() - readiness.count());
  RecordProperty("connect_overhead_ms", std::to_string(ours));

  a.Disconnect();
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard lock(page.mu);
        return page.states.back().second == "disconnected";
      },
      5s));
  EXPECT_EQ(a.events().All().front().Type, "vpn_disconnected");

  (void)service->Kill();
  (void)backend->Kill();
}

TEST(EndToEnd, TheIdleApplicationBarelyUsesTheProcessor) {
  TAVRO_REQUIRE_NETNS();
  testing_support::TempDir dir;
  auto service = start(TAVRO_PC, {"-service"},
                       {"TAVRO_SOCKET_PATH=" + dir / "svc.sock", "TAVRO_ENGINE_DIR=" + dir / "engine",
                        "ProgramData=" + dir / "service-data"});
  testing_support::ScopedEnv socket("TAVRO_SOCKET_PATH", dir / "svc.sock");
  testing_support::ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
  app::App a;  // the product's one-second poll
  a.startup({[](const std::string&, const nlohmann::ordered_json&) {}, [](const std::string&) {}});
  ASSERT_TRUE(waitFor([&] { return a.IsServiceReady(); }, 10s));

  const auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
  };
  const double before = cpu();
  std::this_thread::sleep_for(10s);
  const double share = (cpu() - before) / 10e6 * 100;
  std::printf("idle application with the 1 s status poll: %.3f %% of one core\n", share);
  RecordProperty("idle_cpu_percent", std::to_string(share));
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(share, 0.5);
#endif
  (void)service->Kill();
}

}  // namespace
