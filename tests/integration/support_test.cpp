// The support chat, its attachments and the problem report, against the
// development backend, with the desktop's file chooser and viewer recorded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/methods.h"
#include "app_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The attachment cap. A file of exactly this size is sent, and one byte more is refused.
constexpr std::size_t k20MiB = 20 * 1024 * 1024;

class SupportTest : public app_testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (HasFatalFailure()) return;
    // Points the cache at the temporary directory, so downloaded attachments land in
    // dir_/cache/TAVRO-support.
    env_.emplace_back("XDG_CACHE_HOME", dir_ / "cache");
    ASSERT_TRUE(applog::SaveEnabled(logDir(), true));
  }

  std::string logDir() const { return dir_ / "programdata/TAVRO/logs"; }

  // An App whose desktop picks `picked_` and records what it opens.
  std::unique_ptr<app::App> signedIn() {
    // The desktop's file chooser and viewer are replaced with recorders before startup, so no
    // dialog opens. The chooser returns picked_, where an empty string stands for a cancel, and
    // notes each dialog title.
    auto a = std::make_unique<app::App>();
    app::Host host = page_.host();
    host.PickFile = [this](const std::string& title) -> base::Result<std::string> {
      titles_.push_back(title);
      return picked_;
    };
    host.OpenPath = [this](const std::string& path) -> base::Result<> {
      opened_.push_back(path);
      return {};
    };
    a->startup(host);
    // EXPECT rather than ASSERT, because this helper returns a value.
    EXPECT_TRUE(a->AuthByCode(newCode()));
    return a;
  }

  // The chooser returns `path`, and the file goes out as the chosen one.
  base::Result<> pickAndSend(app::App& a, const std::string& path) {
    // The app sends only the path its chooser just returned. This helper therefore picks first,
    // checks that the same path came back ("?" marks a failed pick), and then sends it.
    picked_ = path;
    EXPECT_EQ(a.PickSupportFile().value_or("?"), path);
    return a.SendSupportFile(path);
  }

  // The development backend's dev/report endpoint returns the last problem report it received.
  json lastReport() {
    return json::parse(sys::HttpDo({.url = base() + "dev/report", .caFile = dir_ / "backend/ca.pem"}).body);
  }

  app_testing::Page page_;
  std::string picked_;
  std::vector<std::string> titles_;
  std::vector<std::string> opened_;
};

TEST_F(SupportTest, MessagesAreCheckedThenSentAndReadAfterAnID) {
  app::App signedOut;
  // Signed out, sending is an error, while reading the chat gives an empty list.
  EXPECT_EQ(signedOut.SendSupportMessage("привет").error().Message(), "нет активной сессии");
  EXPECT_TRUE(signedOut.SupportMessages(0).empty());

  auto a = signedIn();
  // Each letter is two bytes in UTF-8, so the limit counts characters, not bytes: 4096 letters are
  // 8192 bytes.
  const std::string letters4096 = [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "ж";
    return s;
  }();
  // The text is trimmed before it is checked. Whitespace alone is empty, 4097 letters are too
  // long, and 4096 letters with surrounding whitespace pass.
  EXPECT_EQ(a->SendSupportMessage(" \n\t ").error().Message(), "сообщение пустое");
  EXPECT_EQ(a->SendSupportMessage(letters4096 + "ж").error().Message(), "сообщение длиннее 4096 символов");
  ASSERT_TRUE(a->SendSupportMessage("  " + letters4096 + "\n"));
  // Each invalid byte becomes U+FFFD (EF BF BD) instead of causing an error.
  ASSERT_TRUE(a->SendSupportMessage("не UTF-8: \xff\xfe")) << "replaced, never thrown";

  const auto all = app::Call(*a, "SupportMessages", {0});
  ASSERT_TRUE(all);
  // Two of the four messages were sent as the user; the message at index 1 comes from support.
  ASSERT_EQ(all->size(), 4U);
  EXPECT_EQ((*all)[0]["direction"], "user");
  EXPECT_EQ((*all)[0]["text"], letters4096) << "sent trimmed";
  EXPECT_EQ((*all)[1]["direction"], "support");
  EXPECT_EQ((*all)[2]["text"], "не UTF-8: \xef\xbf\xbd\xef\xbf\xbd");
  const std::int64_t last = (*all)[3]["id"];
  // SupportMessages(id) returns only messages with a larger id: none after the last one, and two
  // after the support message.
  EXPECT_TRUE(a->SupportMessages(last).empty());
  EXPECT_EQ(a->SupportMessages((*all)[1]["id"]).size(), 2U);
}

