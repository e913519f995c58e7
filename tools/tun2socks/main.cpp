// tun2socks: carries the TCP and UDP traffic of a TUN device through a
// SOCKS5 proxy.
//
//   tun2socks -device tun://NAME -proxy socks5://USER:PASS@IPv4:PORT [-mtu N (default 9000)]
//
// It creates the device and relays until killed. When it cannot start, it
// prints one line saying why and exits with status 1.

#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <iostream>
#include <string>

#include "device.h"
#include "relay.h"
#include "socks5.h"

namespace {

int fail(const std::string& why) {
  std::cerr << "fatal: " << why << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device, proxyURL;
  // Every TCP flow ends here, so the device's MTU is never a path's MTU:
  // a large one lets segments cross the device in few, large packets.
  int mtu = 9000;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag.rfind("--", 0) == 0) flag.erase(0, 1);
    if (i + 1 >= argc) return fail("flag needs a value: " + flag);
    const std::string value = argv[++i];
    if (flag == "-device") {
      device = value;
    } else if (flag == "-proxy") {
      proxyURL = value;
    } else if (flag == "-mtu") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mtu);
      if (ec != std::errc() || end != value.data() + value.size() || mtu < 576 || mtu > 65535) {
        return fail("invalid mtu " + value);
      }
    } else {
      return fail("unknown flag " + flag);
    }
  }
  const std::string scheme = "tun://";
  if (device.rfind(scheme, 0) != 0) return fail("unsupported device \"" + device + "\" (want tun://NAME)");
  const std::string name = device.substr(scheme.size());
  auto proxy = tun2socks::socks5::ParseProxyURL(proxyURL);
  if (!proxy) return fail(proxy.error().Message());

  auto tun = tun2socks::OpenTun(name, mtu);
  if (!tun) return fail(tun.error().Message());
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a socket (two for a UDP association): take all the
  // descriptors the system allows, not the usual soft limit of 1024.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  const auto& server = proxy->server;
  std::cerr << "tun2socks: " << name << " (mtu " << mtu << ") through " << (server.ip >> 24) << '.'
            << (server.ip >> 16 & 0xFF) << '.' << (server.ip >> 8 & 0xFF) << '.' << (server.ip & 0xFF) << ':'
            << server.port << std::endl;
  tun2socks::Relay relay(*tun, mtu, std::move(*proxy));
  return fail(relay.Run());
}
