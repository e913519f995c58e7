// The latency probes against a real host behind a link with a known delay,
// with and without the tunnel's routes in place.
//
//   client (phys0 10.77.0.2) ── server (gw0 10.77.0.1, forwards) ── near0 ⇄ relay ⇄ far0 ── far host 198.51.100.10
//
// The far host lives in a namespace of its own behind two TUN devices; the
// relay between them holds every packet towards the host for the link's
// delay (the kernels here may lack netem) and counts what it carries.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/pingstat.h"
#include "app/app.h"
#include "applog/applog.h"
#include "connects.h"
#include "harness.h"
#include "netprobe/netprobe.h"
#include "routing_support.h"
#include "support/privileged.h"
#include "support/temp_dir.h"
#include "vpn/routing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFar = "198.51.100.10";
// An address of the client's network that nobody has.
constexpr const char* kSilent = "10.77.0.99";
constexpr auto kDelay = 20ms;
// What a probe may add to the link's delay on a busy machine: well below
// a TCP retransmission (1 s) and the probes' usual time-out (2 s).
constexpr auto kSlack = 800ms;

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs f on a thread of its own that has entered the network namespace ns;
// sockets and devices it makes stay there, and so do the processes it starts.
template <class F>
auto InNamespace(int ns, F f) {
  using R = decltype(f());
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::exception_ptr failure;
  std::thread([&] {
    try {
      if (setns(ns, CLONE_NEWNET) != 0) throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
      if constexpr (std::is_void_v<R>) {
        f();
        result.emplace(true);
      } else {
        result.emplace(f());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

int OpenNamespace(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  return fd;
}

// A TUN device of the calling thread's namespace; the device goes away with
// the descriptor.
int OpenTun(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
    throw std::runtime_error(std::string("tun ") + name + ": " + std::strerror(errno));
  }
  return fd;
}

std::string ReadSysctl(const std::string& path) {
  std::string value = testing_support::ReadFile(path);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// A listening TCP socket somewhere; the system completes connections
// without an accept.
struct Listener {
  int fd = -1;
  int port = 0;

  Listener() = default;
  Listener(Listener&& other) noexcept : fd(std::exchange(other.fd, -1)), port(other.port) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener() {
    if (fd >= 0) close(fd);
  }

  static Listener On(int family, const std::string& ip) {
    Listener l;
    l.fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    addr.ss_family = static_cast<sa_family_t>(family);
    void* where = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr)
                                    : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr);
    if (l.fd < 0 || inet_pton(family, ip.c_str(), where) != 1 ||
        bind(l.fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(l.fd, 16) != 0 ||
        getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("listen on " + ip + ": " + std::strerror(errno));
    }
    l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return l;
  }

  // Takes the connections that arrive until `want` have come or the time is
  // up; returns how many came.
  int Accept(int want, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    int count = 0;
    while (count < want) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
      const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        close(conn);
        ++count;
      }
    }
    return count;
  }
};

// The far host 198.51.100.10 and the delaying link to it (see the top of
// the file). Everything it made goes away with it.
class FarHost {
 public:
  explicit FarHost(std::chrono::milliseconds delay) : delay_(delay) {
    serverNs_ = OpenNamespace("/run/netns/" + netns::ServerNamespace());
    std::thread([this] {
      if (unshare(CLONE_NEWNET) == 0) {
        farNs_ = OpenNamespace("/proc/thread-self/ns/net");
        farTun_ = OpenTun("far0");
      }
    }).join();
    if (farNs_ < 0) throw std::runtime_error("no namespace for the far host");
    Far({"ip", "link", "set", "lo", "up"});
    Far({"ip", "link", "set", "far0", "up"});
    Far({"ip", "address", "add", std::string(kFar) + "/32", "dev", "far0"});
    Far({"ip", "route", "add", "default", "dev", "far0"});
    // Every rejected echo is answered, however many come in a row.
    InNamespace(farNs_, [] { testing_support::WriteFile("/proc/sys/net/ipv4/icmp_ratelimit", "0"); });

    nearTun_ = InNamespace(serverNs_, [] { return OpenTun("near0"); });
    const std::string server = netns::ServerNamespace();
    netns::Run({"ip", "-n", server, "link", "set", "near0", "up"});
    netns::Run({"ip", "-n", server, "route", "add", std::string(kFar) + "/32", "dev", "near0"});
    forwarding_ = InNamespace(serverNs_, [] { return ReadSysctl("/proc/sys/net/ipv4/ip_forward"); });
    InNamespace(serverNs_, [] { testing_support::WriteFile("/proc/sys/net/ipv4/ip_forward", "1"); });

    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    relay_ = std::jthread([this](std::stop_token stop) { relay(stop); });
  }

  ~FarHost() {
    relay_.request_stop();
    relay_.join();
    InNamespace(serverNs_, [this] { testing_support::WriteFile("/proc/sys/net/ipv4/ip_forward", forwarding_); });
    for (const int fd : {wake_, nearTun_, farTun_, farNs_, serverNs_}) close(fd);  // near0 takes its route along
  }
  FarHost(const FarHost&) = delete;
  FarHost& operator=(const FarHost&) = delete;

  // Runs a command in the far host's namespace.
  void Far(const std::vector<std::string>& argv) const {
    InNamespace(farNs_, [&] { netns::Run(argv); });
  }
  // An nftables input chain of the far host with the given policy and rule.
  void Firewall(const std::string& policy, const std::string& rule = {}) const {
    Far({"nft", "add table inet probe"});
    Far({"nft", "add chain inet probe input { type filter hook input priority 0; policy " + policy + "; }"});
    if (!rule.empty()) Far({"nft", "add rule inet probe input " + rule});
  }
  void NoFirewall() const { Far({"nft", "flush ruleset"}); }
  Listener Listen() const {
    return InNamespace(farNs_, [] { return Listener::On(AF_INET, kFar); });
  }

  // What the link has carried towards the host.
  int EchoRequests() const { return echoes_; }
  int ConnectionRequests() const { return syns_; }

 private:
  void count(const unsigned char* packet, ssize_t size) {
    if (size < 20 || packet[0] >> 4 != 4) return;
    const std::size_t header = (packet[0] & 0x0f) * 4u;
    if (static_cast<std::size_t>(size) <= header + 13) return;
    if (packet[9] == IPPROTO_ICMP && packet[header] == 8) ++echoes_;
    if (packet[9] == IPPROTO_TCP && (packet[header + 13] & 0x12) == 0x02) ++syns_;  // SYN without ACK
  }

  void relay(std::stop_token stop) {
    const std::stop_callback wake(stop, [this] { (void)eventfd_write(wake_, 1); });
    std::deque<std::pair<Clock::time_point, std::vector<unsigned char>>> held;
    std::array<unsigned char, 65536> buffer;
    while (!stop.stop_requested()) {
      int wait = -1;
      if (!held.empty()) {
        wait = static_cast<int>(std::max<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(held.front().first - Clock::now()).count(), 0));
      }
      std::array<pollfd, 3> fds{{{nearTun_, POLLIN, 0}, {farTun_, POLLIN, 0}, {wake_, POLLIN, 0}}};
      poll(fds.data(), fds.size(), wait);
      for (ssize_t got; (got = read(nearTun_, buffer.data(), buffer.size())) > 0;) {
        count(buffer.data(), got);
        held.emplace_back(Clock::now() + delay_, std::vector<unsigned char>(buffer.begin(), buffer.begin() + got));
      }
      for (ssize_t got; (got = read(farTun_, buffer.data(), buffer.size())) > 0;) {
        (void)write(nearTun_, buffer.data(), static_cast<std::size_t>(got));
      }
      while (!held.empty() && held.front().first <= Clock::now()) {
        (void)write(farTun_, held.front().second.data(), held.front().second.size());
        held.pop_front();
      }
    }
  }

  const std::chrono::milliseconds delay_;
  int serverNs_ = -1;
  int farNs_ = -1;
  int farTun_ = -1;
  int nearTun_ = -1;
  int wake_ = -1;
  std::string forwarding_;
  std::atomic<int> echoes_{0};
  std::atomic<int> syns_{0};
  std::jthread relay_;
};

// Sets net.ipv4.ping_group_range of the client namespace for the life of
// the object.
class PingGroupRange {
 public:
  explicit PingGroupRange(const std::string& range) : saved_(ReadSysctl(kPath)) {
    testing_support::WriteFile(kPath, range);
  }
  ~PingGroupRange() { testing_support::WriteFile(kPath, saved_); }
  PingGroupRange(const PingGroupRange&) = delete;
  PingGroupRange& operator=(const PingGroupRange&) = delete;

  static constexpr const char* kOpen = "0 2147483647";
  static constexpr const char* kClosed = "1 0";

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/ping_group_range";
  std::string saved_;
};

// The result of probe() run as the given user (in a child process with
// that user's ids and no other groups), or in place for root.
int RunAs(uid_t uid, const std::function<int()>& probe) {
  if (uid == 0) return probe();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    int result = -100;  // the ids could not be taken
    if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) result = probe();
    (void)write(ends[1], &result, sizeof result);
    _exit(0);
  }
  close(ends[1]);
  int result = -200;
  (void)read(ends[0], &result, sizeof result);
  close(ends[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

// A TCP connection made without binding, as any program would; true when it
// opens within the time.
// /etc/hosts with extra lines, in this process's own mount namespace only.
class ExtraHosts {
 public:
  explicit ExtraHosts(const std::string& lines) {
    // ip netns exec gave the test process a mount namespace of its own,
    // apart from the harness that started it; never mount over the
    // machine's file.
    const auto mountNamespace = [](const std::string& pid) {
      return std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt");
    };
    if (!netns::Inside() || mountNamespace("self") == mountNamespace(std::to_string(getppid()))) {
      throw std::runtime_error("not in a private mount namespace");
    }
    testing_support::WriteFile(dir_ / "hosts", testing_support::ReadFile("/etc/hosts") + lines);
    if (mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error(std::string("mount /etc/hosts: ") + std::strerror(errno));
    }
  }
  ~ExtraHosts() { umount2("/etc/hosts", MNT_DETACH); }
  ExtraHosts(const ExtraHosts&) = delete;
  ExtraHosts& operator=(const ExtraHosts&) = delete;

 private:
  testing_support::TempDir dir_;
};

// An App whose log is on, in a directory of its own.
class LoggedApp {
 public:
  LoggedApp()
      : programData_("ProgramData", dir_ / "programdata"),
        config_("XDG_CONFIG_HOME", dir_ / "config"),
        enabled_(applog::SaveEnabled(applog::Dir(""), true)) {}

  app::App& operator*() { return app_; }
  app::App* operator->() { return &app_; }
  std::string Log() {
    return testing_support::Exists(app_.log().Path()) ? testing_support::ReadFile(app_.log().Path()) : "";
  }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedEnv programData_;
  testing_support::ScopedEnv config_;
  base::Result<> enabled_;
  app::App app_;
};

// Runs f at the end of the scope.
class Finally {
 public:
  explicit Finally(std::function<void()> f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> f_;
};

void ExpectDelayed(int millis, const char* what) {
  EXPECT_GE(millis, kDelay.count()) << what << ": the link's delay, not a shortcut";
  EXPECT_LT(millis, (kDelay + kSlack).count()) << what;
}

// ICMP echo through each kind of socket, as root and as an ordinary user.
struct EchoCase {
  const char* name;
  const char* range;  // net.ipv4.ping_group_range
  uid_t uid;
  bool measured;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class Echo : public testing::TestWithParam<EchoCase> {};

TEST_P(Echo, SocketKinds) {
  TAVRO_REQUIRE_NETNS();
  const EchoCase& c = GetParam();
  const FarHost host(kDelay);
  const PingGroupRange range(c.range);
  const int millis = RunAs(c.uid, [] { return netprobe::PingICMP(kFar, 2000); });
  if (c.measured) {
    ExpectDelayed(millis, "round trip");
  } else {
    EXPECT_EQ(millis, -1);
    EXPECT_EQ(host.EchoRequests(), 0) << "no echo without a socket";
  }
}

INSTANTIATE_TEST_SUITE_P(Netprobe, Echo,
                         testing::Values(EchoCase{"unprivileged_socket_as_root", PingGroupRange::kOpen, 0, true},
                                         EchoCase{"unprivileged_socket_as_user", PingGroupRange::kOpen, 4242, true},
                                         EchoCase{"raw_socket_as_root", PingGroupRange::kClosed, 0, true},
                                         EchoCase{"no_socket_for_a_user", PingGroupRange::kClosed, 4242, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Netprobe, EchoAddresses) {
  TAVRO_REQUIRE_NETNS();
  for (const char* range : {PingGroupRange::kOpen, PingGroupRange::kClosed}) {
    SCOPED_TRACE(range);
    const PingGroupRange ranged(range);
    // Loopback answers well under a millisecond: the best of three is 0.
    std::vector<int> local;
    for (int i = 0; i < 3; ++i) local.push_back(netprobe::PingICMP("127.0.0.1", 1000));
    EXPECT_EQ(api::BestPing(local), 0) << testing::PrintToString(local);
    EXPECT_GE(netprobe::PingICMP("::ffff:127.0.0.1", 1000), 0) << "an IPv4-mapped address is measured";
    for (const char* address : {"::1", "fe80::1", "localhost", "", "127.0.0.1:80", "300.1.1.1"}) {
      const auto start = Clock::now();
      EXPECT_EQ(netprobe::PingICMP(address, 1000), -1) << address;
      EXPECT_LT(millisSince(start), 500) << address << " is refused without an echo";
    }
  }
}

TEST(Netprobe, ProbesGiveUpAtTheirTimeOut) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(kDelay);
  host.Firewall("drop");
  const Listener listener = host.Listen();
  const PingGroupRange range(PingGroupRange::kOpen);
  struct Probe {
    const char* name;
    std::function<int()> run;
  };
  const Probe probes[] = {
      {"PingICMP", [] { return netprobe::PingICMP(kFar, 300); }},
      {"ConnectTime", [&] { return netprobe::ConnectTime(kFar, listener.port, 300ms); }},
  };
  for (const Probe& probe : probes) {
    const auto start = Clock::now();
    EXPECT_EQ(probe.run(), -1) << probe.name;
    const auto took = millisSince(start);
    EXPECT_GE(took, 300) << probe.name;
    EXPECT_LT(took, 300 + kSlack.count()) << probe.name;
  }
}

TEST(Netprobe, AnICMPErrorEndsTheEchoAtOnce) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(kDelay);
  host.Firewall("accept", "icmp type echo-request reject with icmp type admin-prohibited");
  for (const char* range : {PingGroupRange::kOpen, PingGroupRange::kClosed}) {
    const PingGroupRange ranged(range);
    const auto start = Clock::now();
    EXPECT_EQ(netprobe::PingICMP(kFar, 2000), -1) << range;
    EXPECT_LT(millisSince(start), 1000) << range << ": no wait for the time-out";
  }
}

TEST(Netprobe, ConnectTimes) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(kDelay);
  const Listener far = host.Listen();
  const Listener local6 = Listener::On(AF_INET6, "::1");

  ExpectDelayed(netprobe::ConnectTime(kFar, far.port, 2s), "IPv4");
  ExpectDelayed(netprobe::ConnectTime(std::string("::ffff:") + kFar, far.port, 2s), "IPv4-mapped");
  EXPECT_EQ(far.Accept(2, 1s), 2) << "each probe opened one connection";
  const int overIPv6 = netprobe::ConnectTime("::1", local6.port, 2s);
  EXPECT_GE(overIPv6, 0);
  EXPECT_LT(overIPv6, kSlack.count());

  const auto start = Clock::now();
  EXPECT_EQ(netprobe::ConnectTime(kFar, far.port + 1, 2s), -1) << "nobody listens: refused";
  EXPECT_EQ(netprobe::ConnectTime("far.test", far.port, 2s), -1) << "a name is not an address";
  EXPECT_LT(millisSince(start), 1000);
}

TEST(Netprobe, PortsOutsideTheRangeAreNeverTried) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(0ms);
  const Listener listener = host.Listen();
  // A port cut to 16 bits would reach the listener.
  for (const long long port : {0LL, -1LL, 65536LL, 65536LL + listener.port, (1LL << 32) + listener.port}) {
    EXPECT_EQ(netprobe::ConnectTime(kFar, port, 1s), -1) << port;
  }
  // Packets leave in order: once this connection is made, the link has
  // carried everything sent before it.
  EXPECT_GE(netprobe::ConnectTime(kFar, listener.port, 1s), 0);
  EXPECT_EQ(host.ConnectionRequests(), 1);
}

TEST(Netprobe, DescriptorsAreClosedOnEveryPath) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(0ms);
  const Listener listener = host.Listen();
  const auto open = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  const auto before = open();
  for (const char* range : {PingGroupRange::kOpen, PingGroupRange::kClosed}) {
    const PingGroupRange ranged(range);
    EXPECT_GE(netprobe::PingICMP(kFar, 1000), 0);
    EXPECT_EQ(netprobe::PingICMP("::1", 1000), -1);
  }
  EXPECT_GE(netprobe::ConnectTime(kFar, listener.port, 1s), 0);
  EXPECT_EQ(netprobe::ConnectTime(kFar, listener.port + 1, 1s), -1);
  EXPECT_EQ(netprobe::ConnectTime(kFar, 0, 1s), -1);
  // Nobody has this address: the probes run out of time.
  EXPECT_EQ(netprobe::PingICMP(kSilent, 100), -1);
  EXPECT_EQ(netprobe::ConnectTime(kSilent, 80, 100ms), -1);
  EXPECT_EQ(open(), before);
}

// The direct source follows the main table's default routes.
struct SourceCase {
  const char* name;
  std::vector<std::vector<std::string>> change;  // ip commands, undone in reverse by `undo`
  std::vector<std::vector<std::string>> undo;
  std::optional<std::string> want;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class DirectSource : public testing::TestWithParam<SourceCase> {};

TEST_P(DirectSource, FromTheDefaultRoutes) {
  TAVRO_REQUIRE_NETNS();
  const SourceCase& c = GetParam();
  const netns::Adapter adapter;
  netns::Run({"ip", "link", "set", "tavro0", "up"});
  netns::Run({"ip", "address", "add", "10.77.0.3/24", "dev", netns::kPhysical});
  for (const auto& command : c.change) netns::Run(command);
  const auto got = netprobe::DirectSource();
  for (const auto& command : c.undo) netns::Run(command);
  netns::Run({"ip", "address", "del", "10.77.0.3/24", "dev", netns::kPhysical});
  EXPECT_EQ(got, c.want);
}

const std::vector<std::string> kRestoreDefault{"ip", "route", "replace", "default", "via", "10.77.0.1"};

INSTANTIATE_TEST_SUITE_P(
    Netprobe, DirectSource,
    testing::Values(
        SourceCase{"first_address_of_the_device", {}, {}, "10.77.0.2"},
        SourceCase{"preferred_source",
                   {{"ip", "route", "replace", "default", "via", "10.77.0.1", "src", "10.77.0.3"}},
                   {kRestoreDefault},
                   "10.77.0.3"},
        SourceCase{"smallest_metric",
                   {{"ip", "route", "add", "default", "via", "10.77.0.1", "src", "10.77.0.3", "metric", "7"},
                    {"ip", "route", "del", "default", "metric", "0"},
                    {"ip", "route", "add", "default", "via", "10.77.0.1", "metric", "9"}},
                   {{"ip", "route", "del", "default", "metric", "7"},
                    {"ip", "route", "del", "default", "metric", "9"},
                    kRestoreDefault},
                   "10.77.0.3"},
        SourceCase{"never_the_tunnel",
                   {{"ip", "route", "add", "default", "dev", "tavro0", "metric", "1"},
                    {"ip", "route", "del", "default", "metric", "0"},
                    {"ip", "route", "add", "default", "via", "10.77.0.1", "metric", "9"}},
                   {{"ip", "route", "del", "default", "metric", "9"}, kRestoreDefault},
                   "10.77.0.2"},
        SourceCase{"other_tables_do_not_count",
                   {{"ip", "route", "add", "default", "via", "10.77.0.1", "src", "10.77.0.3", "table", "7291"},
                    {"ip", "route", "del", "default"}},
                   {{"ip", "route", "del", "default", "table", "7291"}, kRestoreDefault},
                   std::nullopt},
        SourceCase{
            "none_without_a_default_route", {{"ip", "route", "del", "default"}}, {kRestoreDefault}, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

// While connected, the service's routes send everything into the adapter,
// where nothing answers; the probes still reach the host by the physical
// network, through the split-tunnel rules of the direct source.
TEST(Netprobe, ProbesBypassTheTunnel) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(kDelay);
  const Listener listener = host.Listen();
  const PingGroupRange range(PingGroupRange::kOpen);
  const netns::Adapter adapter;
  netns::TestJournal journal;
  const auto tunnel =
      vpn::configureRouting("tavro0", "203.0.113.7", netns::kGateway, netns::kLocal, false, nullptr, *journal);
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  const Finally untunnel([&] { tunnel->run(); });

  EXPECT_EQ(netprobe::DirectSource(), netns::kLocal);
  EXPECT_FALSE(netns::Connects(kFar, listener.port, 500ms)) << "an unbound connection goes into the adapter";
  EXPECT_EQ(host.ConnectionRequests(), 0);
  EXPECT_EQ(listener.Accept(1, 0ms), 0);

  ExpectDelayed(netprobe::PingICMP(kFar, 2000), "ICMP");
  ExpectDelayed(netprobe::ConnectTime(kFar, listener.port, 2s), "TCP");
  EXPECT_EQ(listener.Accept(1, 1s), 1);

  LoggedApp a;
  ExpectDelayed(a->PingServer(kFar, listener.port), "PingServer");
  EXPECT_NE(a.Log().find("PingServer(198.51.100.10 -> 198.51.100.10): ICMP замеры=["), std::string::npos) << a.Log();
}

TEST(PingServer, ICMPSamples) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(kDelay);
  const ExtraHosts hosts(std::string(kFar) + " far.test\n");
  const PingGroupRange range(PingGroupRange::kOpen);
  LoggedApp a;
  const int millis = a->PingServer("far.test", 443);
  ExpectDelayed(millis, "PingServer");
  EXPECT_EQ(host.EchoRequests(), 3);
  EXPECT_EQ(host.ConnectionRequests(), 0) << "no TCP once an echo came back";
  const std::string log = a.Log();
  const std::string head = "PingServer(far.test -> 198.51.100.10): ICMP замеры=[";
  const auto at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  // Three samples, each the link's delay, and the best of them.
  int samples[3];
  char tail[64] = {};
  ASSERT_EQ(std::sscanf(log.c_str() + at + head.size(), "%d %d %d] мс, итог=%63[^\n]", &samples[0], &samples[1],
                        &samples[2], tail),
            4)
      << log;
  for (const int sample : samples) ExpectDelayed(sample, "sample");
  EXPECT_EQ(std::string(tail), std::to_string(millis) + " мс");
  EXPECT_EQ(millis, std::min({samples[0], samples[1], samples[2]}));
}

TEST(PingServer, FallsBackToTCPWhenICMPIsDropped) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(kDelay);
  host.Firewall("accept", "icmp type echo-request drop");
  const Listener listener = host.Listen();
  const ExtraHosts hosts(std::string(kFar) + " far.test\n");
  const PingGroupRange range(PingGroupRange::kOpen);
  LoggedApp a;
  const auto start = Clock::now();
  const int millis = a->PingServer("far.test", listener.port);
  EXPECT_GE(millisSince(start), 6000) << "three echoes of 2000 ms each";
  ExpectDelayed(millis, "TCP");
  EXPECT_EQ(host.EchoRequests(), 3);
  EXPECT_EQ(listener.Accept(3, 1s), 3) << "three connections";
  EXPECT_NE(a.Log().find("PingServer(far.test -> 198.51.100.10:" + std::to_string(listener.port) +
                         "): ICMP не прошёл, по TCP " + std::to_string(millis) + " мс (может быть занижено)\n"),
            std::string::npos)
      << a.Log();
}

TEST(PingServer, AHostThatAnswersNothing) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(kDelay);
  host.Firewall("drop");
  const PingGroupRange range(PingGroupRange::kOpen);
  LoggedApp a;
  const auto start = Clock::now();
  EXPECT_EQ(a->PingServer(kFar, 443), -1);
  const auto took = millisSince(start);
  EXPECT_GE(took, 12000) << "three echoes of 2000 ms, three connections of 2 s";
  EXPECT_LT(took, 14000);
  EXPECT_NE(a.Log().find("PingServer(198.51.100.10 -> 198.51.100.10:443): ICMP не прошёл, по TCP -1 мс (может быть "
                         "занижено)\n"),
            std::string::npos)
      << a.Log();
}

TEST(PingServer, WhatIsNotMeasured) {
  TAVRO_REQUIRE_NETNS();
  const FarHost host(0ms);
  host.Firewall("accept", "icmp type echo-request reject with icmp type admin-prohibited");
  const Listener listener = host.Listen();
  const ExtraHosts hosts(std::string(kFar) + " far.test\nfd00::10 v6only.test\n");
  const PingGroupRange range(PingGroupRange::kOpen);
  LoggedApp a;

  struct Case {
    std::string host;
    long long port;
    std::string logged;  // the line's start; empty: nothing logged
  };
  const auto fallback = [](long long port) {
    return "PingServer(far.test -> 198.51.100.10:" + std::to_string(port) +
           "): ICMP не прошёл, по TCP -1 мс (может быть занижено)\n";
  };
  const Case cases[] = {
      {"", 443, ""},
      {"far.test", 0, ""},
      {"far.test", -1, ""},
      {"::1", 443, "PingServer(::1): имя не разрешилось: lookup ::1: "},
      {"fd00::10", 443, "PingServer(fd00::10): имя не разрешилось: lookup fd00::10: "},
      {"v6only.test", 443, "PingServer(v6only.test): имя не разрешилось: lookup v6only.test: "},
      {"no-such.test", 443, "PingServer(no-such.test): имя не разрешилось: lookup no-such.test: "},
      // ICMP is refused, so these reach the TCP fallback, which must not try them.
      {"far.test", 65536LL + listener.port, fallback(65536LL + listener.port)},
      {"far.test", (1LL << 32) + listener.port, fallback((1LL << 32) + listener.port)},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    EXPECT_EQ(a->PingServer(c.host, c.port), -1);
    const std::string log = a.Log();
    if (c.logged.empty()) {
      EXPECT_EQ(log.size(), logged) << "nothing logged: " << log.substr(logged);
    } else {
      EXPECT_NE(log.find(c.logged, logged), std::string::npos) << log.substr(logged);
    }
    logged = log.size();
  }
  EXPECT_EQ(host.EchoRequests(), 6) << "three echoes for each of the two out-of-range ports, none for the rest";
  EXPECT_EQ(listener.Accept(1, 0ms), 0);
  EXPECT_EQ(host.ConnectionRequests(), 0);

  // The IPv4-mapped form of an address is measured as the address.
  host.NoFirewall();
  EXPECT_GE(a->PingServer(std::string("::ffff:") + kFar, listener.port), 0);
  EXPECT_NE(a.Log().find("PingServer(::ffff:198.51.100.10 -> 198.51.100.10): ICMP замеры=["), std::string::npos)
      << a.Log();
}

}  // namespace
