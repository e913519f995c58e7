#pragma once

// The freedesktop.org side of a desktop program: the user's XDG
// directories, the running executable, and desktop entry files.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is set.
std::string ConfigHome();
// $XDG_DATA_HOME, else $HOME/.local/share; empty when neither is set.
std::string DataHome();
// $XDG_CACHE_HOME, else $HOME/.cache; empty when neither is set.
std::string CacheHome();

// The full path of the running executable; none when the system cannot
// tell or the file has been deleted since the start.
std::optional<std::string> ExePath();

// One argument of an entry's Exec line: quoted, with the characters the
// format reserves escaped, so that a path with spaces, quotes, "%" or
// backslashes reaches the program unchanged. None for a text with control
// characters, which an Exec line cannot carry.
std::optional<std::string> ExecArgument(std::string_view argument);

// An Exec value that runs this executable with `arguments` after it (field
// codes and fixed words, written as they are); none when the executable's
// path is unknown or cannot be written there.
std::optional<std::string> ExecOfThisProgram(std::string_view arguments);

// The keys of the "[Desktop Entry]" group of an entry's text, values as
// written (comments, other groups and localised keys are left out).
std::map<std::string, std::string> DesktopEntryKeys(std::string_view text);

}  // namespace sys
