#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "buildinfo/buildinfo.h"
#include "service/updatewatch.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "update/checker.h"

namespace {

using namespace std::chrono_literals;

TEST(Version, ReadsLikeAScanOfThreeNumbers) {
  using V = std::array<long long, 3>;
  EXPECT_EQ(update::parseVersion("1.2.4"), (V{1, 2, 4}));
  EXPECT_EQ(update::parseVersion("1.3"), (V{1, 3, 0}));
  EXPECT_EQ(update::parseVersion("1.2.4-beta"), (V{1, 2, 4}));
  EXPECT_EQ(update::parseVersion("v1.2.4"), (V{0, 0, 0}));
  EXPECT_EQ(update::parseVersion(""), (V{0, 0, 0}));
  EXPECT_EQ(update::parseVersion("2..5"), (V{2, 0, 0}));

  EXPECT_TRUE(update::isNewer("1.2.10", "1.2.9"));
  EXPECT_TRUE(update::isNewer("1.3", "1.2.4"));
  EXPECT_TRUE(update::isNewer("1.2.5", "1.2.4"));
  EXPECT_FALSE(update::isNewer("1.2.4", "1.2.4"));
  EXPECT_FALSE(update::isNewer("v9", "1.2.4"));
  EXPECT_EQ(update::CurrentVersion, "1.2.4");
}

TEST(SameHostAs, KeepsTheInstallerOnTheVersionFilesHost) {
  const std::string file = "https://dl.example.com:8443/app/version-pc.json";
  EXPECT_EQ(update::sameHostAs(file, "https://cdn.other.net/builds/tavro.exe?sig=1"),
            "https://dl.example.com:8443/builds/tavro.exe?sig=1");
  EXPECT_EQ(update::sameHostAs(file, "/app/tavro-1.2.5.exe"), "https://dl.example.com:8443/app/tavro-1.2.5.exe");
  EXPECT_EQ(update::sameHostAs("https://dl.example.com/app/v.json", "http://cdn.other.net:81/x.exe"),
            "https://dl.example.com/x.exe");
  EXPECT_EQ(update::sameHostAs("not a url", "/x.exe"), "/x.exe");
}

TEST(VersionURLs, FollowTheChannel) {
  testing_support::ScopedEnv urls("TAVRO_VERSION_URLS",
                                  "https://a.example/app/version-pc.json,https://b.example/app/version-pc.json");
  const auto list = update::versionURLs();
  ASSERT_EQ(list.size(), 2u);
  const std::string path = buildinfo::IsBeta() ? "/app/beta/version-pc.json" : "/app/version-pc.json";
  EXPECT_EQ(list[0], "https://a.example" + path);
  EXPECT_EQ(list[1], "https://b.example" + path);
}

TEST(UpdateWatcher, KeepsTheLastAnswerAndLogsIt) {
  const testing_support::TestLog log;
  std::optional<update::Info> next = update::Info{"1.3.0", "https://h/x", "", true, 7};
  service::updateWatcher watcher(log.get(), [&] { return next; });
  EXPECT_FALSE(watcher.info()) << "nothing before the first check";
  watcher.checkOnce();
  ASSERT_TRUE(watcher.info());
  EXPECT_EQ(*watcher.info(), (update::Info{"1.3.0", "https://h/x", "", true, 7}));
  next.reset();
  watcher.checkOnce();
  EXPECT_FALSE(watcher.info()) << "a check that finds nothing clears it";
  const std::string text = log.Text();
  EXPECT_NE(text.find("проверка обновления: доступна 1.3.0 (обязательное)\n"), std::string::npos);
  EXPECT_NE(text.find("проверка обновления: нового нет\n"), std::string::npos);
}

TEST(UpdateWatcher, ChecksOnItsSchedule) {
  std::atomic<int> checks = 0;
  {
    service::updateWatcher watcher(nullptr, [&] {
      ++checks;
      return std::optional<update::Info>();
    });
    watcher.start({.first = 300ms, .every = 100ms});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(checks, 0) << "the first check waits";
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_GE(checks, 3);
  EXPECT_LE(checks, 6);
}

}  // namespace
