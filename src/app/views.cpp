/*
 * Turns the view records the page receives into nlohmann::ordered_json, which keeps keys in the
 * order written here instead of sorting them. Each list becomes a JSON array built element by
 * element.
 */
#include "app/views.h"

namespace app {

using nlohmann::ordered_json;

ordered_json ToJSON(const ServersView& view) {
  ordered_json servers = ordered_json::array();
  for (const auto& s : view.Servers) {
    servers.push_back({{"id", s.ID}, {"name", s.Name}, {"host", s.Host}, {"port", s.Port}});
  }
  // With no servers the result still holds "servers": [], never null, because the array is created
  // before the loop.
  return {{"servers", servers}, {"retryAfter", view.RetryAfter}, {"cooldown", view.Cooldown}};
}

ordered_json ToJSON(const ServerChangeOutcome& outcome) {
  return {{"ok", outcome.OK}, {"message", outcome.Message}, {"retryAfter", outcome.RetryAfter}};
}

ordered_json ToJSON(const std::vector<EventRow>& rows) {
  ordered_json list = ordered_json::array();
  for (const auto& r : rows) list.push_back({{"label", r.Label}, {"subtitle", r.Subtitle}, {"time", r.Time}});
  return list;
}

ordered_json ToJSON(const std::vector<DiagnosticStep>& steps) {
  ordered_json list = ordered_json::array();
  for (const auto& s : steps) list.push_back({{"label", s.Label}, {"state", s.State}, {"detail", s.Detail}});
  return list;
}

}  // namespace app
