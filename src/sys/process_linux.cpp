#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "sys/fs.h"
#include "sys/process.h"

extern char** environ;

namespace sys {

struct Process::State {
  mutable std::mutex mu;
  mutable std::condition_variable ended;
  std::string output;  // guarded by mu
  std::size_t limit = 0;
  bool reaped = false;                        // guarded by mu; set together with the wait that reaps the child
  int status = 0;                             // guarded by mu
  std::vector<std::function<void()>> onExit;  // guarded by mu; run once reaped

  void append(const char* data, std::size_t n) {
    std::lock_guard lock(mu);
    output.append(data, n);
    // Trim in bulk so that a chatty child costs amortised constant time per byte.
    if (output.size() > 2 * limit) output.erase(0, output.size() - limit);
  }
};

namespace {

// Writes a child's standard input (and closes it). A child that has already
// ended has closed its end, and the write would raise SIGPIPE, which ends the
// whole process unless someone ignores it: the signal is blocked for this
// thread meanwhile, and the one the write raised is taken back.
void writeInput(int fd, const std::string& input) {
  sigset_t pipe;
  sigset_t old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  if (!File(fd).Write(input)) {
    const timespec now{};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::vector<char*> argvOf(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// Reads what the pipe holds now; false at its end or on an error.
bool drain(int fd, Process::State& state) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      state.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Collects the child's output until it ends, then reaps it. Output still in
// the pipe when the child ends is read before the end is announced; a
// grandchild that keeps the pipe open does not delay it.
void reap(std::shared_ptr<Process::State> state, int pid, int pidfd, int pipeFd) {
  bool pipeOpen = true;
  for (;;) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {pipeFd, POLLIN, 0}};
    const int n = ::poll(fds, pipeOpen ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pipeOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) pipeOpen = drain(pipeFd, *state);
    if ((fds[0].revents & POLLIN) != 0) break;
  }
  if (pipeOpen) drain(pipeFd, *state);
  ::close(pipeFd);
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(state->mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->status = status;
    state->reaped = true;
    listeners.swap(state->onExit);
  }
  ::close(pidfd);
  state->ended.notify_all();
  for (const auto& fn : listeners) fn();
}

}  // namespace

base::Result<std::shared_ptr<Process>> Process::Start(const ProcessOptions& options) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::Fail(ErrnoError("pipe", "", errno));
  const int readEnd = pipeFds[0];
  const int writeEnd = pipeFds[1];

  int inputFds[2] = {-1, -1};
  if (!options.input.empty() && ::pipe2(inputFds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(readEnd);
    ::close(writeEnd);
    return base::Fail(ErrnoError("pipe", "", err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputFds[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inputFds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, 2);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  // The child starts with default signal handling and nothing blocked, in a
  // process group of its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> argv = argvOf(args);
  std::vector<char*> envp = argvOf(env);

  pid_t pid = 0;
  const bool byName = options.program.find('/') == std::string::npos;
  const int rc = (byName ? ::posix_spawnp : ::posix_spawn)(&pid, options.program.c_str(), &actions, &attr, argv.data(),
                                                           options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(writeEnd);
  if (inputFds[0] >= 0) {
    ::close(inputFds[0]);
    // Small enough for the pipe's buffer, so this never waits for the child.
    if (rc == 0)
      writeInput(inputFds[1], options.input);
    else
      ::close(inputFds[1]);
  }
  if (rc != 0) {
    ::close(readEnd);
    return base::Fail(ErrnoError("exec", options.program, rc));
  }

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(readEnd);
    return base::Fail(ErrnoError("pidfd_open", options.program, err));
  }
  ::fcntl(readEnd, F_SETFL, O_NONBLOCK);

  auto state = std::make_shared<State>();
  state->limit = options.outputLimit;
  std::thread(reap, state, pid, pidfd, readEnd).detach();
  return std::shared_ptr<Process>(new Process(state, pid));
}

base::Result<> Process::Kill() {
  std::lock_guard lock(state_->mu);
  // Under the lock the child cannot be reaped meanwhile, so its process
  // group id still names it.
  if (state_->reaped) return base::Fail("процесс уже завершился");
  if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0) return base::Fail(ErrnoError("kill", "", errno));
  return {};
}

bool Process::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, timeout, [&] { return state_->reaped; });
}

void Process::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->ended.wait(lock, [&] { return state_->reaped; });
}

void Process::OnExit(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->reaped) {
      state_->onExit.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool Process::WaitAny(const std::vector<const Process*>& processes, std::stop_token stop) {
  struct Any {
    std::mutex mu;
    std::condition_variable_any ended;
    bool done = false;
  };
  auto any = std::make_shared<Any>();
  for (const Process* p : processes) {
    p->OnExit([any] {
      std::lock_guard lock(any->mu);
      any->done = true;
      any->ended.notify_all();
    });
  }
  std::unique_lock lock(any->mu);
  return any->ended.wait(lock, stop, [&] { return any->done; });
}

bool Process::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->reaped;
}

std::string Process::ExitText() const {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) return {};
  const int status = state_->status;
  if (WIFEXITED(status)) return base::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));  // "Killed", "Terminated"...
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return "неизвестное завершение";
}

bool Process::Succeeded() const {
  std::lock_guard lock(state_->mu);
  return state_->reaped && WIFEXITED(state_->status) && WEXITSTATUS(state_->status) == 0;
}

std::string Process::Output() const {
  std::lock_guard lock(state_->mu);
  const std::string& out = state_->output;
  return out.size() > state_->limit ? out.substr(out.size() - state_->limit) : out;
}

std::optional<std::uint64_t> ProcessStartTime(int pid) {
  auto file = OpenFile("/proc/" + std::to_string(pid) + "/stat", {.access = Access::Read});
  if (!file) return std::nullopt;
  auto stat = file->ReadAll(4096);
  if (!stat) return std::nullopt;
  // The command name may hold blanks and brackets: fields are counted after its last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 3; field < 22; ++field) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(stat->c_str() + at + 1, &end, 10);
  if (end == stat->c_str() + at + 1) return std::nullopt;
  return ticks;
}

bool KillRecordedGroup(int pid, std::uint64_t startTime) {
  if (pid <= 1 || ProcessStartTime(pid) != startTime) return false;
  return ::kill(-pid, SIGKILL) == 0;
}

}  // namespace sys
