// The start at sign-in to the desktop, as the settings switch sees it.

#include "autostart/autostart.h"

#include "app/app.h"

namespace app {

bool App::IsAutostartEnabled() { return autostart::IsEnabled(); }

void App::SetAutostart(bool on) {
  logf("SetAutostart(): %v", on);
  if (on) {
    autostart::Enable();
  } else {
    autostart::Disable();
  }
}

}  // namespace app
