// The packet and SOCKS5 code of tools/tun2socks: what it reads from the
// device and the proxy, and the bytes it writes back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packet.h"
#include "socks5.h"

namespace {

using tun2socks::Endpoint;
using Bytes = std::vector<std::uint8_t>;

constexpr Endpoint kClient{0x0A060002, 40000};  // 10.6.0.2:40000
constexpr Endpoint kServer{0x01010101, 53};     // 1.1.1.1:53

// A UDP packet as the kernel writes it, made independently of BuildUDP:
// 10.6.0.2:40000 -> 1.1.1.1:53, payload "abc", both checksums computed by hand.
Bytes kernelPacket() {
  return {0x45, 0x00, 0x00, 0x1F, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x1C, 0x91, 0x0A, 0x06, 0x00, 0x02,
          0x01, 0x01, 0x01, 0x01, 0x9C, 0x40, 0x00, 0x35, 0x00, 0x0B, 0x92, 0xF6, 'a',  'b',  'c'};
}

TEST(Tun2socksPacket, ParsesTheKernelsUDPPacket) {
  const Bytes packet = kernelPacket();
  const auto datagram = tun2socks::ParseUDP(packet);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->src, kClient);
  EXPECT_EQ(datagram->dst, kServer);
  EXPECT_EQ(std::string(datagram->payload.begin(), datagram->payload.end()), "abc");
}

TEST(Tun2socksPacket, BuildsTheSamePacketTheKernelWould) {
  const Bytes payload{'a', 'b', 'c'};
  Bytes built = tun2socks::BuildUDP(kClient, kServer, payload);
  Bytes expected = kernelPacket();
  // Identification differs; the header checksum is checked instead.
  ASSERT_EQ(built.size(), expected.size());
  EXPECT_EQ(tun2socks::Checksum(std::span(built).first(20)), 0);
  built[4] = built[5] = expected[4] = expected[5] = 0;
  built[10] = built[11] = expected[10] = expected[11] = 0;
  EXPECT_EQ(built, expected);
  // And what is built parses back.
  const Bytes again = tun2socks::BuildUDP(kServer, kClient, payload);
  const auto parsed = tun2socks::ParseUDP(again);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->src, kServer);
  EXPECT_EQ(parsed->dst, kClient);
}

TEST(Tun2socksPacket, RejectsWhatIsNotOneWholeDatagram) {
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  const Bytes good = kernelPacket();
  const auto fixChecksum = [](Bytes& p) {
    p[10] = p[11] = 0;
    const std::uint16_t sum = tun2socks::Checksum(std::span(p).first(20));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
  };
  for (const Case c : {Case{"IPv6 version", 0, 0x65}, Case{"header length 16", 0, 0x44},
                       Case{"header longer than the packet", 0, 0x4F}, Case{"total length past the end", 3, 0x40},
                       Case{"total length inside the header", 3, 0x10}, Case{"more fragments", 6, 0x20},
                       Case{"a later fragment", 7, 0x08}, Case{"TCP, not UDP", 9, 6},
                       Case{"UDP length past the packet", 25, 0x0C}, Case{"UDP length under its header", 25, 0x07}}) {
    Bytes p = good;
    p[c.at] = c.value;
    fixChecksum(p);
    EXPECT_FALSE(tun2socks::ParseUDP(p)) << c.what;
  }
  Bytes badChecksum = good;
  badChecksum[11] ^= 1;
  EXPECT_FALSE(tun2socks::ParseUDP(badChecksum)) << "header checksum";
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(tun2socks::ParseUDP(std::span(good).first(n))) << "truncated to " << n;
  }
  EXPECT_FALSE(tun2socks::BuildUDP(kClient, kServer, Bytes(65536 - 28)).size()) << "over the IPv4 limit";
}

// 10.6.0.2:40000 -> 198.51.100.20:443 with the given flags and options.
Bytes tcpSegment(std::uint8_t flags, const Bytes& options) {
  const auto total = static_cast<std::uint8_t>(40 + options.size());
  Bytes p{
      0x45,  0,    0,    total, 0, 0,   0x40, 0,   64, 6,    0,
      0,     10,   6,    0,     2, 198, 51,   100, 20, 0x9C, 0x40,
      0x01,  0xBB, 0,    0,     0, 1,   0,    0,   0,  0,    static_cast<std::uint8_t>((5 + options.size() / 4) << 4),
      flags, 0xFF, 0xFF, 0,     0, 0,   0};
  p.insert(p.end(), options.begin(), options.end());
  const std::uint16_t sum = tun2socks::Checksum(std::span(p).first(20));
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  return p;
}

