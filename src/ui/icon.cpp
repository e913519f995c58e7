/*
 * Draws the embedded SVG mark at size×size through a pixbuf loader; AppIconPNG then encodes that
 * pixbuf as PNG bytes.
 */
#include "ui/icon.h"

#include "ui/page_files.h"

namespace ui {

GdkPixbuf* AppIconPixbuf(int size) {
  Bytes svg = AppIcon();
  if (!svg) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gsize length = 0;
  const auto* data = static_cast<const guchar*>(g_bytes_get_data(svg.get(), &length));
  gdk_pixbuf_loader_set_size(loader, size, size);
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, data, length, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf; the extra reference keeps it alive after the loader is released
    // below.
    if (icon) g_object_ref(icon);
  } else {
    // The loader is closed on failure too, since it expects a close before its last unref.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

std::string AppIconPNG(int size) {
  GdkPixbuf* icon = AppIconPixbuf(size);
  if (!icon) return {};
  gchar* buffer = nullptr;
  gsize length = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(icon, &buffer, &length, "png", nullptr, nullptr)) png.assign(buffer, length);
  g_free(buffer);
  g_object_unref(icon);
  return png;
}

}  // namespace ui
