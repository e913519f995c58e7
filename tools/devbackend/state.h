#pragma once

// The development backend's accounts, sessions and everything they own, in
// memory. Every operation takes the one lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

struct Device {
  std::int64_t id = 0;
  std::string label, platform, model, system, appVersion, createdAt, lastUsedAt;
};

struct SupportMessage {
  std::int64_t id = 0;
  std::string direction, text, fileKind, fileName, createdAt;
  std::string fileBytes;
};

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string password;
  bool emailVerified = false;
  bool telegramLinked = false;
  std::optional<Clock::time_point> startedAt;
  std::optional<Clock::time_point> expiresAt;
  bool trialUsed = false;
  std::optional<double> trafficLimitGB = 50;
  double trafficUsedGB = 0;
  std::string tariff = "Пробный";
  std::int64_t serverID = 1;
  std::optional<Clock::time_point> lastServerChange;
  std::vector<std::string> promosUsed;
  std::string referralCode;
  std::map<std::int64_t, Device> devices;
  std::vector<json> events;  // newest first
  std::vector<SupportMessage> support;
};

struct Server {
  std::int64_t id;
  std::string name, host;
  std::int64_t port;
};

// An answer: status and JSON body (or raw bytes), with optional headers.
struct Answer {
  int status = 200;
  json body = json::object();
  std::optional<std::string> raw;  // bytes instead of JSON
  std::map<std::string, std::string> headers;
};

Answer detail(int status, const std::string& text);
std::string isoTime(Clock::time_point t);

}  // namespace devbackend
