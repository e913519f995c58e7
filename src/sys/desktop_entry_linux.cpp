/*
 * Finds the XDG base directories and the running executable's path through /proc/self/exe, and
 * builds or reads desktop entry text. ExecOfThisProgram quotes the executable's path with
 * ExecArgument, and DesktopEntryKeys scans an entry line by line.
 */
#include <unistd.h>

#include <climits>

#include "base/strings.h"
#include "sys/desktop_entry.h"
#include "sys/fs.h"

namespace sys {
namespace {

// An empty variable counts as unset. An empty HOME yields an empty string rather than a relative
// path.
std::string underHome(const char* variable, std::string_view fallback) {
  std::string dir = GetEnv(variable);
  if (!dir.empty()) return dir;
  const std::string home = GetEnv("HOME");
  return home.empty() ? std::string() : Join(home, fallback);
}

}  // namespace

std::string ConfigHome() { return underHome("XDG_CONFIG_HOME", ".config"); }

std::string DataHome() { return underHome("XDG_DATA_HOME", ".local/share"); }

std::string CacheHome() { return underHome("XDG_CACHE_HOME", ".cache"); }

std::optional<std::string> ExePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  // readlink shows " (deleted)" after the name when the executable was removed after the start. A
  // result that is not absolute is refused too.
  if (path.ends_with(" (deleted)") || !path.starts_with('/')) return std::nullopt;
  return path;
}

std::optional<std::string> ExecArgument(std::string_view argument) {
  // Two layers: inside the quotes '"', '`', '$' and '\' take a backslash;
  // then the value itself escapes every backslash once more, and "%" is a
  // field code unless doubled.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // Worked trace: a"b% becomes "a\"b%" after the first loop and "a\\"b%%" after this one.
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

std::optional<std::string> ExecOfThisProgram(std::string_view arguments) {
  const auto exe = ExePath();
  if (!exe) return std::nullopt;
  auto program = ExecArgument(*exe);
  if (!program) return std::nullopt;
  return *program + " " + std::string(arguments);
}

std::map<std::string, std::string> DesktopEntryKeys(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool inEntry = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header ends the entry group, so its keys are skipped until "[Desktop
      // Entry]" appears again.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!inEntry || eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    if (key.find('[') != std::string_view::npos) continue;  // a localised value
    // emplace keeps the first value when a key appears more than once.
    keys.emplace(std::string(key), std::string(base::TrimSpace(line.substr(eq + 1))));
  }
  return keys;
}

}  // namespace sys
