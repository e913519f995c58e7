/*
 * Tests the data layer's user-facing text helpers. round1 rounds to one decimal, formatDate
 * converts some timestamps to day.month.year, StripEmoji removes pictographs, HumanError turns any
 * error into one Russian sentence, and SubscriptionViewFrom builds traffic and date texts with
 * progress and warning flags. apiError builds the errors that carry an HTTP status for HumanError.
 */
#include "data/texts.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "sys/http.h"

namespace {

// The message is the APIError's own text, and the APIError itself is attached so HumanError can
// find the status.
base::Error apiError(long status, std::string detail = {}, std::int64_t retryAfter = 0) {
  api::APIError e{status, std::move(detail), retryAfter};
  const std::string text = e.Text();
  return base::Error(text).With(std::move(e));
}

TEST(Round1, OneDecimalHalvesAwayFromZero) {
  // Halves round away from zero: 12.25 gives 12.3 and -1.25 gives -1.3. Whole results print
  // without ".0".
  const std::pair<double, const char*> cases[] = {
      {12.25, "12.3"}, {2.0, "2"}, {0, "0"}, {0.3, "0.3"}, {50, "50"}, {0.05, "0.1"}, {12.04, "12"}, {-1.25, "-1.3"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(data::round1(x), want) << x;
}

TEST(FormatDate, DayMonthYearOrTheTextAsItIs) {
  // Only timestamps ending in Z or carrying no zone are converted. An offset form or non-date text
  // comes back unchanged.
  EXPECT_EQ(data::formatDate("2025-03-05T10:20:30.123Z"), "05.03.2025");
  EXPECT_EQ(data::formatDate("2025-03-05T10:20:30Z"), "05.03.2025");
  EXPECT_EQ(data::formatDate("2025-12-31T23:59:59"), "31.12.2025");
  EXPECT_EQ(data::formatDate("2025-03-05T10:20:30+03:00"), "2025-03-05T10:20:30+03:00");
  EXPECT_EQ(data::formatDate("завтра"), "завтра");
}

TEST(StripEmoji, DropsPictographsAndTidiesBlanks) {
  // Runs of blanks left behind collapse to one and the ends are trimmed. The heart with its
  // variation selector and the joined family sequence go whole. An invalid byte becomes U+FFFD,
  // encoded as EF BF BD.
  EXPECT_EQ(data::StripEmoji("🎉 Промокод  применён ✅"), "Промокод применён");
  EXPECT_EQ(data::StripEmoji("🎉 ✅  🇷🇺"), "");
  EXPECT_EQ(data::StripEmoji("Сердце ❤️ и 👨‍👩‍👧 семья"), "Сердце и семья");
  EXPECT_EQ(data::StripEmoji("plain"), "plain");
  EXPECT_EQ(data::StripEmoji("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

TEST(HumanError, OneSentenceForEveryFailure) {
  // A 400 with detail shows the detail with emoji stripped, and an unmapped 418 gets the generic
  // text. "connection refused after timeout" maps to no connection, so refusal is matched before
  // timeout. Curl codes 6 and 7 mean no connection and 28 means no answer. Anything else gets the
  // config text.
  const std::pair<std::optional<base::Error>, const char*> cases[] = {
      {std::nullopt, ""},
      {apiError(400, "🎉 Промокод  применён ✅"), "Промокод применён"},
      {apiError(400), "Не удалось выполнить запрос. Попробуйте позже."},
      {apiError(401), "Сессия истекла — войдите заново."},
      {apiError(403), "Доступ запрещён. Обратитесь в поддержку, если это ошибка."},
      {apiError(404), "Функция пока недоступна. Мы уже работаем над этим."},
      {apiError(429, "", 60), "Слишком много попыток. Подождите немного и повторите."},
      {apiError(503), "Сервер временно недоступен. Попробуйте позже."},
      {apiError(418), "Не удалось выполнить запрос. Попробуйте позже."},
      {base::Error("read tcp: i/o timeout"), "Сервер не отвечает. Проверьте интернет или попробуйте позже."},
      {base::Error("dial tcp: lookup api: No Such Host"),
       "Нет соединения с интернетом. Проверьте сеть и попробуйте снова."},
      {base::Error("connection refused after timeout"),
       "Нет соединения с интернетом. Проверьте сеть и попробуйте снова."},
      {base::Error("Could not resolve host: api.example").With(sys::CurlCode{6}),
       "Нет соединения с интернетом. Проверьте сеть и попробуйте снова."},
      {base::Error("Failed to connect to 127.0.0.1 port 1").With(sys::CurlCode{7}),
       "Нет соединения с интернетом. Проверьте сеть и попробуйте снова."},
      {base::Error("Operation took too long").With(sys::CurlCode{28}),
       "Сервер не отвечает. Проверьте интернет или попробуйте позже."},
      {base::Error("json: ответ сервера не разобран"),
       "Не удалось получить конфиг. Проверьте интернет или попробуйте позже."},
      // Only the error itself is looked at: a wrapped status is just an error.
      {base::Error("обёртка", apiError(401)), "Не удалось получить конфиг. Проверьте интернет или попробуйте позже."},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(data::HumanError(error), want) << (error ? error->Message() : "");
}

TEST(SubscriptionView, TrafficAndDateTexts) {
  api::SubscriptionResponse r;
  // 12.25 of 50 GB prints as 12.3 and gives progress 0.245. With 7 of 28 days left, date progress
  // is (28 − 7) / 28 = 0.75.
  r.TrafficUsedGB = 12.25;
  r.TrafficLimitGB = 50;
  r.ExpiresAt = "2025-03-05T10:20:30.123Z";
  r.DaysLeft = 7;
  r.TotalDays = 28;
  r.ShouldNotifyExpiring = true;
  r.TariffName = "Стандарт";
  r.IsActive = true;
  data::SubscriptionView v = data::SubscriptionViewFrom(r);
  EXPECT_EQ(v.TrafficText, "12.3 ГБ / 50 ГБ");
  EXPECT_DOUBLE_EQ(*v.TrafficProgress, 12.25 / 50);
  EXPECT_FALSE(v.TrafficWarn);
  EXPECT_EQ(v.DateText, "до 05.03.2025 (осталось 7 дн.)");
  EXPECT_DOUBLE_EQ(*v.DateProgress, 0.75);
  EXPECT_TRUE(v.DateWarn);
  EXPECT_EQ(v.DaysLeft, 7);
  EXPECT_EQ(v.Tariff, "Стандарт");
  EXPECT_EQ(v.Server, "");
  EXPECT_TRUE(v.Active);

  // 45 of 50 GB does not warn but 45.1 does. 60 exceeds the limit, yet progress stays capped at 1.
  const std::pair<double, bool> warnings[] = {{45, false}, {45.1, true}, {60, true}};
  for (const auto& [used, warn] : warnings) {
    r.TrafficUsedGB = used;
    v = data::SubscriptionViewFrom(r);
    EXPECT_EQ(v.TrafficWarn, warn) << used;
    EXPECT_LE(*v.TrafficProgress, 1.0);
  }

  // No limit and no days give the ∞ texts with no progress. DateWarn stays false despite the
  // notify flag, and an empty tariff shows "—".
  api::SubscriptionResponse unlimited;
  unlimited.TrafficUsedGB = 2.0;
  unlimited.ExpiresAt = "2025-03-05T10:20:30Z";  // no days left
  unlimited.ShouldNotifyExpiring = true;
  v = data::SubscriptionViewFrom(unlimited);
  EXPECT_EQ(v.TrafficText, "2 ГБ / ∞");
  EXPECT_FALSE(v.TrafficProgress);
  EXPECT_EQ(v.DateText, "Бессрочно ∞");
  EXPECT_FALSE(v.DateWarn);
  EXPECT_FALSE(v.DateProgress);
  EXPECT_EQ(v.Tariff, "—");

  // An explicit limit of 0 prints as "0 ГБ" rather than ∞, still with no progress and no warning.
  unlimited.TrafficLimitGB = 0;
  v = data::SubscriptionViewFrom(unlimited);
  EXPECT_EQ(v.TrafficText, "2 ГБ / 0 ГБ");
  EXPECT_FALSE(v.TrafficProgress);
  EXPECT_FALSE(v.TrafficWarn);
  // Unset optionals serialize as null, DaysLeft included.
  EXPECT_EQ(data::ToJSON(v).dump(),
            R"({"TrafficText":"2 ГБ / 0 ГБ","TrafficProgress":null,"TrafficWarn":false,"DateText":"Бессрочно ∞",)"
            R"("DateProgress":null,"DateWarn":false,"DaysLeft":null,"Tariff":"—","Server":"","Active":false,)"
            R"("CanRequestTrial":false,"IsTelegramLinked":false,"IsEmailLinked":false,"IsEmailVerified":false})");
}

}  // namespace
