// Plain traffic of the client namespace, with no proxy option anywhere,
// through the adapter: the real tun2socks carries it to the engine's SOCKS
// entry, and v2ray sends it on through the VLESS server or, for the split
// tunnel's destinations, directly from the local address.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine_dir.h"
#include "fixture.h"
#include "harness.h"
#include "support/privileged.h"
#include "support/temp_dir.h"
#include "sys/process.h"
#include "vpn/controller.h"

namespace {

using namespace std::chrono_literals;

// The address the HTTPS echo at `ip` saw, fetched by a plain curl; nothing
// when the request failed.
std::optional<std::string> echoSeen(const e2e::Network& net, const std::string& ip) {
  try {
    const std::string body = netns::Run({"curl", "-sS", "--fail", "--max-time", "5", "--noproxy", "*", "--cacert",
                                         net.CAFile(), "https://" + ip + "/echo"});
    return nlohmann::json::parse(body).at("ip").get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The address a lookup through the system resolver returns: the DNS
// responder answers with the address its query came from.
std::string lookupSeenFrom() {
  const std::string out = netns::Run({"getent", "ahostsv4", "whoami.e2e.test"});
  return out.substr(0, out.find_first_of(" \t"));
}

TEST(Traffic, PlainTrafficGoesThroughTheTunnelAndDirectAfterDisconnect) {
  TAVRO_REQUIRE_NETNS();
  e2e::Network net;
  ASSERT_EQ(echoSeen(net, e2e::kWebIP), netns::kLocal) << "before connecting the echo is reached directly";

  vpn::Controller controller(net.EngineDir(), nullptr);
  const auto connected = controller.Connect(net.Link(), "E2E");
  ASSERT_TRUE(connected) << connected.error().Message();

  EXPECT_EQ(echoSeen(net, e2e::kWebIP), e2e::kVlessServerIP);
  EXPECT_EQ(lookupSeenFrom(), e2e::kVlessServerIP) << "the DNS query went through the VLESS server";

  controller.Disconnect();
  EXPECT_EQ(echoSeen(net, e2e::kWebIP), netns::kLocal);
}

// The split tunnel's destinations leave from the local address through the
// engine's direct exit, while everything else still uses the VLESS server.
TEST(Traffic, AnUploadArrivesWholeInSegmentsLargerThanAnEthernetFrame) {
  TAVRO_REQUIRE_NETNS();
  e2e::Network net;
  vpn::Controller controller(net.EngineDir(), nullptr);
  const auto connected = controller.Connect(net.Link(), "E2E");
  ASSERT_TRUE(connected) << connected.error().Message();

  constexpr std::size_t kBytes = 8'000'000;
  const std::string file = net.EngineDir() + "/../upload.bin";
  testing_support::WriteFile(file, std::string(kBytes, 'u'));
  const auto sentBefore = netns::IpJson({"-s", "link", "show", "tavro0"})[0]["stats64"]["tx"];
  // TLS would refuse a byte changed on the way; the server counts what arrived.
  EXPECT_EQ(netns::Run({"curl", "-sS", "--fail", "--max-time", "20", "--noproxy", "*", "--cacert", net.CAFile(),
                        "--data-binary", "@" + file, std::string("https://") + e2e::kWebIP + "/upload"}),
            std::to_string(kBytes));
  const auto sentAfter = netns::IpJson({"-s", "link", "show", "tavro0"})[0]["stats64"]["tx"];
  const double bytes = sentAfter["bytes"].get<double>() - sentBefore["bytes"].get<double>();
  const double packets = sentAfter["packets"].get<double>() - sentBefore["packets"].get<double>();
  EXPECT_GT(bytes / packets, 3000) << "the client sent segments as large as the adapter takes, not lwIP's 1460 bytes";
  controller.Disconnect();
}

TEST(Traffic, SplitTunnelDestinationsAreReachedDirectly) {
  TAVRO_REQUIRE_NETNS();
  e2e::Network net;
  vpn::Controller controller(net.EngineDir(), nullptr);
  const auto connected = controller.Connect(net.Link(), "E2E");
  ASSERT_TRUE(connected) << connected.error().Message();

  struct Case {
    const char* ip;
    const char* seen;
  };
  for (const Case c : {Case{e2e::kPrivateWebIP, netns::kLocal}, Case{e2e::kRuWebIP, netns::kLocal},
                       Case{e2e::kWebIP, e2e::kVlessServerIP}}) {
    EXPECT_EQ(netns::IpJson({"-4", "route", "get", c.ip}).at(0)["dev"], "tavro0") << c.ip << " enters the adapter";
    EXPECT_EQ(echoSeen(net, c.ip), c.seen) << c.ip;
  }
  controller.Disconnect();
}

TEST(Traffic, PlainTrafficFailsOnceTheVlessServerStops) {
  TAVRO_REQUIRE_NETNS();
  e2e::Network net;
  vpn::Controller controller(net.EngineDir(), nullptr);
  ASSERT_TRUE(controller.Connect(net.Link(), "E2E"));
  ASSERT_EQ(echoSeen(net, e2e::kWebIP), e2e::kVlessServerIP);

  net.StopVlessServer();
  // The routes still point into the adapter: nothing leaks around the tunnel.
  EXPECT_EQ(netns::IpJson({"-4", "route", "get", e2e::kWebIP}).at(0)["dev"], "tavro0");
  EXPECT_EQ(echoSeen(net, e2e::kWebIP), std::nullopt);
  controller.Disconnect();
}

// The controller shows the last lines of an engine that ended at once: the
// program says why in one line and exits 1, without the proxy's credentials.
TEST(Traffic, Tun2socksThatCannotStartSaysWhyInOneLine) {
  TAVRO_REQUIRE_NETNS();
  const std::string proxy = "socks5://user:secret@127.0.0.1:1080";
  const auto start = [](std::vector<std::string> args) {
    auto proc = sys::Process::Start({.program = TAVRO_TUN2SOCKS, .args = std::move(args)});
    if (!proc) throw std::runtime_error(proc.error().Message());
    return *proc;
  };
  const auto holder = start({"-device", "tun://tavrobusy", "-proxy", proxy});
  ASSERT_TRUE(netns::Eventually([] { return netns::HasLink("tavrobusy"); })) << holder->Output();

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases{
      {{"-device", "tun://tavrobusy", "-proxy", proxy}, "fatal: create tun tavrobusy: Device or resource busy"},
      {{"-device", "tun://tavrotoolongname0", "-proxy", proxy}, "fatal: create tun tavrotoolongname0: invalid name"},
      {{"-device", "tun://tavrox", "-proxy", "socks5://user:secret@localhost:1080"},
       "fatal: unsupported proxy socks5://…"},
      {{"-device", "fd://3", "-proxy", proxy}, "fatal: unsupported device \"fd://3\" (want tun://NAME)"},
      {{"-device", "tun://tavrox", "-proxy", proxy, "-mtu", "100"}, "fatal: invalid mtu 100"},
      {{"-device", "tun://tavrox", "-proxy", proxy, "-loglevel", "debug"}, "fatal: unknown flag -loglevel"},
  };
  for (const auto& c : cases) {
    const auto proc = start(c.args);
    ASSERT_TRUE(proc->WaitFor(std::chrono::seconds(5))) << c.line;
    EXPECT_EQ(proc->ExitText(), "exit status 1") << c.line;
    EXPECT_EQ(proc->Output(), c.line + "\n");
  }
  EXPECT_FALSE(netns::HasLink("tavrox"));
  (void)holder->Kill();
  holder->Wait();
}

}  // namespace
