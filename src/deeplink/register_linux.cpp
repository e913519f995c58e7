#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "deeplink/deeplink.h"
#include "sys/desktop_entry.h"
#include "sys/fs.h"

namespace deeplink {
namespace {

constexpr std::string_view kSchemeType = "x-scheme-handler/tavrovpn";
constexpr std::string_view kDefaults = "[Default Applications]";
constexpr std::size_t kFileLimit = 1024 * 1024;

std::optional<std::string> readText(const std::string& path) {
  const auto file = sys::OpenFile(path, {.access = sys::Access::Read});
  if (!file) return std::nullopt;
  auto text = file->ReadAll(kFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Writes the file only when its content changes: this runs at every start.
bool writeIfChanged(const std::string& path, const std::string& content) {
  if (readText(path) == content) return true;
  return sys::ReplaceFile(path, content, 0644).has_value();
}

}  // namespace

std::string EntryPath() {
  const std::string data = sys::DataHome();
  if (data.empty()) return {};
  return sys::Join(data, "applications/" + buildinfo::DesktopID() + ".desktop");
}

std::string WithDefaultHandler(std::string_view mimeapps, std::string_view desktopFile) {
  const std::string line = std::string(kSchemeType) + "=" + std::string(desktopFile);
  std::string out;
  bool inDefaults = false;
  bool written = false;
  while (!mimeapps.empty()) {
    const auto end = mimeapps.find('\n');
    const std::string_view current = mimeapps.substr(0, end);
    mimeapps = end == std::string_view::npos ? std::string_view() : mimeapps.substr(end + 1);
    const std::string_view trimmed = base::TrimSpace(current);
    if (trimmed.starts_with('[')) {
      if (inDefaults && !written) {
        out += line + "\n";
        written = true;
      }
      inDefaults = trimmed == kDefaults;
    } else if (inDefaults && trimmed.starts_with(kSchemeType) &&
               base::TrimSpace(trimmed.substr(kSchemeType.size())).starts_with('=')) {
      if (!written) out += line + "\n";
      written = true;
      continue;
    }
    out += current;
    out += '\n';
  }
  if (!written) {
    if (!inDefaults) {
      if (!out.empty()) out += '\n';
      out += std::string(kDefaults) + "\n";
    }
    out += line + "\n";
  }
  return out;
}

void Register() {
  const std::string entryPath = EntryPath();
  const std::string config = sys::ConfigHome();
  const auto exec = sys::ExecOfThisProgram("%u");
  if (entryPath.empty() || config.empty() || !exec) return;
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=TAVRO VPN\n"
      "Exec=" +
      *exec +
      "\n"
      "MimeType=" +
      std::string(kSchemeType) +
      ";\n"
      "NoDisplay=true\n"
      "Terminal=false\n";
  if (!sys::MkdirAll(sys::Join(sys::DataHome(), "applications"), 0700) || !writeIfChanged(entryPath, entry)) return;

  const std::string mimeapps = sys::Join(config, "mimeapps.list");
  if (!sys::MkdirAll(config, 0700)) return;
  (void)writeIfChanged(mimeapps,
                       WithDefaultHandler(readText(mimeapps).value_or(""), buildinfo::DesktopID() + ".desktop"));
}

}  // namespace deeplink
