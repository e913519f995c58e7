/*
 * Declares the request and reply records the client exchanges with the backend, with a ToJSON
 * overload for each request record and a FromJSON overload for each reply record or list item.
 * Requests are built as ordered_json, so keys go out in the order ToJSON inserts them. Replies are
 * read from plain nlohmann::json as doJSON parses it. Two aliases make an endpoint reuse another
 * endpoint's request layout, so changing AuthRequest or RegisterRequest also changes the linking
 * calls.
 */
#pragma once

// The backend's wire records. Optional values are kept apart from zero and
// empty; on reading, unknown keys are ignored, missing ones leave zero
// values, and a member of the wrong type is an error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace api {

using nlohmann::ordered_json;

// The device description sent with sign-in; each key is left out when empty.
struct DeviceFields {
  std::string DeviceLabel;
  std::string Platform;
  std::string DeviceModel;
  std::string SystemVersion;
};

// Sent by Auth and, through the alias below, by LinkTelegram; Code goes out first, then the
// non-empty device keys.
struct AuthRequest {
  std::string Code;
  DeviceFields Device;
};
using LinkTelegramRequest = AuthRequest;

struct LoginRequest {
  std::string Email;
  std::string Password;
  DeviceFields Device;
};

// Sent by Register and, as LinkEmailRequest, by LinkEmail; no device fields are attached.
struct RegisterRequest {
  std::string Email;
  std::string Password;
};
using LinkEmailRequest = RegisterRequest;

struct PasswordResetRequest {
  std::string Email;
};
struct PasswordResetConfirm {
  std::string Token;
  std::string NewPassword;
};
// Goes out as a JSON integer under "server_id".
struct ServerChangeRequest {
  std::int64_t ServerID = 0;
};
struct DeviceRevokeRequest {
  std::int64_t DeviceID = 0;
};
struct PromoApplyRequest {
  std::string Code;
};
struct SupportMessageRequest {
  std::string Text;
};
struct EventCreateRequest {
  std::string EventType;
  std::optional<std::string> Payload;  // left out only when absent
};
struct SupportReportRequest {
  std::string AppVersion;
  std::string AndroidVersion;  // the operating system's name
  std::string Status;
  std::string Server;
  std::string LastError;
  std::string AppLog;      // left out when empty
  std::string ServiceLog;  // left out when empty
};

// Each returns a JSON object whose keys follow the insertion order in its body, which is also
// their order on the wire.
ordered_json ToJSON(const AuthRequest& r);
ordered_json ToJSON(const LoginRequest& r);
ordered_json ToJSON(const RegisterRequest& r);
ordered_json ToJSON(const PasswordResetRequest& r);
ordered_json ToJSON(const PasswordResetConfirm& r);
ordered_json ToJSON(const ServerChangeRequest& r);
ordered_json ToJSON(const DeviceRevokeRequest& r);
ordered_json ToJSON(const PromoApplyRequest& r);
ordered_json ToJSON(const SupportMessageRequest& r);
ordered_json ToJSON(const EventCreateRequest& r);
ordered_json ToJSON(const SupportReportRequest& r);

struct AuthResponse {
  std::string Token;
  std::string TokenType;
};
struct MessageResponse {
  std::string Message;
};
struct LinkTokenResponse {
  std::string Token;
};
struct ConfigResponse {
  std::string Subscription;
  std::string ServerName;
  std::string SubscriptionFingerprint;
};
// Fields declared std::optional stay empty when the member is null or missing, so "days_left":
// null stays nullopt while "days_left": 0 becomes 0. The plain bools and TrafficUsedGB keep false
// and 0 when missing.
struct SubscriptionResponse {
  bool IsActive = false;
  std::optional<std::string> ExpiresAt;
  std::optional<std::string> StartedAt;
  std::optional<std::int64_t> DaysLeft;
  std::optional<std::int64_t> TotalDays;
  std::optional<double> TrafficLimitGB;  // absent: unlimited
  // Read as any JSON number, so an integer 3 arrives as 3.0.
  double TrafficUsedGB = 0;
  std::optional<std::string> TariffName;
  std::optional<std::string> ServerName;
  bool CanRequestTrial = false;
  bool IsTelegramLinked = false;
  bool IsEmailLinked = false;
  bool IsEmailVerified = false;
  bool ShouldNotifyExpiring = false;
  std::optional<std::string> ReferralCode;
};
// ID and Port must be JSON integers; a float such as 443.0 fails the item and with it the whole
// servers reply.
struct ServerItem {
  std::int64_t ID = 0;
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
};
struct ServersResponse {
  std::vector<ServerItem> Servers;
  std::int64_t ChangeRetryAfter = 0;
  std::int64_t ChangeCooldown = 0;
};
struct EventItem {
  std::string EventType;
  // Read as a string only, so a payload sent as a JSON object or number makes the whole events
  // reply fail to decode.
  std::optional<std::string> Payload;
  std::string Source;
  std::string CreatedAt;
};
struct EventsResponse {
  std::vector<EventItem> Events;
};
struct NotificationItem {
  std::int64_t ID = 0;
  std::string Kind;
  std::string Title;
  std::string Body;
  std::string CreatedAt;
};
struct NotificationsResponse {
  std::vector<NotificationItem> Notifications;
  // Stays 0 when the reply has no "last_id" member.
  std::int64_t LastID = 0;
};
struct DeviceItem {
  std::int64_t ID = 0;
  std::string Label;
  std::string Platform;
  std::string DeviceModel;
  std::string SystemVersion;
  std::string AppVersion;
  std::string CreatedAt;
  std::string LastUsedAt;
  bool Current = false;
};
struct DevicesResponse {
  std::vector<DeviceItem> Devices;
};
struct SupportMessageItem {
  std::int64_t ID = 0;
  std::string Direction;
  std::string Text;
  std::string FileKind;
  std::string FileName;
  std::string CreatedAt;
};
struct SupportMessagesResponse {
  std::vector<SupportMessageItem> Messages;
};

// Each reads one parsed object into a default-initialized record and returns the first type error
// it meets; members read before that error stay filled in.
base::Result<> FromJSON(const nlohmann::json& j, AuthResponse& r);
base::Result<> FromJSON(const nlohmann::json& j, MessageResponse& r);
base::Result<> FromJSON(const nlohmann::json& j, LinkTokenResponse& r);
base::Result<> FromJSON(const nlohmann::json& j, ConfigResponse& r);
base::Result<> FromJSON(const nlohmann::json& j, SubscriptionResponse& r);
base::Result<> FromJSON(const nlohmann::json& j, ServerItem& r);
base::Result<> FromJSON(const nlohmann::json& j, ServersResponse& r);
base::Result<> FromJSON(const nlohmann::json& j, EventItem& r);
base::Result<> FromJSON(const nlohmann::json& j, EventsResponse& r);
base::Result<> FromJSON(const nlohmann::json& j, NotificationItem& r);
base::Result<> FromJSON(const nlohmann::json& j, NotificationsResponse& r);
base::Result<> FromJSON(const nlohmann::json& j, DeviceItem& r);
base::Result<> FromJSON(const nlohmann::json& j, DevicesResponse& r);
base::Result<> FromJSON(const nlohmann::json& j, SupportMessageItem& r);
base::Result<> FromJSON(const nlohmann::json& j, SupportMessagesResponse& r);

}  // namespace api
