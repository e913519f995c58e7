// The activity feed: the backend's events when it answers, else the local
// log. The two are never merged.

#include <cctype>
#include <ctime>

#include "app/app.h"

namespace app {
namespace {

std::string dayMonthTime(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  char text[16];
  std::strftime(text, sizeof text, "%d.%m %H:%M", &local);
  return text;
}

// Exactly "YYYY-MM-DDTHH:MM:SS" with every field in range, as UTC.
std::optional<std::time_t> parseUTC(std::string_view text) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm utc{};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  const std::tm asked = utc;
  const std::time_t when = timegm(&utc);
  // timegm normalises (February 30th becomes March 2nd); such a date is no date.
  if (utc.tm_year != asked.tm_year || utc.tm_mon != asked.tm_mon || utc.tm_mday != asked.tm_mday ||
      utc.tm_hour != asked.tm_hour || utc.tm_min != asked.tm_min || utc.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  return when;
}

}  // namespace

std::string formatEventTime(const std::string& stamp) {
  const auto when = parseUTC(std::string_view(stamp).substr(0, stamp.find_first_of(".Z")));
  if (!when) return stamp;
  const std::string text = dayMonthTime(*when);
  return text.empty() ? stamp : text;
}

std::string formatLocalMillis(std::int64_t millis) {
  // Floor division, so that a moment before 1970 stays in its own minute.
  const std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  return dayMonthTime(static_cast<std::time_t>(seconds));
}

std::vector<EventRow> App::GetEvents() {
  std::vector<EventRow> rows;
  if (const auto auth = session()) {
    if (const auto reply = api_.Events({}, *auth, 20)) {
      for (const auto& e : reply->Events)
        rows.push_back({data::EventLabel(e.EventType), "", formatEventTime(e.CreatedAt)});
      return rows;
    }
  }
  for (const auto& e : eventLog_.All()) {
    rows.push_back({data::EventLabel(e.Type), e.Message, formatLocalMillis(e.TimestampMillis)});
  }
  return rows;
}

}  // namespace app
