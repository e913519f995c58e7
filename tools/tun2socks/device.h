#pragma once

#include <string>

#include "base/error.h"

namespace tun2socks {

// Creates the TUN device NAME (IFF_TUN | IFF_NO_PI, non-blocking) and sets its
// MTU; the descriptor. The errors read "open /dev/net/tun: …",
// "create tun NAME: …" and "set mtu of NAME: …".
base::Result<int> OpenTun(const std::string& name, int mtu);

}  // namespace tun2socks
