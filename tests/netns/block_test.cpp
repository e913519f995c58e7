// The kill switch's traffic block, with real connections from the client
// namespace: to the server (the gateway's address), to another address of
// the server namespace over IPv4 and IPv6, into an adapter and on loopback.
// An nftables counter after the output path shows what really leaves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "connects.h"
#include "harness.h"
#include "routing_support.h"
#include "support/privileged.h"
#include "support/test_log.h"
#include "sys/net.h"
#include "vpn/journal.h"

namespace {

using namespace std::chrono_literals;
using netns::TestJournal;

// kOther and kOther6 live on the server namespace's gw0. kBeyondAdapter sits on the veth peer and
// is reachable only through tavro0.
constexpr const char* kOther = "10.77.0.5";  // another address on the server's side
constexpr const char* kOther6 = "fd77::1";
constexpr const char* kBeyondAdapter = "10.88.0.1";

// Extra addresses and an adapter for the test, removed at the end. The
// adapter is one end of a veth pair named like ours, so traffic into it
// really goes somewhere.
class Peers {
 public:
  Peers() {
    const std::string server = netns::ServerNamespace();
    netns::Run({"ip", "-n", server, "address", "add", std::string(kOther) + "/24", "dev", "gw0"});
    // nodad makes the IPv6 addresses usable at once, without waiting for duplicate address
    // detection.
    netns::Run({"ip", "-n", server, "address", "add", std::string(kOther6) + "/64", "dev", "gw0", "nodad"});
    netns::Run({"ip", "address", "add", "fd77::2/64", "dev", netns::kPhysical, "nodad"});
    // tavro0 stays in the client namespace, and its peer t0peer is moved into the server
    // namespace.
    netns::Run({"ip", "link", "add", "tavro0", "type", "veth", "peer", "name", "t0peer", "netns", server});
    netns::Run({"ip", "address", "add", "10.88.0.2/24", "dev", "tavro0"});
    netns::Run({"ip", "link", "set", "tavro0", "up"});
    netns::Run({"ip", "-n", server, "address", "add", std::string(kBeyondAdapter) + "/24", "dev", "t0peer"});
    netns::Run({"ip", "-n", server, "link", "set", "t0peer", "up"});
  }
  ~Peers() {
    const std::string server = netns::ServerNamespace();
    // Each step is undone on its own, and errors are swallowed, so one failure does not skip the
    // rest and the destructor never throws. Deleting tavro0 removes the whole veth pair with its
    // addresses.
    for (const std::vector<std::string>& undo :
         {std::vector<std::string>{"ip", "link", "del", "tavro0"},
          {"ip", "address", "del", "fd77::2/64", "dev", netns::kPhysical},
          {"ip", "-n", server, "address", "del", std::string(kOther6) + "/64", "dev", "gw0"},
          {"ip", "-n", server, "address", "del", std::string(kOther) + "/24", "dev", "gw0"}}) {
      try {
        netns::Run(undo);
      } catch (const std::exception&) {
      }
    }
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;
};

// A TCP socket listening on every IPv4 and IPv6 address of the server
// namespace; the system completes connections without an accept.
class ServerListener {
 public:
  ServerListener() {
    // setns changes the network namespace of the calling thread only, so a separate thread enters
    // it. The socket stays bound to that namespace after the thread ends, and join waits until
    // port_ is set.
    std::thread([this] {
      // Only this thread enters the namespace; the socket stays in it.
      const int ns = open(("/run/netns/" + netns::ServerNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      close(ns);
      fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int off = 0;
      // With IPV6_V6ONLY off, the one socket also accepts IPv4 connections as mapped addresses, so
      // it serves both families.
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      // A zeroed address is the IPv6 any address with port 0, so the kernel picks the port, read
      // back by getsockname.
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      socklen_t len = sizeof addr;
      if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 128) != 0 ||
          getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
      }
      port_ = ntohs(addr.sin6_port);
    }).join();
    if (port_ == 0) throw std::runtime_error("no listener in the server namespace");
  }
  ~ServerListener() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Packets that left by the physical interface for each address, counted
// after the whole output path (the block included).
class LeaveCounter {
 public:
  // Makes its own nftables table with a postrouting chain. Each rule matches the physical
  // interface and one destination, choosing ip6 when the address has a colon, and carries the
  // address as its comment so Packets can find it.
  explicit LeaveCounter(const std::vector<std::string>& addresses) {
    netns::Run({"nft", "add", "table", "inet", "tavrocount"});
    netns::Run({"nft", "add", "chain", "inet", "tavrocount", "out", "{ type filter hook postrouting priority 0 ; }"});
    for (const std::string& address : addresses) {
      netns::Run({"nft", "add", "rule", "inet", "tavrocount", "out", "oifname", netns::kPhysical,
                  address.find(':') == std::string::npos ? "ip" : "ip6", "daddr", address, "counter", "comment",
                  "\"" + address + "\""});
    }
  }
  ~LeaveCounter() {
    try {
      netns::Run({"nft", "delete", "table", "inet", "tavrocount"});
    } catch (const std::exception&) {
    }
  }
  // Lists the table as JSON and returns the packet count of the first counter in the rule whose
  // comment equals address. It throws if there is none.
  long Packets(const std::string& address) const {
    const auto doc = nlohmann::json::parse(netns::Run({"nft", "-j", "list", "table", "inet", "tavrocount"}));
    for (const auto& item : doc["nftables"]) {
      if (!item.contains("rule") || item["rule"].value("comment", "") != address) continue;
      for (const auto& expr : item["rule"]["expr"]) {
        if (expr.contains("counter")) return expr["counter"]["packets"].get<long>();
      }
    }
    throw std::runtime_error("no counter for " + address);
  }
};

// netns::Run throws when nft fails, which here means the block's table does not exist.
bool BlockInPlace() {
  try {
    netns::Run({"nft", "list", "table", "inet", "tavro_block"});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Both other addresses are checked reachable first, so a failure later is down to the block.
// Counters are read before each refused attempt; an unchanged count shows no packet left the
// physical interface.
TEST(TrafficBlock, LetsOutOnlyLoopbackTheAdapterAndTheServer) {
  TAVRO_REQUIRE_NETNS();
  const Peers peers;
  const ServerListener server;
  auto local = sys::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(local) << local.error().Message();
  const LeaveCounter counter({netns::kGateway, kOther, kOther6});
  ASSERT_TRUE(netns::Connects(kOther, server.Port(), 5s)) << "reachable without the block";
  ASSERT_TRUE(netns::Connects(kOther6, server.Port(), 5s)) << "reachable without the block";

  TestJournal journal;
  const testing_support::TestLog log;
  ASSERT_TRUE(vpn::blockTraffic(netns::kGateway, *journal, log.get()));
  EXPECT_NE(log.Text().find("killswitch: блокировка трафика (nftables): ok"), std::string::npos) << log.Text();
  EXPECT_EQ(journal.Kinds(), std::vector{vpn::JournalEntry::Kind::TrafficBlock});

  const long other = counter.Packets(kOther);
  const long other6 = counter.Packets(kOther6);
  EXPECT_FALSE(netns::Connects(kOther, server.Port(), 300ms));
  EXPECT_FALSE(netns::Connects(kOther6, server.Port(), 300ms));
  EXPECT_EQ(counter.Packets(kOther), other) << "a packet left for another address";
  EXPECT_EQ(counter.Packets(kOther6), other6) << "an IPv6 packet left";
  const long toServer = counter.Packets(netns::kGateway);
  EXPECT_TRUE(netns::Connects(netns::kGateway, server.Port(), 5s)) << "the server stays reachable";
  // The gateway's counter must grow, showing that its connection really went out by the physical
  // interface.
  EXPECT_GT(counter.Packets(netns::kGateway), toServer);
  EXPECT_TRUE(netns::Connects(kBeyondAdapter, server.Port(), 5s)) << "traffic into the adapter";
  EXPECT_TRUE(netns::Connects("127.0.0.1", local->Port(), 5s)) << "loopback";

  // Lifting the block must remove its table and the journal file, after which both other addresses
  // are reachable again.
  vpn::unblockTraffic(*journal, log.get());
  EXPECT_NE(log.Text().find("killswitch: снятие блокировки трафика (nftables): ok"), std::string::npos);
  EXPECT_FALSE(BlockInPlace());
  EXPECT_FALSE(testing_support::Exists(journal.Path()));
  EXPECT_TRUE(netns::Connects(kOther, server.Port(), 5s));
  EXPECT_TRUE(netns::Connects(kOther6, server.Port(), 5s));
}

// A second block for another server replaces the first: only the new server is reachable, the
// table holds one chain, and the journal lists the block once.
TEST(TrafficBlock, ANewBlockReplacesTheOldOne) {
  TAVRO_REQUIRE_NETNS();
  const Peers peers;
  const ServerListener server;
  TestJournal journal;
  ASSERT_TRUE(vpn::blockTraffic(netns::kGateway, *journal, nullptr));
  ASSERT_TRUE(vpn::blockTraffic(kOther, *journal, nullptr));

  EXPECT_TRUE(netns::Connects(kOther, server.Port(), 5s)) << "the new server";
  EXPECT_FALSE(netns::Connects(netns::kGateway, server.Port(), 300ms)) << "the old server";
  const auto table = nlohmann::json::parse(netns::Run({"nft", "-j", "list", "table", "inet", "tavro_block"}));
  int chains = 0;
  for (const auto& item : table["nftables"]) chains += item.contains("chain") ? 1 : 0;
  EXPECT_EQ(chains, 1) << "one filter, not two";
  EXPECT_EQ(journal.Kinds(), std::vector{vpn::JournalEntry::Kind::TrafficBlock}) << "listed once";

  vpn::unblockTraffic(*journal, nullptr);
  EXPECT_TRUE(netns::Connects(netns::kGateway, server.Port(), 5s));
}

TEST(TrafficBlock, ASweepLiftsABlockLeftBehind) {
  TAVRO_REQUIRE_NETNS();
  const Peers peers;
  const ServerListener server;
  TestJournal journal;
  ASSERT_TRUE(vpn::blockTraffic(netns::kGateway, *journal, nullptr));

  // The service is killed while blocking, and started again.
  vpn::Journal restarted = journal.Fresh();
  vpn::sweepJournal(restarted, nullptr);
  EXPECT_FALSE(BlockInPlace());
  EXPECT_FALSE(testing_support::Exists(journal.Path()));
  EXPECT_TRUE(netns::Connects(kOther, server.Port(), 5s));

  const testing_support::TestLog log;
  vpn::unblockTraffic(restarted, log.get());
  EXPECT_NE(log.Text().find("killswitch: снятие блокировки трафика (nftables): ok"), std::string::npos)
      << "lifting no block is no failure";
}

struct NotIPv4 {
  const char* name;
  const char* address;
};

void PrintTo(const NotIPv4& c, std::ostream* os) { *os << c.name; }

class TrafficBlockAddress : public testing::TestWithParam<NotIPv4> {};

// Each string that is not a plain IPv4 address is rejected before anything is installed: the error
// carries its prefix, the failure is logged, no table exists, and no journal file is written.
TEST_P(TrafficBlockAddress, OnlyAnIPv4AddressIsTaken) {
  TAVRO_REQUIRE_NETNS();
  TestJournal journal;
  const testing_support::TestLog log;
  const auto blocked = vpn::blockTraffic(GetParam().address, *journal, log.get());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("блокировка трафика: ")) << blocked.error().Message();
  EXPECT_NE(log.Text().find("killswitch: блокировка трафика (nftables): ошибка: "), std::string::npos);
  EXPECT_FALSE(BlockInPlace());
  EXPECT_FALSE(testing_support::Exists(journal.Path()));
}

// Besides wrong forms, the cases include strings that would add words or a second statement to an
// nft rule, and a host name.
INSTANTIATE_TEST_SUITE_P(Addresses, TrafficBlockAddress,
                         testing::Values(NotIPv4{"empty", ""}, NotIPv4{"ipv6", "::1"},
                                         NotIPv4{"ipv4_mapped", "::ffff:10.77.0.1"}, NotIPv4{"three_parts", "10.77.0"},
                                         NotIPv4{"more_words", "10.77.0.1 accept"},
                                         NotIPv4{"another_statement", "10.77.0.1; flush ruleset"},
                                         NotIPv4{"name", "vpn.example.com"}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
