#pragma once

// Local stream sockets: the service listens on a path, the application
// connects to it. Reads and writes honour a deadline.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sys {

using Deadline = std::chrono::steady_clock::time_point;

// Marks an error as a deadline that passed.
struct TimedOut {};
// Marks the peer's closing of the connection before the data we waited for.
struct EndOfStream {};

class UnixConn {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  UnixConn(UnixConn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UnixConn& operator=(UnixConn&&) = delete;
  UnixConn(const UnixConn&) = delete;
  ~UnixConn();

  // Connects to a socket path, waiting at most the timeout.
  static base::Result<UnixConn> Dial(const std::string& path, std::chrono::milliseconds timeout);

  // The user id of the process on the other end.
  base::Result<uid_t> PeerUID() const;

  base::Result<> Write(std::string_view data, std::optional<Deadline> deadline) const;
  // Reads what is available (at most max bytes), waiting until the deadline;
  // fails with EndOfStream when the peer has closed.
  base::Result<std::string> ReadSome(std::size_t max, std::optional<Deadline> deadline) const;

  int Fd() const { return fd_; }

 private:
  int fd_;
};

class UnixListener {
 public:
  // Listens on path with the given permission bits. A socket file left by a
  // process that is gone is replaced; one that a live process serves is not.
  static base::Result<UnixListener> Listen(const std::string& path, unsigned mode);

  UnixListener(UnixListener&& other) noexcept
      : fd_(other.fd_), path_(std::move(other.path_)), closed_(other.closed_.load()) {
    other.fd_ = -1;
  }
  UnixListener& operator=(UnixListener&&) = delete;
  UnixListener(const UnixListener&) = delete;
  ~UnixListener();

  // Waits for the next connection; fails only once the listener is closed
  // (a shortage of descriptors or memory is waited out).
  base::Result<UnixConn> Accept() const;
  // Stops accepting (a blocked Accept returns) and removes the socket file.
  void Close();

 private:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::atomic<bool> closed_ = false;  // Close() runs while another thread accepts
};

}  // namespace sys
