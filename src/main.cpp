// tavro-pc: one executable, several roles chosen by the first argument.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/error.h"
#include "install/install.h"
#include "service/service.h"
#include "ui/run.h"
#include "update/hooks.h"

namespace {

using namespace std::chrono_literals;

// A one-shot role: exit code 0, or 1 with the error on standard error.
int oneShot(const base::Result<>& outcome) {
  if (outcome) return 0;
  std::fprintf(stderr, "%s\n", outcome.error().Message().c_str());
  return 1;
}

// Exit 1 only when the elevated run cannot be started; otherwise it checks every 300 ms, for up to
// 10 s, whether the service is gone, and returns 0 even if it is still installed.
int uninstallElevated() {
  if (!install::RunElevated("-uninstall-service")) return 1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (install::IsInstalled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(300ms);
  return 0;
}

int notInThisBuild(const char* what) {
  std::fprintf(stderr, "%s в этой сборке ещё нет\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  app::SetProcessValues();
  // Installed before the role is chosen, so every role, the GUI included, has them.
  update::SetHooks({.startElevated = install::RunElevated, .restartService = install::Restart});
  // No argument, or any role not matched below, opens the GUI.
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "-service") return service::Run();
  if (role == "-install-service") return oneShot(install::Install());
  if (role == "-uninstall-service") return oneShot(install::Uninstall());
  if (role == "-uninstall-service-elevated") return uninstallElevated();
  if (role == "-install-update-elevated") {
    // Without a third argument it exits 1 with no message.
    if (argc < 3) return 1;
    return notInThisBuild("установки обновления");
  }
  return ui::RunGUI(argc, argv);
}
