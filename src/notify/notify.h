#pragma once

// Desktop notices: one routine that shows them, and the small records that
// keep the expiry and backend-queue notices from repeating across restarts.
// Showing goes through a presenter that the desktop side installs (the
// desktop's notification server); without one, a notice fails.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace notify {

// Expiry notices, stored as "expiry-notice.json".
struct State {
  std::string ExpiresAt;                 // the subscription end the mark refers to, as the backend sent it
  std::optional<std::int64_t> Notified;  // the lowest days-left mark already notified

  bool operator==(const State&) const = default;
};

struct Decision {
  bool Show = false;
  int Mark = 0;  // 3, 1 or 0
  State Next;
};

// Whether the days left reach a mark (3, 1, 0) not yet notified for this
// end; a new end starts the marks afresh, a skipped mark is not caught up.
Decision Decide(std::int64_t daysLeft, const std::string& expiresAt, const State& stored);

// Missing or unreadable files read as empty.
State Load(const std::string& dir);
base::Result<> Save(const std::string& dir, const State& state);
// The backend queue's position ("queue-notice.json"); none when never read.
std::optional<std::int64_t> LoadQueue(const std::string& dir);
base::Result<> SaveQueue(const std::string& dir, std::optional<std::int64_t> lastID);

// One notice as the desktop gets it: the body is plain text.
struct Notice {
  std::string AppName;  // "TAVRO", "TAVRO Beta" on the beta channel
  std::string Title;
  std::string Body;
  std::string IconPath;  // empty: none
};
using Presenter = std::function<base::Result<>(const Notice&)>;

// Installed once by the desktop side, with the program's icon as PNG bytes.
void SetPresenter(Presenter presenter, std::string iconPNG);

// Shows one notice, with the icon kept as "tray.png" in dir.
base::Result<> Show(const std::string& title, const std::string& body, const std::string& dir);

// The icon file in dir, written there when missing; empty when there is none.
std::string iconPath(const std::string& dir);

}  // namespace notify
