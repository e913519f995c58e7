#pragma once

// The service host: one tunnel controller, the update watcher and the
// local socket, turning each request into one controller operation.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "applog/applog.h"
#include "ipc/protocol.h"
#include "service/sessions.h"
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
  std::unique_ptr<SessionSource> sessions;
};

// The answer to a user who may only read: requests other than ping, status,
// update_info, check_internet and speed_test need root or an active session
// at this computer.
inline constexpr std::string_view kNotLocalUser =
    "управлять VPN может только пользователь, вошедший в систему на этом компьютере";

// Serves one exchange on the connection of the user `caller` (its peer's
// uid); never throws.
void handleConn(const sys::UnixConn& conn, uid_t caller, Host& host);

// Answers one request of the user `caller`.
ipc::Response dispatch(const ipc::Request& request, uid_t caller, Host& host);

}  // namespace service
