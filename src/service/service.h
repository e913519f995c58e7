#pragma once

// The service host: one tunnel controller, the update watcher and the
// local socket, turning each request into one controller operation.

#include <memory>
#include <string>

#include "applog/applog.h"
#include "ipc/protocol.h"
#include "service/updatewatch.h"
#include "sys/unix_socket.h"
#include "vpn/controller.h"

namespace service {

// Runs the service in the foreground until SIGTERM or SIGINT; the exit code.
int Run();

// What the service consists of; shared by the connection tasks, which may
// outlive the start-up code that made it.
struct Host {
  std::string logDir;
  std::unique_ptr<applog::Logger> log;
  std::unique_ptr<vpn::Controller> controller;
  std::unique_ptr<updateWatcher> watcher;
};

// Serves one exchange on the connection; never throws.
void handleConn(const sys::UnixConn& conn, Host& host);

ipc::Response dispatch(const ipc::Request& request, Host& host);

}  // namespace service
