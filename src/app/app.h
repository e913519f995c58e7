#pragma once

// The application's top-level object: what the page calls, with the
// clients of the backend and the service, the session token, the activity
// log and the application log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "app/views.h"
#include "applog/applog.h"
#include "base/error.h"
#include "data/eventlog.h"
#include "data/texts.h"
#include "data/tokenstore.h"
#include "ipc/client.h"
#include "ipc/status.h"
#include "notify/notify.h"
#include "update/checker.h"

namespace app {

// The window host as App sees it: events to the page, links to open, the
// desktop's file chooser and its viewers.
struct Host {
  std::function<void(const std::string& event, const nlohmann::ordered_json& data)> Emit;
  std::function<void(const std::string& url)> OpenURL;
  // The chosen file's path, empty when the user cancels.
  std::function<base::Result<std::string>(const std::string& title)> PickFile;
  // Opens a file or a folder with the desktop's default program for it.
  std::function<base::Result<>(const std::string& path)> OpenPath;
};

struct Timings {
  std::chrono::milliseconds poll{1000};      // the status poll
  std::chrono::milliseconds readyStep{500};  // between pings while waiting for the service
  std::chrono::milliseconds readyAfterInstall{10000};
  std::chrono::milliseconds readyWhenSilent{15000};
  std::chrono::seconds linkWindow{300};          // a requested bot code links Telegram within this
  std::chrono::milliseconds noticeFirst{15000};  // the backend's notice queue: first read after start-up
  std::chrono::milliseconds noticeEvery{60000};  // and then
};

// The failure of every method that needs a session when none is stored.
inline constexpr const char* kNoSession = "нет активной сессии";

// Values sent with every backend request, set at the very start of every role.
void SetProcessValues();
// "Linux (amd64)"-style text, at most 32 characters.
std::string SystemVersion();

class App {
 public:
  explicit App(Timings timings = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Keeps the host and starts the status poll.
  void startup(Host host);

  // Sign-in and account.
  bool IsLinked();
  void Logout();
  void OpenBotForCode();
  base::Result<std::string> AuthByCode(const std::string& code);
  base::Result<> Login(const std::string& email, const std::string& password);
  base::Result<std::string> Register(const std::string& email, const std::string& password);
  void ForgotPassword(const std::string& email);
  base::Result<> ResetPassword(const std::string& code, const std::string& newPassword);
  void HandleDeepLinkCode(const std::string& code);
  base::Result<> LinkTelegram(const std::string& code);
  base::Result<> LinkEmail(const std::string& email, const std::string& password);
  base::Result<> ResendEmailVerification();
  base::Result<> CancelEmailLink();
  bool IsOnboardingSeen();
  void MarkOnboardingSeen();

  // The connection.
  base::Result<> Connect();
  void Disconnect();
  void ToggleFromTray();
  base::Result<> ForceRefreshConfig();
  ipc::Status GetVpnStatus();
  base::Result<> SetAdBlock(bool on);
  base::Result<> SetKillSwitch(bool on);
  bool IsLoggingEnabled();
  base::Result<> SetLoggingEnabled(bool on);
  base::Result<double> SpeedTest();

  // The service.
  bool IsServiceReady();
  bool IsServiceInstalled();
  base::Result<> InstallService();

  // Subscription, referral, devices, trial and promo codes.
  base::Result<data::SubscriptionView> GetSubscription();
  base::Result<std::string> GetReferralLink();
  void OpenTelegramShare(const std::string& link);
  base::Result<std::vector<api::DeviceItem>> GetDevices();
  base::Result<> RevokeDevice(std::int64_t id);
  base::Result<> RevokeOtherDevices();
  base::Result<> RequestTrial();
  base::Result<std::string> ApplyPromo(const std::string& code);
  void OpenBotForChangeServer();
  void OpenBotForBuyOrExtend();

  // Servers and latency.
  base::Result<ServersView> GetServers();
  base::Result<ServerChangeOutcome> ChangeServer(std::int64_t id);
  // Milliseconds to the host, or -1; never fails.
  int PingServer(const std::string& host, std::int64_t port);

  // The activity feed: the backend's events, or the local log without a
  // session or when the backend fails.
  std::vector<EventRow> GetEvents();

  // The connection's chain checked link by link; every problem is a row.
  std::vector<DiagnosticStep> RunDiagnostics();

  // Support chat and problem reports.
  std::vector<api::SupportMessageItem> SupportMessages(std::int64_t afterID);
  base::Result<> SendSupportMessage(const std::string& text);
  base::Result<> OpenSupportFile(std::int64_t messageID, const std::string& name);
  base::Result<std::string> PickSupportFile();
  base::Result<> SendSupportFile(const std::string& path);
  base::Result<std::string> SendSupportReport(const std::string& appVersion, const std::string& status,
                                              const std::string& server);
  base::Result<> OpenLogsFolder();

  // The start at sign-in to the desktop.
  bool IsAutostartEnabled();
  void SetAutostart(bool on);

  // Updates.
  std::string GetAppVersion();
  std::optional<update::Info> CheckUpdate();
  std::optional<update::Info> CheckUpdateNow();

  // The tray, told of every change of the tunnel's status and of every
  // subscription fetch: held (connected, or traffic held by the kill
  // switch), connecting, and the label of its tooltip. Calls never overlap.
  using TrayListener = std::function<void(bool held, bool connecting, const std::string& label)>;
  void SetTrayListener(TrayListener listener);
  // "отключено", "защищено (Германия) · подписка кончается завтра", …
  std::string trayLabelWithExpiry(const ipc::Status& status);

  data::EventLog& events() { return eventLog_; }
  applog::Logger& log() { return *log_; }

 private:
  template <class... Args>
  void logf(std::string_view format, const Args&... args) {
    log_->Printf(format, args...);
  }

  std::optional<std::string> session();
  // One request that needs the session: "нет активной сессии" without one;
  // a failure becomes its user-facing text, logged as "<logName>(): …" when
  // a name is given.
  template <class Send>
  base::Result<> withSession(const char* logName, Send send) {
    const auto auth = session();
    if (!auth) return base::Fail(kNoSession);
    if (const auto reply = send(*auth); !reply) {
      if (logName) logf("%s(): %v", logName, reply.error());
      return base::Fail(data::HumanError(reply.error()));
    }
    return {};
  }
  api::DeviceFields device() const;
  base::Result<std::string> saveToken(const std::string& token);
  std::string stateDir() const;
  void emit(const std::string& event, const nlohmann::ordered_json& data = nullptr);
  std::string botLink(const std::string& parameter) const;
  void openURL(const std::string& url);

  // Desktop notices. Expiry notices and the tray's days-left label after
  // every subscription fetch; the tunnel's notices on entering an error or
  // the kill switch's hold; a new version once per run; the backend's queue
  // read 15 s after start-up and every minute.
  void noteExpiry(const api::SubscriptionResponse& reply, const data::SubscriptionView& view);
  void notifyTunnel(const ipc::Status& status);
  void notifyUpdate(const std::optional<update::Info>& found);
  void pollNotifications(std::stop_token stop);
  void fetchNotifications();
  // False when the position was reset since `generation` was read (a sign-in
  // or sign-out while a read was under way): that read's position is stale.
  bool saveQueueState(std::optional<std::int64_t> lastID, std::optional<std::uint64_t> generation = std::nullopt);
  // Sign-in and sign-out: the queue position belongs to the account.
  void resetQueueState();
  // Where a notice's icon is kept: the user data directory, else the log directory.
  std::string noticeDir() const;

  // The smallest of three TCP connection times to address:port, or -1.
  int pingTCP(const std::string& address, std::int64_t port);

  void updateTray(const ipc::Status& status);
  Host host();

  bool waitServiceReady(std::chrono::milliseconds limit);
  base::Result<> ensureService();
  void pollStatus(std::stop_token stop);

  const Timings timings_;
  api::Client api_;
  data::TokenStore tokens_;
  data::EventLog eventLog_;
  const std::string logDir_;
  const std::string userDir_;
  ipc::Client ipc_;
  std::unique_ptr<applog::Logger> log_;

  std::mutex mu_;  // the small shared fields below
  Host host_;
  std::optional<std::chrono::steady_clock::time_point> linkRequestedAt_;
  TrayListener trayListener_;
  bool hasSubscription_ = false;  // the last fetch: active, with days left
  std::int64_t lastDaysLeft_ = -1;
  std::mutex trayMu_;                      // one listener call at a time
  std::optional<std::string> pickedFile_;  // the file the user chose last, until it is sent

  std::mutex noticeMu_;  // expiry and update notices: decide, show and store as one step
  notify::State expiryState_;
  bool expiryLoaded_ = false;
  std::string updateSeen_;
  std::mutex queueMu_;
  std::optional<std::int64_t> queueLastID_;
  bool queueLoaded_ = false;
  std::uint64_t queueGeneration_ = 0;  // counts the resets

  std::optional<ipc::Status> lastStatus_;  // the poll's own
  struct {
    bool error = false;
    bool hold = false;
  } lastNotified_;  // the poll's own
  std::jthread poll_;
  std::jthread notices_;
};

}  // namespace app
