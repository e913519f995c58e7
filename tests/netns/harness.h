#pragma once

// Tests that change routes and DNS run inside network namespaces made for
// one test process: a "client" namespace where the code under test runs,
// joined by a veth pair to a "server" namespace that plays the gateway.
//
//   client: phys0 10.77.0.2/24, default via 10.77.0.1, its own resolv.conf and hosts
//   server: gw0   10.77.0.1/24
//
// Main() builds the namespaces, runs this same program inside the client
// namespace (with a private mount namespace, so /etc/resolv.conf there is
// the test's own), removes everything afterwards and checks that the host's
// /etc/resolv.conf did not change. Without root it runs the tests in place,
// where they skip (or fail under TAVRO_REQUIRE_PRIVILEGED=1).

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace netns {

inline constexpr const char* kGateway = "10.77.0.1";
inline constexpr const char* kLocal = "10.77.0.2";
inline constexpr const char* kPhysical = "phys0";
// A name that only the client namespace's hosts file knows.
inline constexpr const char* kHostileName = "--help";
inline constexpr const char* kHostileNameIP = "203.0.113.9";

// Runs `run` (the test or benchmark runner) inside the namespaces when it
// can make them, else in place.
int Main(int argc, char** argv, int (*run)(int, char**));

// True inside the client namespace.
bool Inside();
// The namespace names (empty outside).
std::string ClientNamespace();
std::string ServerNamespace();

// Runs a command and returns its standard output; throws on failure.
std::string Run(const std::vector<std::string>& argv);
// `ip -j <args>` parsed.
nlohmann::json IpJson(const std::vector<std::string>& args);

}  // namespace netns

// Skips (or fails under TAVRO_REQUIRE_PRIVILEGED=1) outside the namespaces.
#define TAVRO_REQUIRE_NETNS()                                                                      \
  do {                                                                                             \
    if (!::netns::Inside()) TAVRO_SKIP_UNLESS_PRIVILEGED("needs root to make network namespaces"); \
  } while (0)
