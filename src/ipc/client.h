#pragma once

// The application's side of the service socket. Each call opens a fresh
// connection, makes one exchange under its time limit and turns every
// failure into one error with a text fit for the user.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "ipc/protocol.h"
#include "ipc/status.h"

namespace ipc {

// The service's socket: $TAVRO_SOCKET_PATH, else /run/tavro/TavroVpnService<suffix>.sock.
std::string SocketPath();

struct Timeouts {
  std::chrono::milliseconds shortCall{5000};
  std::chrono::milliseconds connect{120000};
  std::chrono::milliseconds check{12000};
  std::chrono::milliseconds speed{25000};
};

// A result together with the error of the call, when it failed.
template <class T>
struct WithError {
  T value;
  std::optional<base::Error> error;
};

class Client {
 public:
  explicit Client(Timeouts timeouts = {}, std::string socketPath = SocketPath());

  // One exchange. On a refusal by the service the response comes back too.
  WithError<std::optional<Response>> call(std::chrono::milliseconds limit, Request request) const;

  std::optional<base::Error> Ping() const;
  WithError<ipc::Status> Status() const;
  WithError<ipc::Status> Connect(const std::string& link, const std::string& serverName) const;
  WithError<ipc::Status> Disconnect() const;
  std::optional<base::Error> SetLogging(bool on) const;
  std::optional<base::Error> SetKillSwitch(bool on) const;
  WithError<bool> SetAdBlock(bool on) const;
  WithError<ipc::Status> CheckInternet() const;
  WithError<double> SpeedTest() const;
  WithError<std::optional<UpdateInfo>> GetUpdateInfo() const;

 private:
  Timeouts timeouts_;
  std::string socketPath_;
};

}  // namespace ipc
