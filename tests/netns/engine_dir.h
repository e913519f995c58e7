#pragma once

// An engine directory holding the fake engine programs, and readers of the
// namespace's network state.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "harness.h"
#include "support/temp_dir.h"

namespace netns {

class EngineDir {
 public:
  EngineDir() {
    symlink(TAVRO_FAKE_XRAY, (dir_ / "xray").c_str());
    symlink(TAVRO_FAKE_TUN2SOCKS, (dir_ / "tun2socks").c_str());
    testing_support::WriteFile(dir_ / "geoip.dat", "");
    testing_support::WriteFile(dir_ / "geosite.dat", "");
  }
  const std::string& Path() const { return dir_.Path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  void XrayMode(const std::string& mode) const { testing_support::WriteFile(dir_ / "fake-xray.mode", mode); }
  void Tun2socksMode(const std::string& mode) const { testing_support::WriteFile(dir_ / "fake-tun2socks.mode", mode); }
  // What a fake recorded at its start ("xray" or "tun2socks"); null when it never started.
  nlohmann::json Seen(const std::string& program) const {
    const std::string path = dir_ / ("fake-" + program + ".seen");
    if (!testing_support::Exists(path)) return nullptr;
    return nlohmann::json::parse(testing_support::ReadFile(path));
  }

 private:
  testing_support::TempDir dir_;
};

// The processes whose working directory is the engine directory: the
// engines started from it that are still running.
inline int EnginesRunning(const EngineDir& engine) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
    if (!error && cwd == engine.Path()) ++count;
  }
  return count;
}

// Waits up to two seconds for a condition that follows a kill.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline bool PidGone(const nlohmann::json& seen) {
  return seen.is_object() && Eventually([&] { return kill(seen["pid"].get<int>(), 0) != 0; });
}

// The routing state that configuration may change, without what belongs to
// the adapter itself (it goes away with the adapter).
inline nlohmann::json NetworkState() {
  const auto withoutAdapter = [](nlohmann::json list) {
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : list) {
      if (entry.value("dev", "") != "tavro0") kept.push_back(entry);
    }
    return kept;
  };
  return {{"routes4", withoutAdapter(IpJson({"-4", "route", "show", "table", "all"}))},
          {"routes6", withoutAdapter(IpJson({"-6", "route", "show"}))},
          {"rules", IpJson({"-4", "rule", "show"})},
          {"resolv", testing_support::ReadFile("/etc/resolv.conf")}};
}

inline bool HasLink(const std::string& name) {
  for (const auto& link : IpJson({"link", "show"})) {
    if (link.value("ifname", "") == name) return true;
  }
  return false;
}

}  // namespace netns
