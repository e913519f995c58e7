/*
 * Maps each method name the page may call to a handler in one static table, and runs the handler
 * that matches. Call looks the name up and passes the arguments on, with an empty list when they
 * are not a JSON array. A handler reads its positional arguments through Args and calls App. It
 * then turns the outcome into JSON: null through none, the plain value through value, and lists
 * and objects through the converters below. MethodNames returns the table's keys, which std::map
 * keeps sorted by name, so their order stays the same from run to run.
 */
#include "app/methods.h"

#include <functional>
#include <map>

#include "base/format.h"

namespace app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Handler = std::function<base::Result<ordered_json>(App&, const json&)>;

// The arguments of one call, read by position.
class Args {
 public:
  // Args keeps a reference to the list, so it must not outlive the json it was built from; each
  // handler builds it inside its own call.
  Args(const json& list, std::string_view method) : list_(list), method_(method) {}
  // A number or null at the position is not converted to text: for ["a", 5], text(1) fails.
  base::Result<std::string> text(std::size_t i) const {
    if (i >= list_.size() || !list_[i].is_string()) return base::Fail(bad());
    return list_[i].get<std::string>();
  }
  // Reads positions 0 and 1, as Login, Register, ResetPassword and LinkEmail expect.
  base::Result<std::pair<std::string, std::string>> twoTexts() const { return twoTextsFrom(0); }
  // Both positions are read before either is checked; any failure gives the same method-named
  // error.
  base::Result<std::pair<std::string, std::string>> twoTextsFrom(std::size_t i) const {
    auto first = text(i);
    auto second = text(i + 1);
    if (!first || !second) return base::Fail(bad());
    return std::pair(std::move(*first), std::move(*second));
  }
  // Only JSON true and false pass; 0, 1 or "true" fail.
  base::Result<bool> flag(std::size_t i) const {
    if (i >= list_.size() || !list_[i].is_boolean()) return base::Fail(bad());
    return list_[i].get<bool>();
  }
  // Floating-point numbers such as 3.0 fail here, even when their value is whole.
  base::Result<std::int64_t> integer(std::size_t i) const {
    if (i >= list_.size() || !list_[i].is_number_integer()) return base::Fail(bad());
    return list_[i].get<std::int64_t>();
  }

 private:
  // The one error text for every bad argument names the method, so the page learns which call was
  // malformed.
  std::string bad() const { return base::Sprintf("неверные аргументы метода %s", method_); }
  // A reference, not a copy: see the constructor's lifetime rule.
  const json& list_;
  // Every handler passes a string literal, so the view stays valid.
  std::string_view method_;
};

// Used for App methods that return an empty Result: success becomes JSON null and a failure passes
// its error text on unchanged.
base::Result<ordered_json> none(const base::Result<>& outcome) {
  if (!outcome) return base::Fail(outcome.error());
  return ordered_json(nullptr);
}

// Used for App methods that return a value: on success that value is converted to JSON, so T must
// be a type nlohmann can serialize.
template <class T>
base::Result<ordered_json> value(const base::Result<T>& outcome) {
  if (!outcome) return base::Fail(outcome.error());
  return ordered_json(*outcome);
}

// Devices with the backend's own field names.
ordered_json devicesJSON(const std::vector<api::DeviceItem>& devices) {
  // Starts as an explicit array so that no devices gives [] and not null, which a
  // default-constructed ordered_json would be.
  ordered_json list = ordered_json::array();
  for (const auto& d : devices) {
    // ordered_json keeps the keys in this written order within each object.
    list.push_back({{"id", d.ID},
                    {"label", d.Label},
                    {"platform", d.Platform},
                    {"device_model", d.DeviceModel},
                    {"system_version", d.SystemVersion},
                    {"app_version", d.AppVersion},
                    {"created_at", d.CreatedAt},
                    {"last_used_at", d.LastUsedAt},
                    {"current", d.Current}});
  }
  return list;
}

// Chat messages with the backend's own field names.
ordered_json messagesJSON(const std::vector<api::SupportMessageItem>& messages) {
  // An explicit array again, so an empty chat gives [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& m : messages) {
    list.push_back({{"id", m.ID},
                    {"direction", m.Direction},
                    {"text", m.Text},
                    {"file_kind", m.FileKind},
                    {"file_name", m.FileName},
                    {"created_at", m.CreatedAt}});
  }
  return list;
}

