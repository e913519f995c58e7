// The tunnel controller with a real engine (v2ray) against a real VLESS
// server, in network namespaces.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine_dir.h"
#include "fixture.h"
#include "harness.h"
#include "support/privileged.h"
#include "sys/net.h"
#include "vpn/controller.h"

namespace {

using namespace std::chrono_literals;

// Short waits so that a reconnect series takes seconds, not minutes.
vpn::Timings fast() {
  // Starts from the default Timings and shortens only these fields; any other field keeps its
  // default.
  vpn::Timings t;
  t.adapterWait = 300ms;
  t.healthInterval = 500ms;
  t.reconnectDelays = {200ms, 200ms, 200ms};
  t.firstProbeDelay = 300ms;
  t.probeTimeout = 1500ms;
  return t;
}

// Every status the controller publishes, for tests that wait for one.
class StatusLog {
 public:
  // Every published status is appended under mu_, and all waiters are woken, so WaitFor can check
  // the new entry at once.
  explicit StatusLog(vpn::Controller& controller) {
    controller.SetListener([this](const ipc::Status& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      changed_.notify_all();
    });
  }
  // Searches the whole history, including statuses published before the call. It is true at the
  // first match and false if none appears within limit, so callers use Clear() first when only a
  // new event should count.
  bool WaitFor(const std::function<bool(const ipc::Status&)>& match, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return std::any_of(seen_.begin(), seen_.end(), match); });
  }
  // Drops only consecutive repeats of a message, so a status republished with the same text shows
  // once: A, A, B, A gives A, B, A.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_) {
      if (out.empty() || out.back() != s.Message) out.push_back(s.Message);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  // Guards seen_, which the controller's listener and the test thread both touch.
  std::mutex mu_;
  // Notified after each append; wait_for rechecks the whole log on each wakeup.
  std::condition_variable changed_;
  std::vector<ipc::Status> seen_;
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The pid of the engine started from this engine directory.
int enginePid(const std::string& engineDir) {
  // Reads each /proc entry's cmdline, whose arguments are separated by NULs. Entries that are not
  // processes give an empty cmdline and never match. Returns the last matching pid, or 0 when none
  // matches.
  DIR* proc = opendir("/proc");
  int found = 0;
  for (dirent* entry; (entry = readdir(proc)) != nullptr;) {
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // Needing both v2ray and this directory's generated config leaves out the fixture's own VLESS
    // server, whose v2ray runs with vless-server.json.
    if (cmdline.find("v2ray") != std::string::npos &&
        cmdline.find(engineDir + "/config.gen.json") != std::string::npos) {
      found = std::atoi(entry->d_name);
    }
  }
  closedir(proc);
  return found;
}

// Connects, waits for the first probe result and checks that the exit address seen by the echo is
// the VLESS server's.
TEST(EndToEnd, ConnectProbeSpeedTestAndDisconnect) {
  TAVRO_REQUIRE_NETNS();
  // Taken before the fixture exists, so the comparison after Disconnect shows that connecting left
  // no route, rule or address behind.
  const nlohmann::json before = netns::NetworkState();
  e2e::Network net;
  vpn::Controller controller(net.EngineDir(), nullptr, fast());
  StatusLog statuses(controller);

  const auto connected = controller.Connect(net.Link(), "E2E");
  ASSERT_TRUE(connected) << connected.error().Message();
  // Any probe result ends the wait, true or false; the next lines then require it to be true.
  ASSERT_TRUE(statuses.WaitFor([](const ipc::Status& s) { return s.InternetOK.has_value(); }, 10s));
  const ipc::Status status = controller.GetStatus();
  EXPECT_EQ(status.InternetOK, true);
  EXPECT_EQ(status.ExitIP, e2e::kVlessServerIP) << "the echo saw the VLESS server's address";

  // The speed test asks for the first 8,000,000 bytes of the file in one
  // request, and the server writes exactly those.
  const std::size_t requestsBefore = net.FileBytesSent().size();
  const auto rate = controller.SpeedTest();
  ASSERT_TRUE(rate) << rate.error().Message();
  EXPECT_GT(*rate, 0);
  const std::vector<std::uint64_t> sent = net.FileBytesSent();
  // Exactly one new entry means the speed test used a single request.
  ASSERT_EQ(sent.size(), requestsBefore + 1);
  EXPECT_EQ(sent.back(), vpn::kSpeedTestBytes);

  controller.Disconnect();
  // Polled, because the link may disappear only after Disconnect returns.
  EXPECT_TRUE(netns::Eventually([] { return !netns::HasLink("tavro0"); }));
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_EQ(enginePid(net.EngineDir()), 0);
  // The generated config is removed with the engine, not just left unused.
  EXPECT_FALSE(testing_support::Exists(net.EngineDir() + "/config.gen.json"));
}

