#pragma once

// Child processes with their output captured: standard output and standard
// error go into one bounded buffer that keeps the most recent bytes. Each
// child runs in a process group of its own, so a kill reaches whatever it
// started; a background reaper collects its end, so no zombie is left.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace sys {

struct ProcessOptions {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::string workDir;                                  // empty: the caller's
  std::optional<std::vector<std::string>> environment;  // none: the caller's ("NAME=value" entries)
  std::size_t outputLimit = 64 * 1024;                  // the captured output keeps at most this many last bytes
  std::string input;                                    // standard input, at most 64 KiB; empty: none
};

class Process {
 public:
  static base::Result<std::shared_ptr<Process>> Start(const ProcessOptions& options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }

  // Forced termination of the child's whole process group. Fails when the
  // child has already ended.
  base::Result<> Kill();

  // Waits for the end of the child; false when the time ran out first.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  void Wait() const;
  bool Done() const;

  // Calls fn once the child has ended (at once when it already has), on the reaper's thread.
  void OnExit(std::function<void()> fn) const;

  // Waits until any of the processes has ended; false when a stop came first.
  static bool WaitAny(const std::vector<const Process*>& processes, std::stop_token stop);

  // How the child ended ("exit status 1", "signal: killed"); empty while it runs.
  std::string ExitText() const;
  // True once the child has ended with exit status 0.
  bool Succeeded() const;

  // The captured output (the most recent outputLimit bytes).
  std::string Output() const;

  struct State;  // shared with the reaper, which outlives a dropped Process

 private:
  explicit Process(std::shared_ptr<State> state, int pid) : state_(std::move(state)), pid_(pid) {}

  std::shared_ptr<State> state_;
  int pid_;
};

// When the process with this id started, in clock ticks since boot (the
// kernel's own record); none when there is no such process. With the id it
// names one process for good: an id that is reused gets another start time.
std::optional<std::uint64_t> ProcessStartTime(int pid);

// Forced termination of a process group left behind by an earlier run of
// this program, if its leader is still the process that was recorded; true
// when it was.
bool KillRecordedGroup(int pid, std::uint64_t startTime);

}  // namespace sys
