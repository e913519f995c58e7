#include "vpn/routing.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "engine_dir.h"
#include "harness.h"
#include "ip_shim.h"
#include "support/privileged.h"
#include "support/test_log.h"

namespace {

constexpr const char* kServer = "203.0.113.7";

vpn::Journal& testJournal() {
  static testing_support::TempDir dir;
  static vpn::Journal journal(dir / "tunnel.journal");
  return journal;
}

// A TUN device standing in for the one tun2socks makes, removed at the end.
class Adapter {
 public:
  Adapter() { netns::Run({"ip", "tuntap", "add", "dev", "tavro0", "mode", "tun"}); }
  ~Adapter() {
    try {
      netns::Run({"ip", "link", "del", "tavro0"});
    } catch (const std::exception&) {
    }
  }
};

struct StepFailure {
  const char* name;
  const char* failOn;  // arguments of the command that fails
  bool fatal;
  const char* error;
};

void PrintTo(const StepFailure& c, std::ostream* os) { *os << c.name; }

class RoutingStepFailure : public testing::TestWithParam<StepFailure> {};

TEST_P(RoutingStepFailure, FatalStepsLeaveTheNamespaceAsItWas) {
  TAVRO_REQUIRE_NETNS();
  const StepFailure& c = GetParam();
  Adapter adapter;
  const nlohmann::json before = netns::NetworkState();
  testing_support::TempDir dir;
  const testing_support::TestLog log;
  const netns::IpShim shim(dir);
  shim.FailOn(c.failOn);

  auto result = vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, log.get(), testJournal());
  if (c.fatal) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
  } else {
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_FALSE(result->ipv6Blocked);
    result->run();
  }
  shim.FailOn("no command has these arguments");
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_NE(log.Text().find(": ошибка: RTNETLINK answers: injected failure"), std::string::npos)
      << "the failed step's log line shows the command's own output";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RoutingStepFailure,
    testing::Values(StepFailure{"bypass", "-4 route replace 203.0.113.7/32", true,
                                "route add (bypass сервера) не выполнился: RTNETLINK answers: injected failure"},
                    StepFailure{"split_rule", "rule add from 10.77.0.2 lookup 7291", true,
                                "не удалось настроить сплит-туннель: RTNETLINK answers: injected failure"},
                    StepFailure{"adapter_address", "address replace", true,
                                "не удалось назначить IP адаптеру tavro0: RTNETLINK answers: injected failure"},
                    StepFailure{"adapter_up", "link set dev tavro0 up", true,
                                "не удалось назначить IP адаптеру tavro0: RTNETLINK answers: injected failure"},
                    StepFailure{"default_route", "route replace 128.0.0.0/1 dev tavro0", true,
                                "не удалось добавить маршрут 0.0.0.0/0: RTNETLINK answers: injected failure"},
                    StepFailure{"ipv6_blackhole", "-6 route replace blackhole", false, ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Routing, UnwritableResolverFileFailsTheDnsStepAndUndoesTheRest) {
  TAVRO_REQUIRE_NETNS();
  Adapter adapter;
  const nlohmann::json before = netns::NetworkState();
  ASSERT_EQ(mount(nullptr, "/etc/resolv.conf", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  const auto result = vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, nullptr, testJournal());
  ASSERT_EQ(mount(nullptr, "/etc/resolv.conf", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "не удалось настроить DNS: open /etc/resolv.conf: Read-only file system");
  EXPECT_EQ(netns::NetworkState(), before);
}

TEST(Routing, PlainResolversWithoutAdBlockingAndRestoredAfterwards) {
  TAVRO_REQUIRE_NETNS();
  Adapter adapter;
  const std::string original = testing_support::ReadFile("/etc/resolv.conf");
  auto result = vpn::configureRouting("tavro0", kServer, netns::kGateway, "", false, nullptr, testJournal());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(testing_support::ReadFile("/etc/resolv.conf"),
            "# TAVRO VPN: DNS через туннель\nnameserver 1.1.1.1\nnameserver 1.0.0.1\n");
  EXPECT_TRUE(netns::IpJson({"-4", "rule", "show", "priority", "7291"}).empty())
      << "no split rule without a local address";
  result->run();
  EXPECT_EQ(testing_support::ReadFile("/etc/resolv.conf"), original);
}

TEST(Routing, ServerNamesAreResolvedBeforeAnyCommand) {
  TAVRO_REQUIRE_NETNS();
  EXPECT_EQ(vpn::resolveIPv4(netns::kHostileName), netns::kHostileNameIP);

  Adapter adapter;
  const nlohmann::json before = netns::NetworkState();
  testing_support::TempDir dir;
  const netns::IpShim shim(dir);
  const auto result = vpn::configureRouting("tavro0", "no-such.test", netns::kGateway, netns::kLocal, true, nullptr, testJournal());
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().Message().starts_with("не удалось определить IP сервера (no-such.test): lookup no-such.test"))
      << result.error().Message();
  ASSERT_NE(result.error().Cause(), nullptr) << "the lookup error stays recognisable";
  EXPECT_TRUE(shim.Commands().empty()) << "nothing ran";
  EXPECT_EQ(netns::NetworkState(), before);
}

TEST(Routing, DefaultRouteOfTheNamespace) {
  TAVRO_REQUIRE_NETNS();
  const auto route = vpn::defaultRoute();
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->gateway, netns::kGateway);
  EXPECT_EQ(route->localAddr, netns::kLocal);
}

}  // namespace
