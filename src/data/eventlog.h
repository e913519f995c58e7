#pragma once

// A short local history of the connection and the account: the 20 newest
// entries in "events.json", each new one also copied to the backend in the
// background while signed in.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "base/tasks.h"
#include "data/tokenstore.h"

namespace data {

struct LocalEvent {
  std::string Type;
  std::string Message;
  std::int64_t TimestampMillis = 0;

  bool operator==(const LocalEvent&) const = default;
};

inline constexpr std::size_t kMaxEvents = 20;

class EventLog {
 public:
  EventLog(TokenStore& tokens, api::Client& client) : tokens_(tokens), client_(client) {}

  // Records an entry now and starts its upload; never fails.
  void Add(const std::string& type, const std::string& message);
  // Newest first; empty when the file is missing or unreadable.
  std::vector<LocalEvent> All();
  // The message of the newest "vpn_error" entry, or empty.
  std::string LastError();

 private:
  std::vector<LocalEvent> readLocked() const;
  void syncToServer(const std::string& type, const std::string& message);

  TokenStore& tokens_;
  api::Client& client_;
  std::mutex mu_;  // over read–prepend–write of the file
  base::TaskGroup uploads_;
};

// Where "events.json" lies: "Tavro" (never with the channel suffix) in the
// user's configuration directory, created owner-only.
base::Result<std::string> eventLogPath();

// The computer's host name, trimmed, at most 64 characters; "Linux PC" when unknown.
std::string DeviceModel();

// At most n Unicode code points of text.
std::string truncate(const std::string& text, std::size_t n);

}  // namespace data
