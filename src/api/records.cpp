/*
 * Encodes request records into ordered JSON objects and decodes reply objects into records. Each
 * ToJSON builds one object with keys in a fixed order, adding the device fields, payload and logs
 * only when they are set. Each FromJSON chains calls on a Fields reader over one parsed object. A
 * call copies a member that is present and of the right type and skips one that is missing or
 * null. The first mistyped member records an error that turns every later call into a no-op, and
 * done() then returns that error. List members recurse into FromJSON for each element.
 */
#include "api/records.h"

#include "base/format.h"

namespace api {
namespace {

using nlohmann::json;

// Adds each device key only when its value is non-empty; Platform "android" with the other fields
// empty adds just "platform".
void putDevice(ordered_json& j, const DeviceFields& d) {
  if (!d.DeviceLabel.empty()) j["device_label"] = d.DeviceLabel;
  if (!d.Platform.empty()) j["platform"] = d.Platform;
  if (!d.DeviceModel.empty()) j["device_model"] = d.DeviceModel;
  if (!d.SystemVersion.empty()) j["system_version"] = d.SystemVersion;
}

// Reads the members of one object; the first wrong type is kept as the error.
class Fields {
 public:
  // The reader keeps a reference to j, so j must outlive it, as it does in each single-expression
  // chain below. A non-object, including a discarded parse, sets the error at once, so every read
  // is skipped and done() fails.
  explicit Fields(const json& j) : j_(j) {
    if (!j.is_object()) error_ = base::Error("json: ожидался объект");
  }

  Fields& text(const char* key, std::string& out) { return read(key, out, &json::is_string); }
  // Only JSON integers are accepted here; 5.0 or "5" is a type error naming the key.
  Fields& integer(const char* key, std::int64_t& out) { return read(key, out, &json::is_number_integer); }
  // Integers and floats are both accepted, so 5 reads as 5.0.
  Fields& number(const char* key, double& out) { return read(key, out, &json::is_number); }
  Fields& boolean(const char* key, bool& out) { return read(key, out, &json::is_boolean); }

  // Reads a nullable member. Missing or null leaves out untouched, a value of the right type is
  // stored, and a wrong type sets the error and also leaves out untouched. T must be std::string,
  // double or std::int64_t, the last being what integer takes.
  template <class T>
  Fields& optional(const char* key, std::optional<T>& out) {
    if (!present(key)) return *this;
    T value{};
    if constexpr (std::is_same_v<T, std::string>) {
      text(key, value);
    } else if constexpr (std::is_same_v<T, double>) {
      number(key, value);
    } else {
      integer(key, value);
    }
    // present() returned true, so error_ can only have been set by the read just above.
    if (!error_) out = value;
    return *this;
  }

  // Decodes each array element through its own FromJSON and appends it to out without clearing out
  // first. The first failing element stops the loop with that element's error; elements already
  // appended are kept.
  template <class T>
  Fields& list(const char* key, std::vector<T>& out) {
    if (!present(key) || error_) return *this;
    const json& items = j_[key];
    if (!items.is_array()) return fail(key);
    for (const json& item : items) {
      T value{};
      if (auto read = FromJSON(item, value); !read) {
        error_ = read.error();
        return *this;
      }
      out.push_back(std::move(value));
    }
    return *this;
  }

  base::Result<> done() const {
    if (error_) return base::Fail(*error_);
    return {};
  }

 private:
  // Treats a null member like a missing one. Once an error is set it reports every key as absent,
  // which is what turns the later calls in a chain into no-ops.
  bool present(const char* key) const {
    if (error_) return false;
    const auto it = j_.find(key);
    return it != j_.end() && !it->is_null();
  }

  // is points at one of json's type predicates; a mismatch records an error naming the key, e.g.
  // "port": "443" fails is_number_integer.
  template <class T>
  Fields& read(const char* key, T& out, bool (json::*is)() const noexcept) {
    if (!present(key)) return *this;
    const json& v = j_[key];
    if (!(v.*is)()) return fail(key);
    out = v.get<T>();
    return *this;
  }

  // Because present() blocks every read after an error, the first mismatch is the one done()
  // reports.
  Fields& fail(const char* key) {
    error_ = base::Errorf("json: поле %q неверного типа", key);
    return *this;
  }

