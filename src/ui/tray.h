#pragma once

// The tray icon (a StatusNotifierItem with its menu over D-Bus, through
// AppIndicator; a plain X11 tray icon where only such a tray exists). Its
// title, which hosts show as the tooltip, follows App's tray listener; its
// menu opens the window, connects or disconnects, and quits.

#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app.h"

namespace ui {

// Whether the desktop shows tray icons now: a StatusNotifierWatcher on the
// session bus, or an X11 system-tray manager. Main loop.
bool TrayShown();

class Tray {
 public:
  struct Actions {
    std::function<void()> showWindow;  // "Открыть TAVRO"
    std::function<void()> quitting;    // the quit has begun: the window may close from now on
    std::function<void()> quit;        // the tunnel is down: end the application
    std::function<void()> trayGone;    // the desktop shows no tray any more
  };

  // Main loop. Shows the icon and installs the listener into app; the
  // listener's calls reach the icon through the main loop.
  Tray(app::App& app, Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Waits up to `limit` for the menu's actions under way (they block on the
  // service); false when one still runs.
  bool Drain(std::chrono::milliseconds limit);

 private:
  static void onOpen(GtkMenuItem*, gpointer self);
  static void onToggle(GtkMenuItem*, gpointer self);
  static void onQuit(GtkMenuItem*, gpointer self);
  static void onConnectionChanged(AppIndicator*, gboolean connected, gpointer self);

  void update(bool held, bool connecting, const std::string& label);
  void hide();
  // The click loop: actions that block on the service run here, one after another.
  void post(std::function<void()> job);
  void clickLoop(std::stop_token stop);

  app::App& app_;
  const Actions actions_;
  AppIndicator* indicator_ = nullptr;  // main loop; null once the tray has quit
  GtkMenuItem* toggle_ = nullptr;
  bool quitting_ = false;

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  std::jthread clicks_;
};

}  // namespace ui
