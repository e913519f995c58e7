// Desktop notices and the tray's label, against the development backend and
// a scripted service, with a presenter that records what the desktop would
// show.

#include <gtest/gtest.h>

#include <atomic>

#include "app_fixture.h"
#include "notify/notify.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One notice as the recording presenter saw it: its title and body.
struct Shown {
  std::string title, body;
  bool operator==(const Shown&) const = default;
};
void PrintTo(const Shown& s, std::ostream* os) { *os << s.title << " | " << s.body; }

// The two tunnel notices: a lost connection with traffic going direct, and a lost connection with
// traffic blocked.
const Shown kUnprotected{"Вы не защищены", "Не удалось восстановить подключение к VPN. Трафик идёт напрямую."};
const Shown kBlocked{"Трафик заблокирован",
                     "Соединение с VPN потеряно. Интернет отключён, чтобы трафик не ушёл в обход."};

// Replaces the desktop presenter with one that records each notice's title, body, icon path and
// app name. Helpers push notices through the backend, start an App with fast timings, and count
// page events.
class NoticesTest : public app_testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // An ASSERT in the base SetUp only returns from that call, so the failure is checked here
    // before anything else is set up.
    if (HasFatalFailure()) return;
    // Turns app logging on under the temp dir. The refused-notice test reads the resulting log
    // file.
    ASSERT_TRUE(applog::SaveEnabled(dir_ / "programdata/TAVRO/logs", true));
    notify::SetPresenter(
        [this](const notify::Notice& n) -> base::Result<> {
          // Notices may be shown from the app's own threads, so the recorded lists are guarded by
          // shownMu_.
          std::lock_guard lock(shownMu_);
          shown_.push_back({n.Title, n.Body});
          icons_.push_back(n.IconPath);
          apps_.push_back(n.AppName);
          return {};
        },
        "\x89PNG-icon");
  }
  void TearDown() override {
    // Clearing the presenter keeps later tests from calling into this destroyed fixture.
    notify::SetPresenter(nullptr, "");
    AppFixture::TearDown();
  }

  std::vector<Shown> shown() {
    std::lock_guard lock(shownMu_);
    return shown_;
  }
  // Waits until n notices were shown, then a little longer to see that no more come.
  std::vector<Shown> shownSettled(std::size_t n) {
    // Waits up to 300 × 10 ms for n notices, then another 150 ms so that any extra notice would
    // also be caught.
    for (int i = 0; i < 300 && shown().size() < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(150ms);
    return shown();
  }

  void pushNotice(const std::string& title, const std::string& body) {
    ASSERT_EQ(sys::HttpDo({.url = base() + "dev/notify",
                           .method = "POST",
                           .body = json{{"title", title}, {"body", body}}.dump(),
                           .caFile = dir_ / "backend/ca.pem"})
                  .status,
              200);
  }

  // An App with fast polls, started as the window host starts it.
  std::unique_ptr<app::App> started(app_testing::Page& page, std::chrono::milliseconds every = 100ms) {
    // poll sets how often status is read. noticeFirst and noticeEvery set when the server notice
    // queue is first read and how often after that.
    auto a = std::make_unique<app::App>(app::Timings{.poll = 20ms, .noticeFirst = 50ms, .noticeEvery = every});
    a->startup(page.host());
    return a;
  }

  static std::size_t eventCount(app_testing::Page& page, const std::string& name) {
    std::lock_guard lock(page.mu);
    return std::count_if(page.events.begin(), page.events.end(), [&](const auto& e) { return e.first == name; });
  }

  std::mutex shownMu_;
  std::vector<Shown> shown_;
  std::vector<std::string> icons_;
  std::vector<std::string> apps_;
};

TEST(ExpiryDecision, EachMarkOncePerEndInFallingOrder) {
  notify::State state;
  std::vector<int> marks;
  // 5 and 4 show nothing, 3 shows mark 3, 2 nothing, 1 mark 1, 0 mark 0, and the repeated 0
  // nothing, because mark 0 is already stored.
  for (const int days : {5, 4, 3, 2, 1, 0, 0}) {
    const auto d = notify::Decide(days, "2026-12-20T00:00:00Z", state);
    state = d.Next;
    if (d.Show) marks.push_back(d.Mark);
  }
  EXPECT_EQ(marks, (std::vector<int>{3, 1, 0}));
  // The state keeps the end date and the last mark shown.
  EXPECT_EQ(state, (notify::State{"2026-12-20T00:00:00Z", 0}));

  // A first look at one day left gives only the "tomorrow" notice; two days is the first mark.
  EXPECT_EQ(notify::Decide(1, "E", {}).Mark, 1);
  EXPECT_EQ(notify::Decide(2, "E", {}).Mark, 3);
  // A renewal starts the marks afresh, without a notice while far from the end.
  const auto renewed = notify::Decide(30, "2027-01-20T00:00:00Z", state);
  EXPECT_FALSE(renewed.Show);
  EXPECT_EQ(renewed.Next, (notify::State{"2027-01-20T00:00:00Z", std::nullopt}));
  // Nothing to go by: the state stays.
  EXPECT_FALSE(notify::Decide(-1, "E", state).Show);
  EXPECT_EQ(notify::Decide(2, "", state).Next, state);
}

