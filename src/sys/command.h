#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sys {

// Output (trimmed) and outcome of one command.
struct CommandResult {
  std::string output;
  std::optional<base::Error> error;
};

// Runs a program (looked up on PATH) with separate arguments, no shell;
// output and errors are collected together. A run past the time limit is
// killed and fails.
CommandResult runHiddenTimeout(std::chrono::milliseconds timeout, const std::string& program,
                               const std::vector<std::string>& args, const std::string& input = {});

// The detail of a failed step: its output when it printed anything, else the error's text.
std::string firstNonEmpty(const std::string& output, const std::string& errorText);
std::string stepDetail(const CommandResult& step);

}  // namespace sys
