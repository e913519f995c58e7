#include <malloc.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include "service/service_platform.h"
#include "sys/fs.h"

namespace service::platform {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopSignals::Wait() {
  const sigset_t set = stopSet();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

void limitMemory() {
  // glibc gives busy threads arenas of their own, up to eight per core, and
  // keeps them; the connection threads allocate little, so four serve them
  // all (two made sixteen clients wait on the arenas' locks).
  mallopt(M_ARENA_MAX, 4);
}

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

base::Result<sys::UnixListener> openListener(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = sys::MkdirAll(path.substr(0, slash), 0755); !made) return base::Fail(made.error());
  }
  return sys::UnixListener::Listen(path, 0666);
}

}  // namespace service::platform
