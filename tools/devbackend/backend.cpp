/*
 * Implements an in-memory development backend. Handle serves the /dev/ control routes, then passes
 * /api/ requests to api. api answers the sign-in, registration and password routes and resolves
 * the bearer session before handing the rest to authed. The single mutex guards accounts,
 * sessions, the one-time code maps, notifications and failure settings, and it is held for the
 * whole request except during the simulated hang. One counter, nextID_, numbers accounts, devices
 * and support messages, so their ids never collide and rise in creation order. Codes and tokens
 * come from libsodium's random generator, which the constructor initialises.
 */
#include "backend.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <thread>

namespace devbackend {
namespace {

using namespace std::chrono_literals;

std::string base64(const std::string& bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
  // string is one byte longer than the encoding.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, so the result holds only the Base64 characters, padding included.
  out.pop_back();
  return out;
}

// The request's JSON object, or none (then the answer is 400).
std::optional<json> objectOf(const std::string& body) {
  // Parses without exceptions; malformed text gives a discarded value that fails is_object. An
  // empty body counts as an empty object, so routes without parameters accept no body.
  json j = json::parse(body.empty() ? "{}" : body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::string text(const json& j, const char* key) {
  const auto it = j.find(key);
  // A missing key and a non-string value both read as the empty string, which is why the routes'
  // emptiness and length checks also reject wrong types.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer message(const std::string& text) { return {200, {{"message", text}}}; }

// An integer member that fits a 64-bit signed integer; none when absent, of
// another type or too large (the answer is then 400, never an overflow).
std::optional<std::int64_t> integer(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values above INT64_MAX would wrap when read as int64, so they are refused here; for
  // example, 18446744073709551615 gives none, not -1.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// A decimal query value; `fallback` when absent, none when it is no number or does not fit.
std::optional<std::int64_t> queryInteger(const Request& r, const char* key, std::int64_t fallback) {
  const auto it = r.query.find(key);
  if (it == r.query.end()) return fallback;
  std::int64_t value = 0;
  const auto& t = it->second;
  // from_chars accepts an optional leading minus and rejects a plus sign and spaces. The end check
  // refuses trailing text, so "20x" is invalid rather than 20, and out-of-range values report an
  // error.
  const auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (err != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

bool validUTF8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The kind of an uploaded file, as the wire format names it.
std::string fileKind(std::string name) {
  // Lowercases first so "Photo.PNG" matches ".png"; the loops test photo, video and voice suffixes
  // in that order, and anything else is a document.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    if (name.ends_with(ext)) return "photo";
  }
  for (const char* ext : {".mp4", ".webm", ".mov", ".mkv"}) {
    if (name.ends_with(ext)) return "video";
  }
  for (const char* ext : {".ogg", ".oga", ".opus"}) {
    if (name.ends_with(ext)) return "voice";
  }
  return "document";
}

}  // namespace

Answer detail(int status, const std::string& text) { return {status, {{"detail", text}}}; }

std::string isoTime(Clock::time_point t) {
  const std::time_t seconds = Clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

Backend::Backend(Options options, std::function<void(const std::string&)> say)
    : options_(std::move(options)),
      say_(std::move(say)),
      servers_{{1, "Германия", "de.dev.tavro", 443},
               {2, "Нидерланды", "nl.dev.tavro", 443},
               {3, "Финляндия", "fi.dev.tavro", 443}} {
  // Overrides hosts by position only. Extra hosts beyond the three servers are ignored, and
  // missing ones keep the built-in host.
  for (std::size_t i = 0; i < options_.serverHosts.size() && i < servers_.size(); ++i) {
    servers_[i].host = options_.serverHosts[i];
  }
  // Must run before any randombytes call in code6, token or signInCode.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  // Seeds notification id 1. /dev/notify and GET notifications read notifications_.back(), which
  // therefore is never empty.
  notifications_.push_back({{"id", 1},
                            {"kind", "info"},
                            {"title", "Добро пожаловать"},
                            {"body", "Это сервер разработки TAVRO."},
                            {"created_at", isoTime(Clock::now())}});
}

// randombytes_uniform(900000) yields 0..899999, so the code is always six digits, 100000..999999.
std::string Backend::code6() { return std::to_string(100000 + randombytes_uniform(900000)); }

std::string Backend::token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  // 24 random bytes become 48 lowercase hex characters; the buffer has room for those plus
  // sodium_bin2hex's NUL.
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Eight letters and digits, as the bot gives them.
std::string Backend::signInCode() {
  // 32 symbols, leaving out I, O, 0 and 1; randombytes_uniform keeps each choice unbiased.
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (int i = 0; i < 8; ++i) code += alphabet[randombytes_uniform(alphabet.size())];
  return code;
}

std::string Backend::NewSignInCode() {
  std::lock_guard lock(mu_);
  const std::string code = signInCode();
  // The code maps to no account. POST auth and POST link/telegram only test presence and erase it
  // on use, so each code works once.
  signInCodes_[code] = std::nullopt;
  say_("код для входа: " + code);
  return code;
}

Account& Backend::newAccount() {
  Account a;
  a.id = nextID_++;
  a.referralCode = "DEV" + std::to_string(a.id);
  // Stores a copy in accounts_ and returns a reference into the map, which stays valid while the
  // account is not erased.
  return accounts_[a.id] = a;
}

Answer Backend::signIn(Account& account, const json& device, const std::string& appVersion) {
  Device d;
  // Device ids share nextID_ with accounts and support messages, so a device id is unique across
  // all accounts.
  d.id = nextID_++;
  d.label = text(device, "device_label");
  d.platform = text(device, "platform");
  d.model = text(device, "device_model");
  d.system = text(device, "system_version");
  d.appVersion = appVersion;
  d.createdAt = d.lastUsedAt = isoTime(Clock::now());
  account.devices[d.id] = d;
  const std::string t = token();
  // Each sign-in adds a new device and a new session; earlier sessions of the account remain
  // valid.
  sessions_[t] = {account.id, d.id};
  return {200, {{"token", t}, {"token_type", "bearer"}}};
}

json Backend::subscriptionOf(const Account& a) const {
  const auto now = Clock::now();
  // Without an expiry the subscription is inactive; at exactly the expiry instant it is already
  // inactive.
  const bool active = a.expiresAt && *a.expiresAt > now;
  json s{{"is_active", active},
         {"traffic_used_gb", a.trafficUsedGB},
         {"can_request_trial", !a.trialUsed},
         {"is_telegram_linked", a.telegramLinked},
         {"is_email_linked", !a.email.empty()},
         {"is_email_verified", a.emailVerified},
         {"tariff_name", a.tariff},
         {"referral_code", a.telegramLinked ? json(a.referralCode) : json(nullptr)},
         {"traffic_limit_gb", a.trafficLimitGB ? json(*a.trafficLimitGB) : json(nullptr)}};
  for (const auto& server : servers_) {
    if (server.id == a.serverID) s["server_name"] = server.name;
  }
  if (a.expiresAt && a.startedAt) {
    const auto left = std::chrono::duration_cast<std::chrono::hours>(*a.expiresAt - now).count();
    const auto total = std::chrono::duration_cast<std::chrono::hours>(*a.expiresAt - *a.startedAt).count();
    // Rounds partial days up: 49 hours left gives (49+23)/24 = 3 days, 1 hour gives 1, and an
    // expired subscription gives 0.
    const std::int64_t daysLeft = left > 0 ? (left + 23) / 24 : 0;
    s["expires_at"] = isoTime(*a.expiresAt);
    s["started_at"] = isoTime(*a.startedAt);
    s["days_left"] = daysLeft;
    s["total_days"] = (total + 23) / 24;
    // Notifies only while active with at most three days left, for example right after the
    // three-day trial.
    s["should_notify_expiring"] = active && daysLeft <= 3;
  } else {
    s["should_notify_expiring"] = false;
  }
  return s;
}

Answer Backend::Handle(const Request& r) {
  // Development controls: fresh sign-in codes, e-mail confirmation links, failures for tests.
  if (r.path == "/dev/code") return {200, {{"code", NewSignInCode()}}};
  // Taken only after /dev/code, because NewSignInCode locks mu_ itself and std::mutex is not
  // recursive.
  std::unique_lock lock(mu_);
  if (r.path == "/dev/verify") {
    // A missing code parameter looks up the empty string, which never matches a six-digit code, so
    // it gets 400.
    const auto it = emailCodes_.find(r.query.count("code") ? r.query.at("code") : "");
    if (it == emailCodes_.end()) return detail(400, "Ссылка недействительна");
    accounts_[it->second].emailVerified = true;
    emailCodes_.erase(it);
    return message("E-mail подтверждён");
  }
  if (r.path == "/dev/fail") {
    const auto body = objectOf(r.body).value_or(json::object());
    const auto status = integer(body, "status");
    // Each call replaces all three settings. A body without a status in 400..599, including an
    // empty body, turns failures off.
    failStatus_ =
        status && *status >= 400 && *status <= 599 ? std::optional<int>(static_cast<int>(*status)) : std::nullopt;
    failRetryAfter_ = integer(body, "retry_after");
    hang_ = body.contains("hang") && body["hang"].is_boolean() && body["hang"].get<bool>();
    return message("ok");
  }
  if (r.path == "/dev/report") return {200, lastReport_};  // the last problem report, whole
  if (r.path == "/dev/notify") {
    const auto body = objectOf(r.body).value_or(json::object());
    // Continues from the newest id, so ids keep rising and GET notifications can filter by since.
    const std::int64_t id = notifications_.back()["id"].get<std::int64_t>() + 1;
    notifications_.push_back({{"id", id},
                              {"kind", "info"},
                              {"title", text(body, "title")},
                              {"body", text(body, "body")},
                              {"created_at", isoTime(Clock::now())}});
    return message("ok");
  }
  if (r.path.starts_with("/api/")) {
    if (hang_) {
      // Releases the lock before sleeping so other requests, including /dev/fail to end the hang,
      // proceed meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(120s);
      return detail(504, "hang");
    }
    if (failStatus_) {
      // Injected failures cover every /api/ route, sign-in included, until /dev/fail clears them.
      Answer failure = detail(*failStatus_, "Сбой для проверки");
      if (failRetryAfter_) failure.headers["Retry-After"] = std::to_string(*failRetryAfter_);
      return failure;
    }
    return api(r);
  }
  return detail(404, "Not Found");
}

Answer Backend::api(const Request& r) {
  // Drops the five characters of "/api/", so POST /api/auth becomes "POST auth".
  const std::string route = r.method + " " + r.path.substr(5);
  const auto body = objectOf(r.body);
  // The file upload carries raw bytes, not JSON, so it alone skips the object check.
  const bool bytesBody = route == "POST support/messages/file";
  if (!body && !bytesBody) return detail(400, "Некорректный запрос: ожидался JSON-объект");
  const json& b = body ? *body : json::object();

  if (route == "POST auth") {
    const auto it = signInCodes_.find(text(b, "code"));
    if (it == signInCodes_.end()) return detail(400, "Неверный или устаревший код 🙁");
    // The code is consumed before the account exists; each bot sign-in therefore creates a fresh
    // account.
    signInCodes_.erase(it);
    // A new user of the bot starts with a three-day trial.
    Account& a = newAccount();
    a.telegramLinked = true;
    a.trialUsed = true;
    a.startedAt = Clock::now();
    a.expiresAt = Clock::now() + 3 * 24h;
    return signIn(a, b, r.appVersion);
  }
  if (route == "POST login") {
    for (auto& [id, a] : accounts_) {
      // Accounts without an e-mail are skipped, so an empty e-mail and password never sign in.
      if (!a.email.empty() && a.email == text(b, "email") && a.password == text(b, "password")) {
        // A correct password for an unverified address still fails until /dev/verify marks it
        // verified.
        if (!a.emailVerified) return detail(400, "Подтвердите e-mail — письмо уже у вас в почте");
        return signIn(a, b, r.appVersion);
      }
    }
    return detail(400, "Неверный e-mail или пароль");
  }
  if (route == "POST register") {
    const std::string email = text(b, "email");
    if (email.find('@') == std::string::npos) return detail(400, "Некорректный e-mail");
    if (text(b, "password").size() < 8) return detail(400, "Пароль должен быть не короче 8 символов");
    for (const auto& [id, a] : accounts_) {
      // The new address contains '@', so accounts without an e-mail never count as duplicates.
      if (a.email == email) return detail(400, "Этот e-mail уже зарегистрирован");
    }
    Account& a = newAccount();
    a.email = email;
    a.password = text(b, "password");
    const std::string code = code6();
    emailCodes_[code] = a.id;
    say_("письмо для " + email + ": подтвердите адрес по ссылке /dev/verify?code=" + code);
    return message("Мы отправили письмо для подтверждения на " + email);
  }
  if (route == "POST password/forgot") {
    // Every matching account gets its own code, and the reply is the same whether or not any
    // matched.
    for (const auto& [id, a] : accounts_) {
      if (!a.email.empty() && a.email == text(b, "email")) {
        const std::string code = code6();
        resetCodes_[code] = a.id;
        say_("письмо для " + a.email + ": код сброса пароля " + code);
      }
    }
    return message("Если такой e-mail есть, мы отправили на него код");
  }
  if (route == "POST password/reset") {
    const auto it = resetCodes_.find(text(b, "token"));
    if (it == resetCodes_.end()) return detail(400, "Неверный код");
    // A short password leaves the code in place, so the client can retry with the same code.
    if (text(b, "new_password").size() < 8) return detail(400, "Пароль должен быть не короче 8 символов");
    accounts_[it->second].password = text(b, "new_password");
    resetCodes_.erase(it);
    return message("Пароль изменён");
  }

  // Everything below needs a session.
  const std::string prefix = "Bearer ";
  // Anything but "Bearer <token>" looks up the empty string, which token() never produces, and so
  // gets 401.
  const std::string t = r.authorization.starts_with(prefix) ? r.authorization.substr(prefix.size()) : "";
  const auto session = sessions_.find(t);
  if (session == sessions_.end()) return detail(401, "Сессия недействительна");
  Account& a = accounts_[session->second.first];
  // The device can be gone only if revoked, but revoking also erases its sessions, so this
  // normally finds it.
  if (auto it = a.devices.find(session->second.second); it != a.devices.end()) {
    it->second.lastUsedAt = isoTime(Clock::now());
    if (!r.appVersion.empty()) it->second.appVersion = r.appVersion;
  }
  return authed(r, a, t);
}

Answer Backend::authed(const Request& r, Account& a, const std::string& t) {
  const std::string route = r.method + " " + r.path.substr(5);
  const json b = objectOf(r.body).value_or(json::object());
  // The session exists because api just found it; operator[] therefore inserts nothing.
  const std::int64_t currentDevice = sessions_[t].second;
  const auto now = Clock::now();

  if (route == "POST logout") {
    // Ends only this session; the device stays listed in GET devices.
    sessions_.erase(t);
    return message("Вы вышли");
  }
  if (route == "GET config") {
    if (!subscriptionOf(a)["is_active"].get<bool>()) return detail(403, "Подписка не активна");
    std::string server = options_.serverName;
    for (const auto& s : servers_) {
      if (s.id == a.serverID) server = s.name;
    }
    return {200,
            {{"subscription", base64("\n" + options_.vlessLink + "\n")},
             {"server_name", server},
             {"subscription_fingerprint", "dev-" + std::to_string(a.serverID)}}};
  }
  if (route == "GET subscription") return {200, subscriptionOf(a)};
  if (route == "POST trial/request") {
    if (a.trialUsed) return detail(400, "Пробный период уже использован");
    a.trialUsed = true;
    a.startedAt = now;
    a.expiresAt = now + 3 * 24h;
    return message("Пробный период на 3 дня активирован");
  }
  if (route == "POST link/telegram") {
    const auto code = signInCodes_.find(text(b, "code"));
    if (code == signInCodes_.end()) return detail(400, "Неверный или устаревший код 🙁");
    signInCodes_.erase(code);
    a.telegramLinked = true;
    // Linking keeps the current session and returns the same token.
    return {200, {{"token", t}, {"token_type", "bearer"}}};
  }
  if (route == "POST link/email") {
    const std::string email = text(b, "email");
    if (email.find('@') == std::string::npos) return detail(400, "Некорректный e-mail");
    if (text(b, "password").size() < 8) return detail(400, "Пароль должен быть не короче 8 символов");
    a.email = email;
    a.password = text(b, "password");
    // Replacing the address drops its verification until the newly printed link is followed.
    a.emailVerified = false;
    const std::string code = code6();
    emailCodes_[code] = a.id;
    say_("письмо для " + email + ": подтвердите адрес по ссылке /dev/verify?code=" + code);
    return message("Мы отправили письмо для подтверждения на " + email);
  }
  if (route == "POST email/resend") {
    if (a.email.empty()) return detail(400, "E-mail не привязан");
    const std::string code = code6();
    emailCodes_[code] = a.id;
    say_("письмо для " + a.email + ": подтвердите адрес по ссылке /dev/verify?code=" + code);
    return message("Письмо отправлено ещё раз");
  }
  if (route == "POST email/cancel") {
    a.email.clear();
    a.emailVerified = false;
    return message("Привязка e-mail отменена");
  }
  if (route == "POST link-token") {
    const std::string link = token();
    linkTokens_[link] = a.id;
    return {200, {{"token", link}}};
  }
  if (route == "POST promo/apply") {
    const std::string code = text(b, "code");
    const std::map<std::string, int> promos = {{"TAVRO30", 30}, {"BONUS7", 7}, {"CONFETTI", 1}};
    const auto promo = promos.find(code);
    if (promo == promos.end()) return detail(400, "🙁 Такого промокода нет");
    for (const auto& used : a.promosUsed) {
      if (used == code) return detail(400, "Этот промокод уже использован");
    }
    a.promosUsed.push_back(code);
    // Extends from the later of expiry and now: with two days left, TAVRO30 gives 32 days from
    // now; once expired, it gives 30 days from now.
    const auto from = a.expiresAt && *a.expiresAt > now ? *a.expiresAt : now;
    a.expiresAt = from + promo->second * 24h;
    if (!a.startedAt) a.startedAt = now;
    // The list above makes each code usable once per account, not once overall.
    if (code == "CONFETTI") return message("🎉🎁");  // a reply of emoji only
    return message("🎉 Промокод применён: +" + std::to_string(promo->second) + " дн.");
  }
  if (route == "GET devices") {
    json list = json::array();
    for (const auto& [id, d] : a.devices) {
      list.push_back({{"id", d.id},
                      {"label", d.label},
                      {"platform", d.platform},
                      {"device_model", d.model},
                      {"system_version", d.system},
                      {"app_version", d.appVersion},
                      {"created_at", d.createdAt},
                      {"last_used_at", d.lastUsedAt},
                      {"current", id == currentDevice}});
    }
    return {200, {{"devices", list}}};
  }
  if (route == "POST devices/revoke") {
    const auto device = integer(b, "device_id");
    if (!device) return detail(400, "Не указано устройство");
    const std::int64_t id = *device;
    if (a.devices.erase(id) == 0) return detail(404, "Устройство не найдено");
    // Ends every session on that device. Revoking the current device ends the caller's own session
    // too.
    std::erase_if(sessions_, [&](const auto& s) { return s.second.second == id; });
    return message("Устройство отключено");
  }
  if (route == "POST devices/revoke-others") {
    std::erase_if(a.devices, [&](const auto& d) { return d.first != currentDevice; });
    // Limited to this account's sessions, because other accounts' devices have different ids
    // anyway.
    std::erase_if(sessions_, [&](const auto& s) { return s.second.first == a.id && s.second.second != currentDevice; });
    return message("Остальные устройства отключены");
  }
  if (route == "GET servers" || route == "POST server/change") {
    std::int64_t retryAfter = 0;
    if (a.lastServerChange) {
      const auto left =
          std::chrono::duration_cast<std::chrono::seconds>(*a.lastServerChange + options_.changeCooldown - now).count();
      // Remaining cooldown in seconds: with a 60 s cooldown and a change 20 s ago, this gives 40;
      // it never goes below 0.
      retryAfter = left > 0 ? left : 0;
    }
    if (route == "GET servers") {
      json list = json::array();
      for (const auto& s : servers_)
        list.push_back({{"id", s.id}, {"name", s.name}, {"host", s.host}, {"port", s.port}});
      return {200,
              {{"servers", list},
               {"change_retry_after", retryAfter},
               {"change_cooldown", options_.changeCooldown.count()}}};
    }
    const auto server = integer(b, "server_id");
    // The server id is checked before the cooldown, so a request without it gets 400 even while
    // the cooldown runs.
    if (!server) return detail(400, "Не указан сервер");
    if (retryAfter > 0) {
      Answer busy = detail(429, "Сервер можно сменить позже");
      busy.headers["Retry-After"] = std::to_string(retryAfter);
      return busy;
    }
    const std::int64_t id = *server;
    for (const auto& s : servers_) {
      // An unknown id returns 404 without starting the cooldown.
      if (s.id == id) {
        a.serverID = id;
        a.lastServerChange = now;
        return message("Сервер изменён: " + s.name);
      }
    }
    return detail(404, "Сервер не найден");
  }
  if (route == "GET events") {
    const auto limit = queryInteger(r, "limit", 20);
    // A limit of 0 returns an empty list; events are stored newest first, so the list holds the
    // latest ones.
    if (!limit || *limit < 0) return detail(400, "Некорректный limit");
    json list = json::array();
    for (std::size_t i = 0; i < a.events.size() && i < static_cast<std::size_t>(*limit); ++i)
      list.push_back(a.events[i]);
    return {200, {{"events", list}}};
  }
  if (route == "POST events") {
    if (text(b, "event_type").empty()) return detail(400, "Не указан тип события");
    json e{{"event_type", text(b, "event_type")}, {"source", "pc"}, {"created_at", isoTime(now)}};
    e["payload"] = b.contains("payload") ? b["payload"] : json(nullptr);
    a.events.insert(a.events.begin(), e);
    return message("ok");
  }
  if (route == "GET notifications") {
    // The default -1 is below every id, which start at 1, so the first call returns all
    // notifications.
    const auto since = queryInteger(r, "since", -1);
    if (!since) return detail(400, "Некорректный since");
    json list = json::array();
    for (const auto& n : notifications_) {
      if (n["id"].get<std::int64_t>() > *since) list.push_back(n);
    }
    // last_id is the newest id, which the client can pass as since next time.
    return {200, {{"notifications", list}, {"last_id", notifications_.back()["id"]}}};
  }
  if (route == "GET support/messages") {
    // Ids rise with nextID_, so after_id returns only messages added after the one the client last
    // saw.
    const auto afterID = queryInteger(r, "after_id", 0);
    if (!afterID) return detail(400, "Некорректный after_id");
    const std::int64_t after = *afterID;
    json list = json::array();
    for (const auto& m : a.support) {
      if (m.id > after) {
        list.push_back({{"id", m.id},
                        {"direction", m.direction},
                        {"text", m.text},
                        {"file_kind", m.fileKind},
                        {"file_name", m.fileName},
                        {"created_at", m.createdAt}});
      }
    }
    return {200, {{"messages", list}}};
  }
  if (route == "POST support/messages") {
    if (text(b, "text").empty()) return detail(400, "Пустое сообщение");
    // Fields in order: id, direction, text, file kind, file name, creation time, file bytes; each
    // user message gets an immediate canned reply with the next id.
    a.support.push_back({nextID_++, "user", text(b, "text"), "", "", isoTime(now), ""});
    a.support.push_back(
        {nextID_++, "support", "Спасибо! Поддержка ответит в ближайшее время.", "", "", isoTime(now), ""});
    return message("ok");
  }
  if (route == "POST support/messages/file") {
    const std::string name = r.query.count("filename") ? r.query.at("filename") : "";
    if (name.empty() || r.body.empty()) return detail(400, "Пустой файл");
    if (!validUTF8(name)) return detail(400, "Имя файла не в UTF-8");
    // The body is stored as the file's bytes, and the kind comes from the name's extension.
    a.support.push_back({nextID_++, "user", "", fileKind(name), name, isoTime(now), r.body});
    return message("ok");
  }
  if (r.method == "GET" && r.path.starts_with("/api/support/files/")) {
    const std::string id = r.path.substr(std::string("/api/support/files/").size());
    for (const auto& m : a.support) {
      // Ids are compared as decimal strings, and text-only messages are excluded. The raw answer
      // is sent as octet-stream.
      if (std::to_string(m.id) == id && !m.fileName.empty()) return {200, {}, m.fileBytes};
    }
    return detail(404, "Файл не найден");
  }
  if (route == "POST support/report") {
    say_("отчёт о проблеме: версия " + text(b, "app_version") + ", статус " + text(b, "status") + ", ошибка \"" +
         text(b, "last_error") + "\"");
    // Kept whole for /dev/report, replacing the previous report.
    lastReport_ = b;
    return message("Отчёт отправлен");
  }
  return detail(404, "Not Found");
}

}  // namespace devbackend