TEST_F(SupportTest, OnlyTheFileJustChosenGoesOutOnceAndWithinTheCap) {
  auto a = signedIn();
  const std::string exact = dir_ / "exact.bin";
  const std::string over = dir_ / "over.bin";
  testing_support::WriteFile(exact, std::string(k20MiB, 'a'));
  testing_support::WriteFile(over, std::string(k20MiB + 1, 'b'));

  // The file exists, but it was never picked, so it is refused.
  EXPECT_EQ(a->SendSupportFile(exact).error().Message(), "файл не выбран — нажмите «Приложить файл»")
      << "a path the page names on its own";
  ASSERT_TRUE(pickAndSend(*a, exact));
  EXPECT_EQ(titles_.back(), "Выберите файл для поддержки");
  // A successful send uses up the choice, so the same path needs a new pick.
  EXPECT_FALSE(a->SendSupportFile(exact)) << "a choice is good for one send";
  EXPECT_EQ(pickAndSend(*a, over).error().Message(), "файл больше 20 МБ");
  EXPECT_EQ(pickAndSend(*a, dir_ / "missing.txt").error().Message(), "файл не найден");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // A FIFO is reported as not found rather than opened, so the call never blocks waiting for a
  // writer.
  EXPECT_EQ(pickAndSend(*a, dir_ / "pipe").error().Message(), "файл не найден") << "no hang on a FIFO";

  // An empty pick stands for a cancelled dialog. Pick then returns "", and sending "" fails.
  picked_ = "";
  EXPECT_EQ(app::Call(*a, "PickSupportFile", json::array()).value(), "") << "cancelled";
  EXPECT_FALSE(a->SendSupportFile(""));

  // Only exact.bin reached the chat, and it went out as a document.
  const auto messages = a->SupportMessages(0);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].FileName, "exact.bin");
  EXPECT_EQ(messages[0].FileKind, "document");
}

TEST_F(SupportTest, AttachmentsOpenFromAPrivateFolderUnlessTheyWouldRunCode) {
  auto a = signedIn();
  // The last three files are refused when opened. The shell script and the desktop entry can run
  // code by their type, and photo.png carries an ELF header despite its name, so the file's
  // content is checked as well as its name.
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"notes.txt", "заметки"},
      {"run.sh", "echo hi"},
      {"photo.png", std::string("\x7f"
                                "ELF\x02\x01",
                                6)},
      {"tavro.desktop", "[Desktop Entry]\nExec=/bin/true\n"},
  };
  for (const auto& f : files) {
    testing_support::WriteFile(dir_ / f.name, f.bytes);
    ASSERT_TRUE(pickAndSend(*a, dir_ / f.name)) << f.name;
  }
  const auto messages = a->SupportMessages(0);
  ASSERT_EQ(messages.size(), 4U);
  const std::string folder = dir_ / "cache/TAVRO-support";

  // The name the chat gives may climb out; the file still lands in the folder.
  ASSERT_TRUE(app::Call(*a, "OpenSupportFile", {messages[0].ID, "..\\../..\\notes.txt"}));
  EXPECT_EQ(opened_, (std::vector<std::string>{folder + "/notes.txt"}));
  EXPECT_EQ(testing_support::ReadFile(folder + "/notes.txt"), "заметки");
  // The folder is private to the user (0700), and each saved file is 0600.
  EXPECT_EQ(testing_support::ModeOf(folder) & 0777, 0700U);
  EXPECT_EQ(testing_support::ModeOf(folder + "/notes.txt") & 0777, 0600U);
  // A name with no usable last component falls back to file_ followed by the message id.
  ASSERT_TRUE(a->OpenSupportFile(messages[0].ID, "\\"));
  EXPECT_EQ(opened_.back(), folder + "/file_" + std::to_string(messages[0].ID));

  for (std::size_t i = 1; i < 4; ++i) {
    const auto refused = a->OpenSupportFile(messages[i].ID, messages[i].FileName);
    ASSERT_FALSE(refused) << messages[i].FileName;
    EXPECT_EQ(refused.error().Message(), "этот файл может запустить программу — из чата он не открывается");
  }
  // Only the two allowed openings reached the viewer; the refused files were never handed to
  // OpenPath.
  EXPECT_EQ(opened_.size(), 2U);
  // An unknown message id ends in a download failure.
  EXPECT_EQ(a->OpenSupportFile(999999, "x.txt").error().Message(), "не удалось скачать файл");
}

