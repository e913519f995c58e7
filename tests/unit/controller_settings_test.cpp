// The controller's two stored settings, without any connection.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vpn/controller.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(KillSwitchSetting, OnOnlyForASingleOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"1\n", true}, {"true", false}, {"01", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [content, want] : cases) {
    TempDir engine;
    if (content) WriteFile(engine / "killswitch.state", *content);
    vpn::Controller controller(engine.Path(), nullptr);
    controller.LoadKillSwitch();
    EXPECT_EQ(controller.GetStatus().KillSwitchEnabled, want) << content.value_or("(no file)");
  }
}

TEST(AdBlockSetting, OffOnlyForASingleZero) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"0", false}, {"0\n", false}, {"1", true}, {"yes", true}, {"", true}, {std::nullopt, true},
  };
  for (const auto& [content, want] : cases) {
    TempDir engine;
    if (content) WriteFile(engine / "adblock.state", *content);
    vpn::Controller controller(engine.Path(), nullptr);
    controller.LoadAdBlock();
    EXPECT_EQ(controller.GetStatus().AdBlockEnabled, want) << content.value_or("(no file)");
  }
}

TEST(Settings, AreStoredAndPublished) {
  TempDir engine;
  vpn::Controller controller(engine.Path(), nullptr);
  std::vector<ipc::Status> published;
  controller.SetListener([&](const ipc::Status& s) { published.push_back(s); });

  controller.SetKillSwitch(true);
  EXPECT_EQ(ReadFile(engine / "killswitch.state"), "1");
  EXPECT_EQ(testing_support::ModeOf(engine / "killswitch.state"), 0600u);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published.back().KillSwitchEnabled);
  EXPECT_EQ(published.back().State, ipc::ConnState::Disconnected);

  EXPECT_FALSE(controller.SetAdBlock(false)) << "no reconnect is needed while disconnected";
  EXPECT_EQ(ReadFile(engine / "adblock.state"), "0");
  EXPECT_FALSE(controller.GetStatus().AdBlockEnabled);

  // A new controller (a service restart) finds both again.
  vpn::Controller restarted(engine.Path(), nullptr);
  restarted.LoadKillSwitch();
  restarted.LoadAdBlock();
  EXPECT_TRUE(restarted.GetStatus().KillSwitchEnabled);
  EXPECT_FALSE(restarted.GetStatus().AdBlockEnabled);
}

TEST(Settings, AnUnwritableFileKeepsTheSettingInForce) {
  TempDir engine;
  vpn::Controller controller(engine.Path() + "/missing-dir", nullptr);
  controller.SetKillSwitch(true);
  EXPECT_TRUE(controller.GetStatus().KillSwitchEnabled);
}

TEST(Probe, NeverConnectedAnswersNoAndTheSpeedTestFails) {
  TempDir engine;
  vpn::Controller controller(engine.Path(), nullptr);
  const ipc::Status status = controller.RefreshInternetCheck();
  EXPECT_FALSE(status.InternetOK.has_value()) << "no probe while disconnected";
  const auto rate = controller.SpeedTest();
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().Message(), "не удалось измерить скорость");
}

}  // namespace
