#pragma once

// Files through the desktop: its file chooser (a portal's where there is
// one) and its default program for a file or a folder. Both are called
// from a page call's thread and wait for the main loop's answer.

#include <string>

#include "base/error.h"

namespace ui {

// The chosen file's path; empty when the user cancels.
base::Result<std::string> PickFile(const std::string& title);

// Opens the file or folder with the desktop's default program for it.
base::Result<> OpenPath(const std::string& path);

}  // namespace ui
