/*
 * Converts ConnState to and from its text and Status to JSON or to a field-by-field description
 * for base formatting. ParseConnState walks the same four states StateText names, so the two stay
 * in step. StatusToJSON writes members in a fixed order, passes speeds through number so whole
 * values come out as integers, and writes null for an unknown internet check.
 */
#include "ipc/status.h"

#include <cmath>
#include <cstdint>

#include "base/json.h"

namespace ipc {
namespace {

// Whole numbers are written without a fraction ("0", not "0.0").
nlohmann::ordered_json number(double value) {
  // 12.0 becomes 12 while 12.5 stays fractional; isfinite keeps infinity, whose trunc equals
  // itself, from being cast to int64, and the bound keeps the cast in range.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

}  // namespace

std::string_view StateText(ConnState state) {
  switch (state) {
    case ConnState::Disconnected: return "disconnected";
    case ConnState::Connecting: return "connecting";
    case ConnState::Connected: return "connected";
    case ConnState::Error: return "error";
  }
  // Reached only for a value outside the four enumerators, which is shown as disconnected.
  return "disconnected";
}

std::optional<ConnState> ParseConnState(std::string_view text) {
  // Any other text, including a different letter case, gives none.
  for (const ConnState s : {ConnState::Disconnected, ConnState::Connecting, ConnState::Connected, ConnState::Error}) {
    if (StateText(s) == text) return s;
  }
  return std::nullopt;
}

nlohmann::ordered_json StatusToJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["state"] = StateText(s.State);
  j["serverName"] = s.ServerName;
  j["message"] = s.Message;
  j["exitIp"] = s.ExitIP;
  // Null tells "not probed" apart from false.
  j["internetOk"] = s.InternetOK ? nlohmann::ordered_json(*s.InternetOK) : nlohmann::ordered_json(nullptr);
  j["downSpeedKbps"] = number(s.DownSpeedKbps);
  j["upSpeedKbps"] = number(s.UpSpeedKbps);
  j["splitTunnel"] = s.SplitTunnel;
  // Omitted when empty; decoding reads a missing member as empty.
  if (!s.SplitTunnelError.empty()) j["splitTunnelError"] = s.SplitTunnelError;
  j["killSwitchEnabled"] = s.KillSwitchEnabled;
  j["killSwitchHold"] = s.KillSwitchHold;
  j["adBlockEnabled"] = s.AdBlockEnabled;
  return j;
}

std::string StatusJSON(const Status& status) { return base::Marshal(StatusToJSON(status)); }

// Formatted output shows a state as its text, whatever the verb.
void AppendValue(std::string& out, ConnState state, base::Verb) { out += StateText(state); }

void DescribeFields(const Status& s, base::FieldWriter& w) {
  w("State", s.State)("ServerName", s.ServerName)("Message", s.Message)("ExitIP", s.ExitIP)("InternetOK", s.InternetOK);
  w("DownSpeedKbps", s.DownSpeedKbps)("UpSpeedKbps", s.UpSpeedKbps)("SplitTunnel", s.SplitTunnel);
  w("SplitTunnelError", s.SplitTunnelError)("KillSwitchEnabled", s.KillSwitchEnabled);
  w("KillSwitchHold", s.KillSwitchHold)("AdBlockEnabled", s.AdBlockEnabled);
}

}  // namespace ipc
