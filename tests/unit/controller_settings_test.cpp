// The controller's two stored settings, without any connection.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vpn/controller.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The kill switch is on only for "1", with a trailing newline allowed; any other content, an empty
// file or no file leaves it off.
TEST(KillSwitchSetting, OnOnlyForASingleOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"1\n", true}, {"true", false}, {"01", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [content, want] : cases) {
    TempDir engine;
    if (content) WriteFile(engine / "killswitch.state", *content);
    // Built from the engine directory alone, the controller reads its setting files there.
    vpn::Controller controller(engine.Path(), nullptr);
    controller.LoadKillSwitch();
    EXPECT_EQ(controller.GetStatus().KillSwitchEnabled, want) << content.value_or("(no file)");
  }
}

// Ad blocking has the opposite default: only "0" turns it off, and anything else, even empty
// content or no file, leaves it on.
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

TEST(Settings, AreStoredInTheStateDirectoryAndPublished) {
  TempDir engine;
  TempDir state;
  TempDir runtime;
  // Three separate directories show which one each setting file goes to.
  const vpn::Dirs dirs(engine.Path(), state.Path(), runtime.Path());
  vpn::Controller controller(dirs, nullptr);
  std::vector<ipc::Status> published;
  controller.SetListener([&](const ipc::Status& s) { published.push_back(s); });

  // Setting the kill switch writes "1" to the state directory with mode 0600 and publishes exactly
  // one status, still disconnected.
  controller.SetKillSwitch(true);
  EXPECT_EQ(ReadFile(state / "killswitch.state"), "1");
  EXPECT_EQ(testing_support::ModeOf(state / "killswitch.state"), 0600u);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published.back().KillSwitchEnabled);
  EXPECT_EQ(published.back().State, ipc::ConnState::Disconnected);

  // SetAdBlock returns whether a reconnect is needed, which is false while disconnected.
  EXPECT_FALSE(controller.SetAdBlock(false)) << "no reconnect is needed while disconnected";
  EXPECT_EQ(ReadFile(state / "adblock.state"), "0");
  EXPECT_EQ(testing_support::ModeOf(state / "adblock.state"), 0600u);
  EXPECT_FALSE(controller.GetStatus().AdBlockEnabled);
  // Neither setting file lands beside the engines or in the runtime directory.
  for (const std::string name : {"killswitch.state", "adblock.state"}) {
    EXPECT_FALSE(testing_support::Exists(engine / name)) << name;
    EXPECT_FALSE(testing_support::Exists(runtime / name)) << name;
  }

  // A new controller (a service restart) finds both again.
  vpn::Controller restarted(dirs, nullptr);
  restarted.LoadKillSwitch();
  restarted.LoadAdBlock();
  EXPECT_TRUE(restarted.GetStatus().KillSwitchEnabled);
  EXPECT_FALSE(restarted.GetStatus().AdBlockEnabled);
}

TEST(Settings, AnEarlierVersionsFileBesideTheEnginesCountsUntilTheStateDirectoryHasOne) {
  struct Case {
    std::optional<std::string> besideEngines;
    std::optional<std::string> inState;
    bool killSwitch;
    bool adBlock;
  };
  // A file beside the engines counts only while the state directory has none; once the state
  // directory has its own, that one decides. With no files the defaults hold: kill switch off, ad
  // blocking on.
  const Case cases[] = {
      {"1", std::nullopt, true, true},    // kill switch from the old place
      {"0", std::nullopt, false, false},  // ad blocking off from the old place
      {"1", "0", false, false},           // the state directory wins
      {"0", "1", true, true},
      {std::nullopt, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    TempDir engine;
    TempDir state;
    for (const std::string name : {"killswitch.state", "adblock.state"}) {
      if (c.besideEngines) WriteFile(engine / name, *c.besideEngines);
      if (c.inState) WriteFile(state / name, *c.inState);
    }
    vpn::Controller controller(vpn::Dirs(engine.Path(), state.Path(), state.Path()), nullptr);
    controller.LoadKillSwitch();
    controller.LoadAdBlock();
    const std::string label = c.besideEngines.value_or("-") + "/" + c.inState.value_or("-");
    EXPECT_EQ(controller.GetStatus().KillSwitchEnabled, c.killSwitch) << label;
    EXPECT_EQ(controller.GetStatus().AdBlockEnabled, c.adBlock) << label;
  }
}

TEST(Settings, AnUnwritableFileKeepsTheSettingInForce) {
  TempDir engine;
  // The directory does not exist, so storing the file fails, yet the setting still takes effect in
  // the controller.
  vpn::Controller controller(engine.Path() + "/missing-dir", nullptr);
  controller.SetKillSwitch(true);
  EXPECT_TRUE(controller.GetStatus().KillSwitchEnabled);
}

TEST(Probe, NeverConnectedAnswersNoAndTheSpeedTestFails) {
  TempDir engine;
  vpn::Controller controller(engine.Path(), nullptr);
  // Without a connection there is no probe, so InternetOK stays unset rather than false.
  const ipc::Status status = controller.RefreshInternetCheck();
  EXPECT_FALSE(status.InternetOK.has_value()) << "no probe while disconnected";
  const auto rate = controller.SpeedTest();
  // Without a connection the speed test fails with a fixed message.
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().Message(), "не удалось измерить скорость");
}

}  // namespace
