#pragma once

// The end-to-end network, built inside the test's namespaces (see
// netns/harness.h): the server namespace gets a VLESS server (Debian's
// v2ray) and an HTTPS server with the IP echo and the speed-test file,
// under a CA made for this run; the client namespace gets an engine
// directory with v2ray behind the xray wrapper, the real tun2socks
// (tools/tun2socks) and generated geoip.dat/geosite.dat.
//
//   203.0.113.7:443   VLESS server (plain VLESS over TCP; exits from this address)
//   198.51.100.20:443 HTTPS: /echo, /file, /sent (see servers/https_server.cpp)
//   198.51.100.30     an address nothing should reach while traffic is blocked
//   192.168.77.1:443  HTTPS /echo at a private address (split tunnelling: direct)
//   5.255.255.10:443  HTTPS /echo at an address of geoip:ru (direct as well)
//   the resolvers the connection sets (94.140.14.14, 94.140.15.15, 1.1.1.1,
//   1.0.0.1) answer every A query with the address the query came from

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "sys/process.h"

namespace e2e {

inline constexpr const char* kVlessServerIP = "203.0.113.7";
inline constexpr const char* kWebIP = "198.51.100.20";
inline constexpr const char* kOtherIP = "198.51.100.30";
inline constexpr const char* kPrivateWebIP = "192.168.77.1";
inline constexpr const char* kRuWebIP = "5.255.255.10";

class Network {
 public:
  Network();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const std::string& EngineDir() const { return engineDir_; }
  std::string Link() const;
  std::string CAFile() const;
  std::string FileURL() const;
  // The bytes the HTTPS server wrote for each request of the file so far.
  std::vector<std::uint64_t> FileBytesSent() const;

  void StopVlessServer();
  void StartVlessServer();

  // Runs a program inside the server namespace until it ends; its output.
  static std::string InServer(const std::vector<std::string>& argv);

 private:
  std::shared_ptr<sys::Process> startInServer(const std::vector<std::string>& argv);

  testing_support::TempDir dir_;
  std::string engineDir_;
  std::vector<std::shared_ptr<sys::Process>> web_;
  std::shared_ptr<sys::Process> dns_;
  std::shared_ptr<sys::Process> vless_;
  testing_support::ScopedEnv ca_;
  testing_support::ScopedEnv echo_;
  testing_support::ScopedEnv speed_;
};

// geoip.dat and geosite.dat with the lists the configuration names
// (PRIVATE, RU; CATEGORY-RU, YANDEX, VK, MAILRU), in v2ray's protobuf form.
void WriteGeoData(const std::string& dir);

}  // namespace e2e
