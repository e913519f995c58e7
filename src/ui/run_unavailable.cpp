// Builds without the desktop libraries have no window.

#include <cstdio>

#include "ui/run.h"

namespace ui {

int RunGUI(int, char**) {
  std::fprintf(stderr, "Error: эта сборка без окна приложения (собрана без GTK и WebKitGTK)\n");
  return 1;
}

}  // namespace ui