TEST(Tun2socksPacket, FindsTheEndsOfAConnectionsFirstSegmentOnly) {
  struct Case {
    std::uint8_t flags;
    bool opens;
  };
  for (const Case c : {Case{0x02, true}, Case{0x12, false}, Case{0x10, false}, Case{0x04, false}}) {
    const auto syn = tun2socks::ParseTCPSyn(tcpSegment(c.flags, {}));
    EXPECT_EQ(syn.has_value(), c.opens) << int{c.flags};
    if (syn) {
      EXPECT_EQ(syn->src, (Endpoint{0x0A060002, 40000}));
      EXPECT_EQ(syn->dst, (Endpoint{0xC6336414, 443}));
    }
  }
  const Bytes syn = tcpSegment(0x02, {});
  EXPECT_FALSE(tun2socks::ParseTCPSyn(std::span(syn).first(39))) << "TCP header cut short";
}

TEST(Tun2socksPacket, ReadsTheOfferedSegmentSizeAmongOtherOptions) {
  struct Case {
    const char* what;
    Bytes options;
    std::uint16_t mss;
  };
  const std::vector<Case> cases{
      {"MSS alone", {2, 4, 0x23, 0x28}, 9000},
      {"after NOPs and window scale", {1, 1, 3, 3, 7, 1, 2, 4, 0x05, 0xB4, 0, 0}, 1460},
      {"none", {1, 1, 1, 0}, 0},
      {"after the end of options", {0, 0, 0, 0, 2, 4, 0x05, 0xB4}, 0},
      {"option length past the header", {1, 1, 8, 10}, 0},
      {"option length zero", {3, 0, 2, 4}, 0},
      {"MSS of the wrong length", {2, 3, 0x05, 0xB4}, 0},
  };
  for (const auto& c : cases) {
    const auto syn = tun2socks::ParseTCPSyn(tcpSegment(0x02, c.options));
    ASSERT_TRUE(syn) << c.what;
    EXPECT_EQ(syn->mss, c.mss) << c.what;
  }
}

// The sum over a TCP segment and its pseudo-header (zero when it holds).
std::uint16_t tcpChecksum(const Bytes& p) {
  const std::uint32_t pseudo = (p[12] << 8 | p[13]) + (p[14] << 8 | p[15]) + (p[16] << 8 | p[17]) +
                               (p[18] << 8 | p[19]) + 6 + static_cast<std::uint32_t>(p.size() - 20);
  return tun2socks::Checksum(std::span(p).subspan(20), pseudo);
}

Bytes withTcpChecksum(Bytes p) {
  const std::uint16_t sum = tcpChecksum(p);
  p[36] = static_cast<std::uint8_t>(sum >> 8);
  p[37] = static_cast<std::uint8_t>(sum);
  return p;
}

TEST(Tun2socksPacket, RaisesOnlyTheSegmentSizeASynAckOffers) {
  struct Case {
    const char* what;
    std::uint8_t flags;
    Bytes options;
    bool raised;
  };
  const std::vector<Case> cases{
      {"SYN-ACK offering 1460", 0x12, {2, 4, 0x05, 0xB4}, true},
      {"SYN-ACK with the MSS after other options", 0x12, {1, 1, 3, 3, 7, 1, 2, 4, 0x05, 0xB4, 0, 0}, true},
      {"SYN-ACK already offering more", 0x12, {2, 4, 0xFF, 0xFF}, false},
      {"SYN-ACK without MSS", 0x12, {1, 1, 1, 0}, false},
      {"SYN", 0x02, {2, 4, 0x05, 0xB4}, false},
      {"ACK", 0x10, {2, 4, 0x05, 0xB4}, false},
  };
  for (const auto& c : cases) {
    const Bytes before = withTcpChecksum(tcpSegment(c.flags, c.options));
    Bytes after = before;
    EXPECT_EQ(tun2socks::RaiseSynAckMss(after, 8960), c.raised) << c.what;
    EXPECT_EQ(tcpChecksum(after), 0) << c.what;
    if (!c.raised) {
      EXPECT_EQ(after, before) << c.what;
      continue;
    }
    Bytes syn = after;
    syn[33] = 0x02;  // read back as the first segment, which the parser takes
    EXPECT_EQ(tun2socks::ParseTCPSyn(syn)->mss, 8960) << c.what;
  }
}

