/*
 * Keeps the Hooks passed to SetHooks in one function-local static and forwards StartElevated and
 * RestartService to them; a hook left unset makes its call fail with a fixed error instead.
 */
#include "update/hooks.h"

namespace update {
namespace {

Hooks& hooks() {
  static Hooks value;
  return value;
}

base::Error noHook() { return base::Error("внутренняя ошибка: операция со службой не подключена (см. update/hooks)"); }

}  // namespace

void SetHooks(Hooks value) { hooks() = std::move(value); }

base::Result<> StartElevated(const std::string& args) {
  if (!hooks().startElevated) return base::Fail(noHook());
  return hooks().startElevated(args);
}

base::Result<> RestartService() {
  if (!hooks().restartService) return base::Fail(noHook());
  return hooks().restartService();
}

}  // namespace update
