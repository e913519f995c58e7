// The direct source: the local IPv4 address of the physical default route,
// read from route netlink.

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "netprobe/fd_linux.h"
#include "netprobe/netprobe.h"

namespace netprobe {
namespace {

constexpr std::string_view kTunnelDevice = "tavro0";

template <class Body>
struct Request {
  nlmsghdr header;
  Body body;
};

// Sends one dump request and hands every answer to `each`. False when the
// dump could not be read to its end.
template <class Body>
bool dump(std::uint16_t type, const Body& body, const std::function<void(const nlmsghdr&)>& each) {
  const Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return false;
  Request<Body> request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // Every message must lie whole within what was received.
    auto left = static_cast<std::size_t>(got);
    const char* at = buffer.data();
    while (left >= sizeof(nlmsghdr)) {
      const auto* message = reinterpret_cast<const nlmsghdr*>(at);
      if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > left) break;
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      each(*message);
      const std::size_t step = NLMSG_ALIGN(message->nlmsg_len);
      if (step >= left) break;
      left -= step;
      at += step;
    }
  }
}

// The part of a message after its header. (The kernel's macros cast const
// away and count in int; these walks keep both straight.)
const char* payload(const nlmsghdr& message) { return reinterpret_cast<const char*>(&message) + NLMSG_HDRLEN; }

// Calls `each` with every attribute of a message whose fixed part is Body.
template <class Body>
void attributes(const nlmsghdr& message, const std::function<void(const rtattr&)>& each) {
  if (message.nlmsg_len < NLMSG_SPACE(sizeof(Body))) return;
  std::size_t left = NLMSG_PAYLOAD(&message, sizeof(Body));
  const char* at = payload(message) + NLMSG_ALIGN(sizeof(Body));
  while (left >= sizeof(rtattr)) {
    const auto* attr = reinterpret_cast<const rtattr*>(at);
    if (attr->rta_len < sizeof(rtattr) || attr->rta_len > left) return;
    each(*attr);
    const std::size_t step = RTA_ALIGN(attr->rta_len);
    if (step >= left) return;
    left -= step;
    at += step;
  }
}

template <class T>
T value(const rtattr& attr) {
  T out{};
  if (RTA_PAYLOAD(&attr) >= static_cast<int>(sizeof out)) {
    std::memcpy(&out, reinterpret_cast<const char*>(&attr) + RTA_LENGTH(0), sizeof out);
  }
  return out;
}

struct DefaultRoute {
  int device = 0;
  std::uint32_t metric = 0;
  std::optional<in_addr> preferredSource;
};

// The main table's unicast default route with the smallest metric (the
// first among equals) that does not lead into the tunnel. A multipath route
// names no single device and is passed over.
std::optional<DefaultRoute> physicalDefaultRoute() {
  std::optional<DefaultRoute> best;
  rtmsg query{};
  query.rtm_family = AF_INET;
  const bool complete = dump(RTM_GETROUTE, query, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE) return;
    if (message.nlmsg_len < NLMSG_SPACE(sizeof(rtmsg))) return;
    const auto* route = reinterpret_cast<const rtmsg*>(payload(message));
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    std::uint32_t table = route->rtm_table;
    DefaultRoute found;
    attributes<rtmsg>(message, [&](const rtattr& attr) {
      switch (attr.rta_type) {
        case RTA_TABLE: table = value<std::uint32_t>(attr); break;
        case RTA_OIF: found.device = value<int>(attr); break;
        case RTA_PRIORITY: found.metric = value<std::uint32_t>(attr); break;
        case RTA_PREFSRC: found.preferredSource = value<in_addr>(attr); break;
        default: break;
      }
    });
    if (table != RT_TABLE_MAIN || found.device <= 0) return;
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(found.device), name) == nullptr || name == kTunnelDevice) return;
    if (!best || found.metric < best->metric) best = found;
  });
  return complete ? best : std::nullopt;
}

// The first IPv4 address of a device.
std::optional<in_addr> firstAddress(int device) {
  std::optional<in_addr> first;
  ifaddrmsg query{};
  query.ifa_family = AF_INET;
  const bool complete = dump(RTM_GETADDR, query, [&](const nlmsghdr& message) {
    if (message.nlmsg_len < NLMSG_SPACE(sizeof(ifaddrmsg))) return;
    const auto* address = reinterpret_cast<const ifaddrmsg*>(payload(message));
    if (first || message.nlmsg_type != RTM_NEWADDR || address->ifa_family != AF_INET ||
        static_cast<int>(address->ifa_index) != device) {
      return;
    }
    std::optional<in_addr> local, peer;
    attributes<ifaddrmsg>(message, [&](const rtattr& attr) {
      if (attr.rta_type == IFA_LOCAL) local = value<in_addr>(attr);
      if (attr.rta_type == IFA_ADDRESS) peer = value<in_addr>(attr);
    });
    first = local ? local : peer;
  });
  return complete ? first : std::nullopt;
}

}  // namespace

std::optional<std::string> DirectSource() {
  const auto route = physicalDefaultRoute();
  if (!route) return std::nullopt;
  const auto address = route->preferredSource ? route->preferredSource : firstAddress(route->device);
  if (!address) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  return std::string(::inet_ntop(AF_INET, &*address, text, sizeof text));
}

}  // namespace netprobe
