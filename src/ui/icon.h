#pragma once

// The program's mark (the embedded SVG) drawn at a given size: the window's
// icon, the tray's icon and the icon of desktop notices.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace ui {

// A new reference, or nullptr when the SVG cannot be drawn.
GdkPixbuf* AppIconPixbuf(int size);

// The mark as a PNG file's bytes; empty when it cannot be drawn.
std::string AppIconPNG(int size);

}  // namespace ui
