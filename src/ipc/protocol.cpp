/*
 * Converts requests, responses and update info to and from JSON text and finds where one JSON
 * object ends in a byte stream. Encoding builds ordered_json so members come out in a fixed order
 * and leaves out members that hold their defaults; decoding tolerates absence, since missing or
 * null members keep defaults, but not a wrong type: each field goes through member, and the chain
 * stops at the first failure. ObjectScanner keeps string, escape and nesting state across pieces
 * so a reader knows when a whole object has arrived before decoding it.
 */
#include "ipc/protocol.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace ipc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Member names match those DecodeResponse reads back.
ordered_json updateToJSON(const UpdateInfo& u) {
  return {{"version", u.Version},
          {"installerUrl", u.InstallerURL},
          {"changelog", u.Changelog},
          {"mandatory", u.Mandatory},
          {"sizeBytes", u.SizeBytes}};
}

// Reads a member of the expected type; a missing or null member keeps the default.
template <class T>
base::Result<> member(const json& object, const char* name, T& out) {
  const auto it = object.find(name);
  // Null counts as absent, so a sender may write null for any field.
  if (it == object.end() || it->is_null()) return {};
  bool fits = false;
  if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else if constexpr (std::is_same_v<T, double>) {
    // Integer or fractional JSON numbers both fit a double, so "mbps": 5 reads as 5.0.
    fits = it->is_number();
  } else {
    // Any other T, such as the int64 SizeBytes, needs an integer: 3.0 is refused.
    fits = it->is_number_integer();
  }
  if (!fits) return base::Fail(base::Errorf("json: поле %q неверного типа", name));
  out = it->get<T>();
  return {};
}

base::Result<json> parseObject(std::string_view text) {
  // Exceptions are off: a syntax error yields a discarded value instead of throwing.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return base::Fail("json: не удалось разобрать");
  if (!value.is_object()) return base::Fail("json: ожидался объект");
  return value;
}

base::Result<ipc::Status> decodeStatus(const json& j) {
  if (!j.is_object()) return base::Fail("json: status не объект");
  ipc::Status s;
  std::string state;
  // Each and_then runs only if the previous member read succeeded, so the first wrong type is the
  // error returned.
  base::Result<> ok = member(j, "state", state)
                          .and_then([&] { return member(j, "serverName", s.ServerName); })
                          .and_then([&] { return member(j, "message", s.Message); })
                          .and_then([&] { return member(j, "exitIp", s.ExitIP); })
                          .and_then([&] { return member(j, "downSpeedKbps", s.DownSpeedKbps); })
                          .and_then([&] { return member(j, "upSpeedKbps", s.UpSpeedKbps); })
                          .and_then([&] { return member(j, "splitTunnel", s.SplitTunnel); })
                          .and_then([&] { return member(j, "splitTunnelError", s.SplitTunnelError); })
                          .and_then([&] { return member(j, "killSwitchEnabled", s.KillSwitchEnabled); })
                          .and_then([&] { return member(j, "killSwitchHold", s.KillSwitchHold); })
                          .and_then([&] { return member(j, "adBlockEnabled", s.AdBlockEnabled); });
  if (!ok) return base::Fail(ok.error());
  // InternetOK is an optional bool, which member does not handle, so it is read by hand; null or
  // absence keeps it unknown, matching the null StatusToJSON writes.
  if (const auto it = j.find("internetOk"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("json: поле \"internetOk\" неверного типа");
    s.InternetOK = it->get<bool>();
  }
  // A missing or unrecognised state becomes Disconnected rather than an error.
  s.State = ipc::ParseConnState(state).value_or(ipc::ConnState::Disconnected);
  return s;
}

}  // namespace

std::string EncodeRequest(const Request& r) {
  ordered_json j;
  // Method and the three flags are always written; DecodeRequest reads absent flags as false
  // anyway.
  j["method"] = r.method;
  // Empty strings are left out; decoding reads them back as empty, so the request survives the
  // round trip.
  if (!r.VlessRaw.empty()) j["vlessRaw"] = r.VlessRaw;
  if (!r.ServerName.empty()) j["serverName"] = r.ServerName;
  j["loggingEnabled"] = r.LoggingEnabled;
  j["killSwitchEnabled"] = r.KillSwitchEnabled;
  j["adBlockEnabled"] = r.AdBlockEnabled;
  return base::Marshal(j);
}

