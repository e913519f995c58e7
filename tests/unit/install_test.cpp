// Installation through systemd and elevation through pkexec, against
// stand-ins of systemctl and pkexec that record their calls.

#include "install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "support/temp_dir.h"
#include "install/dirs.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

class StandIns : public testing::Test {
 protected:
  StandIns()
      : path_("PATH", dir_ / "bin:" + std::string(getenv("PATH"))),
        units_("TAVRO_SYSTEMD_UNIT_DIR", dir_ / "units"),
        log_("TAVRO_STANDIN_LOG", dir_ / "calls.log") {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "units");
    // Each records its name and arguments; $FAIL_<NAME>_<FIRST ARGUMENT> makes it fail.
    for (const std::string name : {"systemctl", "pkexec"}) {
      WriteFile(dir_ / ("bin/" + name),
                "#!/bin/sh\n"
                "echo \"" +
                    name +
                    " $*\" >> \"$TAVRO_STANDIN_LOG\"\n"
                    "key=FAIL_" +
                    name +
                    "_$(echo \"$1\" | tr -c 'a-zA-Z0-9\\n' _)\n"
                    "eval \"code=\\${$key:-}\"\n"
                    "if [ -n \"$code\" ]; then echo \"" +
                    name + ": refused ($1)\" >&2; exit \"$code\"; fi\n");
      chmod((dir_ / ("bin/" + name)).c_str(), 0755);
    }
  }

  std::string calls() const {
    return testing_support::Exists(dir_ / "calls.log") ? ReadFile(dir_ / "calls.log") : std::string();
  }
  std::string unit() const { return dir_ / ("units/" + install::serviceName() + ".service"); }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv path_;
  testing_support::ScopedEnv units_;
  testing_support::ScopedEnv log_;
};

TEST_F(StandIns, InstallWritesTheUnitEnablesAndStarts) {
  ASSERT_TRUE(install::Install());
  const std::string name = install::serviceName() + ".service";
  EXPECT_EQ(calls(), "systemctl daemon-reload\nsystemctl enable " + name + "\nsystemctl start " + name + "\n");
  const std::string text = ReadFile(unit());
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_NE(text.find("ExecStart=\"" + exe + "\" -service\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_EQ(testing_support::ModeOf(unit()), 0644u);
  EXPECT_TRUE(install::IsInstalled());
}

TEST_F(StandIns, InstallingAgainReplacesTheOldRegistration) {
  WriteFile(unit(), "[Service]\nExecStart=/old/tavro-pc -service\n");
  ASSERT_TRUE(install::Install());
  const std::string name = install::serviceName() + ".service";
  EXPECT_EQ(calls(), "systemctl stop " + name + "\nsystemctl disable " + name + "\nsystemctl daemon-reload\n" +
                         "systemctl daemon-reload\nsystemctl enable " + name + "\nsystemctl start " + name + "\n");
  EXPECT_EQ(ReadFile(unit()).find("/old/"), std::string::npos);
}

TEST_F(StandIns, UninstallOfAMissingServiceChangesNothing) {
  const auto removed = install::Uninstall();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "служба " + install::serviceName() + " не установлена");
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(install::IsInstalled());
}

TEST_F(StandIns, RestartReportsWhichHalfFailed) {
  WriteFile(unit(), "x");
  testing_support::ScopedEnv fail("FAIL_systemctl_stop", "1");
  const auto restarted = install::Restart();
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(
      restarted.error().Message().starts_with("не удалось остановить службу: systemctl stop: systemctl: "
                                              "refused (stop)"))
      << restarted.error().Message();
}

TEST_F(StandIns, ElevationDeclinedOrGranted) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  ASSERT_TRUE(install::RunElevated("  -install-service "));
  EXPECT_EQ(calls(), "pkexec " + exe + " -install-service\n");

  // pkexec answers 126 when the user dismisses the prompt.
  const std::string key = "FAIL_pkexec_" + [&] {
    std::string k = exe;
    for (char& c : k) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return k;
  }();
  testing_support::ScopedEnv dismissed(key, "126");
  const auto refused = install::RunElevated("-install-service");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "pkexec: refused (" + exe + ")");
}

TEST(UnitFile, RefusesPathsItCannotWrite) {
  EXPECT_FALSE(install::unitFile("/opt/a\"b/tavro-pc"));
  EXPECT_FALSE(install::unitFile("/opt/a\nb/tavro-pc"));
  const auto spaced = install::unitFile("/opt/My Apps/100%/tavro-pc");
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced->find("ExecStart=\"/opt/My Apps/100%%/tavro-pc\" -service\n"), std::string::npos);
}

}  // namespace
