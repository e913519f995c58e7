#include "vpn/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "engine_dir.h"
#include "harness.h"
#include "ip_shim.h"
#include "routing_support.h"
#include "support/privileged.h"
#include "support/test_log.h"

namespace {

using namespace std::chrono_literals;
using netns::EngineDir;

constexpr const char* kLink =
    "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?security=reality&pbk=K&sni=a.example#DE";

std::string routeDevice(const std::string& to, const std::string& from = "") {
  std::vector<std::string> args{"-4", "route", "get", to};
  if (!from.empty()) args.insert(args.end(), {"from", from});
  return netns::IpJson(args).at(0).value("dev", "");
}

TEST(Controller, ConnectBuildsTheTunnelAndDisconnectUndoesIt) {
  TAVRO_REQUIRE_NETNS();
  EngineDir engine;
  const testing_support::TestLog log;
  const nlohmann::json before = netns::NetworkState();

  vpn::Controller controller(engine.Path(), log.get());
  std::vector<ipc::ConnState> seen;
  controller.SetListener([&](const ipc::Status& s) { seen.push_back(s.State); });

  const auto connected = controller.Connect(kLink, "Германия");
  ASSERT_TRUE(connected) << connected.error().Message() << "\n" << log.Text();
  const ipc::Status status = controller.GetStatus();
  EXPECT_EQ(status.State, ipc::ConnState::Connected);
  EXPECT_EQ(status.ServerName, "Германия");
  EXPECT_TRUE(status.SplitTunnel);
  EXPECT_TRUE(status.AdBlockEnabled);
  EXPECT_EQ(seen, (std::vector{ipc::ConnState::Connecting, ipc::ConnState::Connected}));

  // The engines got their command lines; the configuration is gone again.
  const auto xray = engine.Seen("xray");
  ASSERT_TRUE(xray.is_object());
  EXPECT_EQ(xray["args"], nlohmann::json({"run", "-config", engine / "config.gen.json"}));
  EXPECT_EQ(xray["asset"], engine.Path());
  const auto tun = engine.Seen("tun2socks");
  ASSERT_TRUE(tun.is_object());
  EXPECT_EQ(tun["args"][0], "-device");
  EXPECT_EQ(tun["args"][1], "tun://tavro0");
  EXPECT_TRUE(std::regex_match(tun["args"][3].get<std::string>(),
                               std::regex(R"(socks5://[0-9a-f]{16}:[0-9a-f]{32}@127\.0\.0\.1:\d+)")));
  EXPECT_FALSE(testing_support::Exists(engine / "config.gen.json"));

  // Routes, address, IPv6 block, DNS and the split-tunnel rule.
  const auto bypass = netns::IpJson({"-4", "route", "show", "203.0.113.7/32"});
  ASSERT_EQ(bypass.size(), 1u);
  EXPECT_EQ(bypass[0]["gateway"], netns::kGateway);
  EXPECT_EQ(bypass[0]["metric"], 5);
  // Two halves of the address space: more specific than any default route, whatever its metric.
  const auto halves = netns::IpJson({"-4", "route", "show", "dev", "tavro0", "metric", "1"});
  std::vector<std::string> destinations;
  for (const auto& route : halves) destinations.push_back(route["dst"]);
  EXPECT_EQ(destinations, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  const auto address = netns::IpJson({"-4", "address", "show", "dev", "tavro0"});
  ASSERT_EQ(address.at(0)["addr_info"].size(), 1u);
  EXPECT_EQ(address[0]["addr_info"][0]["local"], "10.6.0.2");
  EXPECT_EQ(address[0]["addr_info"][0]["prefixlen"], 24);
  const auto blackhole = netns::IpJson({"-6", "route", "show", "default", "type", "blackhole"});
  ASSERT_EQ(blackhole.size(), 1u);
  EXPECT_EQ(blackhole[0]["metric"], 1);
  EXPECT_EQ(testing_support::ReadFile("/etc/resolv.conf"),
            "# TAVRO VPN: DNS через туннель\nnameserver 94.140.14.14\nnameserver 94.140.15.15\n");
  // Ordinary traffic goes into the tunnel; the engine's direct exit and the server stay outside.
  EXPECT_EQ(routeDevice("198.51.100.10"), "tavro0");
  EXPECT_EQ(routeDevice("198.51.100.10", netns::kLocal), netns::kPhysical);
  EXPECT_EQ(routeDevice("10.77.0.1", netns::kLocal), netns::kPhysical);
  EXPECT_EQ(routeDevice("203.0.113.7"), netns::kPhysical);

  controller.Disconnect();
  EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Disconnected);
  EXPECT_TRUE(netns::PidGone(xray));
  EXPECT_TRUE(netns::PidGone(tun));
  EXPECT_TRUE(netns::Eventually([] { return !netns::HasLink("tavro0"); }));
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_FALSE(testing_support::Exists(engine / "config.gen.json"));

  const std::string text = log.Text();
  for (const char* line : {"Connect(): запрошен, сервер=Германия", "Connect(): шлюз=10.77.0.1, локальный IP=10.77.0.2",
                           "Connect(): tun2socks поднял адаптер tavro0", "routing: настройка завершена успешно",
                           "Connect(): успех, сервер=Германия, сплит-туннель=true", "Disconnect(): завершён"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("11111111-2222"), std::string::npos) << "the link's UUID is never logged";
}

struct EngineFailure {
  const char* name;
  const char* xrayMode;
  const char* tunMode;
  std::string message;
};

void PrintTo(const EngineFailure& c, std::ostream* os) { *os << c.name; }

class ControllerEngineFailure : public testing::TestWithParam<EngineFailure> {};

TEST_P(ControllerEngineFailure, EndsInErrorWithNothingLeftBehind) {
  TAVRO_REQUIRE_NETNS();
  const EngineFailure& c = GetParam();
  EngineDir engine;
  engine.XrayMode(c.xrayMode);
  engine.Tun2socksMode(c.tunMode);
  const nlohmann::json before = netns::NetworkState();
  vpn::Controller controller(engine.Path(), nullptr);

  const auto start = std::chrono::steady_clock::now();
  const auto result = controller.Connect(kLink, "X");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  const ipc::Status status = controller.GetStatus();
  EXPECT_EQ(status.State, ipc::ConnState::Error);
  EXPECT_EQ(status.Message, c.message);
  EXPECT_EQ(status.ServerName, "X");
  if (std::string(c.name) == "no_port") {
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
  }
  EXPECT_TRUE(netns::PidGone(engine.Seen("xray")));
  if (const auto tun = engine.Seen("tun2socks"); tun.is_object()) {
    EXPECT_TRUE(netns::PidGone(tun));
  }
  EXPECT_FALSE(testing_support::Exists(engine / "config.gen.json"));
  EXPECT_EQ(netns::NetworkState(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, ControllerEngineFailure,
    testing::Values(
        EngineFailure{"exits_with_five_lines", "lines 5", "",
                      "движок завершился сразу после запуска: xray line 2 | xray line 3 | xray line 4 | xray line 5"},
        EngineFailure{"exits_silently", "silent-exit", "", "движок завершился сразу после запуска (exit status 3)"},
        EngineFailure{"no_port", "no-port", "", "движок не поднял локальный SOCKS за 5s"},
        EngineFailure{"tun2socks_exits", "", "fail",
                      "Не удалось поднять TUN-адаптер (нужны права администратора): [STACK] failed to create tun "
                      "device | fatal: open /dev/net/tun: operation not permitted"}),
    [](const auto& param) { return std::string(param.param.name); });

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Controller, StateAndTheEngineConfigurationLieInTheirOwnDirectories) {
  TAVRO_REQUIRE_NETNS();
  EngineDir engine;
  const testing_support::TempDir state;
  const testing_support::TempDir runtime;
  const std::vector<std::string> engineFiles = namesIn(engine.Path());
  vpn::Controller controller(vpn::Dirs(engine.Path(), state.Path(), runtime.Path()), nullptr);
  controller.SetKillSwitch(true);
  controller.SetAdBlock(false);
  const auto connected = controller.Connect(kLink, "X");
  ASSERT_TRUE(connected) << connected.error().Message();

  // While connected the journal lists what the tunnel changed; root alone reads any of it.
  const auto listed = vpn::Journal(state / "tunnel.journal").Entries();
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_FALSE(listed->empty());
  EXPECT_EQ(namesIn(state.Path()), (std::vector<std::string>{"adblock.state", "killswitch.state", "tunnel.journal"}));
  for (const std::string name : {"adblock.state", "killswitch.state", "tunnel.journal"}) {
    EXPECT_EQ(testing_support::ModeOf(state / name), 0600u) << name;
  }
  // The engine read its configuration, with the SOCKS credentials, from the
  // runtime directory, where it was private; it is gone once the engine is up.
  const auto xray = engine.Seen("xray");
  ASSERT_TRUE(xray.is_object());
  EXPECT_EQ(xray["args"], nlohmann::json({"run", "-config", runtime / "config.gen.json"}));
  EXPECT_EQ(xray["configMode"], 0600);
  EXPECT_EQ(xray["asset"], engine.Path()) << "the engine's data stays beside it";
  EXPECT_TRUE(namesIn(runtime.Path()).empty());

  controller.Disconnect();
  EXPECT_EQ(namesIn(state.Path()), (std::vector<std::string>{"adblock.state", "killswitch.state"}));
  std::vector<std::string> engineNow = namesIn(engine.Path());
  std::erase_if(engineNow, [](const std::string& name) { return name.starts_with("fake-"); });
  EXPECT_EQ(engineNow, engineFiles) << "nothing of the service's is written beside the engines";
}

TEST(Controller, WhatAnEarlierVersionLeftInItsJournalBesideTheEnginesIsUndone) {
  TAVRO_REQUIRE_NETNS();
  EngineDir engine;
  const testing_support::TempDir state;
  const netns::Adapter adapter;
  const nlohmann::json before = netns::NetworkState();
  // An earlier version kept its journal beside the engines and was killed
  // with the tunnel's routes, rules and resolver file in place.
  vpn::Journal earlier(engine / "tunnel.journal");
  ASSERT_TRUE(vpn::configureRouting("tavro0", "203.0.113.7", netns::kGateway, netns::kLocal, true, nullptr, earlier));
  ASSERT_NE(netns::NetworkState(), before);

  vpn::Controller controller(vpn::Dirs(engine.Path(), state.Path(), state.Path()), nullptr);
  controller.Recover();
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_FALSE(testing_support::Exists(engine / "tunnel.journal"));
}

TEST(Controller, MissingDataFileIsNamedAndNothingStarts) {
  TAVRO_REQUIRE_NETNS();
  EngineDir engine;
  ::unlink((engine / "geosite.dat").c_str());
  vpn::Controller controller(engine.Path(), nullptr);
  const auto result = controller.Connect(kLink, "X");
  ASSERT_FALSE(result);
  const std::string want =
      "не найден " + engine / "geosite.dat" + " — он идёт в архиве Xray-core для Linux вместе с xray, см. README";
  EXPECT_EQ(result.error().Message(), want);
  EXPECT_EQ(controller.GetStatus().Message, want);
  EXPECT_TRUE(engine.Seen("xray").is_null());
}

TEST(Controller, BadLinkAndSecondConnect) {
  TAVRO_REQUIRE_NETNS();
  EngineDir engine;
  vpn::Controller controller(engine.Path(), nullptr);

  const auto bad = controller.Connect("vmess://x@y", "X");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "не vless:// ссылка");
  EXPECT_EQ(controller.GetStatus().Message, "Некорректный конфиг сервера");

  ASSERT_TRUE(controller.Connect(kLink, "Первый")) << "a connect after an error is allowed";
  const ipc::Status connected = controller.GetStatus();
  const auto again = controller.Connect(kLink, "Второй");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "уже подключено или подключается");
  EXPECT_EQ(controller.GetStatus(), connected);
  controller.Disconnect();

  int published = 0;
  controller.SetListener([&](const ipc::Status& s) {
    ++published;
    EXPECT_EQ(s.State, ipc::ConnState::Disconnected);
  });
  controller.Disconnect();
  EXPECT_EQ(published, 1) << "a disconnect while disconnected re-publishes the state";
}

TEST(Controller, LinkTextsNeverReachACommand) {
  TAVRO_REQUIRE_NETNS();
  EngineDir engine;
  testing_support::TempDir shimDir;
  const netns::IpShim shim(shimDir);
  // A host name that looks like an option (the namespace's hosts file knows
  // it), a UUID and parameters with blanks, quotes, semicolons and dashes.
  const std::string link = std::string("vless://a%20b%22c;d%20-foo@") + netns::kHostileName +
                           ":443?security=reality&pbk=K&sni=-x;y&spx=%22%20--all#-rf%20;%22";
  vpn::Controller controller(engine.Path(), nullptr);
  const auto connected = controller.Connect(link, "X");
  ASSERT_TRUE(connected) << connected.error().Message();
  controller.Disconnect();

  const auto commands = shim.Commands();
  ASSERT_FALSE(commands.empty());
  const std::regex allowed(
      R"((-[46j]|route|rule|address|link|set|dev|up|del|add|replace|show|get|default|via|metric|table|from|lookup|)"
      R"(main|suppress_prefixlength|priority|flush|blackhole|proto|protocol|::/0|tavro0|[0-9]+|[0-9.]+(/[0-9]+)?))");
  bool sawServer = false;
  for (const auto& argv : commands) {
    for (const auto& arg : argv) {
      EXPECT_TRUE(std::regex_match(arg, allowed)) << "unexpected argument: " << arg;
      sawServer = sawServer || arg == std::string(netns::kHostileNameIP) + "/32";
    }
  }
  EXPECT_TRUE(sawServer) << "the server reached the commands as its resolved address";
}

}  // namespace

