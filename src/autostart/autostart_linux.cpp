/*
 * Reads and writes the XDG autostart entry, whose path comes from the user's configuration
 * directory and the build's desktop ID. Reading parses the key-value lines and counts a missing or
 * empty Exec, or a desktop veto, as off. Writing replaces the whole file, and every failure is
 * swallowed.
 */
#include "autostart/autostart.h"
#include "buildinfo/buildinfo.h"
#include "sys/desktop_entry.h"
#include "sys/fs.h"

namespace autostart {
namespace {

// Upper bound passed to ReadAll when IsEnabled loads the entry.
constexpr std::size_t kEntryLimit = 64 * 1024;

// The desktop's switch for the entry, set by a session settings tool.
bool vetoedByDesktop(const std::map<std::string, std::string>& keys) {
  const auto hidden = keys.find("Hidden");
  const auto enabled = keys.find("X-GNOME-Autostart-enabled");
  // Either key alone is a veto, and the values are compared with the exact lower-case words.
  return (hidden != keys.end() && hidden->second == "true") || (enabled != keys.end() && enabled->second == "false");
}

}  // namespace

std::string EntryPath() {
  const std::string config = sys::ConfigHome();
  if (config.empty()) return {};
  return sys::Join(config, "autostart/" + buildinfo::DesktopID() + ".desktop");
}

bool IsEnabled() {
  const std::string path = EntryPath();
  if (path.empty()) return false;
  const auto file = sys::OpenFile(path, {.access = sys::Access::Read});
  if (!file) return false;
  const auto text = file->ReadAll(kEntryLimit);
  if (!text) return false;
  const auto keys = sys::DesktopEntryKeys(*text);
  const auto exec = keys.find("Exec");
  if (exec == keys.end() || exec->second.empty()) return false;
  return !vetoedByDesktop(keys);
}

void Enable() {
  const std::string path = EntryPath();
  const auto exec = sys::ExecOfThisProgram("-autostart");
  if (path.empty() || !exec) return;
  // A whole new file: a veto the desktop wrote into the old one goes with it.
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=TAVRO VPN\n"
      "Exec=" +
      *exec +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // The directory is created private to the user before the file is written; if that fails, any
  // old entry stays as it was.
  if (!sys::MkdirAll(sys::Join(sys::ConfigHome(), "autostart"), 0700)) return;
  (void)sys::ReplaceFile(path, entry, 0644);
}

void Disable() {
  if (const std::string path = EntryPath(); !path.empty()) (void)sys::RemoveFile(path);
}

}  // namespace autostart