// A newer version as the update dialog reads it; null when there is none.
ordered_json updateJSON(const std::optional<update::Info>& info) {
  // No update gives JSON null rather than an empty object.
  if (!info) return nullptr;
  // camelCase keys here, unlike the backend-named fields of the device and message lists.
  return {{"version", info->Version},
          {"installerUrl", info->InstallerURL},
          {"changelog", info->Changelog},
          {"mandatory", info->Mandatory},
          {"sizeBytes", info->SizeBytes}};
}

// Built once on first use, as a function-local static. std::less<> lets find take the string_view
// method name without building a std::string.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"IsLinked", [](App& a, const json&) -> base::Result<ordered_json> { return a.IsLinked(); }},
      {"Logout",
       [](App& a, const json&) {
         // Logout returns nothing the page can see, so the result is always null.
         a.Logout();
         return base::Result<ordered_json>(nullptr);
       }},
      {"OpenBotForCode",
       [](App& a, const json&) {
         a.OpenBotForCode();
         return base::Result<ordered_json>(nullptr);
       }},
      {"AuthByCode",
       [](App& a, const json& j) {
         // The code comes from position 0, and AuthByCode's value becomes the result.
         const Args args(j, "AuthByCode");
         return args.text(0).and_then([&](const std::string& code) { return value(a.AuthByCode(code)); });
       }},
      {"Login",
       [](App& a, const json& j) {
         // Email or login at position 0 and password at position 1; success gives null.
         return Args(j, "Login").twoTexts().and_then([&](const auto& p) { return none(a.Login(p.first, p.second)); });
       }},
      {"Register",
       [](App& a, const json& j) {
         return Args(j, "Register").twoTexts().and_then([&](const auto& p) {
           return value(a.Register(p.first, p.second));
         });
       }},
      {"ForgotPassword",
       [](App& a, const json& j) {
         // Whatever ForgotPassword does, the page gets null once the text argument has been read.
         return Args(j, "ForgotPassword").text(0).and_then([&](const std::string& email) {
           a.ForgotPassword(email);
           return base::Result<ordered_json>(nullptr);
         });
       }},
      {"ResetPassword",
       [](App& a, const json& j) {
         return Args(j, "ResetPassword").twoTexts().and_then([&](const auto& p) {
           return none(a.ResetPassword(p.first, p.second));
         });
       }},
      {"HandleDeepLinkCode",
       [](App& a, const json& j) {
         // As with ForgotPassword, the result is null whenever position 0 holds text.
         return Args(j, "HandleDeepLinkCode").text(0).and_then([&](const std::string& code) {
           a.HandleDeepLinkCode(code);
           return base::Result<ordered_json>(nullptr);
         });
       }},
      {"LinkTelegram",
       [](App& a, const json& j) {
         // Success gives null; a failure from LinkTelegram passes its error text on.
         return Args(j, "LinkTelegram").text(0).and_then([&](const std::string& code) {
           return none(a.LinkTelegram(code));
         });
       }},
      {"LinkEmail",
       [](App& a, const json& j) {
         // Two texts, handled the same way as Login.
         return Args(j, "LinkEmail").twoTexts().and_then([&](const auto& p) {
           return none(a.LinkEmail(p.first, p.second));
         });
       }},
      {"ResendEmailVerification", [](App& a, const json&) { return none(a.ResendEmailVerification()); }},
      {"CancelEmailLink", [](App& a, const json&) { return none(a.CancelEmailLink()); }},
      {"IsOnboardingSeen", [](App& a, const json&) -> base::Result<ordered_json> { return a.IsOnboardingSeen(); }},
      {"MarkOnboardingSeen",
       [](App& a, const json&) {
         // Always null; the page re-reads IsOnboardingSeen if it needs the flag.
         a.MarkOnboardingSeen();
         return base::Result<ordered_json>(nullptr);
       }},
      {"Connect", [](App& a, const json&) { return none(a.Connect()); }},
      {"Disconnect",
       [](App& a, const json&) {
         // Disconnect reports nothing back, so the page reads the state through GetVpnStatus.
         a.Disconnect();
         return base::Result<ordered_json>(nullptr);
       }},
      {"ToggleFromTray",
       [](App& a, const json&) {
         // Always null, like Disconnect.
         a.ToggleFromTray();
         return base::Result<ordered_json>(nullptr);
       }},
      {"ForceRefreshConfig", [](App& a, const json&) { return none(a.ForceRefreshConfig()); }},
      {"GetVpnStatus",
       [](App& a, const json&) -> base::Result<ordered_json> { return ipc::StatusToJSON(a.GetVpnStatus()); }},
      {"SetAdBlock",
       [](App& a, const json& j) {
         // The one argument must be a JSON boolean, as in the other setters that follow.
         return Args(j, "SetAdBlock").flag(0).and_then([&](bool on) { return none(a.SetAdBlock(on)); });
       }},
      {"SetKillSwitch",
       [](App& a, const json& j) {
         // Same shape as SetAdBlock.
         return Args(j, "SetKillSwitch").flag(0).and_then([&](bool on) { return none(a.SetKillSwitch(on)); });
       }},
      {"IsLoggingEnabled", [](App& a, const json&) -> base::Result<ordered_json> { return a.IsLoggingEnabled(); }},
      {"SetLoggingEnabled",
       [](App& a, const json& j) {
         // Same shape as SetAdBlock.
         return Args(j, "SetLoggingEnabled").flag(0).and_then([&](bool on) { return none(a.SetLoggingEnabled(on)); });
       }},
      {"SpeedTest", [](App& a, const json&) { return value(a.SpeedTest()); }},
      {"IsServiceReady", [](App& a, const json&) -> base::Result<ordered_json> { return a.IsServiceReady(); }},
      {"IsServiceInstalled", [](App& a, const json&) -> base::Result<ordered_json> { return a.IsServiceInstalled(); }},
      {"InstallService", [](App& a, const json&) { return none(a.InstallService()); }},
      {"GetSubscription",
       [](App& a, const json&) {
         // transform converts only a successful view; an error passes through unchanged.
         return a.GetSubscription().transform([](const data::SubscriptionView& v) { return data::ToJSON(v); });
       }},
      {"GetReferralLink", [](App& a, const json&) { return value(a.GetReferralLink()); }},
      {"OpenTelegramShare",
       [](App& a, const json& j) {
         return Args(j, "OpenTelegramShare").text(0).and_then([&](const std::string& link) {
           // Opening the share link reports nothing back, so the result is null.
           a.OpenTelegramShare(link);
           return base::Result<ordered_json>(nullptr);
         });
       }},
      {"GetDevices", [](App& a, const json&) { return a.GetDevices().transform(devicesJSON); }},
      {"RevokeDevice",
       [](App& a, const json& j) {
         // The device id must be a JSON integer; "12" as text fails.
         return Args(j, "RevokeDevice").integer(0).and_then([&](std::int64_t id) { return none(a.RevokeDevice(id)); });
       }},
      {"RevokeOtherDevices", [](App& a, const json&) { return none(a.RevokeOtherDevices()); }},
      {"RequestTrial", [](App& a, const json&) { return none(a.RequestTrial()); }},
      {"ApplyPromo",
       [](App& a, const json& j) {
         // The promo code is text at position 0; ApplyPromo's value becomes the result.
         return Args(j, "ApplyPromo").text(0).and_then([&](const std::string& code) {
           return value(a.ApplyPromo(code));
         });
       }},
      {"OpenBotForChangeServer",
       [](App& a, const json&) {
         // Always null: the bot is opened and nothing comes back.
         a.OpenBotForChangeServer();
         return base::Result<ordered_json>(nullptr);
       }},
      {"OpenBotForBuyOrExtend",
       [](App& a, const json&) {
         // Same as OpenBotForChangeServer.
         a.OpenBotForBuyOrExtend();
         return base::Result<ordered_json>(nullptr);
       }},
      {"GetServers",
       [](App& a, const json&) { return a.GetServers().transform([](const ServersView& v) { return ToJSON(v); }); }},
      {"ChangeServer",
       [](App& a, const json& j) {
         // The server id must be a JSON integer.
         return Args(j, "ChangeServer").integer(0).and_then([&](std::int64_t id) {
           // A cooldown refusal arrives as success with OK false and RetryAfter set; only other
           // failures become an error.
           return a.ChangeServer(id).transform([](const ServerChangeOutcome& o) { return ToJSON(o); });
         });
       }},
      {"PingServer",
       [](App& a, const json& j) {
         // Args is named because both positions are read from it. Once the host text and the
         // integer port are read, the handler always succeeds. PingServer's -1 for a bad host, a
         // bad port or a failed lookup comes back as a number, not as an error.
         const Args args(j, "PingServer");
         return args.text(0).and_then([&](const std::string& host) {
           return args.integer(1).transform([&](std::int64_t port) { return ordered_json(a.PingServer(host, port)); });
         });
       }},
      {"GetEvents", [](App& a, const json&) -> base::Result<ordered_json> { return ToJSON(a.GetEvents()); }},
      {"RunDiagnostics", [](App& a, const json&) -> base::Result<ordered_json> { return ToJSON(a.RunDiagnostics()); }},
      {"SupportMessages",
       [](App& a, const json& j) {
         // SupportMessages gives an empty list both when there is no session and when the request
         // fails. The page therefore sees [] in those cases, never an error.
         return Args(j, "SupportMessages").integer(0).transform([&](std::int64_t after) {
           return messagesJSON(a.SupportMessages(after));
         });
       }},
      {"SendSupportMessage",
       [](App& a, const json& j) {
         // The text is checked inside SendSupportMessage, which trims it and measures its length
         // there.
         return Args(j, "SendSupportMessage").text(0).and_then([&](const std::string& text) {
           return none(a.SendSupportMessage(text));
         });
       }},
      {"OpenSupportFile",
       [](App& a, const json& j) {
         // The message id is read first; the name at position 1 is read only when the id is valid.
         const Args args(j, "OpenSupportFile");
         return args.integer(0).and_then([&](std::int64_t id) {
           return args.text(1).and_then([&](const std::string& name) { return none(a.OpenSupportFile(id, name)); });
         });
       }},
      {"PickSupportFile", [](App& a, const json&) { return value(a.PickSupportFile()); }},
      {"SendSupportFile",
       [](App& a, const json& j) {
         // The path must match the file last picked through PickSupportFile, or SendSupportFile
         // refuses it.
         return Args(j, "SendSupportFile").text(0).and_then([&](const std::string& path) {
           return none(a.SendSupportFile(path));
         });
       }},
      {"SendSupportReport",
       [](App& a, const json& j) {
         // The version is at position 0, and the status and server are at positions 1 and 2.
         const Args args(j, "SendSupportReport");
         return args.text(0).and_then([&](const std::string& version) {
           return args.twoTextsFrom(1).and_then(
               [&](const auto& p) { return value(a.SendSupportReport(version, p.first, p.second)); });
         });
       }},
      {"OpenLogsFolder", [](App& a, const json&) { return none(a.OpenLogsFolder()); }},
      {"IsAutostartEnabled", [](App& a, const json&) -> base::Result<ordered_json> { return a.IsAutostartEnabled(); }},
      {"SetAutostart",
       [](App& a, const json& j) {
         // SetAutostart's own outcome is not reported: the result is null once the flag reads.
         return Args(j, "SetAutostart").flag(0).and_then([&](bool on) {
           a.SetAutostart(on);
           return base::Result<ordered_json>(nullptr);
         });
       }},
      {"GetAppVersion", [](App& a, const json&) -> base::Result<ordered_json> { return a.GetAppVersion(); }},
      {"CheckUpdate", [](App& a, const json&) -> base::Result<ordered_json> { return updateJSON(a.CheckUpdate()); }},
      {"CheckUpdateNow",
       [](App& a, const json&) -> base::Result<ordered_json> { return updateJSON(a.CheckUpdateNow()); }},
  };
  return table;
}

}  // namespace

// An unknown name fails with a message that names it. Arguments that are not an array, such as an
// object or null, are replaced by an empty list. Methods that take no arguments still run then,
// and every positional read in the others fails.
base::Result<ordered_json> Call(App& app, std::string_view method, const json& args) {
  const auto& table = handlers();
  const auto it = table.find(method);
  if (it == table.end()) return base::Fail(base::Sprintf("неизвестный метод %s", method));
  // The temporary empty array lives to the end of this full expression, which covers the handler
  // and the reference its Args keeps.
  return it->second(app, args.is_array() ? args : json::array());
}

// The names come out in the map's byte-wise sorted order, so MethodNames and Call always agree on
// the same set of names.
std::vector<std::string> MethodNames() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers()) names.push_back(name);
  return names;
}

}  // namespace app