TEST_F(SupportTest, TheReportCarriesBoundedLogTailsAndTheSplitTunnel) {
  // Every request gets this status. The lambda captures it by reference, so the changes made to it
  // later in the test show up in later replies.
  ipc::Status status{.State = ipc::ConnState::Connected, .ServerName = "Германия", .SplitTunnel = true};
  app_testing::ScriptedService service(
      dir_ / "svc.sock", [&](const ipc::Request&) { return ipc::Response{.OK = true, .Status = status}; });
  auto a = signedIn();
  std::filesystem::create_directories(logDir());
  // The service log is 300 KiB. The report keeps exactly its last 200 KiB in bytes, so the closing
  // text survives.
  testing_support::WriteFile(logDir() + "/service.log", std::string(300 * 1024, 's') + "конец службы");
  a->events().Add("vpn_error", "Нет соединения с интернетом. Проверьте сеть и попробуйте снова.");
  ASSERT_TRUE(a->SetLoggingEnabled(true));  // a line of the application's own log
  ASSERT_TRUE(a->Connect());                // the link travels to the service, never into a log

  // The arguments are the app version, the status line as the page wrote it, and the server name.
  const auto sent = app::Call(*a, "SendSupportReport", {"1.2.4", "подписка: активна · VPN: connected", "Германия"});
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, "Отчёт отправлен в поддержку");
  const json report = lastReport();
  EXPECT_EQ(report["app_version"], "1.2.4");
  EXPECT_EQ(report["android_version"], "Linux");
  // The split-tunnel state reported by the service is appended to the page's status.
  EXPECT_EQ(report["status"], "подписка: активна · VPN: connected · сплит-туннель: вкл");
  EXPECT_EQ(report["server"], "Германия");
  EXPECT_EQ(report["last_error"], "Нет соединения с интернетом. Проверьте сеть и попробуйте снова.");
  const std::string serviceLog = report["service_log"];
  EXPECT_EQ(serviceLog.size(), 200U * 1024);
  EXPECT_TRUE(serviceLog.ends_with("конец службы"));
  const std::string appLog = report["app_log"];
  EXPECT_NE(appLog.find("логирование GUI: true"), std::string::npos) << "the application's own log goes along";
  EXPECT_NE(appLog.find("Connect"), std::string::npos);
  // Neither the VLESS link sent on Connect nor the bearer token appears anywhere in the report.
  EXPECT_EQ(report.dump().find("vless://"), std::string::npos);
  EXPECT_EQ(report.dump().find("Bearer"), std::string::npos);
  // Sending a report adds an event at the front of the local log.
  EXPECT_EQ(a->events().All().front().Type, "support_report_sent");

  status.SplitTunnel = false;
  // When split tunnelling failed, the service's error text appears in place of on/off.
  status.SplitTunnelError = "не удалось настроить сплит-туннель: exit status 2";
  ASSERT_TRUE(a->SendSupportReport("1.2.4", "x", ""));
  EXPECT_EQ(lastReport()["status"], "x · сплит-туннель: не удалось настроить сплит-туннель: exit status 2");
}

TEST_F(SupportTest, AReportWithoutTheServiceGoesOutAsThePageWroteIt) {
  auto a = signedIn();
  ASSERT_TRUE(a->SendSupportReport("1.2.4", "подписка: нет · VPN: disconnected", ""));
  // With no service to ask, the status goes out exactly as the page wrote it.
  EXPECT_EQ(lastReport()["status"], "подписка: нет · VPN: disconnected");
  EXPECT_FALSE(lastReport().contains("service_log")) << "an empty log is left out";
}

TEST_F(SupportTest, TheLogFolderOpensOnTheDesktop) {
  auto a = signedIn();
  ASSERT_TRUE(app::Call(*a, "OpenLogsFolder", json::array()));
  // The viewer is handed the log directory itself.
  EXPECT_EQ(opened_, (std::vector<std::string>{logDir()}));
}

}  // namespace
