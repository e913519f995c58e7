// A request from any local user, decoded and dispatched to the service's
// real handlers, once as a user away from the computer and once as root. The engine directory is empty, so a "connect"
// ends at the engine check and nothing touches the machine's network.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "config_check.h"
#include "ipc/protocol.h"
#include "service/service.h"

namespace {

constexpr uid_t kVisitor = 4242;  // a local user without a session at the computer

// The login manager's record: nobody but root is at the computer.
class NobodyPresent final : public service::SessionSource {
 public:
  bool Available() const override { return true; }
  bool HasActiveLocalSession(uid_t) const override { return false; }
};

bool readsOnly(const std::string& method) {
  for (const std::string_view open :
       {ipc::kPing, ipc::kStatus, ipc::kUpdateInfo, ipc::kCheckInternet, ipc::kSpeedTest}) {
    if (method == open) return true;
  }
  return false;
}

service::Host& host() {
  static service::Host* h = [] {
    const std::string dir = std::filesystem::temp_directory_path() / "tavro-fuzz-request";
    std::filesystem::create_directories(dir + "/engine");
    auto* made = new service::Host;
    made->logDir = dir + "/logs";
    made->log = applog::New(made->logDir, "service");
    made->controller = std::make_unique<vpn::Controller>(dir + "/engine", made->log.get());
    made->watcher = std::make_unique<service::updateWatcher>(made->log.get(), [] { return std::nullopt; });
    made->sessions = std::make_unique<NobodyPresent>();
    return made;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto end = ipc::ObjectEnd(input);
  if (!end || !*end) return 0;
  const auto request = ipc::DecodeRequest(std::string_view(input).substr(0, **end));
  if (!request) return 0;
  // A user away from the computer may read, but is refused anything else.
  const auto before = host().controller->GetStatus();
  const ipc::Response visitor = service::dispatch(*request, kVisitor, host());
  if (!readsOnly(request->method)) {
    fuzzcheck::require(!visitor.OK && visitor.Error == service::kNotLocalUser, "a visitor is refused");
    const auto after = host().controller->GetStatus();
    fuzzcheck::require(after.KillSwitchEnabled == before.KillSwitchEnabled &&
                           after.AdBlockEnabled == before.AdBlockEnabled && after.State == before.State,
                       "a refused request changes nothing");
  } else {
    fuzzcheck::require(visitor.Error != service::kNotLocalUser, "reading is open to every user");
  }
  // Everything but disconnecting and switching logging keeps the tunnel down.
  const ipc::Response response = service::dispatch(*request, 0, host());
  const auto again = ipc::DecodeResponse(ipc::EncodeResponse(response));
  fuzzcheck::require(again.has_value(), "a response always decodes");
  fuzzcheck::require(again->OK == response.OK && again->Error == response.Error, "a response survives the wire");
  const auto state = host().controller->GetStatus().State;
  fuzzcheck::require(state == ipc::ConnState::Disconnected || state == ipc::ConnState::Error,
                     "no request builds a tunnel without engines");
  return 0;
}
