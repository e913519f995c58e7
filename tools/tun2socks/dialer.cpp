#include "dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tun2socks {

Dialer::Dialer(const socks5::Proxy& proxy, std::uint8_t command, Endpoint target)
    : proxy_(proxy), command_(command), target_(target) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail(std::string("socket: ") + std::strerror(errno));
    return;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(proxy_.server.ip);
  addr.sin_port = htons(proxy_.server.port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    send(socks5::Greeting(), 2);
  } else if (errno != EINPROGRESS) {
    fail(std::string("connect to proxy: ") + std::strerror(errno));
  }
}

Dialer::~Dialer() {
  if (fd_ >= 0) ::close(fd_);
}

void Dialer::Reset() {
  if (fd_ < 0) return;
  const linger abortive{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd_);
  fd_ = -1;
}

short Dialer::Events() const {
  switch (state_) {
    case State::Connecting:
    case State::Sending: return POLLOUT;
    case State::Receiving: return POLLIN;
    default: return 0;
  }
}

void Dialer::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
}

void Dialer::send(std::vector<std::uint8_t> message, std::size_t answer) {
  out_ = std::move(message);
  sent_ = 0;
  in_.clear();
  want_ = answer;
  state_ = State::Sending;
}

void Dialer::OnEvents(short revents) {
  if (state_ == State::Connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(std::string("connect to proxy: ") + std::strerror(error));
    if ((revents & POLLOUT) == 0) return;
    send(socks5::Greeting(), 2);
  }
  if (state_ == State::Sending) {
    const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) fail(std::string("proxy: ") + std::strerror(errno));
      return;
    }
    sent_ += static_cast<std::size_t>(n);
    if (sent_ == out_.size()) state_ = State::Receiving;
    return;  // the answer comes with a later POLLIN
  }
  if (state_ != State::Receiving) return;
  std::uint8_t buffer[262];
  const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, want_ - in_.size()), 0);
  if (n == 0) return fail("proxy closed the connection during the handshake");
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) fail(std::string("proxy: ") + std::strerror(errno));
    return;
  }
  in_.insert(in_.end(), buffer, buffer + n);
  if (in_.size() == want_) onAnswer();
}

void Dialer::onAnswer() {
  switch (step_) {
    case 0:
      if (in_[0] != 5 || in_[1] != 0x02) return fail("proxy refused user/password authentication");
      step_ = 1;
      if (auto auth = socks5::AuthRequest(proxy_.user, proxy_.pass); !auth.empty()) return send(std::move(auth), 2);
      return fail("proxy credentials too long");
    case 1:
      if (in_[1] != 0) return fail("proxy refused the credentials");
      step_ = 2;
      return send(socks5::Request(command_, target_), 5);
    default: {
      const socks5::Reply reply = socks5::ParseReply(in_);
      if (reply.status == socks5::Reply::Status::NeedMore) {
        want_ = reply.length;
        return;
      }
      if (reply.status == socks5::Reply::Status::Bad) return fail("proxy sent a malformed reply");
      if (reply.code != 0) return fail("proxy request failed with code " + std::to_string(reply.code));
      bound_ = reply.bound;
      state_ = State::Ready;
    }
  }
}

}  // namespace tun2socks