std::string EncodeResponse(const Response& r) {
  ordered_json j;
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Status) j["status"] = ipc::StatusToJSON(*r.Status);
  // Only non-default values are written; the decoder's defaults restore false and 0 for the rest.
  if (r.NeedReconnect) j["needReconnect"] = true;
  if (r.Mbps != 0) j["mbps"] = r.Mbps;
  if (r.Update) j["update"] = updateToJSON(*r.Update);
  return base::Marshal(j);
}

base::Result<Request> DecodeRequest(std::string_view text) {
  const auto j = parseObject(text);
  if (!j) return base::Fail(j.error());
  Request r;
  const base::Result<> ok = member(*j, "method", r.method)
                                .and_then([&] { return member(*j, "vlessRaw", r.VlessRaw); })
                                .and_then([&] { return member(*j, "serverName", r.ServerName); })
                                .and_then([&] { return member(*j, "loggingEnabled", r.LoggingEnabled); })
                                .and_then([&] { return member(*j, "killSwitchEnabled", r.KillSwitchEnabled); })
                                .and_then([&] { return member(*j, "adBlockEnabled", r.AdBlockEnabled); });
  if (!ok) return base::Fail(ok.error());
  return r;
}

base::Result<Response> DecodeResponse(std::string_view text) {
  const auto j = parseObject(text);
  if (!j) return base::Fail(j.error());
  Response r;
  const base::Result<> ok = member(*j, "ok", r.OK)
                                .and_then([&] { return member(*j, "error", r.Error); })
                                .and_then([&] { return member(*j, "needReconnect", r.NeedReconnect); })
                                .and_then([&] { return member(*j, "mbps", r.Mbps); });
  if (!ok) return base::Fail(ok.error());
  // A status that is present but not an object fails inside decodeStatus.
  if (const auto it = j->find("status"); it != j->end() && !it->is_null()) {
    auto status = decodeStatus(*it);
    if (!status) return base::Fail(status.error());
    r.Status = *status;
  }
  if (const auto it = j->find("update"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: update не объект");
    UpdateInfo u;
    const base::Result<> fields = member(*it, "version", u.Version)
                                      .and_then([&] { return member(*it, "installerUrl", u.InstallerURL); })
                                      .and_then([&] { return member(*it, "changelog", u.Changelog); })
                                      .and_then([&] { return member(*it, "mandatory", u.Mandatory); })
                                      .and_then([&] { return member(*it, "sizeBytes", u.SizeBytes); });
    if (!fields) return base::Fail(fields.error());
    r.Update = u;
  }
  return r;
}

// A fresh scanner each time, so a caller passing a growing buffer rescans it from the start.
base::Result<std::optional<std::size_t>> ObjectEnd(std::string_view data) { return ObjectScanner().Feed(data); }

base::Result<std::optional<std::size_t>> ObjectScanner::Feed(std::string_view more) {
  // offset is the count of bytes fed before this piece, so ends count from the first piece: after
  // a five-byte piece {"a": the piece 1} ends at 5 + 1 + 1 = 7.
  const std::size_t offset = seen_;
  seen_ += more.size();
  for (std::size_t i = 0; i < more.size(); ++i) {
    const char c = more[i];
    // Leading white space is skipped; the opening brace then falls through and is counted by the
    // depth branch below.
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c != '{') return base::Fail("json: ожидался объект");
      started_ = true;
    }
    if (inString_) {
      if (escaped_) {
        // An escaped quote such as \" therefore does not close the string.
        escaped_ = false;  // the escaped character cannot end the string
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      // Braces and brackets inside strings never reach here, as the inString_ branch takes them.
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      return std::optional<std::size_t>(offset + i + 1);
    }
  }
  // None: no complete object yet in what has been fed.
  return std::optional<std::size_t>();
}

}  // namespace ipc
