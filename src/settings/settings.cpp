/*
 * Each setting reads its environment variable and falls back to the built-in value when the
 * variable is unset or empty.
 */
#include "settings/settings.h"

#include "base/strings.h"
#include "sys/fs.h"

namespace settings {
namespace {

std::string stringSetting(const char* variable, const char* builtIn) {
  std::string value = sys::GetEnv(variable);
  return value.empty() ? std::string(builtIn) : value;
}

// Reads a comma-separated list, trimming each item and dropping empty ones: "a, ,b" gives {"a",
// "b"}. A value made only of commas and spaces gives an empty list rather than the built-in one.
std::vector<std::string> listSetting(const char* variable, std::vector<std::string> builtIn) {
  const std::string value = sys::GetEnv(variable);
  if (value.empty()) return builtIn;
  std::vector<std::string> list;
  for (const std::string_view item : base::Split(value, ",")) {
    if (const auto trimmed = base::TrimSpace(item); !trimmed.empty()) list.emplace_back(trimmed);
  }
  return list;
}

}  // namespace

std::vector<std::string> APIBaseURLs() {
  return listSetting("TAVRO_API_BASE_URLS",
                     {"https://api.tavrovpn.com/", "https://api.tavrovpn.net/", "https://api.tavro.app/"});
}

std::vector<std::string> VersionURLs() {
  return listSetting("TAVRO_VERSION_URLS",
                     {"https://dl.tavrovpn.com/app/version-pc.json", "https://dl.tavro.app/app/version-pc.json"});
}

std::string BotLink() { return stringSetting("TAVRO_BOT_LINK", "https://t.me/TavroVPNBot"); }

std::string IPEchoURL() { return stringSetting("TAVRO_IP_ECHO_URL", "https://api.ipify.org/"); }

std::string SpeedTestURL() { return stringSetting("TAVRO_SPEEDTEST_URL", "https://proof.ovh.net/files/100Mb.dat"); }

std::string ShareBaseURL() { return stringSetting("TAVRO_SHARE_BASE_URL", "https://t.me/"); }

// This is the only setting without a built-in value: when the variable is unset there is no extra
// CA bundle.
std::string CAFile() { return sys::GetEnv("TAVRO_CA_FILE"); }

}  // namespace settings
