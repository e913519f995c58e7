#pragma once

// Records App hands to the page for the servers, history and diagnostics
// screens, with their JSON forms.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/records.h"

namespace app {

struct ServersView {
  std::vector<api::ServerItem> Servers;
  std::int64_t RetryAfter = 0;  // seconds until a change is allowed again
  std::int64_t Cooldown = 0;    // the whole pause after a change
};

// A refusal for the cooldown is an outcome (OK false), not an error.
struct ServerChangeOutcome {
  bool OK = false;
  std::string Message;
  std::int64_t RetryAfter = 0;
};

struct EventRow {
  std::string Label;
  std::string Subtitle;  // the local entry's message; empty for backend rows
  std::string Time;      // "14.02 09:05"
};

struct DiagnosticStep {
  std::string Label;
  std::string State;  // "ok" or "fail"
  std::string Detail;
};

// A server time (2025-02-14T06:05:00.5Z, in UTC) as local "day.month
// hours:minutes"; the text unchanged when it has another form.
std::string formatEventTime(const std::string& stamp);
// Milliseconds since the epoch as local "day.month hours:minutes".
std::string formatLocalMillis(std::int64_t millis);

nlohmann::ordered_json ToJSON(const ServersView& view);
nlohmann::ordered_json ToJSON(const ServerChangeOutcome& outcome);
nlohmann::ordered_json ToJSON(const std::vector<EventRow>& rows);
nlohmann::ordered_json ToJSON(const std::vector<DiagnosticStep>& steps);

}  // namespace app
