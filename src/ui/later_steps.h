#pragma once

// Start-up steps of the application whose features come later: each is
// called at its place in the start-up sequence and does nothing yet.

namespace ui {

// Removes executables left behind by earlier updates.
void CleanupOldExecutables();

}  // namespace ui
