// The connection's chain, link by link: session, subscription, server
// configuration, the service, the tunnel, internet through it, the exit
// address and split tunnelling. A missing session or service ends the list.

#include "app/app.h"

namespace app {
namespace {

// Every row is a label, an "ok" or "fail" state and an optional detail.
DiagnosticStep ok(std::string label, std::string detail = {}) { return {std::move(label), "ok", std::move(detail)}; }
DiagnosticStep fail(std::string label, std::string detail) { return {std::move(label), "fail", std::move(detail)}; }

}  // namespace

std::vector<DiagnosticStep> App::RunDiagnostics() {
  std::vector<DiagnosticStep> steps;
  const auto auth = session();
  // Without a session nothing else can be checked, so the list is this one row.
  if (!auth) {
    steps.push_back(fail("Токен авторизации", "Токена нет — войдите заново"));
    return steps;
  }
  steps.push_back(ok("Токен авторизации"));

  // Subscription and config failures do not end the list; each is its own row.
  if (const auto sub = api_.Subscription({}, *auth); !sub) {
    steps.push_back(fail("Подписка", data::HumanError(sub.error())));
  } else if (!sub->IsActive) {
    steps.push_back(fail("Подписка", "Подписка не активна"));
  } else {
    steps.push_back(ok("Подписка"));
  }

  if (const auto config = api_.Config({}, *auth); !config) {
    steps.push_back(fail("Конфиг сервера", data::HumanError(config.error())));
  } else {
    steps.push_back(ok("Конфиг сервера"));
  }

  // A ping error means the service is absent or silent. The tunnel rows need the service, so the
  // list ends here.
  if (ipc_.Ping()) {
    steps.push_back(fail("Служба TAVRO", "Не установлена или не отвечает — см. подсказку на главном экране"));
    return steps;
  }
  steps.push_back(ok("Служба TAVRO"));

  // A failed status call leaves an empty record: not connected.
  ipc::Status status;
  if (auto reply = ipc_.Status(); !reply.error) status = std::move(reply.value);
  const bool connected = status.State == ipc::ConnState::Connected;
  if (connected) {
    // The internet probe runs only on a connected tunnel. A failed probe leaves the fields as the
    // status call gave them.
    if (const auto probe = ipc_.CheckInternet(); !probe.error) {
      status.InternetOK = probe.value.InternetOK;
      status.ExitIP = probe.value.ExitIP;
    }
  }

  steps.push_back(connected ? ok("VPN-туннель") : fail("VPN-туннель", "VPN не подключён"));
  if (!connected) {
    steps.push_back(fail("Интернет через VPN", "Сначала подключитесь"));
  } else if (!status.InternetOK) {
    steps.push_back(fail("Интернет через VPN", "Ещё не проверено — подождите немного после подключения"));
  } else if (*status.InternetOK) {
    steps.push_back(ok("Интернет через VPN"));
  } else {
    steps.push_back(fail("Интернет через VPN", "Туннель поднят, но интернета нет"));
  }
  // The exit-address row appears even when disconnected, then as a failure.
  steps.push_back(status.ExitIP.empty() ? fail("Внешний IP", "IP не определён") : ok("Внешний IP", status.ExitIP));
  // The split-tunnel row appears only while connected.
  if (!connected) return steps;

  if (status.SplitTunnel) {
    steps.push_back(ok("Сплит-туннель (РФ напрямую)"));
  } else {
    // An empty error means split tunnelling was never requested.
    steps.push_back(fail("Сплит-туннель (РФ напрямую)",
                         status.SplitTunnelError.empty() ? "не запрашивался" : status.SplitTunnelError));
  }
  return steps;
}

}  // namespace app
