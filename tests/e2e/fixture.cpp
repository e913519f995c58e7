/*
 * Builds and tears down the end-to-end network. The constructor puts every served address on the
 * server namespace's loopback and makes a CA. It then starts the HTTPS servers and the DNS
 * responder, waiting for each to print "listening". Next it fills the engine directory with the
 * xray wrapper, a tun2socks symlink and generated geo data, and finally writes the VLESS server's
 * config and starts it. Server processes run through ip netns exec, and the destructor kills and
 * reaps each one, then removes the addresses, ignoring failures. The geo data is protobuf encoded
 * by hand with the small varint, field and number helpers.
 */
#include "fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "harness.h"
#include "support/test_ca.h"
#include "sys/net.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Every address the server namespace answers at; the resolvers are those a
// connection sets, with and without the ad filter.
constexpr const char* kServedIPs[] = {kVlessServerIP, kWebIP,         kOtherIP,  kPrivateWebIP, kRuWebIP,
                                      "94.140.14.14", "94.140.15.15", "1.1.1.1", "1.0.0.1"};

// Shared by the server's config and Link(), so the client's id matches the server's only client.
constexpr const char* kUUID = "8b5c2c2e-3b7e-4c0a-9d8e-2f1a6b7c9d01";

// Protobuf wire format: enough for the two lists.
std::string varint(std::uint64_t v) {
  // Emits 7 bits per byte, lowest first, and sets the high bit while more bytes follow. 300 gives
  // 0xAC 0x02; 0 still gives one byte, 0x00, thanks to the do-while.
  std::string out;
  do {
    auto byte = static_cast<char>(v & 0x7F);
    v >>= 7;
    if (v != 0) byte = static_cast<char>(byte | 0x80);
    out += byte;
  } while (v != 0);
  return out;
}
std::string field(int number, const std::string& bytes) {  // length-delimited
  // The tag is the field number shifted left by 3 with wire type 2, followed by the length.
  // field(1, "RU") gives 0x0A 0x02 'R' 'U'.
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(bytes.size()) + bytes;
}
std::string number(int fieldNumber, std::uint64_t value) {
  // Wire type 0, so the tag is just the shifted number: number(2, 8) gives 0x10 0x08.
  return varint(static_cast<std::uint64_t>(fieldNumber) << 3) + varint(value);
}

std::string cidr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix) {
  // The four address bytes go raw as field 1 and the prefix length as a varint field 2.
  const std::string ip{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
  return field(1, ip) + number(2, static_cast<std::uint64_t>(prefix));
}

// Polls every 10 ms and checks once more after the deadline, so a condition that becomes true at
// the last moment still counts.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

}  // namespace

void WriteGeoData(const std::string& dir) {
  // Each top-level field 1 is one list: a code in field 1 and one CIDR entry per field 2.
  const std::string geoip =
      field(1, field(1, "PRIVATE") + field(2, cidr(10, 0, 0, 0, 8)) + field(2, cidr(172, 16, 0, 0, 12)) +
                   field(2, cidr(192, 168, 0, 0, 16)) + field(2, cidr(127, 0, 0, 0, 8))) +
      field(1, field(1, "RU") + field(2, cidr(5, 255, 255, 0, 24)));
  // One list per call: the code in field 1 and a single domain entry in field 2, whose field 1 is
  // the number 2 and field 2 the domain.
  const auto site = [](const std::string& code, const std::string& domain) {
    return field(1, field(1, code) + field(2, number(1, 2) + field(2, domain)));
  };
  const std::string geosite = site("CATEGORY-RU", "example.ru") + site("YANDEX", "yandex.ru") + site("VK", "vk.com") +
                              site("MAILRU", "mail.ru");
  testing_support::WriteFile(dir + "/geoip.dat", geoip);
  testing_support::WriteFile(dir + "/geosite.dat", geosite);
}

std::string Network::InServer(const std::vector<std::string>& argv) {
  std::vector<std::string> command{"ip", "netns", "exec", netns::ServerNamespace()};
  command.insert(command.end(), argv.begin(), argv.end());
  return netns::Run(command);
}

// Returns without waiting for the program; a failure to start becomes a runtime_error.
std::shared_ptr<sys::Process> Network::startInServer(const std::vector<std::string>& argv) {
  std::vector<std::string> args{"netns", "exec", netns::ServerNamespace()};
  args.insert(args.end(), argv.begin(), argv.end());
  auto proc = sys::Process::Start({.program = "ip", .args = args});
  if (!proc) throw std::runtime_error(proc.error().Message());
  return *proc;
}

