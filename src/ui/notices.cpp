#include "ui/notices.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "buildinfo/buildinfo.h"
#include "notify/notify.h"
#include "ui/icon.h"
#include "ui/main_loop.h"

namespace ui {
namespace {

constexpr int kIconSize = 64;

// App posts from several threads at once (the status poll, the queue poll,
// page calls); libnotify's calls go one at a time.
std::mutex showMu;

std::string validText(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

// Whether the server reads bodies as markup (it says so among its capabilities).
bool serverReadsMarkup() {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    markup |= g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

base::Result<> present(const notify::Notice& notice) {
  const std::string title = validText(notice.Title);
  std::lock_guard lock(showMu);
  // Where the server reads the body as markup, the backend's text is escaped
  // so that it reaches the user as the very text it is, never as formatting
  // or a link; elsewhere it is shown as it is.
  const std::string text = validText(notice.Body);
  gchar* body = serverReadsMarkup() ? g_markup_escape_text(text.c_str(), -1) : g_strdup(text.c_str());
  NotifyNotification* shown =
      notify_notification_new(title.c_str(), body, notice.IconPath.empty() ? nullptr : notice.IconPath.c_str());
  g_free(body);
  notify_notification_set_app_name(shown, notice.AppName.c_str());
  notify_notification_set_hint(shown, "suppress-sound", g_variant_new_boolean(TRUE));
  notify_notification_set_timeout(shown, NOTIFY_EXPIRES_DEFAULT);
  GError* error = nullptr;
  const bool ok = notify_notification_show(shown, &error);
  // The server's signals about the notice arrive on the main loop: it is
  // released there, never while a signal for it is delivered.
  OnMainLoop([shown] { g_object_unref(shown); });
  if (ok) return {};
  const std::string reason = error ? error->message : "нет ответа";
  g_clear_error(&error);
  return base::Fail("уведомление не показано: " + reason);
}

}  // namespace

Notices::Notices() {
  notify_init(buildinfo::IsBeta() ? "TAVRO Beta" : "TAVRO");
  notify::SetPresenter(present, AppIconPNG(kIconSize));
}

Notices::~Notices() {
  notify::SetPresenter(nullptr, {});
  std::lock_guard lock(showMu);
  notify_uninit();
}

}  // namespace ui
