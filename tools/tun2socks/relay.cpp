#include "relay.h"

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "dialer.h"
#include "packet.h"

namespace tun2socks {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxUdpAssociations = 1024;
constexpr std::size_t kMaxQueuedDatagrams = 16;
constexpr auto kUdpIdle = 60s;
constexpr auto kDnsIdle = 10s;  // an association that only ever asked port 53
constexpr int kPacketsPerWakeup = 256;
constexpr std::size_t kMaxPendingSyns = 4096;

}  // namespace

// One TCP connection from the device, relayed through a SOCKS5 CONNECT.
// Memory per flow stays within lwIP's receive window (data from the client
// waiting for the socket), one read of at most lwIP's send buffer (data from
// the server waiting for lwIP) and lwIP's own send buffer.
class TcpFlow {
 public:
  TcpFlow(Relay& relay, tcp_pcb* pcb, Endpoint target) : pcb_(pcb), dialer_(relay.Proxy(), socks5::kConnect, target) {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, onRecv);
    tcp_sent(pcb_, onSent);
    tcp_err(pcb_, onError);
    tcp_nagle_disable(pcb_);
    if (dialer_.GetState() == Dialer::State::Failed) failed_ = true;
  }

  ~TcpFlow() {
    if (toServer_ != nullptr) pbuf_free(toServer_);
    if (pcb_ != nullptr) {
      detach();
      if (failed_ || tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    }
    if (failed_) dialer_.Reset();
  }
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;

  void AddWatches(std::vector<Watch>& watches) {
    if (failed_ || dialer_.Fd() < 0) return;
    short events = 0;
    if (dialer_.GetState() != Dialer::State::Ready) {
      events = dialer_.Events();
    } else {
      if (toServer_ != nullptr) events |= POLLOUT;
      if (!serverEof_ && toClient_.empty() && pcb_ != nullptr && tcp_sndbuf(pcb_) >= tcp_mss(pcb_)) events |= POLLIN;
    }
    if (events != 0) watches.push_back({dialer_.Fd(), events, [this](short revents) { onSocket(revents); }});
  }

  // Writes what the client sent since the last call.
  void Flush() {
    if (toServer_ != nullptr || (clientEof_ && !shutWr_)) flushToServer();
  }

  // Done, or failed; lets lwIP go once both sides have closed.
  bool Finished() {
    if (failed_) return true;
    if (clientEof_ && sentFin_ && pcb_ != nullptr) {
      detach();
      if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
      pcb_ = nullptr;
    }
    return clientEof_ && sentFin_ && toServer_ == nullptr;
  }

 private:
  void detach() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
  }

  static err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t err) {
    auto* self = static_cast<TcpFlow*>(arg);
    if (p == nullptr) {
      self->clientEof_ = true;
    } else if (err != ERR_OK || self->failed_) {
      pbuf_free(p);
      return ERR_OK;
    } else if (self->toServer_ != nullptr) {
      pbuf_cat(self->toServer_, p);
    } else {
      self->toServer_ = p;
    }
    // Written after the device's whole batch of packets (Flush): one send for
    // many segments.
    return ERR_OK;
  }

  static err_t onSent(void* arg, tcp_pcb*, u16_t) {
    static_cast<TcpFlow*>(arg)->pushToClient();
    return ERR_OK;
  }

  // lwIP has freed the pcb: after a reset, an abort, or the normal end of a
  // connection whose receiving side we never closed (ERR_CLSD).
  static void onError(void* arg, err_t err) {
    auto* self = static_cast<TcpFlow*>(arg);
    self->pcb_ = nullptr;
    if (err == ERR_CLSD) {
      self->clientEof_ = true;
      self->sentFin_ = true;
    } else {
      self->failed_ = true;
    }
  }

  void onSocket(short revents) {
    if (dialer_.GetState() != Dialer::State::Ready) {
      dialer_.OnEvents(revents);
      if (dialer_.GetState() == Dialer::State::Failed) failed_ = true;
      if (dialer_.GetState() == Dialer::State::Ready) flushToServer();
      return;
    }
    if ((revents & POLLERR) != 0) {
      failed_ = true;
      return;
    }
    if ((revents & (POLLOUT | POLLHUP)) != 0 && toServer_ != nullptr) flushToServer();
    if ((revents & (POLLIN | POLLHUP)) != 0 && !failed_) readFromServer();
  }

  void flushToServer() {
    if (dialer_.GetState() != Dialer::State::Ready || failed_) return;
    while (toServer_ != nullptr) {
      iovec parts[16];
      int count = 0;
      for (pbuf* q = toServer_; q != nullptr && count < 16; q = q->next) {
        if (q->len > 0) parts[count++] = {q->payload, q->len};
      }
      if (count == 0) {
        pbuf_free(toServer_);
        toServer_ = nullptr;
        break;
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(dialer_.Fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) failed_ = true;
        return;
      }
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        const auto chunk = static_cast<u16_t>(std::min<std::size_t>(left, 0xFFFF));
        toServer_ = pbuf_free_header(toServer_, chunk);
        if (pcb_ != nullptr) tcp_recved(pcb_, chunk);
        left -= chunk;
      }
    }
    if (clientEof_ && !shutWr_) {
      ::shutdown(dialer_.Fd(), SHUT_WR);
      shutWr_ = true;
    }
  }

  void readFromServer() {
    if (pcb_ == nullptr) {  // the client is gone: nothing more to carry back
      serverEof_ = sentFin_ = true;
      return;
    }
    const std::size_t room = std::min<std::size_t>(tcp_sndbuf(pcb_), 0xFFFF);
    if (room == 0 || !toClient_.empty()) return;
    toClient_.resize(room);
    const ssize_t n = ::recv(dialer_.Fd(), toClient_.data(), room, MSG_DONTWAIT);
    if (n < 0) {
      toClient_.clear();
      if (errno != EAGAIN && errno != EINTR) failed_ = true;
      return;
    }
    toClient_.resize(static_cast<std::size_t>(n));
    if (n == 0) serverEof_ = true;
    pushToClient();
  }

  void pushToClient() {
    if (pcb_ == nullptr || failed_) return;
    while (toClientAt_ < toClient_.size()) {
      const std::size_t n = std::min<std::size_t>({toClient_.size() - toClientAt_, tcp_sndbuf(pcb_), 0xFFFF});
      if (n == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) break;
      const err_t err = tcp_write(pcb_, toClient_.data() + toClientAt_, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
      if (err == ERR_MEM) break;
      if (err != ERR_OK) {
        failed_ = true;
        return;
      }
      toClientAt_ += n;
    }
    if (toClientAt_ == toClient_.size()) {
      toClient_.clear();
      toClientAt_ = 0;
      if (serverEof_ && !sentFin_) {
        tcp_shutdown(pcb_, 0, 1);
        sentFin_ = true;
      }
    }
    tcp_output(pcb_);
  }

  tcp_pcb* pcb_;
  Dialer dialer_;
  pbuf* toServer_ = nullptr;            // from the client, not yet written to the socket
  std::vector<std::uint8_t> toClient_;  // from the server, not yet taken by lwIP
  std::size_t toClientAt_ = 0;
  bool clientEof_ = false;
  bool serverEof_ = false;
  bool sentFin_ = false;
  bool shutWr_ = false;
  bool failed_ = false;
};

