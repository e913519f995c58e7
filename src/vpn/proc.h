#pragma once

// Starting the engine programs and waiting for them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/process.h"

namespace vpn {

// A started engine program with its captured output.
using runningProc = std::shared_ptr<sys::Process>;

// Starts a program; env replaces the environment when given.
base::Result<runningProc> startProc(const std::string& path, const std::vector<std::string>& args,
                                    const std::string& workDir, std::optional<std::vector<std::string>> env);

// The last four lines of an output joined by " | ", at most 300 bytes (then "…").
std::string tailOutput(std::string_view output);

struct PortWait {
  std::chrono::milliseconds limit{5000};
  std::chrono::milliseconds poll{150};
  std::chrono::milliseconds dial{300};
};

// Waits until 127.0.0.1:port accepts a connection, failing early when the
// process ends and after the limit.
base::Result<> waitLocalPortOrExit(int port, const PortWait& wait, const sys::Process& proc);

}  // namespace vpn
