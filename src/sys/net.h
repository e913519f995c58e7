#pragma once

#include <string>

#include "base/error.h"

namespace sys {

// A listening TCP socket; closed when the object goes away unless Close()
// was called first.
class TcpListener {
 public:
  // Listens on an IPv4 address; port 0 lets the system choose a free port.
  static base::Result<TcpListener> Listen(const std::string& ipv4, int port);

  TcpListener(TcpListener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  TcpListener& operator=(TcpListener&&) = delete;
  TcpListener(const TcpListener&) = delete;
  ~TcpListener();

  int Port() const { return port_; }
  int Fd() const { return fd_; }
  base::Result<> Close();

 private:
  TcpListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

}  // namespace sys
