/*
 * Starts engine programs through sys::Process with their output captured up to a limit, shortens
 * that output for messages, and waits for an engine's local SOCKS port to open.
 * waitLocalPortOrExit polls the port with a doubling pause and sleeps on a condition variable that
 * the process's exit callback or a stop request wakes, so an engine that dies or a cancelled
 * connect ends the wait before the time limit.
 */
#include "vpn/proc.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "sys/net.h"

namespace vpn {
namespace {

// Enough for the last lines of anything an engine prints.
constexpr std::size_t kEngineOutputLimit = 64 * 1024;
// Cap on the joined tail, so a long line cannot flood a status message.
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
  // Only the last four lines stay: of six lines, the first two are dropped.
  if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += lines[i];
  }
  std::string tail(base::TrimSpace(joined));
  // Longer tails are cut to their first 300 bytes and get an ellipsis.
  if (tail.size() > kTailBytes) tail = tail.substr(0, kTailBytes) + "…";
  return tail;
}

base::Result<> waitLocalPortOrExit(int port, const PortWait& wait, const sys::Process& proc, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait.limit;

  // The pauses between tries end early when the engine ends or a stop is
  // requested. The exit callback may run after this wait has returned.
  struct Ended {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };
  // Shared ownership keeps the mutex, condition variable and flag alive for a callback that fires
  // after this function has returned.
  const auto ended = std::make_shared<Ended>();
  proc.OnExit([ended] {
    std::lock_guard lock(ended->mu);
    ended->done = true;
    ended->cv.notify_all();
  });

  auto pause = wait.firstRetry;
  for (;;) {
    if (stop.stop_requested()) return base::Fail("ожидание прервано");
    // Checked before each try, so an engine that exited is reported with its last output, or with
    // its exit text when it printed nothing.
    if (proc.Done()) {
      const std::string tail = tailOutput(proc.Output());
      if (!tail.empty()) return base::Fail(base::Errorf("движок завершился сразу после запуска: %s", tail));
      return base::Fail(base::Errorf("движок завершился сразу после запуска (%v)", proc.ExitText()));
    }
    if (sys::ProbeTCP("127.0.0.1", port, wait.dial)) return {};
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::unique_lock lock(ended->mu);
    // Sleeps until the pause or the deadline, whichever comes first; the stop token also wakes it,
    // and the predicate ends it once the process has exited.
    ended->cv.wait_until(lock, stop, std::min(now + pause, deadline), [&] { return ended->done; });
    // With the defaults the pauses run 1, 2, 4, 8, 16, 16 … ms until the 5 s limit.
    pause = std::min(pause * 2, wait.maxRetry);
  }
  return base::Fail(base::Errorf("движок не поднял локальный SOCKS за %v", wait.limit));
}

}  // namespace vpn
