// tun2socks' reading of what arrives on the TUN device and from the SOCKS5
// relay: any bytes, never a read past the end; what parses is consistent
// with the bytes and survives a rebuild.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "packet.h"
#include "socks5.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "packet check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto ip = tun2socks::ParseIPv4(bytes)) {
    require(ip->headerLength >= 20 && ip->headerLength <= ip->totalLength && ip->totalLength <= size,
            "header and total length lie inside the packet");
  }
  if (const auto udp = tun2socks::ParseUDP(bytes)) {
    require(udp->payload.data() >= data + 28 && udp->payload.data() + udp->payload.size() <= data + size,
            "payload inside the packet");
    const auto rebuilt = tun2socks::BuildUDP(udp->src, udp->dst, udp->payload);
    const auto again = tun2socks::ParseUDP(rebuilt);
    require(again && again->src == udp->src && again->dst == udp->dst && again->payload.size() == udp->payload.size(),
            "a rebuilt datagram parses back the same");
  }
  (void)tun2socks::ParseTCPSyn(bytes);
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  if (tun2socks::RaiseSynAckMss(copy, 0xFFFF)) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < size; ++i) changed += copy[i] != data[i];
    require(changed <= 4, "only the option's value and the checksum change");
  }
  const auto reply = tun2socks::socks5::ParseReply(bytes);
  if (reply.status == tun2socks::socks5::Reply::Status::Done) {
    require(reply.length <= size, "a whole reply is inside the bytes");
  } else if (reply.status == tun2socks::socks5::Reply::Status::NeedMore) {
    require(reply.length > size, "more means more than given");
  }
  if (const auto relayed = tun2socks::socks5::ParseRelayed(bytes)) {
    require(relayed->payload.size() + 10 == size, "the datagram follows the header");
  }
  return 0;
}
