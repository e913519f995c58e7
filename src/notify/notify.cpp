/*
 * Keeps two small JSON records in a directory, the expiry-notice state and the backend queue
 * position, and shows notices through a presenter installed at run time. The presenter and the
 * icon bytes share one mutex; Show copies the presenter out before calling it, so no lock is held
 * while a notice is shown.
 */
#include "notify/notify.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "buildinfo/buildinfo.h"
#include "sys/fs.h"

namespace notify {
namespace {

constexpr const char* kExpiryFile = "expiry-notice.json";
constexpr const char* kQueueFile = "queue-notice.json";
constexpr const char* kIconFile = "tray.png";
constexpr std::size_t kStateLimit = 64 * 1024;

std::mutex presenterMu;
Presenter presenter;
std::string iconBytes;

// None for an empty dir, an unreadable file, text that fails to parse (parsing runs without
// exceptions) or JSON that is not an object.
std::optional<nlohmann::json> readObject(const std::string& dir, const char* name) {
  if (dir.empty()) return std::nullopt;
  const auto file = sys::OpenFile(sys::Join(dir, name), {.access = sys::Access::Read});
  if (!file) return std::nullopt;
  const auto text = file->ReadAll(kStateLimit);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Only a JSON integer counts: 3.0 or "3" read as none.
std::optional<std::int64_t> integerMember(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

base::Result<> writeObject(const std::string& dir, const char* name, const nlohmann::ordered_json& j) {
  if (auto made = sys::MkdirAll(dir, 0700); !made) return made;
  return sys::ReplaceFile(sys::Join(dir, name), j.dump(), 0600);
}

}  // namespace

Decision Decide(std::int64_t daysLeft, const std::string& expiresAt, const State& stored) {
  // No end date, or days already below zero: nothing is shown and the stored state is kept as it
  // is.
  if (expiresAt.empty() || daysLeft < 0) return {.Next = stored};
  State state = stored;
  if (expiresAt != stored.ExpiresAt) state = State{expiresAt, std::nullopt};
  std::optional<int> mark;
  // The smallest mark at or above the days left: 2 days gives 3, 0 gives 0, 5 gives none.
  for (const int m : {0, 1, 3}) {
    if (m >= daysLeft) {
      mark = m;
      break;
    }
  }
  // Shown only for a mark below the one already notified: with Notified 3, one day left shows mark
  // 1 once; a jump from 5 days to 0 shows 0 and never 3 or 1.
  if (mark && (!state.Notified || *state.Notified > *mark)) {
    state.Notified = *mark;
    return {.Show = true, .Mark = *mark, .Next = state};
  }
  return {.Next = state};
}

State Load(const std::string& dir) {
  const auto j = readObject(dir, kExpiryFile);
  if (!j) return {};
  State state;
  if (const auto it = j->find("expiresAt"); it != j->end() && it->is_string()) state.ExpiresAt = it->get<std::string>();
  state.Notified = integerMember(*j, "notified");
  return state;
}

base::Result<> Save(const std::string& dir, const State& state) {
  return writeObject(dir, kExpiryFile,
                     {{"expiresAt", state.ExpiresAt},
                      {"notified", state.Notified ? nlohmann::ordered_json(*state.Notified) : nullptr}});
}

std::optional<std::int64_t> LoadQueue(const std::string& dir) {
  const auto j = readObject(dir, kQueueFile);
  if (!j) return std::nullopt;
  return integerMember(*j, "lastId");
}

base::Result<> SaveQueue(const std::string& dir, std::optional<std::int64_t> lastID) {
  return writeObject(dir, kQueueFile, {{"lastId", lastID ? nlohmann::ordered_json(*lastID) : nullptr}});
}

void SetPresenter(Presenter p, std::string iconPNG) {
  std::lock_guard lock(presenterMu);
  presenter = std::move(p);
  iconBytes = std::move(iconPNG);
}

std::string iconPath(const std::string& dir) {
  if (dir.empty()) return {};
  const std::string path = sys::Join(dir, kIconFile);
  // An existing file is reused; otherwise the installed bytes are written, and any failure gives
  // an empty path, so the notice goes without an icon.
  if (sys::RegularFileSize(path)) return path;
  std::string bytes;
  {
    std::lock_guard lock(presenterMu);
    bytes = iconBytes;
  }
  if (bytes.empty() || !sys::MkdirAll(dir, 0700) || !sys::ReplaceFile(path, bytes, 0644)) return {};
  return path;
}

base::Result<> Show(const std::string& title, const std::string& body, const std::string& dir) {
  Presenter show;
  {
    std::lock_guard lock(presenterMu);
    show = presenter;
  }
  if (!show) return base::Fail("уведомления недоступны: нет рабочего стола");
  return show({buildinfo::IsBeta() ? "TAVRO Beta" : "TAVRO", title, body, iconPath(dir)});
}

}  // namespace notify
