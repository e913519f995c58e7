#pragma once

// Starting the engine programs and waiting for them.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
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

// The engine's port is tried at once, then again after a pause that doubles
// from firstRetry up to maxRetry, until the limit.
struct PortWait {
  std::chrono::milliseconds limit{5000};
  std::chrono::milliseconds firstRetry{1};
  std::chrono::milliseconds maxRetry{16};
  std::chrono::milliseconds dial{300};
};

// Waits until 127.0.0.1:port accepts a connection, failing as soon as the
// process ends, when a stop is requested, and after the limit.
base::Result<> waitLocalPortOrExit(int port, const PortWait& wait, const sys::Process& proc,
                                   std::stop_token stop = {});

}  // namespace vpn
