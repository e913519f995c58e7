#include "ui/tray.h"

#include <gdk/gdkx.h>

#include <string>
#include <utility>

#include "buildinfo/buildinfo.h"
#include "sys/fs.h"
#include "ui/icon.h"
#include "ui/main_loop.h"

namespace ui {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kBusTimeoutMs = 500;
constexpr const char* kIconName = "tavro-tray";
constexpr const char* kThemeIcon = "network-vpn";  // when the mark cannot be written
constexpr int kIconSize = 64;

bool watcherOnBus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// AppIndicator falls back to an X11 tray icon by itself where a tray manager
// holds the screen's selection.
bool x11TrayManager() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

// Hosts find the icon by name in a directory of the application's: the mark
// is drawn into the user's runtime directory at every start. Empty when that fails.
std::string writeIcon() {
  const std::string png = AppIconPNG(kIconSize);
  const std::string dir = sys::Join(g_get_user_runtime_dir(), "Tavro" + std::string(buildinfo::Suffix()));
  if (png.empty() || !sys::MkdirAll(dir, 0700) ||
      !sys::ReplaceFile(sys::Join(dir, std::string(kIconName) + ".png"), png, 0644)) {
    return {};
  }
  return dir;
}

GtkMenuItem* addItem(GtkWidget* menu, const char* title, const char* tooltip, GCallback onClick, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  gtk_widget_set_tooltip_text(item, tooltip);
  g_signal_connect(item, "activate", onClick, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return GTK_MENU_ITEM(item);
}

void addSeparator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

}  // namespace

bool TrayShown() { return watcherOnBus() || x11TrayManager(); }

Tray::Tray(app::App& app, Actions actions) : app_(app), actions_(std::move(actions)) {
  const std::string iconDir = writeIcon();
  const char* id = buildinfo::DesktopID().c_str();
  // The icon by its full path, not by name in an added theme folder:
  // AppIndicator's fallback to an X11 tray icon walks the theme's search
  // path past its end when one was added.
  const std::string iconPath =
      iconDir.empty() ? std::string(kThemeIcon) : sys::Join(iconDir, std::string(kIconName) + ".png");
  indicator_ = app_indicator_new(id, iconPath.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Hosts show the title as the icon's tooltip.
  app_indicator_set_title(indicator_, "TAVRO — отключено");

  GtkWidget* menu = gtk_menu_new();
  addItem(menu, "Открыть TAVRO", "Показать окно", G_CALLBACK(&Tray::onOpen), this);
  addSeparator(menu);
  toggle_ = addItem(menu, "Подключить", "Подключить/отключить VPN", G_CALLBACK(&Tray::onToggle), this);
  addSeparator(menu);
  addItem(menu, "Выход", "Полностью закрыть TAVRO", G_CALLBACK(&Tray::onQuit), this);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&Tray::onConnectionChanged), this);

  clicks_ = std::jthread([this](std::stop_token stop) { clickLoop(stop); });
  app_.SetTrayListener([this](bool held, bool connecting, const std::string& label) {
    OnMainLoop([this, held, connecting, label] { update(held, connecting, label); });
  });
}

Tray::~Tray() { hide(); }

void Tray::update(bool held, bool connecting, const std::string& label) {
  if (!indicator_) return;
  app_indicator_set_title(indicator_, ("TAVRO — " + label).c_str());
  gtk_menu_item_set_label(toggle_, held || connecting ? "Отключить" : "Подключить");
}

void Tray::hide() {
  if (!indicator_) return;
  g_signal_handlers_disconnect_by_data(indicator_, this);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);  // leaves the bus, and with it the host's panel
  indicator_ = nullptr;
  toggle_ = nullptr;
}

void Tray::onOpen(GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->actions_.showWindow(); }

void Tray::onToggle(GtkMenuItem*, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  tray->post([tray] { tray->app_.ToggleFromTray(); });
}

// Quitting takes the tunnel down too, unlike closing the window; the
// application ends only once the service has answered.
void Tray::onQuit(GtkMenuItem*, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  if (tray->quitting_) return;
  tray->quitting_ = true;
  tray->actions_.quitting();
  tray->post([tray] {
    tray->app_.Disconnect();
    OnMainLoop([tray] {
      tray->hide();
      tray->actions_.quit();
    });
  });
}

// The panel that showed the icon has gone (an X11 tray, if there is one,
// takes the icon over).
void Tray::onConnectionChanged(AppIndicator*, gboolean connected, gpointer self) {
  if (!connected && !TrayShown()) static_cast<Tray*>(self)->actions_.trayGone();
}

void Tray::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

void Tray::clickLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); }) || stop.stop_requested()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

bool Tray::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return !busy_ && jobs_.empty(); });
}

}  // namespace ui