// The environment entries point the controller at this run's CA file, echo URL and file URL.
Network::Network()
    : engineDir_(dir_ / "engine"),
      ca_("TAVRO_CA_FILE", dir_ / "ca.pem"),
      echo_("TAVRO_IP_ECHO_URL", std::string("https://") + kWebIP + "/echo"),
      speed_("TAVRO_SPEEDTEST_URL", FileURL()) {
  const std::string server = netns::ServerNamespace();
  for (const char* ip : kServedIPs) {
    // "replace" succeeds even if the address is already present, where "add" would fail.
    netns::Run({"ip", "-n", server, "address", "replace", std::string(ip) + "/32", "dev", "lo"});
  }
  // Addresses in the server namespace route back to the client's network.
  const testing_support::TestCA ca =
      testing_support::MakeTestCA(dir_.Path(), {kWebIP, kPrivateWebIP, kRuWebIP, "127.0.0.1"});

  for (const char* ip : {kWebIP, kPrivateWebIP, kRuWebIP}) {
    auto web = startInServer({TAVRO_HTTPS_SERVER, ip, "443", ca.certFile, ca.keyFile});
    // The wait also ends when the server exits, so the Done() check afterwards turns an early exit
    // into an error.
    if (!waitFor([&] { return web->Output().find("listening") != std::string::npos || web->Done(); }, 5s) ||
        web->Done()) {
      throw std::runtime_error("https server did not start: " + web->Output());
    }
    web_.push_back(std::move(web));
  }
  dns_ = startInServer({"python3", TAVRO_DNS_RESPONDER});
  if (!waitFor([&] { return dns_->Output().find("listening") != std::string::npos || dns_->Done(); }, 5s) ||
      dns_->Done()) {
    throw std::runtime_error("DNS responder did not start: " + dns_->Output());
  }

  ::mkdir(engineDir_.c_str(), 0755);
  // The wrapper is copied and made executable, while tun2socks is only symlinked.
  testing_support::WriteFile(engineDir_ + "/xray", testing_support::ReadFile(TAVRO_XRAY_WRAPPER));
  ::chmod((engineDir_ + "/xray").c_str(), 0755);
  ::symlink(TAVRO_TUN2SOCKS, (engineDir_ + "/tun2socks").c_str());
  WriteGeoData(engineDir_);

  // Plain VLESS on port 443 with one client; the freedom outbound sends from the server's own
  // address, which is why the echo reports kVlessServerIP.
  testing_support::WriteFile(dir_ / "vless-server.json",
                             std::string(R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":")") + kVlessServerIP +
                                 R"(","port":443,"protocol":"vless","settings":{"clients":[{"id":")" + kUUID +
                                 R"("}],"decryption":"none"},"streamSettings":{"network":"tcp"}}],)" +
                                 R"("outbounds":[{"protocol":"freedom","sendThrough":")" + kVlessServerIP + R"("}]})");
  // Started last, so every other part of the network is in place before it accepts connections.
  StartVlessServer();
}

Network::~Network() {
  // Null entries are skipped; Kill's result is ignored, and Wait reaps each process.
  std::vector<std::shared_ptr<sys::Process>> all = web_;
  all.push_back(vless_);
  all.push_back(dns_);
  for (const auto& proc : all) {
    if (proc) {
      (void)proc->Kill();
      proc->Wait();
    }
  }
  for (const char* ip : kServedIPs) {
    // Each address is removed in its own try, so one failure does not skip the rest.
    try {
      netns::Run({"ip", "-n", netns::ServerNamespace(), "address", "del", std::string(ip) + "/32", "dev", "lo"});
    } catch (const std::exception&) {
    }
  }
}

std::string Network::Link() const {
  // Plain TCP with no security, matching the server's config.
  return std::string("vless://") + kUUID + "@" + kVlessServerIP + ":443?type=tcp&security=none&encryption=none#E2E";
}

std::string Network::CAFile() const { return dir_ / "ca.pem"; }

std::string Network::FileURL() const { return std::string("https://") + kWebIP + "/file"; }

std::vector<std::uint64_t> Network::FileBytesSent() const {
  // Asked inside the server namespace: the client's traffic may be in the tunnel.
  const std::string sent =
      InServer({"curl", "-sS", "--fail", "--cacert", CAFile(), std::string("https://") + kWebIP + "/sent"});
  // The server answers with a JSON array of byte counts, one per request of the file.
  return nlohmann::json::parse(sent).get<std::vector<std::uint64_t>>();
}

void Network::StopVlessServer() {
  (void)vless_->Kill();
  // Waiting ensures the server has exited before the test goes on.
  vless_->Wait();
}

void Network::StartVlessServer() {
  vless_ = startInServer({"v2ray", "-config", dir_ / "vless-server.json"});
  // The server is ready once a TCP probe to port 443 succeeds; each probe has 100 ms, and the
  // whole wait has 5 s.
  if (!waitFor([] { return sys::ProbeTCP(kVlessServerIP, 443, 100ms).has_value(); }, 5s)) {
    throw std::runtime_error("VLESS server did not start: " + vless_->Output());
  }
}

}  // namespace e2e
