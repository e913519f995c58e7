#pragma once

// What the user reads: the subscription card's summary, one Russian
// sentence for any failure, and server texts without emoji.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/records.h"
#include "base/error.h"

namespace data {

struct SubscriptionView {
  std::string TrafficText;
  std::optional<double> TrafficProgress;
  bool TrafficWarn = false;
  std::string DateText;
  std::optional<double> DateProgress;
  bool DateWarn = false;
  std::optional<std::int64_t> DaysLeft;
  std::string Tariff;
  std::string Server;
  bool Active = false;
  bool CanRequestTrial = false;
  bool IsTelegramLinked = false;
  bool IsEmailLinked = false;
  bool IsEmailVerified = false;
};

SubscriptionView SubscriptionViewFrom(const api::SubscriptionResponse& r);
// The page's form: the field names as keys, in order; absent values as null.
nlohmann::ordered_json ToJSON(const SubscriptionView& v);

std::string HumanError(const std::optional<base::Error>& error);
std::string StripEmoji(const std::string& text);

// One decimal at most, halves away from zero: 12.25 → "12.3", 2.0 → "2".
std::string round1(double x);
// A server time stamp as day.month.year; the text unchanged when it does not parse.
std::string formatDate(const std::string& stamp);

// The Russian label of an activity type code; an unknown code is its own label.
std::string EventLabel(const std::string& type);

}  // namespace data
