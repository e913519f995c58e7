#include "ui/later_steps.h"

namespace ui {

void StartTray() {}
void RegisterURLScheme() {}
void RefreshAutostart() {}
void CleanupOldExecutables() {}

}  // namespace ui
