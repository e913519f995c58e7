/*
 * Implements the backend client: URL encoding, Retry-After parsing, the process-wide request
 * values and Client::request, which every endpoint goes through. Endpoint methods build a path and
 * call doJSON, which encodes the record, calls request and decodes the reply, or they call request
 * directly for raw bytes. request walks the list from candidates() and sends the same headers to
 * each host. It stops at the first host that replies and turns a status of 400 or more into an
 * error carrying APIError. The request values are shared under valuesMu and the current base URL
 * under mu_, so a fail-over in one call changes where the next call starts.
 */
#include "api/client.h"

#include <charconv>

#include "base/format.h"
#include "settings/settings.h"
#include "sys/http.h"

namespace api {
namespace {

using Clock = std::chrono::steady_clock;

// SetRequestValues replaces these whole and every request reads them, so both sides take valuesMu
// for each access.
std::mutex valuesMu;
RequestValues values;  // guarded by valuesMu

// Returns a copy taken under the lock, so request builds its headers from one consistent snapshot
// and does not hold valuesMu during network I/O.
RequestValues requestValues() {
  std::lock_guard lock(valuesMu);
  return values;
}

// Shared body of percentEncode and queryEncode. Unreserved bytes pass through, a space becomes '+'
// only when spaceAsPlus is set, and every other byte becomes '%' plus two upper-case hex digits.
// For example, "a b/é" gives "a%20b%2F%C3%A9", or "a+b%2F%C3%A9" with spaceAsPlus.
std::string encode(std::string_view value, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    // The cast keeps bytes above 0x7F in 128..255, so the shift and mask below index kHex within
    // 0..15 instead of going negative.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      // High nibble first, then low nibble: 0x2F gives '2' then 'F'.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Parsing with exceptions off yields a discarded value for bad JSON, which fails is_object. So a
// malformed body, a non-object body or a non-string "detail" all give an empty string, and Text()
// then shows only the status.
std::string detailOf(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  const auto it = j.find("detail");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Status 429 with detail "slow down" gives "http 429: slow down"; an empty detail gives "http
// 429".
std::string APIError::Text() const {
  return Detail.empty() ? base::Sprintf("http %d", StatusCode) : base::Sprintf("http %d: %s", StatusCode, Detail);
}

// Replaces all four values at once; a request that has already called requestValues() keeps the
// snapshot it took.
void SetRequestValues(RequestValues v) {
  std::lock_guard lock(valuesMu);
  values = std::move(v);
}

// Accepts only a whole number of seconds. Surrounding spaces and tabs and one leading '+' are
// dropped, so " +120 " gives 120. from_chars must consume all of the rest and the result must lie
// in 1..86400, so a date, "12s", "-5", "0" or "90000" all give 0.
std::int64_t ParseRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The empty check catches a value that was only blanks or a bare '+'.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return 0;
  return seconds < 1 || seconds > 86400 ? 0 : seconds;
}

std::string percentEncode(std::string_view value) { return encode(value, false); }
std::string queryEncode(std::string_view value) { return encode(value, true); }
std::string Bearer(const std::string& token) { return "Bearer " + token; }

// baseURL_ starts at the first table entry, or empty when no URLs are given. This relies on table_
// being declared before baseURL_, because members are initialized in declaration order.
Client::Client(std::vector<std::string> baseURLs, ClientTimings timings)
    : table_(std::move(baseURLs)), timings_(timings), baseURL_(table_.empty() ? std::string() : table_.front()) {}

// Locked because request may switch baseURL_ from another thread after a fail-over.
std::string Client::BaseURL() const {
  std::lock_guard lock(mu_);
  return baseURL_;
}

// Puts the current base URL first, then the table in its own order, skipping entries equal to the
// current one. Table {A, B, C} with current B gives {B, A, C}; an empty table gives a single empty
// entry.
std::vector<std::string> Client::candidates() const {
  std::vector<std::string> list{BaseURL()};
  for (const auto& base : table_) {
    if (base != list.front()) list.push_back(base);
  }
  return list;
}

base::Result<std::string> Client::request(const Context& ctx, const std::string& method, const std::string& path,
                                          const std::string& auth, const std::optional<std::string>& body,
                                          const std::string& contentType) {
  // The headers are built once from one snapshot of the request values and reused unchanged for
  // every candidate host.
  const RequestValues v = requestValues();
  // Without a body there is no Content-Type at all (libcurl would add one to a POST).
  std::vector<std::string> headers{contentType.empty() ? "Content-Type:" : "Content-Type: " + contentType};
  if (!auth.empty()) headers.push_back("Authorization: " + auth);
  if (!v.AppVersion.empty()) headers.push_back("X-App-Version: " + v.AppVersion);
  if (!v.Platform.empty()) headers.push_back("X-Device-Platform: " + v.Platform);
  // Device model and system are percent-encoded so that spaces or non-ASCII bytes stay valid in a
  // header value, e.g. "Pixel 7" goes out as "Pixel%207"; the app version and platform go out as
  // they are.
  if (!v.DeviceModel.empty()) headers.push_back("X-Device-Model: " + percentEncode(v.DeviceModel));
  if (!v.DeviceSystem.empty()) headers.push_back("X-Device-System: " + percentEncode(v.DeviceSystem));
  headers.push_back("Expect:");  // send bodies at once, without waiting for "100 Continue"

  // A local copy of the order, so a fail-over made meanwhile by another request does not change
  // this loop.
  const std::vector<std::string> list = candidates();
  std::optional<base::Error> lastFailure;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Only the last candidate gets the full exchange limit; earlier ones are capped at
    // perCandidate. With the defaults and three URLs the attempts get 5 s, 5 s and 20 s, up to 30
    // s in all unless the context deadline comes sooner.
    const bool last = i + 1 == list.size();
    auto limit = last ? timings_.exchange : std::min(timings_.exchange, timings_.perCandidate);
    // The caller's deadline caps each attempt by the time left. The cast truncates, so under one
    // millisecond left counts as expired, and the call fails before another host is tried.
    if (ctx.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - Clock::now());
      if (left.count() <= 0) return base::Fail(base::Error("context deadline exceeded"));
      limit = std::min(limit, left);
    }
    // Each attempt reads the CA file setting afresh and places no limit on the size of the reply.
    sys::HttpResult reply = sys::HttpDo({.url = list[i] + path,
                                         .method = method,
                                         .body = body,
                                         .headers = headers,
                                         .deadline = limit,
                                         .caFile = settings::CAFile(),
                                         .bodyLimit = UINT64_MAX});
    // Status 0 means no HTTP reply came back. A malformed URL is returned at once instead of being
    // tried on the other hosts; any other failure is kept so that the last one is reported if no
    // host replies.
    if (reply.status == 0) {
      // Nothing came back from this host: the next one is tried.
      if (reply.error && sys::KindOf(*reply.error) == sys::FailureKind::MalformedURL) return base::Fail(*reply.error);
      lastFailure = reply.error ? *reply.error : base::Error("нет ответа");
      continue;
    }
    // Any reply from a later candidate, including an error status or a cut-off body, makes that
    // host the current base URL for later requests. The lock is skipped when the current host
    // answered.
    if (i > 0) {
      std::lock_guard lock(mu_);
      baseURL_ = list[i];
    }
    if (reply.error) return base::Fail(*reply.error);  // the body broke off
    // Any status below 400 counts as success, and its body is returned unchanged.
    if (reply.status < 400) return std::move(reply.body);
    // For 400 and above, the error text comes from Text() and the APIError is attached to the
    // error, so callers can read StatusCode, Detail and RetryAfter; a 503 with "Retry-After: 30"
    // carries RetryAfter 30.
    APIError apiError{reply.status, detailOf(reply.body), ParseRetryAfter(reply.Header("retry-after").value_or(""))};
    const std::string text = apiError.Text();
    return base::Fail(base::Error(text).With(std::move(apiError)));
  }
  // Reached only when every candidate stayed silent, so the last recorded failure is what gets
  // returned.
  return base::Fail(lastFailure.value_or(base::Error("нет адресов сервера")));
}

// Sign-in calls pass an empty auth string, so no Authorization header is sent; the device fields
// travel inside the JSON body.
base::Result<AuthResponse> Client::Auth(const Context& ctx, const AuthRequest& r) {
  return doJSON<AuthResponse>(ctx, "POST", "api/auth", "", ToJSON(r));
}
base::Result<AuthResponse> Client::Login(const Context& ctx, const LoginRequest& r) {
  return doJSON<AuthResponse>(ctx, "POST", "api/login", "", ToJSON(r));
}
base::Result<MessageResponse> Client::Register(const Context& ctx, const RegisterRequest& r) {
  return doJSON<MessageResponse>(ctx, "POST", "api/register", "", ToJSON(r));
}
base::Result<MessageResponse> Client::ForgotPassword(const Context& ctx, const PasswordResetRequest& r) {
  return doJSON<MessageResponse>(ctx, "POST", "api/password/forgot", "", ToJSON(r));
}
base::Result<MessageResponse> Client::ResetPassword(const Context& ctx, const PasswordResetConfirm& r) {
  return doJSON<MessageResponse>(ctx, "POST", "api/password/reset", "", ToJSON(r));
}
// Uses AuthRequest's encoding through the LinkTelegramRequest alias, but unlike Auth it also sends
// the caller's authorization.
base::Result<AuthResponse> Client::LinkTelegram(const Context& ctx, const std::string& auth,
                                                const LinkTelegramRequest& r) {
  return doJSON<AuthResponse>(ctx, "POST", "api/link/telegram", auth, ToJSON(r));
}
base::Result<MessageResponse> Client::LinkEmail(const Context& ctx, const std::string& auth,
                                                const LinkEmailRequest& r) {
  return doJSON<MessageResponse>(ctx, "POST", "api/link/email", auth, ToJSON(r));
}
// Calls without a record pass no body, so doJSON sends an empty content type.
base::Result<MessageResponse> Client::ResendEmailVerification(const Context& ctx, const std::string& auth) {
  return doJSON<MessageResponse>(ctx, "POST", "api/email/resend", auth);
}
base::Result<MessageResponse> Client::CancelEmailLink(const Context& ctx, const std::string& auth) {
  return doJSON<MessageResponse>(ctx, "POST", "api/email/cancel", auth);
}
base::Result<MessageResponse> Client::Logout(const Context& ctx, const std::string& auth) {
  return doJSON<MessageResponse>(ctx, "POST", "api/logout", auth);
}
base::Result<ConfigResponse> Client::Config(const Context& ctx, const std::string& auth) {
  return doJSON<ConfigResponse>(ctx, "GET", "api/config", auth);
}
base::Result<SubscriptionResponse> Client::Subscription(const Context& ctx, const std::string& auth) {
  return doJSON<SubscriptionResponse>(ctx, "GET", "api/subscription", auth);
}
base::Result<MessageResponse> Client::RequestTrial(const Context& ctx, const std::string& auth) {
  return doJSON<MessageResponse>(ctx, "POST", "api/trial/request", auth);
}
base::Result<LinkTokenResponse> Client::CreateLinkToken(const Context& ctx, const std::string& auth) {
  return doJSON<LinkTokenResponse>(ctx, "POST", "api/link-token", auth);
}
base::Result<MessageResponse> Client::ApplyPromo(const Context& ctx, const std::string& auth,
                                                 const PromoApplyRequest& r) {
  return doJSON<MessageResponse>(ctx, "POST", "api/promo/apply", auth, ToJSON(r));
}
base::Result<DevicesResponse> Client::Devices(const Context& ctx, const std::string& auth) {
  return doJSON<DevicesResponse>(ctx, "GET", "api/devices", auth);
}
base::Result<MessageResponse> Client::RevokeDevice(const Context& ctx, const std::string& auth,
                                                   const DeviceRevokeRequest& r) {
  return doJSON<MessageResponse>(ctx, "POST", "api/devices/revoke", auth, ToJSON(r));
}
base::Result<MessageResponse> Client::RevokeOtherDevices(const Context& ctx, const std::string& auth) {
  return doJSON<MessageResponse>(ctx, "POST", "api/devices/revoke-others", auth);
}
base::Result<ServersResponse> Client::Servers(const Context& ctx, const std::string& auth) {
  return doJSON<ServersResponse>(ctx, "GET", "api/servers", auth);
}
base::Result<MessageResponse> Client::ChangeServer(const Context& ctx, const std::string& auth,
                                                   const ServerChangeRequest& r) {
  return doJSON<MessageResponse>(ctx, "POST", "api/server/change", auth, ToJSON(r));
}
base::Result<EventsResponse> Client::Events(const Context& ctx, const std::string& auth, std::int64_t limit) {
  // The limit is formatted straight into the query, e.g. 50 gives "api/events?limit=50".
  return doJSON<EventsResponse>(ctx, "GET", base::Sprintf("api/events?limit=%d", limit), auth);
}
base::Result<MessageResponse> Client::CreateEvent(const Context& ctx, const std::string& auth,
                                                  const EventCreateRequest& r) {
  return doJSON<MessageResponse>(ctx, "POST", "api/events", auth, ToJSON(r));
}
base::Result<NotificationsResponse> Client::Notifications(const Context& ctx, const std::string& auth,
                                                          std::int64_t lastID) {
  // A negative lastID drops the since parameter: -1 gives "api/notifications" and 42 gives
  // "api/notifications?since=42".
  const std::string path =
      lastID < 0 ? std::string("api/notifications") : base::Sprintf("%s?since=%d", "api/notifications", lastID);
  return doJSON<NotificationsResponse>(ctx, "GET", path, auth);
}
base::Result<SupportMessagesResponse> Client::SupportMessages(const Context& ctx, const std::string& auth,
                                                              std::int64_t afterID) {
  // after_id is always sent, including when it is 0.
  return doJSON<SupportMessagesResponse>(ctx, "GET", base::Sprintf("api/support/messages?after_id=%d", afterID), auth);
}
base::Result<> Client::SendSupportMessage(const Context& ctx, const std::string& auth, const SupportMessageRequest& r) {
  // The reply is not read.
  // Text that is not valid UTF-8 is sent with replacement characters rather than thrown on.
  auto sent = request(ctx, "POST", "api/support/messages", auth,
                      ToJSON(r).dump(-1, ' ', false, ordered_json::error_handler_t::replace), "application/json");
  if (!sent) return base::Fail(sent.error());
  return {};
}
base::Result<MessageResponse> Client::SupportReport(const Context& ctx, const std::string& auth,
                                                    const SupportReportRequest& r) {
  return doJSON<MessageResponse>(ctx, "POST", "api/support/report", auth, ToJSON(r));
}
// Returns the reply body as raw bytes with no JSON decoding; the GET carries no body and no
// content type.
base::Result<std::string> Client::SupportFile(const Context& ctx, const std::string& auth, std::int64_t messageID) {
  return request(ctx, "GET", base::Sprintf("api/support/files/%d", messageID), auth, std::nullopt, "");
}
base::Result<> Client::UploadSupportFile(const Context& ctx, const std::string& auth, const std::string& fileName,
                                         const std::string& bytes) {
  // The file name goes into the query with '+' for spaces, so "my file.png" becomes "my+file.png";
  // the bytes form the whole body.
  auto sent = request(ctx, "POST", "api/support/messages/file?filename=" + queryEncode(fileName), auth, bytes,
                      "application/octet-stream");
  if (!sent) return base::Fail(sent.error());
  return {};
}

}  // namespace api