namespace {

vpn::Timings quickReconnect() {
  vpn::Timings t;
  t.adapterWait = 300ms;
  t.reconnectDelays = {1500ms, 1500ms, 1500ms};
  t.healthInterval = 1h;
  t.firstProbeDelay = 1h;
  return t;
}

TEST(Controller, AdBlockChangeWhileConnectedAsksForAReconnect) {
  TAVRO_REQUIRE_NETNS();
  EngineDir engine;
  vpn::Controller controller(engine.Path(), nullptr, quickReconnect());
  ASSERT_TRUE(controller.Connect(kLink, "X"));
  EXPECT_FALSE(controller.SetAdBlock(true)) << "the same value changes nothing";
  EXPECT_TRUE(controller.SetAdBlock(false));
  EXPECT_EQ(testing_support::ReadFile("/etc/resolv.conf").find("1.1.1.1"), std::string::npos)
      << "the running connection keeps its DNS servers";
  controller.Disconnect();
  ASSERT_TRUE(controller.Connect(kLink, "X"));
  EXPECT_NE(testing_support::ReadFile("/etc/resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);
  controller.Disconnect();
}

TEST(Controller, ACrashedEngineIsReportedAndADisconnectCancelsTheReconnect) {
  TAVRO_REQUIRE_NETNS();
  EngineDir engine;
  const testing_support::TestLog log;
  vpn::Controller controller(engine.Path(), log.get(), quickReconnect());
  // Long enough for the connect to finish on a busy machine first.
  engine.XrayMode("die-after 1000");
  ASSERT_TRUE(controller.Connect(kLink, "X"));

  ASSERT_TRUE(netns::Eventually([&] { return controller.GetStatus().Message.starts_with("Переподключение"); }));
  EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Error);
  EXPECT_EQ(controller.GetStatus().Message, "Переподключение… (попытка 1 из 3)");
  const std::string text = log.Text();
  EXPECT_NE(text.find("watchProcesses(): туннель неожиданно завершился: fake xray: dying on purpose"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("attemptReconnect(): попытка 1/3 через 1.5s (причина: туннель неожиданно завершился: "),
            std::string::npos);
  EXPECT_FALSE(netns::HasLink("tavro0")) << "the dead tunnel's processes were stopped";

  controller.Disconnect();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Disconnected);
  EXPECT_NE(log.Text().find("attemptReconnect(): отменено — пользователь уже отключился/переподключился"),
            std::string::npos);
}

}  // namespace
