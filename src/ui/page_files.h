#pragma once

// The files the application serves to its page, embedded in the executable:
// the page itself, each host's bridge script and the application icon.

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ui {

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

struct PageFile {
  Bytes bytes;
  std::string contentType;
};

// What a host serves for a path below the page root: the page's own files
// ("" and "/" give index.html), the host's bridge script as "bridge.js"
// ("webkit" for the window, "ws" for the loopback WebSocket) and the icon
// as "favicon.ico". Paths that leave the root give nothing.
std::optional<PageFile> FindPageFile(std::string_view path, std::string_view bridgeHost);

// The application icon (SVG).
Bytes AppIcon();

// Every response carrying a page file sends this policy: nothing but the
// page's own files.
inline constexpr const char* kContentSecurityPolicy = "default-src 'self'";

}  // namespace ui
