// ICMP echo and TCP connection times on Linux, both bound to the direct
// source (see DirectSource) so that they never enter the tunnel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "netprobe/fd_linux.h"
#include "netprobe/netprobe.h"
#include "sys/net.h"

namespace netprobe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPayload = "tavro-latency-probe-payload-32b!";
static_assert(kPayload.size() == 32);
constexpr std::size_t kReplyBufferSize = 256;
constexpr std::size_t kEchoHeaderSize = 8;

int elapsedMillis(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Waits until fd is ready for `events` or the deadline passes; false on
// time-out or error.
bool waitUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    // Rounded up, so that poll does not give up a fraction of a millisecond early.
    const int millis = left > Clock::duration::zero()
                           ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())
                           : 0;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, millis);
    if (ready > 0) return true;
    if (ready == 0 && millis == 0) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The direct source as a socket address (port 0); none when the probe is
// not to be bound.
std::optional<sockaddr_in> directSource() {
  const auto source = DirectSource();
  if (!source) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source->c_str(), &local.sin_addr) != 1) return std::nullopt;
  return local;
}

bool bindTo(int fd, const std::optional<sockaddr_in>& local) {
  return !local || ::bind(fd, reinterpret_cast<const sockaddr*>(&*local), sizeof *local) == 0;
}

// An ICMP echo socket: the unprivileged kind when net.ipv4.ping_group_range
// admits one of our groups, else a raw one when we may open it (root or
// CAP_NET_RAW); -1 when neither is allowed.
int openEchoSocket(bool& raw) {
  raw = false;
  const int dgram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (dgram >= 0 || (errno != EACCES && errno != EPERM)) return dgram;
  raw = true;
  return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
}

std::uint16_t checksum(std::span<const unsigned char> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (data.size() % 2 != 0) sum += static_cast<std::uint32_t>(data.back() << 8);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

using Echo = std::array<unsigned char, kEchoHeaderSize + kPayload.size()>;

// An echo request. The kernel replaces the identifier (and the checksum)
// of what an unprivileged socket sends with its own.
Echo echoRequest(std::uint16_t id, std::uint16_t sequence) {
  Echo echo{};
  echo[0] = ICMP_ECHO;
  echo[4] = static_cast<unsigned char>(id >> 8);
  echo[5] = static_cast<unsigned char>(id);
  echo[6] = static_cast<unsigned char>(sequence >> 8);
  echo[7] = static_cast<unsigned char>(sequence);
  std::memcpy(echo.data() + kEchoHeaderSize, kPayload.data(), kPayload.size());
  const std::uint16_t sum = checksum(echo);
  echo[2] = static_cast<unsigned char>(sum >> 8);
  echo[3] = static_cast<unsigned char>(sum);
  return echo;
}

// Whether a datagram received from the target is the reply to our echo. A
// raw socket sees the ICMP messages of every identifier, IP header first; an
// unprivileged one only those of its own identifier.
bool isOurReply(std::span<const unsigned char> got, bool raw, std::uint16_t id, std::uint16_t sequence) {
  if (raw) {
    if (got.size() < sizeof(iphdr) || got[0] >> 4 != 4 || got[9] != IPPROTO_ICMP) return false;
    const std::size_t headerSize = (got[0] & 0x0f) * 4u;
    if (headerSize < sizeof(iphdr) || got.size() < headerSize) return false;
    got = got.subspan(headerSize);
  }
  const auto field = [&](std::size_t at) { return static_cast<std::uint16_t>(got[at] << 8 | got[at + 1]); };
  return got.size() >= Echo{}.size() && got[0] == ICMP_ECHOREPLY && got[1] == 0 && (!raw || field(4) == id) &&
         field(6) == sequence && std::memcmp(got.data() + kEchoHeaderSize, kPayload.data(), kPayload.size()) == 0;
}

// Every echo of this process has its own sequence number, so that probes
// running at once on raw sockets (which all see every reply) tell theirs apart.
std::atomic<std::uint16_t> nextSequence{1};

}  // namespace

int PingICMP(const std::string& address, int timeoutMillis) {
  const auto ipv4 = sys::IPv4Form(address);
  if (!ipv4) return -1;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4->c_str(), &target.sin_addr) != 1) return -1;

  bool raw = false;
  const Fd fd(openEchoSocket(raw));
  if (!fd.valid()) return -1;
  // Connected, the socket reports an "unreachable" answer as an error at once.
  if (!bindTo(fd.get(), directSource()) ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return -1;
  }

  const auto id = static_cast<std::uint16_t>(::getpid());
  const std::uint16_t sequence = nextSequence++;
  const Echo request = echoRequest(id, sequence);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMillis);
  if (::send(fd.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return -1;

  std::array<unsigned char, kReplyBufferSize> reply;
  for (;;) {
    if (!waitUntil(fd.get(), POLLIN, deadline)) return -1;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got =
        ::recvfrom(fd.get(), reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;  // an ICMP error (unreachable, filtered) answered the echo
    }
    if (from.sin_addr.s_addr == target.sin_addr.s_addr &&
        isOurReply({reply.data(), static_cast<std::size_t>(got)}, raw, id, sequence)) {
      return elapsedMillis(start);
    }
  }
}

int ConnectTime(const std::string& address, long long port, std::chrono::milliseconds timeout) {
  if (port < 1 || port > 65535) return -1;
  sockaddr_storage target{};
  socklen_t targetSize = 0;
  std::optional<sockaddr_in> local;
  if (const auto ipv4 = sys::IPv4Form(address)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&target);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ipv4->c_str(), &in->sin_addr) != 1) return -1;
    targetSize = sizeof *in;
    local = directSource();
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) return -1;
    targetSize = sizeof *in6;
  }

  const auto start = Clock::now();
  const Fd fd(::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid() || !bindTo(fd.get(), local)) return -1;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), targetSize) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    if (!waitUntil(fd.get(), POLLOUT, start + timeout)) return -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return -1;
  }
  return elapsedMillis(start);
}

}  // namespace netprobe
