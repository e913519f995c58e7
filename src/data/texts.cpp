/*
 * Turns the backend's subscription record into the texts and fractions the subscription card
 * shows, writes that view out with its field names as keys, maps any failure to one Russian
 * sentence and gives activity codes their Russian labels. SubscriptionViewFrom builds the traffic
 * and date lines with round1 and formatDate, and ToJSON then emits the view in field order with
 * absent optionals as null. HumanError tries an API status code first, then a network failure kind
 * or telltale words in the message. StripEmoji cleans server text, which HumanError passes on for
 * status 400. Apart from the static label table, nothing here keeps state.
 */
#include "data/texts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include "api/client.h"
#include "base/format.h"
#include "base/strings.h"
#include "sys/http.h"

namespace data {
namespace {

// Keeps progress fractions within 0..1, so use beyond the limit shows a full bar: 12 GB used of 10
// gives 1.2, which becomes 1.
double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// The code points StripEmoji drops: the emoji and pictograph blocks, the symbol and dingbat
// blocks, the regional indicator letters that form flags, the zero-width joiner and the emoji
// variation selector.
bool dropped(int r) {
  return (r >= 0x1F300 && r <= 0x1FAFF) || (r >= 0x2600 && r <= 0x27BF) || (r >= 0x2B00 && r <= 0x2BFF) ||
         (r >= 0x1F1E6 && r <= 0x1F1FF) || r == 0x200D || r == 0xFE0F;
}

// Lower-cases byte by byte, so that HumanError's search for English phrases ignores their case.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Rounds to tenths, e.g. 12.25 → 122.5 → 123 → 12.3. A whole result is printed as an integer, e.g.
// 2.04 → 2.0 → "2".
std::string round1(double x) {
  const double r = std::round(x * 10) / 10;  // std::round takes halves away from zero
  if (r == std::trunc(r)) return base::Sprintf("%d", static_cast<long long>(r));
  return base::Sprintf("%v", r);
}

std::string formatDate(const std::string& stamp) {
  // Drops the fractional seconds first and then a trailing "Z". A stamp with a numeric zone offset
  // keeps its extra characters, fails the length test and comes back unchanged.
  std::string text = stamp.substr(0, stamp.find('.'));
  text = text.substr(0, text.find('Z'));
  const std::string_view trimmed = base::TrimSpace(text);
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int consumed = 0;
  const std::string s(trimmed);
  // Only the exact shape year-month-dayThour:minute:second of 19 characters passes. %n together
  // with the size test proves that the whole text was consumed. The day is checked against 1–31
  // only, not against the month's length.
  if (s.size() != 19 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) !=
          6 ||
      consumed != 19 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    // Returns the caller's original text, fraction and zone included, not the trimmed copy.
    return stamp;
  }
  // The fields are range-checked and the year is read with at most 4 digits, so "DD.MM.YYYY" (10
  // characters plus the terminator) fits in 16 bytes.
  char out[16];
  std::snprintf(out, sizeof out, "%02d.%02d.%04d", day, month, year);
  return out;
}

SubscriptionView SubscriptionViewFrom(const api::SubscriptionResponse& r) {
  SubscriptionView v;
  const std::string used = round1(r.TrafficUsedGB);
  // A limit shows as "used ГБ / limit ГБ". The bar and the warning exist only when the limit is
  // above zero, so a zero limit gives text without a bar. Example: 9.5 of 10 gives 0.95, above
  // 0.9, so the warning is on.
  if (r.TrafficLimitGB) {
    v.TrafficText = base::Sprintf("%s ГБ / %s ГБ", used, round1(*r.TrafficLimitGB));
    if (*r.TrafficLimitGB > 0) {
      const double ratio = clamp01(r.TrafficUsedGB / *r.TrafficLimitGB);
      v.TrafficProgress = ratio;
      v.TrafficWarn = ratio > 0.9;
    }
  } else {
    // With no limit the text ends in the infinity sign, and there is neither a bar nor a warning.
    v.TrafficText = base::Sprintf("%s ГБ / %s", used, "∞");
  }
  // The date line needs both the expiry and the days left; otherwise the card reads as unlimited.
  // The bar is the elapsed share: 30 total days with 6 left gives (30−6)/30 = 0.8.
  if (r.ExpiresAt && r.DaysLeft) {
    v.DateText = base::Sprintf("до %s (осталось %d дн.)", formatDate(*r.ExpiresAt), *r.DaysLeft);
    // The warning follows the server's flag; nothing here computes it from DaysLeft.
    v.DateWarn = r.ShouldNotifyExpiring;
    if (r.TotalDays && *r.TotalDays > 0) {
      v.DateProgress = clamp01(static_cast<double>(*r.TotalDays - *r.DaysLeft) / static_cast<double>(*r.TotalDays));
    }
  } else {
    v.DateText = "Бессрочно ∞";
  }
  // DaysLeft is copied even when the expiry is missing and the date line reads as unlimited.
  v.DaysLeft = r.DaysLeft;
  v.Tariff = r.TariffName.value_or("—");
  v.Server = r.ServerName.value_or("");
  v.Active = r.IsActive;
  v.CanRequestTrial = r.CanRequestTrial;
  v.IsTelegramLinked = r.IsTelegramLinked;
  v.IsEmailLinked = r.IsEmailLinked;
  v.IsEmailVerified = r.IsEmailVerified;
  return v;
}

nlohmann::ordered_json ToJSON(const SubscriptionView& v) {
  // An engaged optional becomes its value and an empty one becomes JSON null. ordered_json keeps
  // the keys in the order listed below.
  const auto orNull = [](const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  return {{"TrafficText", v.TrafficText},
          {"TrafficProgress", orNull(v.TrafficProgress)},
          {"TrafficWarn", v.TrafficWarn},
          {"DateText", v.DateText},
          {"DateProgress", orNull(v.DateProgress)},
          {"DateWarn", v.DateWarn},
          {"DaysLeft", orNull(v.DaysLeft)},
          {"Tariff", v.Tariff},
          {"Server", v.Server},
          {"Active", v.Active},
          {"CanRequestTrial", v.CanRequestTrial},
          {"IsTelegramLinked", v.IsTelegramLinked},
          {"IsEmailLinked", v.IsEmailLinked},
          {"IsEmailVerified", v.IsEmailVerified}};
}

// Decodes the UTF-8 text rune by rune and copies each kept rune's original bytes. Undecodable
// bytes become U+FFFD. Runs of ASCII spaces are then squeezed to one and the ends trimmed, so "a 👍
// b" becomes "a  b" and then "a b". Tabs and other whitespace are not squeezed.
std::string StripEmoji(const std::string& text) {
  std::string kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const base::DecodedRune r = base::DecodeRune(rest);
    // A negative rune marks bytes that do not decode; the loop still moves past them by r.size.
    if (r.rune < 0) {
      base::AppendRune(kept, 0xFFFD);
    } else if (!dropped(r.rune)) {
      kept += rest.substr(0, r.size);
    }
    rest.remove_prefix(r.size);
  }
  std::string single;
  for (const char c : kept) {
    if (c == ' ' && !single.empty() && single.back() == ' ') continue;
    single += c;
  }
  return std::string(base::TrimSpace(single));
}

// An empty optional gives an empty string. An API error is judged by its status code alone: 400
// shows the server's detail without emoji, or the generic text when the detail is empty. Other
// errors are judged by libcurl's failure kind or words in the message. The no-connection check
// runs before the timeout check, so a message that matches both reads as no connection.
std::string HumanError(const std::optional<base::Error>& error) {
  if (!error) return {};
  if (const api::APIError* e = error->Own<api::APIError>()) {
    if (e->StatusCode == 400) {
      return e->Detail.empty() ? "Не удалось выполнить запрос. Попробуйте позже." : StripEmoji(e->Detail);
    }
    if (e->StatusCode == 401) return "Сессия истекла — войдите заново.";
    if (e->StatusCode == 403) return "Доступ запрещён. Обратитесь в поддержку, если это ошибка.";
    if (e->StatusCode == 404) return "Функция пока недоступна. Мы уже работаем над этим.";
    if (e->StatusCode == 429) return "Слишком много попыток. Подождите немного и повторите.";
    // Any status of 500 or above gets the same sentence; any code not listed, such as 409, falls
    // through to the generic one below.
    if (e->StatusCode >= 500) return "Сервер временно недоступен. Попробуйте позже.";
    return "Не удалось выполнить запрос. Попробуйте позже.";
  }
  // The kind of network failure: libcurl's code where there is one, else the words.
  const sys::FailureKind kind = sys::KindOf(*error);
  const std::string text = lower(error->Message());
  const auto says = [&](const char* words) { return text.find(words) != std::string::npos; };
  if (kind == sys::FailureKind::NoConnection || says("no such host") || says("connection refused") ||
      says("network is unreachable")) {
    return "Нет соединения с интернетом. Проверьте сеть и попробуйте снова.";
  }
  if (kind == sys::FailureKind::TimedOut || says("timeout") || says("timed out") || says("deadline exceeded")) {
    return "Сервер не отвечает. Проверьте интернет или попробуйте позже.";
  }
  // Every other non-API failure reads as a failed configuration fetch.
  return "Не удалось получить конфиг. Проверьте интернет или попробуйте позже.";
}

std::string EventLabel(const std::string& type) {
  // std::less<> lets find take the key without building a new string. The static table is built
  // once, on the first call.
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"vpn_connected", "Подключение"},
      {"vpn_disconnected", "Отключение"},
      {"vpn_error", "Ошибка"},
      {"reconnect_failed", "Не удалось восстановить соединение"},
      {"config_refreshed", "Обновление конфига"},
      {"server_changed", "Сервер изменён"},
      {"server_change_requested", "Открыт бот для смены сервера"},
      {"promo_redeemed", "Промокод активирован"},
      {"referral_bonus", "Начислен бонус за реферала"},
      {"gift_sent", "Подарок отправлен другу"},
      {"gift_claimed", "Подарок получен"},
      {"payment_refunded", "Stars возвращены"},
      {"subscription_renewed", "Подписка продлена"},
      {"subscription_activated", "Подписка активирована"},
      {"support_report_sent", "Отчёт в поддержку"},
      {"support_report_received", "Обращение в поддержку получено"},
  };
  const auto it = labels.find(type);
  return it == labels.end() ? type : it->second;
}

}  // namespace data
