/*
 * Runs GTK dialogs and launches on the main loop for a caller on another thread. The caller blocks
 * on a future until the main-loop side sets the promise. The promise sits behind a shared_ptr, so
 * it survives however long the main loop takes. Called from the main loop itself, OnMainLoop would
 * run fn at once, and PickFile would wait for a response the blocked loop can never deliver.
 */
#include "ui/desktop_files.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "ui/main_loop.h"

namespace ui {
namespace {

// Runs fn on the main loop and waits for the value it hands to its promise.
template <class T, class Fn>
T onMainLoopAndWait(Fn fn) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  OnMainLoop([promise, fn = std::move(fn)]() mutable { fn(std::move(promise)); });
  return answer.get();
}

GtkWindow* activeWindow() {
  GApplication* app = g_application_get_default();
  return app ? gtk_application_get_active_window(GTK_APPLICATION(app)) : nullptr;
}

}  // namespace

base::Result<std::string> PickFile(const std::string& title) {
  return onMainLoopAndWait<base::Result<std::string>>([title](auto promise) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), activeWindow(), GTK_FILE_CHOOSER_ACTION_OPEN, "Выбрать", "Отмена");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // A heap copy of the promise's pointer travels as signal data. The response handler adopts and
    // frees it, and drops the dialog's reference from gtk_file_chooser_native_new.
    auto* held = new std::shared_ptr<std::promise<base::Result<std::string>>>(std::move(promise));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                       std::unique_ptr<std::shared_ptr<std::promise<base::Result<std::string>>>> p(
                           static_cast<std::shared_ptr<std::promise<base::Result<std::string>>>*>(data));
                       std::string path;
                       // Cancel or close sets an empty path, not an error.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           path = chosen;
                           g_free(chosen);
                         }
                       }
                       (*p)->set_value(path);
                       g_object_unref(dialog);
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

base::Result<> OpenPath(const std::string& path) {
  return onMainLoopAndWait<base::Result<>>([path](auto promise) {
    GError* error = nullptr;
    // A relative path fails here with a GError, as does a failed launch below; either one becomes
    // the Fail text.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri != nullptr) {
      g_app_info_launch_default_for_uri(uri, nullptr, &error);
      g_free(uri);
    }
    if (error != nullptr) {
      promise->set_value(base::Fail(std::string(error->message)));
      g_error_free(error);
      return;
    }
    promise->set_value(base::Result<>());
  });
}

}  // namespace ui
