#include "vpn/engine.h"

namespace vpn {

std::vector<std::string> xrayArgs(const std::string& configPath) { return {"run", "-config", configPath}; }

std::vector<std::string> xrayEnv(const std::vector<std::string>& environment, const std::string& engineDir) {
  std::vector<std::string> env = environment;
  env.push_back("XRAY_LOCATION_ASSET=" + engineDir);
  return env;
}

std::vector<std::string> tun2socksArgs(const std::string& proxyURL) {
  return {"-device", "tun://" + std::string(kTunDevice), "-proxy", proxyURL};
}

}  // namespace vpn
