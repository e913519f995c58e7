/*
 * Keeps a per-user journal of events as a JSON array, newest first and capped at kMaxEvents, and
 * mirrors each new entry to the server. All and Add hold mu_ around readLocked and the rewrite, so
 * calls within one process do not interleave; the upload in syncToServer runs afterwards on the
 * uploads_ task group. A read failure of any kind yields an empty list, so a damaged file is
 * replaced on the next Add.
 */
#include "data/eventlog.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "sys/fs.h"

namespace data {
namespace {

constexpr std::size_t kFileLimit = 1 << 20;
constexpr auto kUploadDeadline = std::chrono::seconds(10);

}  // namespace

base::Result<std::string> eventLogPath() {
  // XDG_CONFIG_HOME takes precedence, then HOME/.config; the folder is created with mode 0700 on
  // each call.
  std::string base = sys::GetEnv("XDG_CONFIG_HOME");
  std::string dir;
  if (!base.empty()) {
    dir = sys::Join(base, "Tavro");
  } else if (const std::string home = sys::GetEnv("HOME"); !home.empty()) {
    dir = sys::Join(sys::Join(home, ".config"), "Tavro");
  } else {
    return base::Fail("нет каталога пользователя");
  }
  if (auto made = sys::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  return sys::Join(dir, "events.json");
}

std::vector<LocalEvent> EventLog::readLocked() const {
  const auto path = eventLogPath();
  if (!path) return {};
  auto file = sys::OpenFile(*path, {.access = sys::Access::Read});
  if (!file) return {};
  const auto text = file->ReadAll(kFileLimit);
  if (!text) return {};
  // With exceptions off, bad JSON parses to a discarded value, which is not an array.
  const auto list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array()) return {};
  std::vector<LocalEvent> events;
  for (const auto& item : list) {
    // One malformed entry discards the whole list rather than just that entry; missing keys keep
    // LocalEvent's defaults.
    if (!item.is_object()) return {};
    LocalEvent e;
    const auto type = item.find("type");
    const auto message = item.find("message");
    const auto time = item.find("timestampMillis");
    if ((type != item.end() && !type->is_string()) || (message != item.end() && !message->is_string()) ||
        (time != item.end() && !time->is_number_integer())) {
      return {};
    }
    if (type != item.end()) e.Type = type->get<std::string>();
    if (message != item.end()) e.Message = message->get<std::string>();
    if (time != item.end()) e.TimestampMillis = time->get<std::int64_t>();
    events.push_back(std::move(e));
  }
  return events;
}

std::vector<LocalEvent> EventLog::All() {
  std::lock_guard lock(mu_);
  return readLocked();
}

void EventLog::Add(const std::string& type, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    // Read, prepend and rewrite happen under one lock so concurrent Add calls in this process
    // cannot drop each other's entries.
    std::vector<LocalEvent> events = readLocked();
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // Newest first; resize then drops the oldest entries from the back.
    events.insert(events.begin(), LocalEvent{type, message, now.count()});
    if (events.size() > kMaxEvents) events.resize(kMaxEvents);

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : events) {
      list.push_back({{"type", e.Type}, {"message", e.Message}, {"timestampMillis", e.TimestampMillis}});
    }
    if (const auto path = eventLogPath()) {
      // Failures to open or write are ignored, so Add never reports an error.
      if (auto file = sys::OpenFile(*path, {.access = sys::Access::Rewrite, .mode = 0600, .mustOwn = true})) {
        (void)file->Write(base::Marshal(list));
      }
    }
  }
  // Called after the lock is released so the upload setup does not hold mu_.
  syncToServer(type, message);
}

std::string EventLog::LastError() {
  // Entries are newest first, so this is the most recent vpn_error message, or empty when there is
  // none.
  for (const auto& e : All()) {
    if (e.Type == "vpn_error") return e.Message;
  }
  return {};
}

void EventLog::syncToServer(const std::string& type, const std::string& message) {
  const std::string token = tokens_.Token();
  if (token.empty()) return;  // entries made while signed out are never sent
  // type, message and the value from api::Bearer are copied into the task, which may outlive the
  // caller's strings; the stop token is not consulted and the upload's result is discarded,
  // bounded by a ten-second deadline.
  uploads_.Spawn([this, type, message, auth = api::Bearer(token)](std::stop_token) {
    (void)client_.CreateEvent({std::chrono::steady_clock::now() + kUploadDeadline}, auth,
                              {.EventType = type, .Payload = message});
  });
}

std::string truncate(const std::string& text, std::size_t n) {
  std::string_view rest = text;
  std::size_t bytes = 0;
  // Counts n code points, an invalid byte counting as one since DecodeRune gives it size 1; e.g.
  // "aéb" with n 2 keeps 3 bytes, "aé".
  for (std::size_t count = 0; count < n && bytes < text.size(); ++count) {
    bytes += base::DecodeRune(rest.substr(bytes)).size;
  }
  return text.substr(0, bytes);
}

std::string DeviceModel() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the name stays terminated
  // even if gethostname fills the rest.
  if (::gethostname(name, sizeof name - 1) != 0) return "Linux PC";
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return "Linux PC";
  // Capped at 64 code points, not bytes.
  return truncate(trimmed, 64);
}

}  // namespace data
