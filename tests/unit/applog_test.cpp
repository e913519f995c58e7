#include "applog/applog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "support/privileged.h"
#include "support/temp_dir.h"

namespace {

using testing_support::Exists;
using testing_support::ModeOf;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(LoadEnabled, IsOnOnlyForASingleOne) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},     {"1\n", true}, {" 1 \r\n", true}, {"01", false},
      {"true", false}, {"0", false},  {"", false},       {"11", false},
  };
  for (const auto& [content, want] : cases) {
    TempDir dir;
    WriteFile(dir / "enabled", content);
    EXPECT_EQ(applog::LoadEnabled(dir.Path()), want) << '"' << content << '"';
  }
  TempDir empty;
  EXPECT_FALSE(applog::LoadEnabled(empty.Path()));
}

TEST(LoadEnabled, DoesNotHangOnAFifoPlantedAsTheSwitch) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "enabled").c_str(), 0666), 0);
  EXPECT_FALSE(applog::LoadEnabled(dir.Path()));
}

TEST(SaveEnabled, CreatesTheDirectoryAndRewritesTheSwitch) {
  TempDir root;
  const std::string dir = root / "TAVRO/logs";
  ASSERT_TRUE(applog::SaveEnabled(dir, true));
  EXPECT_EQ(ReadFile(dir + "/enabled"), "1");
  EXPECT_EQ(ModeOf(dir), 0700u);
  // Both processes rewrite the switch, so it is writable by both.
  EXPECT_EQ(ModeOf(dir + "/enabled"), 0666u);
  EXPECT_TRUE(applog::LoadEnabled(dir));

  ASSERT_TRUE(applog::SaveEnabled(dir, false));
  EXPECT_EQ(ReadFile(dir + "/enabled"), "0");
  EXPECT_FALSE(applog::LoadEnabled(dir));
}

TEST(SaveEnabled, ReportsAFailure) {
  TempDir root;
  WriteFile(root / "file", "");
  const auto saved = applog::SaveEnabled(root / "file/logs", true);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("mkdir"), std::string::npos);
}

TEST(Logger, WritesNothingAndCreatesNothingWhileOff) {
  TempDir root;
  const std::string dir = root / "logs";
  auto log = applog::New(dir, "app");
  EXPECT_FALSE(log->Enabled());
  EXPECT_EQ(log->Path(), dir + "/app.log");
  log->Printf("Connect(): запрошен, сервер=%s", "X");
  EXPECT_FALSE(Exists(dir));
}

TEST(Logger, WritesTimestampedLinesWhenTheSwitchSaysOne) {
  TempDir dir;
  WriteFile(dir / "enabled", "1\n");
  auto log = applog::New(dir.Path(), "service");
  ASSERT_TRUE(log->Enabled());
  EXPECT_TRUE(Exists(dir / "service.log")) << "the file is opened at creation";
  log->Printf("Connect(): шлюз=%s, локальный IP=%s", "10.0.0.1", "10.0.0.2");
  log->Printf("логирование службы: %v", true);

  const std::string text = ReadFile(dir / "service.log");
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";
  EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "Connect\\(\\): шлюз=10.0.0.1, локальный IP=10.0.0.2\n" +
                                                stamp + "логирование службы: true\n")))
      << text;
  EXPECT_EQ(ModeOf(dir / "service.log"), 0600u);
}

TEST(Logger, SwitchingAtRunTime) {
  TempDir root;
  const std::string dir = root / "logs";
  auto log = applog::New(dir, "app");
  log->SetEnabled(true);
  EXPECT_TRUE(Exists(dir + "/app.log")) << "switching on creates the directory and the file";
  log->Printf("один");
  log->SetEnabled(false);
  log->Printf("два");
  log->SetEnabled(true);
  log->Printf("три");
  const std::string text = ReadFile(dir + "/app.log");
  EXPECT_NE(text.find("один\n"), std::string::npos);
  EXPECT_EQ(text.find("два"), std::string::npos);
  EXPECT_NE(text.find("три\n"), std::string::npos);
  EXPECT_FALSE(Exists(dir + "/enabled")) << "the logger never writes the switch file";
}

