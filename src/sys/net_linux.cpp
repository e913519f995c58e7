/*
 * Thin wrappers over POSIX sockets and the resolver, all for IPv4. They give a listener that
 * reports the port it got, a one-shot connect probe with a time limit, parsing and normalising of
 * IP literals, a check against local interfaces, and a name lookup with a deadline. Bad address
 * text is rejected before any socket is made. In each function here, a path that opens a
 * descriptor either closes it or hands it to a TcpListener.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "sys/fs.h"
#include "sys/net.h"

namespace sys {

base::Result<TcpListener> TcpListener::Listen(const std::string& ipv4, int port) {
  const std::string where = base::Sprintf("%s:%d", ipv4, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
    return base::Fail(base::Errorf("listen tcp %s: неверный адрес", where));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(ErrnoError("listen tcp", where, errno));
  // Built before bind so that its destructor closes fd on each failure return below; the real port
  // is filled in only once it is known.
  TcpListener listener(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return base::Fail(ErrnoError("listen tcp", where, errno));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // With port 0 the system picked a port at bind time; getsockname reads the one actually bound.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return base::Fail(ErrnoError("listen tcp", where, errno));
  }
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<> TcpListener::Close() {
  const int fd = fd_;
  fd_ = -1;
  // fd_ is cleared before close, so the destructor will not close this number a second time, even
  // when close fails.
  if (::close(fd) != 0) return base::Fail(ErrnoError("close", "", errno));
  return {};
}

base::Result<> ProbeTCP(const std::string& ipv4, int port, std::chrono::milliseconds timeout) {
  const std::string where = base::Sprintf("%s:%d", ipv4, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
    return base::Fail(base::Errorf("dial tcp %s: неверный адрес", where));
  }
  // Non-blocking, so connect returns at once and the wait is left to poll with the given limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(ErrnoError("dial tcp", where, errno));
  const auto closeFd = [fd] { ::close(fd); };
  // A connection to a local address can complete immediately.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    closeFd();
    return {};
  }
  if (errno != EINPROGRESS) {
    const int err = errno;
    closeFd();
    return base::Fail(ErrnoError("dial tcp", where, err));
  }
  pollfd pfd{fd, POLLOUT, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  // poll returning 0 means the time ran out, which is reported as ETIMEDOUT.
  int err = ETIMEDOUT;
  if (ready > 0) {
    socklen_t length = sizeof err;
    // Once the socket is writable, SO_ERROR holds the outcome of the connect: 0 on success,
    // otherwise the reason, such as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
  } else if (ready < 0) {
    err = errno;
  }
  closeFd();
  if (err != 0) return base::Fail(ErrnoError("dial tcp", where, err));
  return {};
}

std::optional<std::string> IPv4Form(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    // Passing the address through inet_ntop yields its canonical dotted text.
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    char buf[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  return std::nullopt;
}

bool IsIPLiteral(const std::string& text) {
  // in6_addr is large enough to receive either form.
  in6_addr any{};
  return ::inet_pton(AF_INET, text.c_str(), &any) == 1 || ::inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

base::Result<bool> IsOwnIPv4(const std::string& ipv4) {
  in_addr wanted{};
  if (inet_pton(AF_INET, ipv4.c_str(), &wanted) != 1) return base::Fail(base::Errorf("не IPv4-адрес: %s", ipv4));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(ErrnoError("getifaddrs", "", errno));
  bool own = false;
  // The loop stops at the first match; entries with no address, or with another family, are
  // skipped.
  for (const ifaddrs* it = list; it != nullptr && !own; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    // Both values are in network byte order, so they compare directly.
    own = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
  }
  ::freeifaddrs(list);
  return own;
}

base::Result<std::vector<std::string>> LookupIPv4(const std::string& host, std::chrono::milliseconds timeout) {
  // The resolver cannot be interrupted: it runs on its own thread, which
  // finishes on its own if we stop waiting.
  struct Lookup {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    std::vector<std::string> addresses;
  };
  // Shared between this caller and the resolver thread, so the state stays valid after a timeout
  // returns. host is copied into the thread for the same reason.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &answer);
    std::vector<std::string> addresses;
    // When rc is nonzero, the list is not read.
    for (const addrinfo* a = answer; rc == 0 && a != nullptr; a = a->ai_next) {
      char buf[INET_ADDRSTRLEN];
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // ai_addr is read as IPv4 only after the family check; an entry whose text conversion fails
      // is dropped.
      if (a->ai_family == AF_INET && ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) {
        addresses.emplace_back(buf);
      }
    }
    if (answer != nullptr) ::freeaddrinfo(answer);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->addresses = std::move(addresses);
    // Set under the lock before notifying, so a waiter that starts late still sees it through the
    // predicate.
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  // The predicate covers a thread that finished before this wait began, as well as spurious
  // wakeups. On timeout the thread keeps running and its result is discarded.
  if (!lookup->done.wait_for(lock, timeout, [&] { return lookup->finished; })) {
    return base::Fail(base::Errorf("lookup %s: превышено время ожидания", host));
  }
  // The name exists but has no IPv4 address: an answer, not a failure.
  if (lookup->rc == EAI_NODATA || lookup->rc == EAI_ADDRFAMILY) return std::vector<std::string>{};
  if (lookup->rc != 0) return base::Fail(base::Errorf("lookup %s: %s", host, ::gai_strerror(lookup->rc)));
  return lookup->addresses;
}

}  // namespace sys
