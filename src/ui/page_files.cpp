/*
 * Serves page files from a GResource bundle compiled into the executable, registering the bundle
 * on the first lookup. FindPageFile maps a request path to a resource name and picks the content
 * type from that name's suffix.
 */
#include "ui/page_files.h"

#include <gio/gio.h>

#include <array>
#include <mutex>
#include <utility>

// Made by glib-compile-resources from the page's files.
extern "C" void tavro_page_register_resource(void);

namespace ui {
namespace {

constexpr std::string_view kPageRoot = "/app/tavro/page/";
constexpr std::string_view kHostRoot = "/app/tavro/host/";

Bytes lookup(const std::string& path) {
  static std::once_flag registered;
  // call_once registers the bundle exactly once, even when several threads look up at the same
  // time.
  std::call_once(registered, tavro_page_register_resource);
  return Bytes(g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

std::string contentTypeOf(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  }};
  // The first suffix match wins; anything unlisted is served as application/octet-stream.
  for (const auto& [suffix, type] : types) {
    if (path.ends_with(suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<PageFile> FindPageFile(std::string_view path, std::string_view bridgeHost) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes are already stripped, so "///app.js" looks up app.js and "/" becomes
  // index.html.
  if (path.empty()) path = "index.html";
  // Resource lookups do not resolve "..", but refuse them plainly anyway.
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return std::nullopt;
  // For example, bridge host "ws" gives /app/tavro/host/bridge-ws.js. favicon.ico maps to the SVG
  // icon, so its content type comes out as image/svg+xml.
  const std::string resource = path == "bridge.js"
                                   ? std::string(kHostRoot) + "bridge-" + std::string(bridgeHost) + ".js"
                               : path == "favicon.ico" ? std::string(kHostRoot) + "icon.svg"
                                                       : std::string(kPageRoot) + std::string(path);
  Bytes bytes = lookup(resource);
  if (!bytes) return std::nullopt;
  return PageFile{std::move(bytes), contentTypeOf(resource)};
}

Bytes AppIcon() { return lookup(std::string(kHostRoot) + "icon.svg"); }

}  // namespace ui
