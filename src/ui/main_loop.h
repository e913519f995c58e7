#pragma once

#include <functional>

namespace ui {

// Runs `fn` on the GTK main loop: at once when called there, else as soon as
// the loop gets to it (never, once it has ended). Every GTK call and every
// reply to the page goes through here.
void OnMainLoop(std::function<void()> fn);

}  // namespace ui
