#include "ui/later_steps.h"

namespace ui {

void StartTray() {}
void CleanupOldExecutables() {}

}  // namespace ui
