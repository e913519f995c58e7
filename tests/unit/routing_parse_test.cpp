/*
 * Tests parsing of recorded `ip -j` JSON into candidate default routes and the choice of one
 * gateway with its local address. The tests also cover vpn::resolveIPv4 and sys::firstNonEmpty.
 * Every route text is paired with the same address list, kAddresses, which supplies each
 * interface's first IPv4 address.
 */
#include <gtest/gtest.h>

#include "vpn/routing.h"

namespace {

// Recorded `ip -j -4 address show` output.
constexpr const char* kAddresses = R"([
 {"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]},
 {"ifindex":2,"ifname":"wlan0","addr_info":[{"family":"inet","local":"192.168.1.23","prefixlen":24}]},
 {"ifindex":3,"ifname":"eth0","addr_info":[{"family":"inet","local":"10.0.0.7","prefixlen":24}]},
 {"ifindex":4,"ifname":"tavro0","addr_info":[{"family":"inet","local":"10.6.0.2","prefixlen":24}]}])";

// Parses the route text against kAddresses, then picks a route.
base::Result<vpn::DefaultGateway> pick(const char* routes) {
  return vpn::pickDefaultRoute(vpn::platform::parseDefaultRoutes(routes, kAddresses));
}

TEST(DefaultRoute, SmallestMetricWinsAndTheFirstAmongEquals) {
  struct Case {
    const char* name;
    const char* routes;
    const char* gateway;
    const char* local;
  };
  // The smaller metric wins (25 over 35), and the earlier route wins a tie. A missing metric
  // counts as 0 and so beats 100. A route without a gateway is skipped even with metric 1.
  // prefsrc, when present, replaces the interface's address from kAddresses.
  const Case cases[] = {
      {"metrics 35 and 25",
       R"([{"dst":"default","gateway":"192.168.1.1","dev":"wlan0","metric":35},
           {"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":25}])",
       "10.0.0.1", "10.0.0.7"},
      {"equal metrics",
       R"([{"dst":"default","gateway":"192.168.1.1","dev":"wlan0","metric":25},
           {"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":25}])",
       "192.168.1.1", "192.168.1.23"},
      {"no metric reads as 0",
       R"([{"dst":"default","gateway":"192.168.1.1","dev":"wlan0","metric":100},
           {"dst":"default","gateway":"10.0.0.1","dev":"eth0","flags":[]}])",
       "10.0.0.1", "10.0.0.7"},
      {"the tunnel's own route has no gateway",
       R"([{"dst":"default","dev":"tavro0","scope":"link","metric":1},
           {"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":600}])",
       "10.0.0.1", "10.0.0.7"},
      {"preferred source wins over the interface's first address",
       R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","prefsrc":"10.0.0.99"}])", "10.0.0.1", "10.0.0.99"},
  };
  for (const Case& c : cases) {
    const auto got = pick(c.routes);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->gateway, c.gateway) << c.name;
    EXPECT_EQ(got->localAddr, c.local) << c.name;
  }
}

TEST(DefaultRoute, NoUsableDefaultRouteFails) {
  // Each text must fail with the same message: no routes, empty text, only a gateway-less route, a
  // device (ppp9) absent from kAddresses, a non-default destination, or text that is not JSON.
  for (const char* routes : {"[]", "", R"([{"dst":"default","dev":"tavro0","scope":"link"}])",
                             R"([{"dst":"default","gateway":"10.0.0.1","dev":"ppp9"}])",
                             R"([{"dst":"10.0.0.0/8","gateway":"10.0.0.1","dev":"eth0"}])", "not json"}) {
    const auto got = pick(routes);
    ASSERT_FALSE(got) << routes;
    EXPECT_EQ(got.error().Message(), "маршрут по умолчанию не найден в ip route");
  }
}

TEST(ResolveIPv4, LiteralsNeedNoLookup) {
  // A literal comes back as it is, and an IPv4-mapped IPv6 literal yields its embedded IPv4
  // address.
  EXPECT_EQ(vpn::resolveIPv4("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(vpn::resolveIPv4("::ffff:203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(vpn::resolveIPv4("localhost"), "127.0.0.1");
}

TEST(FirstNonEmpty, PrefersTheCommandsOutput) {
  // The first argument, trimmed, wins unless it is blank; otherwise the trimmed second is
  // returned, and two empty strings give an empty string.
  EXPECT_EQ(sys::firstNonEmpty("  RTNETLINK answers: File exists\n", "exit status 2"),
            "RTNETLINK answers: File exists");
  EXPECT_EQ(sys::firstNonEmpty(" \n", " exit status 2 "), "exit status 2");
  EXPECT_EQ(sys::firstNonEmpty("", ""), "");
}

}  // namespace
