#include "packet.h"

namespace tun2socks {
namespace {

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

constexpr std::size_t kUDPHeader = 8;
constexpr std::size_t kTCPHeader = 20;
constexpr std::uint8_t kSYN = 0x02, kACK = 0x10;

// Where the value of a TCP header's MSS option starts, when it has one.
std::optional<std::size_t> mssOption(std::span<const std::uint8_t> tcp) {
  const std::size_t dataOffset = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (dataOffset < kTCPHeader || dataOffset > tcp.size()) return std::nullopt;
  for (std::size_t i = kTCPHeader; i < dataOffset;) {
    const std::uint8_t kind = tcp[i];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no-operation
      ++i;
      continue;
    }
    if (i + 1 >= dataOffset || tcp[i + 1] < 2 || i + tcp[i + 1] > dataOffset) break;
    if (kind == 2 && tcp[i + 1] == 4) return i + 2;
    i += tcp[i + 1];
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t Checksum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  std::uint64_t total = sum;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) total += get16(bytes, i);
  if (i < bytes.size()) total += static_cast<std::uint32_t>(bytes[i]) << 8;
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<std::uint16_t>(~total);
}

std::optional<IPv4Header> ParseIPv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
  IPv4Header h;
  h.headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  h.totalLength = get16(packet, 2);
  if (h.headerLength < 20 || h.totalLength < h.headerLength || h.totalLength > packet.size()) return std::nullopt;
  if (Checksum(packet.first(h.headerLength)) != 0) return std::nullopt;
  const std::uint16_t flagsAndOffset = get16(packet, 6);
  h.fragment = (flagsAndOffset & 0x2000) != 0 || (flagsAndOffset & 0x1FFF) != 0;
  h.protocol = packet[9];
  h.src = get32(packet, 12);
  h.dst = get32(packet, 16);
  return h;
}

std::optional<UDPDatagram> ParseUDP(std::span<const std::uint8_t> packet) {
  const auto ip = ParseIPv4(packet);
  if (!ip || ip->protocol != kProtoUDP || ip->fragment) return std::nullopt;
  const auto udp = packet.subspan(ip->headerLength, ip->totalLength - ip->headerLength);
  if (udp.size() < kUDPHeader) return std::nullopt;
  const std::size_t length = get16(udp, 4);
  if (length < kUDPHeader || length > udp.size()) return std::nullopt;
  return UDPDatagram{.src = {ip->src, get16(udp, 0)},
                     .dst = {ip->dst, get16(udp, 2)},
                     .payload = udp.subspan(kUDPHeader, length - kUDPHeader)};
}

std::optional<TCPSyn> ParseTCPSyn(std::span<const std::uint8_t> packet) {
  const auto ip = ParseIPv4(packet);
  if (!ip || ip->protocol != kProtoTCP || ip->fragment) return std::nullopt;
  const auto tcp = packet.subspan(ip->headerLength, ip->totalLength - ip->headerLength);
  if (tcp.size() < kTCPHeader) return std::nullopt;
  if ((tcp[13] & (kSYN | kACK)) != kSYN) return std::nullopt;
  TCPSyn syn{.src = {ip->src, get16(tcp, 0)}, .dst = {ip->dst, get16(tcp, 2)}};
  if (const auto at = mssOption(tcp)) syn.mss = get16(tcp, *at);
  return syn;
}

bool RaiseSynAckMss(std::span<std::uint8_t> packet, std::uint16_t mss) {
  const auto ip = ParseIPv4(packet);
  if (!ip || ip->protocol != kProtoTCP || ip->fragment) return false;
  const auto tcp = packet.subspan(ip->headerLength, ip->totalLength - ip->headerLength);
  if (tcp.size() < kTCPHeader || (tcp[13] & (kSYN | kACK)) != (kSYN | kACK)) return false;
  const auto at = mssOption(tcp);
  if (!at) return false;
  const std::uint16_t old = get16(tcp, *at);
  if (mss <= old) return false;
  put16(tcp, *at, mss);
  // The checksum changes by the difference of the one word (RFC 1624).
  std::uint32_t sum = static_cast<std::uint16_t>(~get16(tcp, 16)) + static_cast<std::uint16_t>(~old) + mss;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(tcp, 16, static_cast<std::uint16_t>(~sum));
  return true;
}

std::vector<std::uint8_t> BuildUDP(Endpoint src, Endpoint dst, std::span<const std::uint8_t> payload) {
  const std::size_t udpLength = kUDPHeader + payload.size();
  if (20 + udpLength > 0xFFFF) return {};
  std::vector<std::uint8_t> p(20 + udpLength);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = kProtoUDP;
  put32(p, 12, src.ip);
  put32(p, 16, dst.ip);
  put16(p, 10, Checksum(std::span(p).first(20)));

  put16(p, 20, src.port);
  put16(p, 22, dst.port);
  put16(p, 24, static_cast<std::uint16_t>(udpLength));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  // Pseudo-header: addresses, protocol, UDP length.
  const std::uint32_t pseudo = (src.ip >> 16) + (src.ip & 0xFFFF) + (dst.ip >> 16) + (dst.ip & 0xFFFF) + kProtoUDP +
                               static_cast<std::uint32_t>(udpLength);
  std::uint16_t sum = Checksum(std::span(p).subspan(20), pseudo);
  put16(p, 26, sum == 0 ? 0xFFFF : sum);  // zero would mean "no checksum"
  return p;
}

}  // namespace tun2socks
