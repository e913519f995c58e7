#pragma once

// The relay between the TUN device and the SOCKS5 entry: lwIP's TCP (raw
// API, driven by this one thread) terminates the connections that arrive
// on the device and each becomes a SOCKS5 CONNECT; UDP datagrams bypass
// lwIP and go through one SOCKS5 UDP association per client address:port.

#include <lwip/netif.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "socks5.h"

struct tcp_pcb;

namespace tun2socks {

class TcpFlow;
class UdpAssociation;

struct Watch {
  int fd;
  short events;
  std::function<void(short)> onReady;
};

class Relay {
 public:
  Relay(int tunFd, int mtu, socks5::Proxy proxy);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Runs until the device fails; the reason.
  std::string Run();

  const socks5::Proxy& Proxy() const { return proxy_; }
  void WriteToDevice(std::span<const std::uint8_t> packet);

 private:
  friend class TcpFlow;
  void readDevice();
  void onPacket(std::span<const std::uint8_t> packet);
  void listenOn(std::uint16_t port);
  void cleanup(std::chrono::steady_clock::time_point now);
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err);
  static err_t onOutput(struct netif* netif, struct pbuf* p, const ip4_addr_t* dst);

  int tun_;
  int mtu_;
  socks5::Proxy proxy_;
  struct netif netif_ {};
  std::map<std::uint16_t, tcp_pcb*> listeners_;
  // The segment size each connection's SYN offered, until lwIP accepts it.
  std::map<std::pair<Endpoint, Endpoint>, std::uint16_t> offeredMss_;
  std::vector<std::unique_ptr<TcpFlow>> flows_;
  std::map<Endpoint, std::unique_ptr<UdpAssociation>> udp_;
  std::vector<std::uint8_t> packet_;
  std::string deviceError_;
};

}  // namespace tun2socks