TEST(Tun2socksSocks5, BuildsTheClientsMessages) {
  EXPECT_EQ(tun2socks::socks5::Greeting(), (Bytes{5, 1, 2}));
  EXPECT_EQ(tun2socks::socks5::AuthRequest("us", "pwd"), (Bytes{1, 2, 'u', 's', 3, 'p', 'w', 'd'}));
  EXPECT_TRUE(tun2socks::socks5::AuthRequest(std::string(256, 'u'), "p").empty());
  EXPECT_EQ(tun2socks::socks5::Request(tun2socks::socks5::kConnect, {0xC6336414, 443}),
            (Bytes{5, 1, 0, 1, 198, 51, 100, 20, 0x01, 0xBB}));
  EXPECT_EQ(tun2socks::socks5::UDPHeader(kServer), (Bytes{0, 0, 0, 1, 1, 1, 1, 1, 0, 53}));
}

TEST(Tun2socksSocks5, ParsesRepliesOfEveryAddressType) {
  using Status = tun2socks::socks5::Reply::Status;
  struct Case {
    const char* what;
    Bytes bytes;
    Status status;
    std::size_t length;
  };
  const std::vector<Case> cases{
      {"IPv4", {5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39}, Status::Done, 10},
      {"IPv4 cut short", {5, 0, 0, 1, 127, 0, 0}, Status::NeedMore, 10},
      {"domain", {5, 0, 0, 3, 2, 'a', 'b', 0, 80}, Status::Done, 9},
      {"domain, length known", {5, 0, 0, 3, 2}, Status::NeedMore, 9},
      {"IPv6", Bytes{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, Status::Done, 22},
      {"first bytes", {5, 0}, Status::NeedMore, 5},
      {"wrong version", {4, 0, 0, 1, 1}, Status::Bad, 0},
      {"unknown address type", {5, 0, 0, 9, 1}, Status::Bad, 0},
  };
  for (const auto& c : cases) {
    const auto reply = tun2socks::socks5::ParseReply(c.bytes);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.length, c.length) << c.what;
  }
  const auto ipv4 = tun2socks::socks5::ParseReply(cases[0].bytes);
  EXPECT_EQ(ipv4.code, 0);
  EXPECT_EQ(ipv4.bound, (Endpoint{0x7F000001, 12345}));
  EXPECT_EQ(tun2socks::socks5::ParseReply(Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}).code, 5) << "refused";
}

TEST(Tun2socksSocks5, ParsesRelayedDatagramsFromIPv4OnlyAndUnfragmented) {
  const Bytes reply{0, 0, 0, 1, 1, 1, 1, 1, 0, 53, 'o', 'k'};
  const auto datagram = tun2socks::socks5::ParseRelayed(reply);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->src, kServer);
  EXPECT_EQ(std::string(datagram->payload.begin(), datagram->payload.end()), "ok");
  Bytes fragment = reply;
  fragment[2] = 1;
  EXPECT_FALSE(tun2socks::socks5::ParseRelayed(fragment));
  EXPECT_FALSE(tun2socks::socks5::ParseRelayed(std::span(reply).first(9)));
}

TEST(Tun2socksSocks5, ParsesTheEnginesProxyURL) {
  const auto proxy = tun2socks::socks5::ParseProxyURL("socks5://user%3A1:p%40ss@127.0.0.1:10808");
  ASSERT_TRUE(proxy) << proxy.error().Message();
  EXPECT_EQ(proxy->user, "user:1");
  EXPECT_EQ(proxy->pass, "p@ss");
  EXPECT_EQ(proxy->server, (Endpoint{0x7F000001, 10808}));
  for (const char* bad : {"http://u:p@127.0.0.1:1", "socks5://127.0.0.1:1", "socks5://u:p@localhost:1",
                          "socks5://u:p@127.0.0.1:0", "socks5://u:p@127.0.0.1:70000", "socks5://u:p%4@127.0.0.1:1"}) {
    const auto result = tun2socks::socks5::ParseProxyURL(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().Message().find(":p"), std::string::npos) << "no credentials in the error: " << bad;
  }
}

}  // namespace