// The datagrams of one client address:port, through one SOCKS5 UDP
// association: the control connection and a UDP socket to the relay.
class UdpAssociation {
 public:
  UdpAssociation(Relay& relay, Endpoint client)
      : relay_(relay),
        client_(client),
        control_(relay.Proxy(), socks5::kUDPAssociate, Endpoint{}),
        failed_(control_.GetState() == Dialer::State::Failed) {}
  ~UdpAssociation() {
    if (udp_ >= 0) ::close(udp_);
  }
  UdpAssociation(const UdpAssociation&) = delete;
  UdpAssociation& operator=(const UdpAssociation&) = delete;

  void Send(Endpoint target, std::span<const std::uint8_t> payload) {
    lastActive_ = Clock::now();
    onlyDns_ = onlyDns_ && target.port == 53;
    std::vector<std::uint8_t> message = socks5::UDPHeader(target);
    message.insert(message.end(), payload.begin(), payload.end());
    if (udp_ >= 0) {
      ::send(udp_, message.data(), message.size(), MSG_DONTWAIT);
    } else if (queued_.size() < kMaxQueuedDatagrams) {
      queued_.push_back(std::move(message));
    }
  }

  void AddWatches(std::vector<Watch>& watches) {
    if (failed_) return;
    const bool ready = control_.GetState() == Dialer::State::Ready;
    // The control connection lives as long as the association: its end ends it.
    watches.push_back(
        {control_.Fd(), ready ? short{POLLIN} : control_.Events(), [this](short revents) { onControl(revents); }});
    if (udp_ >= 0) watches.push_back({udp_, POLLIN, [this](short) { onDatagrams(); }});
  }

