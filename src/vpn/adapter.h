#pragma once

// Waiting for the TUN adapter that tun2socks makes.

#include <chrono>
#include <stop_token>
#include <string>

#include "sys/process.h"

namespace vpn {

enum class AdapterWait {
  Appeared,      // the interface exists
  ProcessEnded,  // tun2socks ended first
  TimedOut,      // neither within the limit
  Stopped,       // a stop was requested
};

// Waits for the interface to appear (an event, not a poll), for the end of
// the process that is to make it, for a stop, or for the limit, whichever
// comes first.
AdapterWait waitForAdapter(const std::string& iface, std::chrono::milliseconds limit, const sys::Process& tun,
                           std::stop_token stop);

}  // namespace vpn
