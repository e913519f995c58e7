#pragma once

namespace ui {

// The application role: the window, the page and its bridge, single
// instance. Returns the process's exit code.
int RunGUI(int argc, char** argv);

}  // namespace ui
