#pragma once

#include <memory>
#include <string>

#include "applog/applog.h"
#include "support/temp_dir.h"

namespace testing_support {

// A service logger that is switched on, writing into a directory of its own.
struct TestLog {
  TestLog() : log((WriteFile(dir / "enabled", "1"), applog::New(dir.Path(), "service"))) {}

  applog::Logger* get() const { return log.get(); }
  std::string Text() const { return Exists(log->Path()) ? ReadFile(log->Path()) : std::string(); }

  TempDir dir;
  std::unique_ptr<applog::Logger> log;
};

}  // namespace testing_support
