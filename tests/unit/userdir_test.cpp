#include "data/userdir.h"

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ModeOf;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string folderName() { return "Tavro" + std::string(buildinfo::Suffix()); }

TEST(UserDir, LivesInTheConfigHomeAndIsCreatedPrivate) {
  TempDir root;
  ScopedEnv xdg("XDG_CONFIG_HOME", root / "config");
  const auto dir = data::UserDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, root / "config/" + folderName());
  EXPECT_EQ(ModeOf(*dir), 0700u);
  EXPECT_EQ(ModeOf(root / "config"), 0700u);
}

TEST(UserDir, FallsBackToDotConfigInHome) {
  TempDir home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv homeVar("HOME", home.Path());
  const auto dir = data::UserDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home / ".config/" + folderName());
}

TEST(UserDir, FailsWithoutAnyUserDirectory) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  const auto dir = data::UserDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "каталог настроек не задан");
}

TEST(UserDir, ReportsACreationFailure) {
  TempDir root;
  testing_support::WriteFile(root / "blocker", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", root / "blocker");
  EXPECT_FALSE(data::UserDir());
}

TEST(StateDir, PrefersTheUserDirectory) {
  EXPECT_EQ(data::StateDir("/home/u/.config/Tavro", "/var/lib/TAVRO/logs"), "/home/u/.config/Tavro");
  EXPECT_EQ(data::StateDir("", "/var/lib/TAVRO/logs"), "/var/lib/TAVRO/logs");
}

TEST(BuildInfo, ChannelDecidesSuffixAndManifestPath) {
  if (buildinfo::IsBeta()) {
    EXPECT_EQ(buildinfo::Suffix(), "Beta");
    EXPECT_EQ(buildinfo::ManifestPath(), "app/beta");
  } else {
    EXPECT_EQ(buildinfo::Channel(), "");
    EXPECT_EQ(buildinfo::Suffix(), "");
    EXPECT_EQ(buildinfo::ManifestPath(), "app");
  }
}

}  // namespace
