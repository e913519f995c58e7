// The servers the account may use and the change of its server.

#include "app/app.h"

namespace app {

base::Result<ServersView> App::GetServers() {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  auto reply = api_.Servers({}, *auth);
  if (!reply) {
    logf("GetServers(): %v", reply.error());
    return base::Fail(data::HumanError(reply.error()));
  }
  return ServersView{std::move(reply->Servers), reply->ChangeRetryAfter, reply->ChangeCooldown};
}

base::Result<ServerChangeOutcome> App::ChangeServer(std::int64_t id) {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  const auto reply = api_.ChangeServer({}, *auth, {id});
  if (reply) {
    eventLog_.Add("server_changed", "Сервер изменён");
    return ServerChangeOutcome{.OK = true};
  }
  logf("ChangeServer(%d): %v", id, reply.error());
  // A refusal for the cooldown tells when to try again: the page counts down.
  if (const auto* refusal = reply.error().Own<api::APIError>(); refusal && refusal->RetryAfter > 0) {
    return ServerChangeOutcome{
        .OK = false, .Message = data::HumanError(reply.error()), .RetryAfter = refusal->RetryAfter};
  }
  return base::Fail(data::HumanError(reply.error()));
}

}  // namespace app
