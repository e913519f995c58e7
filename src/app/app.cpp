/*
 * Holds the App's core: construction, the two background threads, the host callbacks, sign-in and
 * sign-out, deep-link codes and the onboarding flag. startup() must run before anything can reach
 * the page, because it stores the host that emit() and openURL() read and then starts the status
 * poll and the notice poll. A successful AuthByCode, Login or LinkTelegram stores the backend's
 * token in tokens_. session() reads that token back as the Bearer value that every account request
 * sends. mu_ guards host_ and linkRequestedAt_, which are shared between the page's calls and the
 * threads.
 */
#include "app/app.h"

#include <sys/utsname.h>

#include "data/texts.h"
#include "data/userdir.h"
#include "settings/settings.h"
#include "sys/fs.h"
#include "update/version.h"

namespace app {
namespace {

// A failed lookup gives an empty string, so userDir_ is empty rather than the constructor failing.
std::string userDirOrEmpty() {
  auto dir = data::UserDir();
  return dir ? *dir : std::string();
}

}  // namespace

std::string SystemVersion() {
  utsname name{};
  // A failed uname gives "unknown". The two common kernel names are renamed, so aarch64 gives
  // "Linux (arm64)", 13 characters; the cap of 32 only cuts unusually long machine names.
  std::string arch = ::uname(&name) == 0 ? name.machine : "unknown";
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  return data::truncate("Linux (" + arch + ")", 32);
}

void SetProcessValues() {
  // The values are the app version, the platform "linux", the device model and SystemVersion().
  api::SetRequestValues({std::string(update::CurrentVersion), "linux", data::DeviceModel(), SystemVersion()});
}

// Members are built in their declaration order in the header, not in the order of this list.
// tokens_ and api_ exist before eventLog_ is given them, and logDir_ exists before log_ is made
// from it, so moving those fields would hand over unbuilt members.
App::App(Timings timings)
    : timings_(timings),
      api_(settings::APIBaseURLs()),
      eventLog_(tokens_, api_),
      logDir_(applog::Dir(sys::ExeDir())),
      userDir_(userDirOrEmpty()),
      log_(applog::New(logDir_, "app")) {}

// Both threads are asked to stop and are joined here, in the body, so that neither poll still runs
// while the members it uses are being destroyed.
App::~App() {
  for (auto* task : {&poll_, &notices_}) {
    task->request_stop();
    if (task->joinable()) task->join();
  }
}

// host_ is stored before the threads start, so the poll's first emit already finds the callbacks.
void App::startup(Host host) {
  {
    std::lock_guard lock(mu_);
    host_ = std::move(host);
  }
  poll_ = std::jthread([this](std::stop_token stop) { pollStatus(stop); });
  notices_ = std::jthread([this](std::stop_token stop) { pollNotifications(stop); });
}

// The callback is copied under the lock and called outside it. A callback that calls back into App
// and takes mu_ then cannot deadlock. Before startup() the callback is empty and the event is
// dropped.
void App::emit(const std::string& event, const nlohmann::ordered_json& data) {
  std::function<void(const std::string&, const nlohmann::ordered_json&)> emitter;
  {
    std::lock_guard lock(mu_);
    emitter = host_.Emit;
  }
  if (emitter) emitter(event, data);
}

std::string App::botLink(const std::string& parameter) const {
  const std::string link = settings::BotLink();
  // A bot link without '?' gets "?start=getcode"; a link that already has a query gets
  // "&start=getcode".
  return link + (link.find('?') == std::string::npos ? "?" : "&") + "start=" + parameter;
}

void App::openURL(const std::string& url) {
  std::function<void(const std::string&)> open;
  {
    std::lock_guard lock(mu_);
    open = host_.OpenURL;
  }
  if (open) open(url);
}

// An empty stored token means no session, and every caller then fails with kNoSession.
std::optional<std::string> App::session() {
  const std::string token = tokens_.Token();
  if (token.empty()) return std::nullopt;
  return api::Bearer(token);
}

api::DeviceFields App::device() const { return {"Linux", "linux", data::DeviceModel(), SystemVersion()}; }

std::string App::stateDir() const { return data::StateDir(userDir_, logDir_); }

// The token itself is returned on success, so AuthByCode can hand it to the page.
base::Result<std::string> App::saveToken(const std::string& token) {
  if (auto saved = tokens_.SetToken(token); !saved) return base::Fail(saved.error());
  return token;
}

bool App::IsLinked() { return tokens_.IsLinked(); }

base::Result<std::string> App::AuthByCode(const std::string& code) {
  const auto reply = api_.Auth({}, {code, device()});
  if (!reply) {
    logf("AuthByCode(): %v", reply.error());
    return base::Fail(data::HumanError(reply.error()));
  }
  // The notice-queue position belongs to the account, so it is reset before the new token is
  // stored. A notice read already under way then finds the generation changed, and its position is
  // refused.
  resetQueueState();
  return saveToken(reply->Token);
}

base::Result<> App::Login(const std::string& email, const std::string& password) {
  const auto reply = api_.Login({}, {email, password, device()});
  if (!reply) {
    logf("Login(): %v", reply.error());
    return base::Fail(data::HumanError(reply.error()));
  }
  resetQueueState();
  if (auto saved = saveToken(reply->Token); !saved) return base::Fail(saved.error());
  return {};
}

base::Result<std::string> App::Register(const std::string& email, const std::string& password) {
  const auto reply = api_.Register({}, {email, password});
  if (!reply) {
    logf("Register(): %v", reply.error());
    return base::Fail(data::HumanError(reply.error()));
  }
  return reply->Message;
}

// The result is ignored, so the page answers the same whether or not the email exists or the
// request fails.
void App::ForgotPassword(const std::string& email) { (void)api_.ForgotPassword({}, {email}); }

base::Result<> App::ResetPassword(const std::string& code, const std::string& newPassword) {
  if (const auto reply = api_.ResetPassword({}, {code, newPassword}); !reply) {
    logf("ResetPassword(): %v", reply.error());
    return base::Fail(data::HumanError(reply.error()));
  }
  return {};
}

void App::OpenBotForCode() {
  {
    std::lock_guard lock(mu_);
    // The steady clock is used so that a change of the wall clock cannot stretch or shrink the
    // link window checked in HandleDeepLinkCode.
    linkRequestedAt_ = std::chrono::steady_clock::now();
  }
  openURL(botLink("getcode"));
}

base::Result<> App::LinkTelegram(const std::string& code) {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  const auto reply = api_.LinkTelegram({}, *auth, {code, device()});
  if (!reply) {
    logf("LinkTelegram(): %v", reply.error());
    return base::Fail(data::HumanError(reply.error()));
  }
  // The backend answers with a new token, which replaces the stored one.
  if (auto saved = saveToken(reply->Token); !saved) return base::Fail(saved.error());
  return {};
}

// A signed-out app hands the code to the page to sign in with. A signed-in app links Telegram
// itself only if OpenBotForCode ran within linkWindow (300 s by default): a request at t
// auto-links a code arriving at t+200 s, while one at t+400 s goes to the page.
void App::HandleDeepLinkCode(const std::string& code) {
  if (code.empty()) return;
  logf("HandleDeepLinkCode: получен код");
  if (!IsLinked()) {
    emit("deeplink:code", code);
    return;
  }
  bool requested = false;
  {
    std::lock_guard lock(mu_);
    // The check and the reset share one lock, so two codes arriving together cannot both use the
    // same request.
    requested = linkRequestedAt_ && std::chrono::steady_clock::now() - *linkRequestedAt_ <= timings_.linkWindow;
    if (requested) linkRequestedAt_.reset();  // one code per request
  }
  if (!requested) {
    logf("HandleDeepLinkCode: код пришёл незапрошенным — автопривязку не делаем");
    emit("deeplink:code", code);
    return;
  }
  // A failed auto-link is only logged; the page gets no event.
  if (auto linked = LinkTelegram(code); !linked) {
    logf("HandleDeepLinkCode: автопривязка Telegram: %v", linked.error());
    return;
  }
  emit("deeplink:linked");
}

base::Result<> App::LinkEmail(const std::string& email, const std::string& password) {
  return withSession("LinkEmail", [&](const std::string& auth) { return api_.LinkEmail({}, auth, {email, password}); });
}

base::Result<> App::ResendEmailVerification() {
  return withSession("ResendEmailVerification",
                     [&](const std::string& auth) { return api_.ResendEmailVerification({}, auth); });
}

base::Result<> App::CancelEmailLink() {
  return withSession("CancelEmailLink", [&](const std::string& auth) { return api_.CancelEmailLink({}, auth); });
}

void App::Logout() {
  // Anything but a plain disconnected tunnel is taken down, a connecting one
  // and a held kill switch too: left blocking all traffic after sign-out, it
  // would keep the user from signing in again.
  const auto status = ipc_.Status();
  // When the status call itself fails, no disconnect is sent.
  if (!status.error && (status.value.State != ipc::ConnState::Disconnected || status.value.KillSwitchHold)) {
    (void)ipc_.Disconnect();
  }
  if (const auto auth = session()) {
    // The 5-second deadline keeps an unreachable backend from holding up sign-out. The local token
    // is cleared whether or not the backend answered.
    const api::Context fiveSeconds{std::chrono::steady_clock::now() + std::chrono::seconds(5)};
    if (const auto reply = api_.Logout(fiveSeconds, *auth); !reply) {
      logf("Logout(): сервер не уведомлён: %v", reply.error());
    }
  }
  (void)tokens_.Clear();
  resetQueueState();
}

bool App::IsOnboardingSeen() {
  // Either an existing marker file or a linked account counts as seen.
  return sys::RegularFileSize(sys::Join(stateDir(), "onboarding-seen")).has_value() || IsLinked();
}

void App::MarkOnboardingSeen() {
  const std::string dir = stateDir();
  // The directory is made with 0700 and the file with 0600. A failure here is silent and only
  // means onboarding shows again next time.
  if (!sys::MkdirAll(dir, 0700)) return;
  if (auto file = sys::OpenFile(sys::Join(dir, "onboarding-seen"), {.access = sys::Access::Rewrite, .mode = 0600})) {
    (void)file->Write("1");
  }
}

}  // namespace app
