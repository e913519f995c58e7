#pragma once

// The two outside programs that carry the traffic, as the controller starts
// them. Both lie in the engine directory with the engine's address and
// domain lists.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vpn {

inline constexpr std::string_view kXrayExe = "xray";
inline constexpr std::string_view kTun2socksExe = "tun2socks";
inline constexpr std::string_view kGeoIPFile = "geoip.dat";
inline constexpr std::string_view kGeoSiteFile = "geosite.dat";
inline constexpr std::string_view kConfigFile = "config.gen.json";
inline constexpr std::string_view kTunDevice = "tavro0";

// Everything that must be present in the engine directory before a connection.
inline constexpr std::array<std::string_view, 4> kEngineFiles = {kXrayExe, kTun2socksExe, kGeoIPFile, kGeoSiteFile};

// xray run -config <path>
std::vector<std::string> xrayArgs(const std::string& configPath);

// The service's environment plus XRAY_LOCATION_ASSET=<engine dir>, where the
// engine finds geoip.dat and geosite.dat.
std::vector<std::string> xrayEnv(const std::vector<std::string>& environment, const std::string& engineDir);

// tun2socks -device tun://tavro0 -proxy socks5://user:pass@127.0.0.1:port
std::vector<std::string> tun2socksArgs(const std::string& proxyURL);

}  // namespace vpn
