/*
 * Tests the settings lists and texts, first with their environment variables unset through
 * ScopedEnv with std::nullopt, so built-in values apply, then with the variables set to override
 * them.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using testing_support::ScopedEnv;

TEST(Settings, BuiltInValuesAreHttpsAndBaseURLsEndInASlash) {
  ScopedEnv api("TAVRO_API_BASE_URLS", std::nullopt);
  ScopedEnv versions("TAVRO_VERSION_URLS", std::nullopt);
  const auto bases = settings::APIBaseURLs();
  ASSERT_EQ(bases.size(), 3u);
  for (const auto& base : bases) {
    EXPECT_TRUE(base.starts_with("https://")) << base;
    EXPECT_TRUE(base.ends_with("/")) << base;
  }
  const auto files = settings::VersionURLs();
  ASSERT_EQ(files.size(), 2u);
  // Compares the part of each URL before "/app/", its scheme and host, which must differ between
  // the two.
  EXPECT_NE(files[0].substr(0, files[0].find("/app/")), files[1].substr(0, files[1].find("/app/")))
      << "the mirror is another host";
  for (const auto& url : files) EXPECT_TRUE(url.ends_with("/app/version-pc.json")) << url;
}

TEST(Settings, EnvironmentOverridesListsAndTexts) {
  // The list is split on commas, each item is trimmed, and empty items are dropped, leaving two
  // URLs.
  ScopedEnv api("TAVRO_API_BASE_URLS", " https://127.0.0.1:8443/ ,https://localhost:8444/,, ");
  ScopedEnv bot("TAVRO_BOT_LINK", "https://t.me/TestBot");
  ScopedEnv ca("TAVRO_CA_FILE", "/tmp/ca.pem");
  EXPECT_EQ(settings::APIBaseURLs(), (std::vector<std::string>{"https://127.0.0.1:8443/", "https://localhost:8444/"}));
  EXPECT_EQ(settings::BotLink(), "https://t.me/TestBot");
  EXPECT_EQ(settings::CAFile(), "/tmp/ca.pem");
}

}  // namespace
