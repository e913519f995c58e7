#pragma once

// IPv4 and UDP packets as they come from and go to the TUN device. The
// parser takes raw device input, so it checks every length before reading.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tun2socks {

// An IPv4 address and port in host byte order.
struct Endpoint {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;

struct IPv4Header {
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  std::uint8_t protocol = 0;
  std::size_t headerLength = 0;  // with options
  std::size_t totalLength = 0;   // from the header; never more than the bytes given
  bool fragment = false;         // more fragments follow, or not the first one
};

// The IPv4 header of a packet, when the packet is IPv4 with a consistent
// header (version, header length, total length, header checksum).
std::optional<IPv4Header> ParseIPv4(std::span<const std::uint8_t> packet);

struct UDPDatagram {
  Endpoint src;
  Endpoint dst;
  std::span<const std::uint8_t> payload;
};

// A whole UDP datagram in one unfragmented IPv4 packet.
std::optional<UDPDatagram> ParseUDP(std::span<const std::uint8_t> packet);

// A TCP segment that opens a connection (SYN without ACK) in one
// unfragmented IPv4 packet: its ends and the segment size it offers (0 when
// it has no MSS option).
struct TCPSyn {
  Endpoint src;
  Endpoint dst;
  std::uint16_t mss = 0;
};
std::optional<TCPSyn> ParseTCPSyn(std::span<const std::uint8_t> packet);

// Raises the segment size a SYN-ACK offers to `mss` (never lowers it) and
// mends its TCP checksum; false when the packet is no SYN-ACK with an MSS
// option or already offers as much.
bool RaiseSynAckMss(std::span<std::uint8_t> packet, std::uint16_t mss);

// The IPv4 packet carrying one UDP datagram, with both checksums; empty when
// the datagram does not fit in one packet.
std::vector<std::uint8_t> BuildUDP(Endpoint src, Endpoint dst, std::span<const std::uint8_t> payload);

// The Internet checksum (RFC 1071) of the bytes, starting from a partial sum.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);

}  // namespace tun2socks
