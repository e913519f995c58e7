/*
 * Runs external commands with a time limit and turns each outcome into output text plus an
 * optional error. The helpers pick the text to show for a failed step.
 */
#include "sys/command.h"

#include "base/format.h"
#include "base/strings.h"
#include "sys/process.h"

namespace sys {

CommandResult runHiddenTimeout(std::chrono::milliseconds timeout, const std::string& program,
                               const std::vector<std::string>& args, const std::string& input) {
  auto proc = sys::Process::Start({.program = program, .args = args, .outputLimit = 4 * 1024 * 1024, .input = input});
  if (!proc) return {{}, proc.error()};
  const bool ended = (*proc)->WaitFor(timeout);
  // A killed process is still waited for, so it is reaped before its output is read.
  if (!ended) {
    (void)(*proc)->Kill();
    (*proc)->Wait();
  }
  CommandResult result{std::string(base::TrimSpace((*proc)->Output())), std::nullopt};
  // A timeout takes precedence over the exit status. The output gathered so far is kept in either
  // case.
  if (!ended) {
    result.error = base::Errorf("%s: превышено время ожидания %v", program, timeout);
  } else if (!(*proc)->Succeeded()) {
    result.error = base::Error((*proc)->ExitText());
  }
  return result;
}

std::string firstNonEmpty(const std::string& output, const std::string& errorText) {
  if (const auto out = base::TrimSpace(output); !out.empty()) return std::string(out);
  return std::string(base::TrimSpace(errorText));
}

std::string stepDetail(const CommandResult& step) {
  return firstNonEmpty(step.output, step.error ? step.error->Message() : std::string());
}

}  // namespace sys
