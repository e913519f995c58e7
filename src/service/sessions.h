#pragma once

// Who sits at this computer: the login manager's record of users' sessions.
// The service lets only root and such users steer the tunnel.

#include <sys/types.h>

#include <memory>

namespace service {

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // False when the machine keeps no record of sessions (no login manager
  // running); then every local user counts as present.
  virtual bool Available() const = 0;
  // True when the user has an active session at this computer: on one of its
  // seats, in the foreground, not opened from another host.
  virtual bool HasActiveLocalSession(uid_t uid) const = 0;
};

// The record of systemd-logind.
std::unique_ptr<SessionSource> LoginSessions();

}  // namespace service
