/*
 * Unix-domain stream sockets on Linux: a client connection and a listener that claims a filesystem
 * path. The client's connect, reads and writes are non-blocking, and each waits in await via poll
 * until the socket is ready or a deadline passes. Listen removes a stale socket file at the path
 * but refuses one that another process still answers on. Close wakes a blocked Accept and unlinks
 * the path; the descriptor is closed only by the destructor.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "sys/fs.h"
#include "sys/unix_socket.h"

namespace sys {
namespace {

// sun_path must also hold the NUL that the copy's size()+1 bytes include: with Linux's 108-byte
// field, a 107-character path fits and a 108-character one fails.
base::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Fail(base::Errorf("слишком длинный путь сокета: %s", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits until fd is ready for events or the deadline passes.
base::Result<> await(int fd, short events, std::optional<Deadline> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Deadline::clock::now());
      if (left.count() <= 0) return base::Fail(base::Error("i/o timeout").With(TimedOut{}));
      // duration_cast truncates, so with 2.7 ms left poll waits 3 ms rather than 2 and does not
      // return just short of the deadline.
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    // Errors and hang-ups count as ready too, and the caller's next send or recv reports them; a
    // poll timeout loops back to the deadline check.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Fail(ErrnoError("poll", "", errno));
  }
}

}  // namespace

UnixConn::~UnixConn() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<UnixConn> UnixConn::Dial(const std::string& path, std::chrono::milliseconds timeout) {
  const auto addr = address(path);
  if (!addr) return base::Fail(addr.error());
  UnixConn conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (conn.fd_ < 0) return base::Fail(ErrnoError("dial unix", path, errno));
  if (::connect(conn.fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return conn;
  if (errno != EINPROGRESS && errno != EAGAIN) return base::Fail(ErrnoError("dial unix", path, errno));
  // A full backlog: wait for room, at most the time limit.
  if (auto ready = await(conn.fd_, POLLOUT, Deadline::clock::now() + timeout); !ready) return base::Fail(ready.error());
  int err = 0;
  socklen_t length = sizeof err;
  ::getsockopt(conn.fd_, SOL_SOCKET, SO_ERROR, &err, &length);
  if (err != 0) return base::Fail(ErrnoError("dial unix", path, err));
  return conn;
}

base::Result<uid_t> UnixConn::PeerUID() const {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return base::Fail(ErrnoError("getsockopt", "SO_PEERCRED", errno));
  }
  return cred.uid;
}

base::Result<> UnixConn::Write(std::string_view data, std::optional<Deadline> deadline) const {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; one deadline bounds
    // the whole write, not each chunk.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Fail(ErrnoError("write unix", "", errno));
    if (auto ready = await(fd_, POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

base::Result<std::string> UnixConn::ReadSome(std::size_t max, std::optional<Deadline> deadline) const {
  std::string buf(max, '\0');
  for (;;) {
    // Returns whatever arrived first, at most max bytes; 0 from recv means the peer closed.
    const ssize_t n = ::recv(fd_, buf.data(), max, MSG_DONTWAIT);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (n == 0) return base::Fail(base::Error("EOF").With(EndOfStream{}));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Fail(ErrnoError("read unix", "", errno));
    if (auto ready = await(fd_, POLLIN, deadline); !ready) return base::Fail(ready.error());
  }
}

UnixListener::~UnixListener() {
  Close();
  if (fd_ >= 0) ::close(fd_);
}

base::Result<UnixListener> UnixListener::Listen(const std::string& path, unsigned mode) {
  const auto addr = address(path);
  if (!addr) return base::Fail(addr.error());
  struct stat st {};
  // If a peer answers within 500 ms, the address is live; otherwise the socket file is stale and
  // is removed so bind can succeed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(base::Errorf("listen unix %s: путь занят не сокетом", path));
    // Someone still answering there means another running service.
    if (UnixConn::Dial(path, std::chrono::milliseconds(500))) {
      return base::Fail(base::Errorf("listen unix %s: address already in use", path));
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(ErrnoError("listen unix", path, errno));
  // The listener owns the descriptor before bind, so every failure closes it. path_ lets Close
  // unlink the file, so a failed chmod or listen removes the socket just bound.
  UnixListener listener(fd, path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    listener.path_.clear();  // not ours to remove
    return base::Fail(ErrnoError("listen unix", path, errno));
  }
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return base::Fail(ErrnoError("listen unix", path, errno));
  }
  return listener;
}

base::Result<UnixConn> UnixListener::Accept() const {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UnixConn(fd);
    const int error = errno;
    // After Close, any failure ends the loop with its errno. Before it, interrupted or aborted
    // accepts retry at once and other errors retry after 10 ms.
    if (closed_.load()) return base::Fail(ErrnoError("accept", "", error));
    if (error == EINTR || error == ECONNABORTED) continue;
    // Out of descriptors or memory for a moment: wait rather than spin, and
    // never take it for the end of the listener.
    ::usleep(10'000);
  }
}

void UnixListener::Close() {
  // exchange lets only the first call shut down and unlink; later calls, including the
  // destructor's, return here.
  if (fd_ < 0 || closed_.exchange(true)) return;
  // Wakes a blocked Accept; the descriptor itself stays until destruction,
  // so its number cannot be reused under a thread still accepting.
  ::shutdown(fd_, SHUT_RDWR);
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace sys