TEST(EndToEnd, LostServerWithoutKillSwitchEndsInError) {
  TAVRO_REQUIRE_NETNS();
  e2e::Network net;
  vpn::Controller controller(net.EngineDir(), nullptr, fast());
  StatusLog statuses(controller);
  ASSERT_TRUE(controller.Connect(net.Link(), "E2E"));
  ASSERT_TRUE(statuses.WaitFor([](const ipc::Status& s) { return s.InternetOK == true; }, 10s));

  // With the server gone the health probe fails, and each reconnect attempt fails too, until the
  // attempts run out.
  net.StopVlessServer();
  const std::string exhausted = "Не удалось восстановить соединение после 3 попыток";
  ASSERT_TRUE(statuses.WaitFor([&](const ipc::Status& s) { return s.Message == exhausted; }, 60s));
  const auto messages = statuses.Messages();
  // Checked for presence only, not order, because contains tests membership.
  for (const char* step : {"Проверка связи не прошла — переподключаемся", "Переподключение… (попытка 1 из 3)",
                           "Переподключение… (попытка 2 из 3)", "Переподключение… (попытка 3 из 3)"}) {
    EXPECT_TRUE(contains(messages, step)) << step;
  }
  const ipc::Status final = controller.GetStatus();
  EXPECT_EQ(final.State, ipc::ConnState::Error);
  // Without the kill switch, running out of attempts gives Error with no hold and no adapter.
  EXPECT_FALSE(final.KillSwitchHold);
  EXPECT_EQ(enginePid(net.EngineDir()), 0);
  EXPECT_FALSE(netns::HasLink("tavro0"));
}

// Counts packets that leave by the physical interface for anywhere but the
// VLESS server: IPv4 to any other address, IPv6 other than the kernel's own
// neighbour discovery.
class OutsideCounter {
 public:
  // Adds a table with a postrouting chain and two counter rules. The first counts IPv4 packets on
  // the physical interface to any address but the VLESS server; the second counts IPv6 packets
  // there except ICMPv6, so the kernel's neighbour discovery is not counted.
  OutsideCounter() {
    netns::Run({"nft", "add", "table", "inet", "tavrooutside"});
    netns::Run({"nft", "add", "chain", "inet", "tavrooutside", "out", "{ type filter hook postrouting priority 0 ; }"});
    netns::Run({"nft", "add", "rule", "inet", "tavrooutside", "out", "oifname", netns::kPhysical, "ip", "daddr",
                "!=", e2e::kVlessServerIP, "counter"});
    netns::Run({"nft", "add", "rule", "inet", "tavrooutside", "out", "oifname", netns::kPhysical, "meta", "nfproto",
                "ipv6", "meta", "l4proto", "!=", "ipv6-icmp", "counter"});
  }
  // Errors are swallowed so that a failing nft call in the destructor cannot throw during
  // unwinding.
  ~OutsideCounter() {
    try {
      netns::Run({"nft", "delete", "table", "inet", "tavrooutside"});
    } catch (const std::exception&) {
    }
  }
  // Sums the packets of every counter in the table's JSON listing; items without a rule, such as
  // the table and chain entries, are skipped.
  long Packets() const {
    long sum = 0;
    const auto doc = nlohmann::json::parse(netns::Run({"nft", "-j", "list", "table", "inet", "tavrooutside"}));
    for (const auto& item : doc["nftables"]) {
      if (!item.contains("rule")) continue;
      for (const auto& expr : item["rule"]["expr"]) {
        if (expr.contains("counter")) sum += expr["counter"]["packets"].get<long>();
      }
    }
    return sum;
  }
};

