#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
  TcpListener listener(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return base::Fail(ErrnoError("listen tcp", where, errno));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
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
  if (::close(fd) != 0) return base::Fail(ErrnoError("close", "", errno));
  return {};
}

}  // namespace sys
