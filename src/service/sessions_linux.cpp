#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "service/sessions.h"

namespace service {
namespace {

// A session's field as read by one of sd-login's getters; empty when the
// session has none or cannot be read.
std::string field(int (*get)(const char*, char**), const char* id) {
  char* value = nullptr;
  const int result = get(id, &value);
  std::string out = result >= 0 && value != nullptr ? value : "";
  std::free(value);  // NOLINT: allocated by sd-login
  return out;
}

// Sessions without a seat (ssh, cron, su -l) are "active" for logind too, so
// the seat is what tells someone at the computer from a login over the
// network; a remote display session may have a seat but is marked remote.
bool isActiveLocal(const char* id) {
  return field(sd_session_get_state, id) == "active" && field(sd_session_get_class, id) == "user" &&
         !field(sd_session_get_seat, id).empty() && sd_session_is_remote(id) == 0;  // an error counts as remote
}

class Logind final : public SessionSource {
 public:
  // The seats directory alone may be left over in an image whose /run is not
  // a fresh tmpfs; systemd as the init system makes it a real record.
  bool Available() const override { return sd_booted() > 0 && ::access("/run/systemd/seats/", F_OK) == 0; }

  bool HasActiveLocalSession(uid_t uid) const override {
    char** ids = nullptr;
    if (sd_uid_get_sessions(uid, 1, &ids) <= 0) {
      std::free(ids);  // NOLINT: allocated by sd-login
      return false;
    }
    bool found = false;
    for (char** id = ids; *id != nullptr; ++id) {
      found = found || isActiveLocal(*id);
      std::free(*id);  // NOLINT: allocated by sd-login
    }
    std::free(ids);  // NOLINT: allocated by sd-login
    return found;
  }
};

}  // namespace

std::unique_ptr<SessionSource> LoginSessions() { return std::make_unique<Logind>(); }

}  // namespace service