// Tries to reach an outside address over and over, as the user's programs
// would while the tunnel is down.
class Traffic {
 public:
  // Each round is a TCP probe with a 50 ms timeout and a 20 ms pause, about 14 attempts a second.
  // The jthread asks for a stop and joins when the object is destroyed, so leaving the scope ends
  // the traffic.
  Traffic()
      : thread_([](std::stop_token stop) {
          while (!stop.stop_requested()) {
            (void)sys::ProbeTCP(e2e::kOtherIP, 80, 50ms);
            std::this_thread::sleep_for(20ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

TEST(EndToEnd, LostServerWithKillSwitchLeaksNothingThroughTheSeriesAndTheHold) {
  TAVRO_REQUIRE_NETNS();
  const nlohmann::json before = netns::NetworkState();
  e2e::Network net;
  OutsideCounter outside;
  (void)sys::ProbeTCP(e2e::kOtherIP, 80, 1s);
  ASSERT_GT(outside.Packets(), 0) << "the counter sees traffic that does leave";

  vpn::Controller controller(net.EngineDir(), nullptr, fast());
  controller.SetKillSwitch(true);
  StatusLog statuses(controller);
  ASSERT_TRUE(controller.Connect(net.Link(), "E2E"));
  ASSERT_TRUE(statuses.WaitFor([](const ipc::Status& s) { return s.InternetOK == true; }, 10s));

  // The baseline is taken after connecting, so any packets sent before the tunnel came up do not
  // count against the series and hold.
  const long leakedBefore = outside.Packets();
  {
    // The traffic runs from before the server stops until the end of this block, covering the
    // reconnect series and half a second of the hold.
    const Traffic traffic;
    net.StopVlessServer();
    // On failure, prints every distinct message seen so far.
    ASSERT_TRUE(statuses.WaitFor([](const ipc::Status& s) { return s.KillSwitchHold; }, 60s)) << [&] {
      std::string all;
      for (const auto& m : statuses.Messages()) all += m + "\n";
      return all;
    }();
    const auto messages = statuses.Messages();
    for (const char* step : {"Проверка связи не прошла — переподключаемся", "Переподключение… (попытка 1 из 3)",
                             "Переподключение… (попытка 3 из 3)"}) {
      EXPECT_TRUE(contains(messages, step)) << step;
    }
    std::this_thread::sleep_for(500ms);  // traffic during the hold, too
  }
  EXPECT_EQ(outside.Packets(), leakedBefore) << "packets left outside the tunnel during the series or the hold";

  const ipc::Status held = controller.GetStatus();
  EXPECT_EQ(held.State, ipc::ConnState::Error);
  EXPECT_EQ(held.Message, "Kill switch: трафик заблокирован — подключитесь заново или отключите VPN");
  EXPECT_TRUE(held.KillSwitchEnabled);
  // Everything goes into the dead adapter; IPv6 is blackholed; no engine runs.
  EXPECT_EQ(netns::IpJson({"-4", "route", "get", e2e::kOtherIP}).at(0)["dev"], "tavro0");
  // Exactly one IPv6 default blackhole route must be present during the hold.
  EXPECT_EQ(netns::IpJson({"-6", "route", "show", "default", "type", "blackhole"}).size(), 1u);
  EXPECT_EQ(enginePid(net.EngineDir()), 0) << "no engine runs while blocked";

  // A new connection lifts the block; disconnecting leaves nothing behind.
  net.StartVlessServer();
  // Cleared so that the wait below cannot match the InternetOK from the first connection.
  statuses.Clear();
  const auto reconnected = controller.Connect(net.Link(), "E2E");
  ASSERT_TRUE(reconnected) << reconnected.error().Message();
  // The hold is already lifted when Connect returns, not only after the probe.
  EXPECT_FALSE(controller.GetStatus().KillSwitchHold);
  ASSERT_TRUE(statuses.WaitFor([](const ipc::Status& s) { return s.InternetOK == true; }, 10s));
  controller.Disconnect();
  EXPECT_TRUE(netns::Eventually([] { return !netns::HasLink("tavro0"); }));
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_EQ(enginePid(net.EngineDir()), 0);
  // A direct probe after disconnecting must raise the counter again; this shows the block is gone,
  // not just that nothing tried to leave.
  const long afterDisconnect = outside.Packets();
  (void)sys::ProbeTCP(e2e::kOtherIP, 80, 1s);
  EXPECT_GT(outside.Packets(), afterDisconnect) << "after the disconnect traffic leaves directly again";
}

// Kills the engine outright and expects a crash message, a reconnect attempt and a new engine
// process.
TEST(EndToEnd, EngineCrashIsNoticedAndReconnected) {
  TAVRO_REQUIRE_NETNS();
  e2e::Network net;
  vpn::Controller controller(net.EngineDir(), nullptr, fast());
  StatusLog statuses(controller);
  ASSERT_TRUE(controller.Connect(net.Link(), "E2E"));
  const int engine = enginePid(net.EngineDir());
  ASSERT_GT(engine, 0);
  // Cleared so that the Connected status from the first connection cannot satisfy the wait after
  // the crash.
  statuses.Clear();

  // SIGKILL gives the engine no chance to shut down cleanly, so only the controller's watch on the
  // process can notice.
  ASSERT_EQ(kill(engine, SIGKILL), 0);
  ASSERT_TRUE(statuses.WaitFor(
      [](const ipc::Status& s) { return s.Message.starts_with("Туннель неожиданно завершился: "); }, 10s));
  ASSERT_TRUE(statuses.WaitFor([](const ipc::Status& s) { return s.State == ipc::ConnState::Connected; }, 20s))
      << "reconnected after the crash";
  EXPECT_TRUE(contains(statuses.Messages(), "Переподключение… (попытка 1 из 3)"));
  const int replacement = enginePid(net.EngineDir());
  EXPECT_GT(replacement, 0);
  // A different pid shows the engine was started again, not left running.
  EXPECT_NE(replacement, engine);
  controller.Disconnect();
}

}  // namespace