  bool Expired(Clock::time_point now) const { return failed_ || now - lastActive_ > (onlyDns_ ? kDnsIdle : kUdpIdle); }

 private:
  void onControl(short revents) {
    if (control_.GetState() == Dialer::State::Ready) {
      std::uint8_t byte;
      if (::recv(control_.Fd(), &byte, 1, MSG_DONTWAIT) == 0 || (revents & POLLERR) != 0) failed_ = true;
      return;
    }
    control_.OnEvents(revents);
    if (control_.GetState() == Dialer::State::Failed) failed_ = true;
    if (control_.GetState() == Dialer::State::Ready) openRelay();
  }

  void openRelay() {
    Endpoint relayAt = control_.Bound().value_or(Endpoint{});
    if (relayAt.ip == 0) relayAt.ip = relay_.Proxy().server.ip;  // "the address you reached me at"
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(relayAt.ip);
    addr.sin_port = htons(relayAt.port);
    if (udp_ < 0 || ::connect(udp_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      failed_ = true;
      return;
    }
    for (const auto& message : queued_) ::send(udp_, message.data(), message.size(), MSG_DONTWAIT);
    queued_.clear();
  }

  void onDatagrams() {
    std::uint8_t buffer[65536];
    for (int i = 0; i < kPacketsPerWakeup; ++i) {
      const ssize_t n = ::recv(udp_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return;
      lastActive_ = Clock::now();
      const auto datagram = socks5::ParseRelayed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
      if (!datagram) continue;
      const auto packet = BuildUDP(datagram->src, client_, datagram->payload);
      if (!packet.empty()) relay_.WriteToDevice(packet);
    }
  }

  Relay& relay_;
  Endpoint client_;
  Dialer control_;
  int udp_ = -1;
  std::deque<std::vector<std::uint8_t>> queued_;
  Clock::time_point lastActive_ = Clock::now();
  bool onlyDns_ = true;
  bool failed_ = false;
};

Relay::Relay(int tunFd, int mtu, socks5::Proxy proxy)
    : tun_(tunFd), mtu_(mtu), proxy_(std::move(proxy)), packet_(65536) {
  lwip_init();
  const auto init = [](struct netif* n) -> err_t {
    n->name[0] = 't';
    n->name[1] = 'v';
    n->output = onOutput;
    n->output_ip6 = [](struct netif*, struct pbuf*, const ip6_addr_t*) -> err_t { return ERR_OK; };
    return ERR_OK;
  };
  netif_add(&netif_, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, this, init, ip_input);
  netif_.mtu = static_cast<u16_t>(mtu_);
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);
}

Relay::~Relay() {
  flows_.clear();
  udp_.clear();
  for (auto& [port, pcb] : listeners_) tcp_close(pcb);
  netif_remove(&netif_);
}

err_t Relay::onOutput(struct netif* netif, struct pbuf* p, const ip4_addr_t*) {
  auto* self = static_cast<Relay*>(netif->state);
  if (p->next == nullptr) {
    const std::span packet(static_cast<std::uint8_t*>(p->payload), p->len);
    // lwIP offers its built-in 1460 bytes in every SYN-ACK; on a device with a
    // larger MTU the client may send segments as large as the device takes
    // (lwIP receives segments of any size). lwIP writes the option and the
    // checksum anew on a retransmission.
    RaiseSynAckMss(packet, static_cast<std::uint16_t>(self->mtu_ - 40));
    self->WriteToDevice(packet);
  } else {
    std::vector<std::uint8_t> whole(p->tot_len);
    pbuf_copy_partial(p, whole.data(), p->tot_len, 0);
    self->WriteToDevice(whole);
  }
  return ERR_OK;
}

void Relay::WriteToDevice(std::span<const std::uint8_t> packet) {
  // A full device queue drops the packet, as a link would; TCP sends it again.
  if (::write(tun_, packet.data(), packet.size()) < 0 && errno != EAGAIN && errno != EINTR && errno != ENOBUFS) {
    deviceError_ = std::string("write to device: ") + std::strerror(errno);
  }
}

void Relay::listenOn(std::uint16_t port) {
  if (listeners_.contains(port)) return;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return;
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
    tcp_abort(pcb);
    return;
  }
  tcp_pcb* listener = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
  if (listener == nullptr) {
    tcp_abort(pcb);
    return;
  }
  tcp_arg(listener, this);
  tcp_accept(listener, onAccept);
  listeners_[port] = listener;
}

