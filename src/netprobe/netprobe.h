#pragma once

// Latency probes of the servers screen. Every IPv4 probe leaves through the
// physical interface: it is bound to the local address whose traffic the
// split-tunnel rules send direct, so the figure is the real latency to the
// server whether the tunnel is up or not.

#include <chrono>
#include <optional>
#include <string>

namespace netprobe {

// The round trip of one ICMP echo to an IPv4 address (an IPv4-mapped IPv6
// address counts as IPv4) in whole milliseconds, or -1: no answer within
// the time-out, not an IPv4 address, or no ICMP socket allowed.
int PingICMP(const std::string& address, int timeoutMillis);

// The time one TCP connection to address:port (an IPv4 or IPv6 literal)
// takes to open, in whole milliseconds (rounded down), or -1. A port outside
// 1–65535 gives -1 without any attempt.
int ConnectTime(const std::string& address, long long port, std::chrono::milliseconds timeout);

// The address the probes bind to: the preferred source (else the first IPv4
// address of the device) of the main table's default route with the
// smallest metric that does not lead into the tunnel's adapter. None when
// there is no such route; the probes are then not bound. Read anew on every
// call, so it follows changes of the network.
std::optional<std::string> DirectSource();

}  // namespace netprobe
