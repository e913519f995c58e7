#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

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

// The whole file; none when it cannot be read whole.
std::optional<std::string> readText(const std::string& path) {
  const auto file = sys::OpenFile(path, {.access = sys::Access::Read});
  if (!file) return std::nullopt;
  const auto size = file->Size();
  // A file larger than 1 MiB gives none rather than a truncated prefix.
  if (!size || *size > kFileLimit) return std::nullopt;
  auto text = file->ReadAll(kFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Writes the file only when its content changes: this runs at every start.
bool writeIfChanged(const std::string& path, const std::string& content, unsigned mode = 0644) {
  // An unreadable or missing file never equals the content, so it is written.
  if (readText(path) == content) return true;
  return sys::ReplaceFile(path, content, mode).has_value();
}

// Adds the scheme's default to the user's mimeapps.list. A file that is
// there but cannot be read whole is left alone (never replaced by one line);
// a symbolic link (a dotfile manager's) is followed, and its target updated.
void setDefaultHandler(const std::string& config) {
  std::string path = sys::Join(config, "mimeapps.list");
  struct stat st {};
  // lstat rather than stat, so a symbolic link is noticed and resolved with realpath. The write
  // then replaces the target and leaves the link in place.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char* target = ::realpath(path.c_str(), nullptr);
      if (target == nullptr) return;
      path = target;
      std::free(target);
    }
    const auto text = readText(path);
    // stat after resolving, so the rewritten file keeps the target's permission bits.
    if (!text || ::stat(path.c_str(), &st) != 0) return;
    (void)writeIfChanged(path, WithDefaultHandler(*text, buildinfo::DesktopID() + ".desktop"), st.st_mode & 0777);
    return;
  }
  // lstat failing for any reason other than a missing file leaves things alone. A missing file is
  // created at 0644, in a configuration directory made 0700 when needed.
  if (errno != ENOENT || !sys::MkdirAll(config, 0700)) return;
  (void)writeIfChanged(path, WithDefaultHandler("", buildinfo::DesktopID() + ".desktop"));
}

}  // namespace

std::string EntryPath() {
  const std::string data = sys::DataHome();
  if (data.empty()) return {};
  return sys::Join(data, "applications/" + buildinfo::DesktopID() + ".desktop");
}

// Walks the text line by line and tracks whether it is inside [Default Applications]. The scheme's
// line replaces the first existing entry there, and later entries are dropped. When a later
// section begins before the line is written, the line goes in just before that header. Each kept
// line gets a newline, so a last line without one gains it.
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
      // Section headers are compared after trimming, in exact case.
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
  // No entry written: when the text ends inside the defaults section, the line is appended to it.
  // Otherwise a new section follows a blank line, e.g. "[Added Associations]\na=b\n" gains
  // "\n[Default Applications]\n" and the line.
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
  // Without a data home, a configuration home or an Exec line there is nothing to register; it
  // returns without a word. The "%u" field lets the desktop pass the link as an argument.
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
  // The default handler is set only after the entry has been written, so mimeapps.list never names
  // an entry that failed to appear.
  if (!sys::MkdirAll(sys::Join(sys::DataHome(), "applications"), 0700) || !writeIfChanged(entryPath, entry)) return;

  setDefaultHandler(config);
}

}  // namespace deeplink