TEST_F(NoticesTest, TheSubscriptionsEndIsNoticedOncePerMarkAcrossRestarts) {
  {
    app::App a;
    ASSERT_TRUE(a.AuthByCode(newCode()));  // a trial: three days left
    ASSERT_TRUE(a.GetSubscription());
    ASSERT_TRUE(a.GetSubscription());
  }
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Подписка TAVRO скоро закончится",
                                          "Осталось несколько дней. Продлить можно в Telegram-боте."}}));
  EXPECT_EQ(apps_, (std::vector<std::string>{"TAVRO"}));
  ASSERT_EQ(icons_.size(), 1U);
  EXPECT_EQ(testing_support::ReadFile(icons_[0]), "\x89PNG-icon");
  // The mark is stored in expiry-notice.json, which a new App reads.
  EXPECT_EQ(json::parse(testing_support::ReadFile(dir_ / "config/Tavro/expiry-notice.json"))["notified"], 3);

  app::App restarted;
  ASSERT_TRUE(restarted.GetSubscription());
  EXPECT_EQ(shown().size(), 1U) << "the mark is stored: a restart does not repeat it";
}

TEST_F(NoticesTest, TheQueueSkipsTheBacklogThenShowsTheLastThreeOfANewBatch) {
  app_testing::Page page;
  {
    app::App signIn;
    ASSERT_TRUE(signIn.AuthByCode(newCode()));
  }
  pushNotice("Старое", "до первого чтения");
  // Reads a second apart, so that a batch pushed right after one read arrives whole at the next.
  auto a = started(page, 1s);
  // The first read only takes the position.
  for (int i = 0; i < 500 && !testing_support::Exists(dir_ / "config/Tavro/queue-notice.json"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 500; ++i) {
    const auto text = testing_support::ReadFile(dir_ / "config/Tavro/queue-notice.json");
    if (json::parse(text)["lastId"] == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(json::parse(testing_support::ReadFile(dir_ / "config/Tavro/queue-notice.json"))["lastId"], 2);
  EXPECT_TRUE(shown().empty());

  // All five notices are pushed within one 1 s read interval, so the next read receives them as
  // one batch.
  for (int i = 1; i <= 5; ++i) pushNotice("Новость " + std::to_string(i), "текст <b>" + std::to_string(i) + "</b>");
  const auto batch = shownSettled(3);
  EXPECT_EQ(batch,
            (std::vector<Shown>{
                {"Новость 3", "текст <b>3</b>"}, {"Новость 4", "текст <b>4</b>"}, {"Новость 5", "текст <b>5</b>"}}));
  // The page gets one "notify:server" event for the whole batch.
  EXPECT_EQ(eventCount(page, "notify:server"), 1U);
  a.reset();

  // A restart goes on from the stored position.
  auto again = started(page, 1s);
  pushNotice("После перезапуска", "одна");
  EXPECT_EQ(shownSettled(4).back(), (Shown{"После перезапуска", "одна"}));
  // Only the notice pushed after the restart is added.
  EXPECT_EQ(shown().size(), 4U);

  // Another account on this machine starts from its own first read, not from this one's position.
  again->Logout();
  pushNotice("Для первого аккаунта", "не для второго");
  ASSERT_TRUE(again->AuthByCode(newCode()));
  std::this_thread::sleep_for(2500ms);  // two reads
  // The notice pushed while signed out is never shown to the new account.
  EXPECT_EQ(shown().size(), 4U);
}

TEST_F(NoticesTest, TunnelNoticesFireOnEnteringAConditionOnly) {
  std::mutex statusMu;
  ipc::Status current{.State = ipc::ConnState::Connected, .ServerName = "Германия"};
  std::atomic<int> asked = 0;
  app_testing::ScriptedService service(dir_ / "svc.sock", [&](const ipc::Request&) {
    std::lock_guard lock(statusMu);
    ++asked;
    return ipc::Response{.OK = true, .Status = current};
  });
  app_testing::Page page;
  auto a = started(page);
  // Sets the next status and waits up to 500 × 5 ms for a new "vpn:status" event, so the App has
  // seen each state before the next one replaces it.
  const auto become = [&](ipc::Status next) {
    const std::size_t before = eventCount(page, "vpn:status");
    {
      std::lock_guard lock(statusMu);
      current = next;
    }
    for (int i = 0; i < 500 && eventCount(page, "vpn:status") == before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(eventCount(page, "vpn:status"), before);
  };
  const ipc::Status error{.State = ipc::ConnState::Error, .Message = "Туннель неожиданно завершился: exit status 1"};
  ipc::Status errorAgain = error;
  errorAgain.Message = "Не удалось восстановить соединение";
  ipc::Status held = errorAgain;
  held.KillSwitchHold = true;

  become(error);
  // Still in Error, only with a new message: this is not entering a condition, so no notice is
  // shown.
  become(errorAgain);
  become({.State = ipc::ConnState::Connecting});
  become(error);
  become(errorAgain);
  // The held kill switch is a different condition from a plain error, so it gives the blocked
  // notice.
  become(held);
  become({});
  become(held);
  // Error, error again after connecting, held, and held again after the default status: four
  // entries and four notices.
  EXPECT_EQ(shownSettled(4), (std::vector<Shown>{kUnprotected, kUnprotected, kBlocked, kBlocked}));
}

TEST_F(NoticesTest, ANewVersionIsNoticedOncePerRun) {
  app_testing::ScriptedService service(dir_ / "svc.sock", [](const ipc::Request& r) {
    ipc::Response answer{.OK = true};
    if (r.method == ipc::kUpdateInfo) answer.Update = ipc::UpdateInfo{.Version = "1.2.5"};
    return answer;
  });
  app::App a;
  // Ten checks all report the same version, and a single notice is shown.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.CheckUpdate());
  EXPECT_EQ(shown(), (std::vector<Shown>{
                         {"Вышло обновление TAVRO", "Доступна версия 1.2.5. Откройте приложение, чтобы установить."}}));
}

TEST_F(NoticesTest, ANoticeTheDesktopRefusesIsLoggedAndConsumed) {
  // Overrides the fixture's presenter with one that always fails. TearDown still resets it.
  notify::SetPresenter([](const notify::Notice&) -> base::Result<> { return base::Fail("нет сервера уведомлений"); },
                       "");
  app::App a;
  ASSERT_TRUE(a.AuthByCode(newCode()));
  ASSERT_TRUE(a.GetSubscription());
  EXPECT_NE(testing_support::ReadFile(a.log().Path())
                .find("уведомление об окончании подписки не показано: нет сервера уведомлений"),
            std::string::npos);
  // A refused notice still stores its mark, so it is not tried again.
  EXPECT_EQ(json::parse(testing_support::ReadFile(dir_ / "config/Tavro/expiry-notice.json"))["notified"], 3);
}

TEST_F(NoticesTest, TheTrayLabelCarriesTheStateAndTheDaysLeft) {
  ipc::Status current{.State = ipc::ConnState::Connected, .ServerName = "Германия"};
  app_testing::ScriptedService service(
      dir_ / "svc.sock", [&](const ipc::Request&) { return ipc::Response{.OK = true, .Status = current}; });
  app::App a;
  std::vector<std::tuple<bool, bool, std::string>> calls;
  a.SetTrayListener(
      [&](bool held, bool connecting, const std::string& label) { calls.emplace_back(held, connecting, label); });
  ASSERT_TRUE(a.AuthByCode(newCode()));
  ASSERT_TRUE(a.GetSubscription());  // three days left: the tray is told at once
  // One call right after GetSubscription, with the connected status and three days left.
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0],
            std::make_tuple(true, false, std::string("защищено (Германия) · подписка кончается через 3 дн.")));

  const std::pair<ipc::Status, const char*> labels[] = {
      {{}, "отключено · подписка кончается через 3 дн."},
      {{.State = ipc::ConnState::Connecting}, "подключение… · подписка кончается через 3 дн."},
      {{.State = ipc::ConnState::Connected}, "защищено · подписка кончается через 3 дн."},
      {{.State = ipc::ConnState::Error}, "ошибка · подписка кончается через 3 дн."},
      {{.State = ipc::ConnState::Error, .KillSwitchHold = true},
       "трафик заблокирован · подписка кончается через 3 дн."},
  };
  // These statuses carry no server name, so each label is the state word plus the days suffix.
  // Error with a held kill switch gets the blocked wording.
  for (const auto& [status, label] : labels) EXPECT_EQ(a.trayLabelWithExpiry(status), label);
}

}  // namespace
