#pragma once

// The backend client: one request with fail-over across the base URLs, the
// standard headers, and HTTP errors turned into APIError; every endpoint of
// the backend as one operation.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace api {

// An HTTP status of 400 or more, carried as the detail of the returned
// error (never wrapped).
struct APIError {
  long StatusCode = 0;
  std::string Detail;           // the body's string member "detail", or empty
  std::int64_t RetryAfter = 0;  // seconds from "Retry-After", 0 when absent or unusable

  // "http %d: %s", or "http %d" without a detail.
  std::string Text() const;
};

// The caller's limit for one operation; none: only the client's own.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Values sent with every request, set once at program start.
struct RequestValues {
  std::string AppVersion;
  std::string Platform;
  std::string DeviceModel;
  std::string DeviceSystem;
};
void SetRequestValues(RequestValues values);

// Seconds of a Retry-After value: 1…86400, else 0 (the date form included).
std::int64_t ParseRetryAfter(std::string_view value);

// Bytes outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); a space is %20.
std::string percentEncode(std::string_view value);
// The same, but a space becomes "+" (a query component).
std::string queryEncode(std::string_view value);

// "Bearer <token>".
std::string Bearer(const std::string& token);

struct ClientTimings {
  std::chrono::milliseconds exchange{20000};     // a whole exchange
  std::chrono::milliseconds perCandidate{5000};  // every base URL but the last
};

class Client {
 public:
  explicit Client(std::vector<std::string> baseURLs, ClientTimings timings = {});

  // The base URLs in the order of the next request: the current one first.
  std::vector<std::string> candidates() const;
  std::string BaseURL() const;

  // One exchange; the body of a reply below 400.
  base::Result<std::string> request(const Context& ctx, const std::string& method, const std::string& path,
                                    const std::string& auth, const std::optional<std::string>& body,
                                    const std::string& contentType);

  // A JSON exchange: the request record (if any) encoded, the reply decoded
  // into Reply (an empty body leaves it empty).
  template <class Reply>
  base::Result<Reply> doJSON(const Context& ctx, const std::string& method, const std::string& path,
                             const std::string& auth, const std::optional<ordered_json>& body = std::nullopt);

  base::Result<AuthResponse> Auth(const Context& ctx, const AuthRequest& r);
  base::Result<AuthResponse> Login(const Context& ctx, const LoginRequest& r);
  base::Result<MessageResponse> Register(const Context& ctx, const RegisterRequest& r);
  base::Result<MessageResponse> ForgotPassword(const Context& ctx, const PasswordResetRequest& r);
  base::Result<MessageResponse> ResetPassword(const Context& ctx, const PasswordResetConfirm& r);
  base::Result<AuthResponse> LinkTelegram(const Context& ctx, const std::string& auth, const LinkTelegramRequest& r);
  base::Result<MessageResponse> LinkEmail(const Context& ctx, const std::string& auth, const LinkEmailRequest& r);
  base::Result<MessageResponse> ResendEmailVerification(const Context& ctx, const std::string& auth);
  base::Result<MessageResponse> CancelEmailLink(const Context& ctx, const std::string& auth);
  base::Result<MessageResponse> Logout(const Context& ctx, const std::string& auth);
  base::Result<ConfigResponse> Config(const Context& ctx, const std::string& auth);
  base::Result<SubscriptionResponse> Subscription(const Context& ctx, const std::string& auth);
  base::Result<MessageResponse> RequestTrial(const Context& ctx, const std::string& auth);
  base::Result<LinkTokenResponse> CreateLinkToken(const Context& ctx, const std::string& auth);
  base::Result<MessageResponse> ApplyPromo(const Context& ctx, const std::string& auth, const PromoApplyRequest& r);
  base::Result<DevicesResponse> Devices(const Context& ctx, const std::string& auth);
  base::Result<MessageResponse> RevokeDevice(const Context& ctx, const std::string& auth, const DeviceRevokeRequest& r);
  base::Result<MessageResponse> RevokeOtherDevices(const Context& ctx, const std::string& auth);
  base::Result<ServersResponse> Servers(const Context& ctx, const std::string& auth);
  base::Result<MessageResponse> ChangeServer(const Context& ctx, const std::string& auth, const ServerChangeRequest& r);
  base::Result<EventsResponse> Events(const Context& ctx, const std::string& auth, std::int64_t limit);
  base::Result<MessageResponse> CreateEvent(const Context& ctx, const std::string& auth, const EventCreateRequest& r);
  base::Result<NotificationsResponse> Notifications(const Context& ctx, const std::string& auth, std::int64_t lastID);
  base::Result<SupportMessagesResponse> SupportMessages(const Context& ctx, const std::string& auth,
                                                        std::int64_t afterID);
  base::Result<> SendSupportMessage(const Context& ctx, const std::string& auth, const SupportMessageRequest& r);
  base::Result<MessageResponse> SupportReport(const Context& ctx, const std::string& auth,
                                              const SupportReportRequest& r);
  base::Result<std::string> SupportFile(const Context& ctx, const std::string& auth, std::int64_t messageID);
  base::Result<> UploadSupportFile(const Context& ctx, const std::string& auth, const std::string& fileName,
                                   const std::string& bytes);

 private:
  const std::vector<std::string> table_;
  const ClientTimings timings_;
  mutable std::mutex mu_;
  std::string baseURL_;  // guarded by mu_
};

template <class Reply>
base::Result<Reply> Client::doJSON(const Context& ctx, const std::string& method, const std::string& path,
                                   const std::string& auth, const std::optional<ordered_json>& body) {
  std::optional<std::string> text;
  if (body) {
    try {
      text = body->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(base::Error(e.what()));
    }
  }
  auto reply = request(ctx, method, path, auth, text, body ? "application/json" : "");
  if (!reply) return base::Fail(reply.error());
  Reply out{};
  if (reply->empty()) return out;
  const auto parsed = nlohmann::json::parse(*reply, nullptr, false);
  if (parsed.is_discarded()) return base::Fail("json: ответ сервера не разобран");
  if (auto read = FromJSON(parsed, out); !read) return base::Fail(read.error());
  return out;
}

}  // namespace api
