#pragma once

// The application's start at the user's sign-in to the desktop: an XDG
// autostart entry, ~/.config/autostart/<id>.desktop, that starts it with
// "-autostart" (the window stays hidden). The desktop's own switch for such
// an entry ("Hidden=true" or "X-GNOME-Autostart-enabled=false" written into
// the file by a session settings tool) counts as the user's veto.
// Nothing here reports a failure: an entry that could not be written reads
// as off the next time it is asked.

#include <string>

namespace autostart {

// On when the entry exists, starts something and is not vetoed.
bool IsEnabled();
// Writes the entry for the running executable, clearing a veto.
void Enable();
// Removes the entry.
void Disable();

// Where the entry lives; empty when the user's configuration directory is unknown.
std::string EntryPath();

}  // namespace autostart
