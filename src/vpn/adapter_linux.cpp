// Linux: the interface's appearance is seen on a route netlink socket.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "sys/fs.h"
#include "vpn/adapter.h"

namespace vpn {
namespace {

using Clock = std::chrono::steady_clock;

// Without a netlink socket the interface is looked for this often instead.
constexpr std::chrono::milliseconds kFallbackCheck{10};

// An eventfd that the process's end or a stop signals. The exit callback
// holds it and may run long after the wait, so the wait closes the
// descriptor itself when it returns and later signals go nowhere.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  int Fd() const { return fd_.Fd(); }
  void Signal() {
    std::lock_guard lock(mu_);
    const std::uint64_t one = 1;
    if (fd_.IsOpen()) (void)!::write(fd_.Fd(), &one, sizeof one);
  }
  void Close() {
    std::lock_guard lock(mu_);
    fd_ = sys::File();
  }

 private:
  std::mutex mu_;
  sys::File fd_;
};

// A route netlink socket that receives the link announcements (new,
// changed, removed interfaces); not open when the system refuses one.
sys::File linkEvents() {
  sys::File sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!sock.IsOpen()) return {};
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (::bind(sock.Fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return {};
  return sock;
}

// True when an RTM_NEWLINK message in the buffer names the interface. The
// messages are read by hand: the kernel's macros mix signs and drop const.
bool announces(const char* buf, std::size_t size, std::string_view iface) {
  constexpr auto align = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };  // netlink's 4-byte alignment
  constexpr std::size_t kHeader = align(sizeof(nlmsghdr));
  constexpr std::size_t kAttrHeader = align(sizeof(rtattr));
  for (std::size_t at = 0; size - at >= sizeof(nlmsghdr);) {
    nlmsghdr msg{};
    std::memcpy(&msg, buf + at, sizeof msg);
    if (msg.nlmsg_len < sizeof(nlmsghdr) || msg.nlmsg_len > size - at) break;
    const std::size_t end = at + msg.nlmsg_len;
    if (msg.nlmsg_type == RTM_NEWLINK) {
      for (std::size_t attrAt = at + kHeader + align(sizeof(ifinfomsg));
           attrAt < end && end - attrAt >= sizeof(rtattr);) {
        rtattr attr{};
        std::memcpy(&attr, buf + attrAt, sizeof attr);
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > end - attrAt) break;
        if (attr.rta_type == IFLA_IFNAME && attr.rta_len > kAttrHeader) {
          const char* name = buf + attrAt + kAttrHeader;
          if (std::string_view(name, ::strnlen(name, attr.rta_len - kAttrHeader)) == iface) return true;
        }
        attrAt += align(attr.rta_len);
      }
    }
    at += align(msg.nlmsg_len);
    if (at > size) break;
  }
  return false;
}

// What the pending link messages told.
enum class LinkNews {
  Nothing,
  Announced,  // an RTM_NEWLINK names the interface
  Overrun,    // messages were lost (the socket's buffer ran over): look for it by name
};

LinkNews drainLinkEvents(int fd, std::string_view iface) {
  alignas(nlmsghdr) char buf[16384];
  LinkNews news = LinkNews::Nothing;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (announces(buf, static_cast<std::size_t>(n), iface)) news = LinkNews::Announced;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {  // some were lost; the rest still follow
      if (news == LinkNews::Nothing) news = LinkNews::Overrun;
      continue;
    }
    return news;
  }
}

bool exists(const std::string& iface) { return ::if_nametoindex(iface.c_str()) != 0; }

int pollTimeout(Clock::duration left) {
  using std::chrono::milliseconds;
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
}

}  // namespace

AdapterWait waitForAdapter(const std::string& iface, std::chrono::milliseconds limit, const sys::Process& tun,
                           std::stop_token stop) {
  const auto deadline = Clock::now() + limit;
  // Listening first, then looking: an interface made in between is announced.
  const sys::File events = linkEvents();
  auto wakeup = std::make_shared<Wakeup>();
  struct CloseWhenDone {
    Wakeup& wakeup;
    ~CloseWhenDone() { wakeup.Close(); }
  } closeWhenDone{*wakeup};
  tun.OnExit([wakeup] { wakeup->Signal(); });
  const std::stop_callback onStop(stop, [wakeup] { wakeup->Signal(); });

  bool appeared = exists(iface);
  // Without either descriptor the interface and the process are looked at
  // every few milliseconds instead.
  const bool eventDriven = events.IsOpen() && wakeup->Fd() >= 0;
  for (;;) {
    // An adapter whose process has ended goes with it.
    if (tun.Done()) return AdapterWait::ProcessEnded;
    if (stop.stop_requested()) return AdapterWait::Stopped;
    if (appeared) return AdapterWait::Appeared;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return AdapterWait::TimedOut;

    pollfd fds[2] = {{wakeup->Fd(), POLLIN, 0}, {events.Fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, pollTimeout(eventDriven ? left : std::min<Clock::duration>(left, kFallbackCheck)));
    // poll fails only without memory for its tables: give up as at the limit.
    if (ready < 0 && errno != EINTR) return AdapterWait::TimedOut;
    if (!eventDriven) {
      appeared = exists(iface);
    } else if ((fds[1].revents & POLLIN) != 0) {
      switch (drainLinkEvents(events.Fd(), iface)) {
        case LinkNews::Announced: appeared = true; break;
        case LinkNews::Overrun: appeared = exists(iface); break;
        case LinkNews::Nothing: break;
      }
    }
  }
}

}  // namespace vpn
