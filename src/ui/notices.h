#pragma once

// Desktop notices through the session's notification server (libnotify).
// While a Notices object lives, notify::Show posts through it.

namespace ui {

class Notices {
 public:
  // Installs the presenter, with the program's mark as the notices' icon.
  Notices();
  // Removes it again. App must be gone by then: its threads show notices.
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;
};

}  // namespace ui
