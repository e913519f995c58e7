#include "netprobe/netprobe.h"

namespace netprobe {

int PingICMP(const std::string&, int) { return -1; }

int ConnectTime(const std::string&, long long, std::chrono::milliseconds) { return -1; }

}  // namespace netprobe
