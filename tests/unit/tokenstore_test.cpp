#include "data/tokenstore.h"

#include <gtest/gtest.h>

#include "data/eventlog.h"
#include "support/temp_dir.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

class UserHome : public testing::Test {
 protected:
  UserHome() : xdg_("XDG_CONFIG_HOME", dir_ / "config") {}
  std::string tokenFile() const { return *data::tokenFilePath(); }

  TempDir dir_;
  ScopedEnv xdg_;
};

TEST_F(UserHome, TokenSurvivesARestartAndIsNotStoredInTheClear) {
  const std::string token = "eyJhbGciOi.secret-session-token";
  {
    data::TokenStore store;
    EXPECT_FALSE(store.IsLinked()) << "no file: signed out";
    ASSERT_TRUE(store.SetToken(token));
    EXPECT_EQ(store.Token(), token);
  }
  const std::string file = ReadFile(tokenFile());
  EXPECT_EQ(file.find("secret"), std::string::npos);
  EXPECT_EQ(file.find('\n'), std::string::npos);
  EXPECT_EQ(testing_support::ModeOf(tokenFile()), 0600u);

  data::TokenStore restarted;
  EXPECT_EQ(restarted.Token(), token);
  ASSERT_TRUE(restarted.Clear());
  EXPECT_FALSE(restarted.IsLinked());
  EXPECT_FALSE(Exists(tokenFile()));
  EXPECT_TRUE(restarted.Clear()) << "clearing with no file succeeds";
}

TEST_F(UserHome, AnUnreadableFileReadsAsSignedOut) {
  {
    data::TokenStore store;
    ASSERT_TRUE(store.SetToken("t"));
  }
  const std::string good = ReadFile(tokenFile());

  WriteFile(tokenFile(), "not base64 !!!");
  EXPECT_FALSE(data::TokenStore().IsLinked());

  // Another key (another user's profile, another machine) cannot open it.
  WriteFile(tokenFile(), good);
  WriteFile(dir_ / "config/Tavro/token.key", std::string(32, 'k'));
  EXPECT_FALSE(data::TokenStore().IsLinked());

  // A store that read "signed out" stays so until a new token is saved.
  data::TokenStore store;
  EXPECT_FALSE(store.IsLinked());
  ASSERT_TRUE(store.SetToken("new"));
  EXPECT_EQ(data::TokenStore().Token(), "new");
}

TEST(TokenStoreFailures, ASaveThatFailsKeepsTheOldToken) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  data::TokenStore store;
  const auto saved = store.SetToken("t");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "каталог настроек не задан");
  EXPECT_FALSE(store.IsLinked());
}

TEST_F(UserHome, EventLogKeepsTheTwentyNewest) {
  data::TokenStore signedOut;
  api::Client client({"https://127.0.0.1:1/"});
  data::EventLog log(signedOut, client);
  EXPECT_TRUE(log.All().empty());
  for (int i = 0; i < 21; ++i) log.Add(i % 5 == 0 ? "vpn_error" : "vpn_connected", "запись " + std::to_string(i));
  const auto events = log.All();
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(events.front().Message, "запись 20");
  EXPECT_EQ(events.back().Message, "запись 1") << "the first entry fell off";
  EXPECT_GE(events.front().TimestampMillis, events.back().TimestampMillis);
  EXPECT_GT(events.front().TimestampMillis, 1'600'000'000'000);
  EXPECT_EQ(log.LastError(), "запись 20");

  const std::string path = *data::eventLogPath();
  EXPECT_EQ(path, dir_ / "config/Tavro/events.json") << "no channel suffix";
  EXPECT_EQ(ReadFile(path).find('\n'), std::string::npos) << "written compactly";

  WriteFile(path, "{corrupt");
  EXPECT_TRUE(log.All().empty());
  EXPECT_EQ(log.LastError(), "");
  log.Add("vpn_disconnected", "Отключено");
  ASSERT_EQ(log.All().size(), 1u);
  EXPECT_TRUE(ReadFile(path).starts_with(R"([{"type":"vpn_disconnected","message":"Отключено","timestampMillis":)"));
}

TEST(DeviceModel, CharactersNotBytes) {
  std::string cyrillic;
  for (int i = 0; i < 70; ++i) cyrillic += "ж";
  EXPECT_EQ(data::truncate(cyrillic, 64).size(), 64u * 2);
  EXPECT_EQ(data::truncate("short", 64), "short");
  EXPECT_FALSE(data::DeviceModel().empty());
}

}  // namespace
