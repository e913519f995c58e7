#include "vpn/proc.h"

#include "base/format.h"
#include "base/strings.h"
#include "sys/net.h"

namespace vpn {
namespace {

// Enough for the last lines of anything an engine prints.
constexpr std::size_t kEngineOutputLimit = 64 * 1024;
constexpr std::size_t kTailBytes = 300;

}  // namespace

base::Result<runningProc> startProc(const std::string& path, const std::vector<std::string>& args,
                                    const std::string& workDir, std::optional<std::vector<std::string>> env) {
  return sys::Process::Start({.program = path,
                              .args = args,
                              .workDir = workDir,
                              .environment = std::move(env),
                              .outputLimit = kEngineOutputLimit});
}

std::string tailOutput(std::string_view output) {
  const std::string_view text = base::TrimSpace(output);
  if (text.empty()) return {};
  std::vector<std::string_view> lines = base::Split(text, "\n");
  if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += lines[i];
  }
  std::string tail(base::TrimSpace(joined));
  if (tail.size() > kTailBytes) tail = tail.substr(0, kTailBytes) + "…";
  return tail;
}

base::Result<> waitLocalPortOrExit(int port, const PortWait& wait, const sys::Process& proc, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait.limit;
  auto nextTick = Clock::now() + wait.maxRetry;
  do {
    if (stop.stop_requested()) return base::Fail("ожидание прервано");
    if (proc.WaitFor(nextTick - Clock::now())) {
      const std::string tail = tailOutput(proc.Output());
      if (!tail.empty()) return base::Fail(base::Errorf("движок завершился сразу после запуска: %s", tail));
      return base::Fail(base::Errorf("движок завершился сразу после запуска (%v)", proc.ExitText()));
    }
    nextTick += wait.maxRetry;
    if (sys::ProbeTCP("127.0.0.1", port, wait.dial)) return {};
  } while (Clock::now() <= deadline);
  return base::Fail(base::Errorf("движок не поднял локальный SOCKS за %v", wait.limit));
}

}  // namespace vpn
