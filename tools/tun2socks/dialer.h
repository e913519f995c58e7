#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "socks5.h"

namespace tun2socks {

// One non-blocking SOCKS5 request (CONNECT or UDP ASSOCIATE) with
// user/password authentication, driven by the event loop. It reads exactly
// the server's answers, so anything after the last reply stays in the socket.
class Dialer {
 public:
  enum class State { Connecting, Sending, Receiving, Ready, Failed };

  Dialer(const socks5::Proxy& proxy, std::uint8_t command, Endpoint target);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  int Fd() const { return fd_; }
  State GetState() const { return state_; }
  // What to wait for while the request is under way.
  short Events() const;
  void OnEvents(short revents);
  // The relay's address of a UDP association (or of the connection).
  std::optional<Endpoint> Bound() const { return bound_; }
  const std::string& Error() const { return error_; }
  // Closes the connection with a reset instead of a FIN.
  void Reset();

 private:
  void fail(std::string why);
  void send(std::vector<std::uint8_t> message, std::size_t answer);
  void onAnswer();

  const socks5::Proxy& proxy_;
  std::uint8_t command_;
  Endpoint target_;
  int fd_ = -1;
  State state_ = State::Connecting;
  int step_ = 0;  // 0 method, 1 authentication, 2 request
  std::vector<std::uint8_t> out_;
  std::size_t sent_ = 0;
  std::vector<std::uint8_t> in_;
  std::size_t want_ = 0;
  std::optional<Endpoint> bound_;
  std::string error_;
};

}  // namespace tun2socks
