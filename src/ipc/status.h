#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace ipc {

enum class ConnState { Disconnected, Connecting, Connected, Error };

// "disconnected", "connecting", "connected", "error"
std::string_view StateText(ConnState state);
std::optional<ConnState> ParseConnState(std::string_view text);

// The tunnel status as the controller publishes it.
struct Status {
  ConnState State = ConnState::Disconnected;
  std::string ServerName;
  std::string Message;  // user-facing explanation (Russian)
  std::string ExitIP;
  std::optional<bool> InternetOK;  // none: not probed since the last state change
  double DownSpeedKbps = 0;
  double UpSpeedKbps = 0;
  bool SplitTunnel = false;
  std::string SplitTunnelError;
  bool KillSwitchEnabled = false;
  bool KillSwitchHold = false;
  bool AdBlockEnabled = false;

  bool operator==(const Status&) const = default;
};

// The JSON object: members in declaration order, "internetOk" null when
// unknown, "splitTunnelError" left out when empty.
nlohmann::ordered_json StatusToJSON(const Status& status);
// The compact JSON text of StatusToJSON.
std::string StatusJSON(const Status& status);

void AppendValue(std::string& out, ConnState state, base::Verb verb);

void DescribeFields(const Status& status, base::FieldWriter& w);

// A newer version of the program, as the update check finds it, the service
// keeps it and the page shows it.
struct UpdateInfo {
  std::string Version;
  std::string InstallerURL;  // always on the host that served the version file
  std::string Changelog;
  bool Mandatory = false;      // the running version is below the minimum supported one
  std::int64_t SizeBytes = 0;  // 0 when the host declared no size

  bool operator==(const UpdateInfo&) const = default;
};

}  // namespace ipc
