#include "ui/later_steps.h"

namespace ui {

void CleanupOldExecutables() {}

}  // namespace ui
