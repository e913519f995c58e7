#include "ui/main_loop.h"

#include <glib.h>

namespace ui {

void OnMainLoop(std::function<void()> fn) {
  GMainContext* loop = g_main_context_default();
  if (g_main_context_is_owner(loop)) {
    fn();
    return;
  }
  // Always queued otherwise: once the loop has ended, the job must not run on
  // the calling thread (GTK and WebKit are not for other threads).
  auto* job = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, loop);
  g_source_unref(source);
}

}  // namespace ui