TEST(Logger, StartsOverAFileLargerThanFiveMebibytesWhenOpening) {
  struct Case {
    std::size_t size;
    bool keptOld;
  };
  for (const Case c : {Case{6'000'000, false}, Case{4'000'000, true}, Case{applog::kMaxSizeAtOpen, true}}) {
    TempDir dir;
    WriteFile(dir / "enabled", "1");
    WriteFile(dir / "app.log", std::string(c.size, 'x'));
    auto log = applog::New(dir.Path(), "app");
    log->Printf("новая строка");
    const std::string text = ReadFile(dir / "app.log");
    EXPECT_EQ(text.size() > c.size, c.keptOld) << c.size;
    EXPECT_EQ(text.ends_with("] новая строка\n"), true);
  }
}

TEST(Logger, KeepsEveryLineWholeUnderConcurrentWriters) {
  TempDir dir;
  auto log = applog::New(dir.Path(), "app");
  log->SetEnabled(true);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log->Printf("writer=%d line=%d %s", t, i, std::string(100, 'z'));
      });
    }
  }
  const std::string text = ReadFile(dir / "app.log");
  const std::regex line(R"(\[[0-9: -]{19}\] writer=\d+ line=\d+ z{100})");
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST(Logger, SharedReadModeAppliesWhateverTheUmask) {
  TempDir dir;
  const mode_t old = umask(077);
  auto log = applog::New(dir.Path(), "service", applog::kSharedReadMode);
  log->SetEnabled(true);
  umask(old);
  EXPECT_EQ(ModeOf(dir / "service.log"), 0644u);
}

TEST(Logger, NeverWritesThroughALinkPlantedInTheDirectory) {
  TempDir dir;
  WriteFile(dir / "victim", "untouched");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "service.log").c_str()), 0);
  auto log = applog::New(dir.Path(), "service");
  log->SetEnabled(true);
  log->Printf("строка");
  EXPECT_EQ(ReadFile(dir / "victim"), "untouched");
}

TEST(Logger, NeverAppendsToAFileOfAnotherUser) {
  if (geteuid() != 0) TAVRO_SKIP_UNLESS_PRIVILEGED("needs root to make a file owned by another user");
  TempDir dir;
  WriteFile(dir / "service.log", "planted\n");
  ASSERT_EQ(chown((dir / "service.log").c_str(), 65534, 65534), 0);
  auto log = applog::New(dir.Path(), "service");
  log->SetEnabled(true);
  log->Printf("строка");
  EXPECT_EQ(ReadFile(dir / "service.log"), "planted\n");
}

TEST(ReadTail, ReturnsTheLastBytes) {
  TempDir dir;
  WriteFile(dir / "app.log", "0123456789");
  EXPECT_EQ(applog::ReadTail(dir / "app.log", 4), "6789");
  EXPECT_EQ(applog::ReadTail(dir / "app.log", 10), "0123456789");
  EXPECT_EQ(applog::ReadTail(dir / "app.log", 204800), "0123456789");
  EXPECT_EQ(applog::ReadTail(dir / "app.log", 0), "");
  EXPECT_EQ(applog::ReadTail(dir / "missing.log", 100), "");
  EXPECT_EQ(applog::ReadTail(dir.Path(), 100), "") << "a directory is not read";
}

TEST(ReadTail, MayCutInsideACharacter) {
  TempDir dir;
  WriteFile(dir / "app.log", "ошибка");  // two bytes a letter
  EXPECT_EQ(applog::ReadTail(dir / "app.log", 3), "\xba\xd0\xb0");
}

TEST(Dir, FollowsProgramData) {
  testing_support::ScopedEnv programData("ProgramData", "/srv/data");
  EXPECT_EQ(applog::Dir("/opt/tavro"), "/srv/data/TAVRO/logs");
}

TEST(Dir, WithoutProgramDataUsesTheBuildsMachineDirectoryOrTheExecutables) {
  testing_support::ScopedEnv programData("ProgramData", "");
  const std::string dir = applog::Dir("/opt/tavro");
  EXPECT_TRUE(dir == "/opt/tavro/logs" || dir.ends_with("/TAVRO/logs")) << dir;
}

TEST(PrepareSharedDir, LetsEveryUserAddFilesButNotTouchOthers) {
  TempDir root;
  const std::string dir = root / "TAVRO/logs";
  ASSERT_TRUE(applog::PrepareSharedDir(dir));
  EXPECT_EQ(ModeOf(dir), 01777u);
  EXPECT_EQ(ModeOf(root / "TAVRO"), 0755u);
  // Running it again (every service start) keeps it so.
  ASSERT_TRUE(applog::PrepareSharedDir(dir));
  EXPECT_EQ(ModeOf(dir), 01777u);
}

}  // namespace