  const json& j_;
  std::optional<base::Error> error_;
};

}  // namespace

// Code always goes first and the device keys follow, e.g. {"code": "123", "platform": "android"}.
ordered_json ToJSON(const AuthRequest& r) {
  ordered_json j{{"code", r.Code}};
  putDevice(j, r.Device);
  return j;
}

ordered_json ToJSON(const LoginRequest& r) {
  ordered_json j{{"email", r.Email}, {"password", r.Password}};
  putDevice(j, r.Device);
  return j;
}

// These requests send every member, including empty strings and zero ids.
ordered_json ToJSON(const RegisterRequest& r) { return {{"email", r.Email}, {"password", r.Password}}; }
ordered_json ToJSON(const PasswordResetRequest& r) { return {{"email", r.Email}}; }
ordered_json ToJSON(const PasswordResetConfirm& r) { return {{"token", r.Token}, {"new_password", r.NewPassword}}; }
ordered_json ToJSON(const ServerChangeRequest& r) { return {{"server_id", r.ServerID}}; }
ordered_json ToJSON(const DeviceRevokeRequest& r) { return {{"device_id", r.DeviceID}}; }
ordered_json ToJSON(const PromoApplyRequest& r) { return {{"code", r.Code}}; }
ordered_json ToJSON(const SupportMessageRequest& r) { return {{"text", r.Text}}; }

// Payload is sent whenever it is set, even as an empty string.
ordered_json ToJSON(const EventCreateRequest& r) {
  ordered_json j{{"event_type", r.EventType}};
  if (r.Payload) j["payload"] = *r.Payload;
  return j;
}

// The five status keys are always sent; the two logs are added only when non-empty.
ordered_json ToJSON(const SupportReportRequest& r) {
  ordered_json j{{"app_version", r.AppVersion},
                 {"android_version", r.AndroidVersion},
                 {"status", r.Status},
                 {"server", r.Server},
                 {"last_error", r.LastError}};
  if (!r.AppLog.empty()) j["app_log"] = r.AppLog;
  if (!r.ServiceLog.empty()) j["service_log"] = r.ServiceLog;
  return j;
}

// No member is required: a reply without "token" decodes with an empty Token.
base::Result<> FromJSON(const json& j, AuthResponse& r) {
  return Fields(j).text("token", r.Token).text("token_type", r.TokenType).done();
}

base::Result<> FromJSON(const json& j, MessageResponse& r) { return Fields(j).text("message", r.Message).done(); }

base::Result<> FromJSON(const json& j, LinkTokenResponse& r) { return Fields(j).text("token", r.Token).done(); }

base::Result<> FromJSON(const json& j, ConfigResponse& r) {
  return Fields(j)
      .text("subscription", r.Subscription)
      .text("server_name", r.ServerName)
      .text("subscription_fingerprint", r.SubscriptionFingerprint)
      .done();
}

// Nullable members go through optional; a wrong type in any member, nullable or not, fails the
// whole reply.
base::Result<> FromJSON(const json& j, SubscriptionResponse& r) {
  return Fields(j)
      .boolean("is_active", r.IsActive)
      .optional("expires_at", r.ExpiresAt)
      .optional("started_at", r.StartedAt)
      .optional("days_left", r.DaysLeft)
      .optional("total_days", r.TotalDays)
      .optional("traffic_limit_gb", r.TrafficLimitGB)
      .number("traffic_used_gb", r.TrafficUsedGB)
      .optional("tariff_name", r.TariffName)
      .optional("server_name", r.ServerName)
      .boolean("can_request_trial", r.CanRequestTrial)
      .boolean("is_telegram_linked", r.IsTelegramLinked)
      .boolean("is_email_linked", r.IsEmailLinked)
      .boolean("is_email_verified", r.IsEmailVerified)
      .boolean("should_notify_expiring", r.ShouldNotifyExpiring)
      .optional("referral_code", r.ReferralCode)
      .done();
}

base::Result<> FromJSON(const json& j, ServerItem& r) {
  return Fields(j).integer("id", r.ID).text("name", r.Name).text("host", r.Host).integer("port", r.Port).done();
}

// The server list is decoded first, so a bad item stops the reader before the two integer members
// are read.
base::Result<> FromJSON(const json& j, ServersResponse& r) {
  return Fields(j)
      .list("servers", r.Servers)
      .integer("change_retry_after", r.ChangeRetryAfter)
      .integer("change_cooldown", r.ChangeCooldown)
      .done();
}

base::Result<> FromJSON(const json& j, EventItem& r) {
  return Fields(j)
      .text("event_type", r.EventType)
      .optional("payload", r.Payload)
      .text("source", r.Source)
      .text("created_at", r.CreatedAt)
      .done();
}

base::Result<> FromJSON(const json& j, EventsResponse& r) { return Fields(j).list("events", r.Events).done(); }

base::Result<> FromJSON(const json& j, NotificationItem& r) {
  return Fields(j)
      .integer("id", r.ID)
      .text("kind", r.Kind)
      .text("title", r.Title)
      .text("body", r.Body)
      .text("created_at", r.CreatedAt)
      .done();
}

base::Result<> FromJSON(const json& j, NotificationsResponse& r) {
  return Fields(j).list("notifications", r.Notifications).integer("last_id", r.LastID).done();
}

base::Result<> FromJSON(const json& j, DeviceItem& r) {
  return Fields(j)
      .integer("id", r.ID)
      .text("label", r.Label)
      .text("platform", r.Platform)
      .text("device_model", r.DeviceModel)
      .text("system_version", r.SystemVersion)
      .text("app_version", r.AppVersion)
      .text("created_at", r.CreatedAt)
      .text("last_used_at", r.LastUsedAt)
      .boolean("current", r.Current)
      .done();
}

base::Result<> FromJSON(const json& j, DevicesResponse& r) { return Fields(j).list("devices", r.Devices).done(); }

base::Result<> FromJSON(const json& j, SupportMessageItem& r) {
  return Fields(j)
      .integer("id", r.ID)
      .text("direction", r.Direction)
      .text("text", r.Text)
      .text("file_kind", r.FileKind)
      .text("file_name", r.FileName)
      .text("created_at", r.CreatedAt)
      .done();
}

// A bad item fails the whole reply, and a missing "messages" member leaves the list empty.
base::Result<> FromJSON(const json& j, SupportMessagesResponse& r) {
  return Fields(j).list("messages", r.Messages).done();
}

}  // namespace api
