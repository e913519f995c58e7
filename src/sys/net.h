#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// Opens a TCP connection to an IPv4 address within the time limit and closes it again.
base::Result<> ProbeTCP(const std::string& ipv4, int port, std::chrono::milliseconds timeout);

// The dotted IPv4 form of an IP literal that has one (an IPv4 address or an
// IPv4-mapped IPv6 address); none for anything else.
std::optional<std::string> IPv4Form(const std::string& text);

// True when text is an IPv4 or IPv6 literal.
bool IsIPLiteral(const std::string& text);

// True when an IPv4 address (dotted form) belongs to one of this machine's
// network interfaces.
base::Result<bool> IsOwnIPv4(const std::string& ipv4);

// Asks the system resolver for the IPv4 addresses (A records) of a name, in
// answer order, giving up after the time limit.
base::Result<std::vector<std::string>> LookupIPv4(const std::string& host, std::chrono::milliseconds timeout);

}  // namespace sys
