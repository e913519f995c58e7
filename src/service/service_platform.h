#pragma once

// The system side of the service host: stop signals, readiness reports to
// the service manager and the socket's place.

#include <string>

#include "base/error.h"
#include "sys/unix_socket.h"

namespace service::platform {

// Blocks the stop signals (SIGTERM, SIGINT) for the whole process while it
// lives, so that Wait() can take them.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  void Wait();
};

// Keeps the memory of bursts of connections from staying with the process
// once they are served.
void limitMemory();

void notifyReady();
void notifyStopping();

// Creates the socket's directory (root's, searchable by all) and listens,
// open to every local user.
base::Result<sys::UnixListener> openListener(const std::string& path);

}  // namespace service::platform