err_t Relay::onAccept(void* arg, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  auto* self = static_cast<Relay*>(arg);
  // The connection's local end is the address and port the client dialled.
  const Endpoint target{lwip_ntohl(ip_2_ip4(&pcb->local_ip)->addr), pcb->local_port};
  const Endpoint client{lwip_ntohl(ip_2_ip4(&pcb->remote_ip)->addr), pcb->remote_port};
  // lwIP was built with a 1460-byte segment cap; on a device with a larger MTU
  // the segments towards the client grow to what the client offered.
  if (const auto offered = self->offeredMss_.find({client, target}); offered != self->offeredMss_.end()) {
    const auto fits = static_cast<u16_t>(std::min<int>(offered->second, self->mtu_ - 40));
    if (fits > pcb->mss) pcb->mss = fits;
    self->offeredMss_.erase(offered);
  }
  self->flows_.push_back(std::make_unique<TcpFlow>(*self, pcb, target));
  return ERR_OK;
}

void Relay::onPacket(std::span<const std::uint8_t> packet) {
  const auto ip = ParseIPv4(packet);
  if (!ip) return;  // IPv6 (blackholed by the routes) and anything malformed
  const bool unicast = ip->dst != 0 && ip->dst != 0xFFFFFFFF && (ip->dst >> 28) != 0xE;
  if (!unicast) return;
  if (ip->protocol == kProtoUDP) {
    const auto datagram = ParseUDP(packet);
    if (!datagram) return;  // fragments included
    auto found = udp_.find(datagram->src);
    if (found == udp_.end()) {
      if (udp_.size() >= kMaxUdpAssociations) return;
      found = udp_.emplace(datagram->src, std::make_unique<UdpAssociation>(*this, datagram->src)).first;
    }
    found->second->Send(datagram->dst, datagram->payload);
    return;
  }
  if (ip->protocol != kProtoTCP) return;  // ICMP and the rest are dropped
  if (const auto syn = ParseTCPSyn(packet)) {
    listenOn(syn->dst.port);
    if (offeredMss_.size() >= kMaxPendingSyns) offeredMss_.clear();  // SYNs never answered by a client
    if (syn->mss > 0) offeredMss_[{syn->src, syn->dst}] = syn->mss;
  }
  // lwIP takes only packets for its own address: make it the destination.
  // Setting the field, not netif_set_ipaddr, keeps the pcbs of other addresses.
  ip_2_ip4(&netif_.ip_addr)->addr = lwip_htonl(ip->dst);
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(ip->totalLength), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(ip->totalLength));
  if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
}

void Relay::readDevice() {
  for (int i = 0; i < kPacketsPerWakeup; ++i) {
    const ssize_t n = ::read(tun_, packet_.data(), packet_.size());
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) deviceError_ = std::string("read from device: ") + std::strerror(errno);
      return;
    }
    onPacket(std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(n)));
  }
}

void Relay::cleanup(Clock::time_point now) {
  std::erase_if(flows_, [](const std::unique_ptr<TcpFlow>& flow) { return flow->Finished(); });
  std::erase_if(udp_, [now](const auto& entry) { return entry.second->Expired(now); });
}

std::string Relay::Run() {
  std::vector<Watch> watches;
  std::vector<pollfd> fds;
  while (deviceError_.empty()) {
    watches.clear();
    watches.push_back({tun_, POLLIN, [this](short) { readDevice(); }});
    for (const auto& flow : flows_) flow->AddWatches(watches);
    for (const auto& [client, association] : udp_) association->AddWatches(watches);
    fds.clear();
    for (const Watch& w : watches) fds.push_back({w.fd, w.events, 0});

    // lwIP's next timer, and at least once a second for the UDP idle times.
    const u32_t lwipSleep = sys_timeouts_sleeptime();
    const int timeout = static_cast<int>(std::min<u32_t>(lwipSleep, 1000));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return std::string("poll: ") + std::strerror(errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) watches[i].onReady(fds[i].revents);
    }
    for (const auto& flow : flows_) flow->Flush();
    sys_check_timeouts();
    cleanup(Clock::now());
  }
  return deviceError_;
}

}  // namespace tun2socks
