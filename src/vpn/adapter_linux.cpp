// Linux: the interface's appearance is seen on a route netlink socket.

#include "vpn/adapter.h"

namespace vpn {

// Placeholder until the netlink wait lands: waits out the limit.
AdapterWait waitForAdapter(const std::string&, std::chrono::milliseconds limit, const sys::Process& tun,
                           std::stop_token stop) {
  if (tun.WaitFor(limit)) return AdapterWait::ProcessEnded;
  return stop.stop_requested() ? AdapterWait::Stopped : AdapterWait::TimedOut;
}

}  // namespace vpn
