// The executable's role dispatch, run as a real process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/privileged.h"
#include "support/temp_dir.h"
#include "sys/process.h"

// The process environment, copied entry by entry into each child's environment.
extern char** environ;

namespace {

// exit holds the process's exit description, such as "exit status 0"; output holds everything the
// process printed.
struct Outcome {
  std::string exit;
  std::string output;
};

// Starts the program with extraEnv first, followed by every inherited variable that extraEnv does
// not set, so a test can override a variable or blank it with "NAME=".
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = extraEnv;
  const auto overridden = [&](const std::string& entry) {
    // The name keeps its '=', so "PATH=" matches only PATH and not, say, PATHEXT. An inherited
    // entry without '=' yields an empty name, which every extra entry matches, so that entry is
    // dropped whenever extraEnv is not empty.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (const auto& extra : extraEnv) {
      if (extra.starts_with(name)) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  auto proc = sys::Process::Start({.program = program, .args = args, .environment = env});
  // A failure to start is thrown rather than returned, so the test stops with the start error.
  if (!proc) throw std::runtime_error(proc.error().Message());
  (*proc)->Wait();
  return {(*proc)->ExitText(), (*proc)->Output()};
}

Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  return runProgram(TAVRO_PC, args, extraEnv);
}

// A copy of the program where the installer trusts it: a root-owned
// directory nobody else may write, on a root-owned path (the build tree and
// the temporary directories may be neither).
class TrustedCopy {
 public:
  // mkdtemp creates the directory with mode 0700, and chmod widens it to 0755: others may read and
  // enter it, but only the owner may write. When the test runs as root, root owns both the
  // directory and the copy.
  TrustedCopy() {
    char name[] = "/run/tavro-roles-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp under /run");
    dir_ = name;
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::copy_file(TAVRO_PC, Path());
  }
  // Removes the directory together with the copied program.
  ~TrustedCopy() { std::filesystem::remove_all(dir_); }
  // Copying is deleted so that exactly one object owns the directory and removes it once.
  TrustedCopy(const TrustedCopy&) = delete;
  TrustedCopy& operator=(const TrustedCopy&) = delete;
  std::string Path() const { return dir_ + "/tavro-pc"; }

 private:
  std::string dir_;
};

// "--verbose" comes first, so "-service" in second place does not choose the service role, and the
// application role runs. Blank DISPLAY and WAYLAND_DISPLAY make that role stop at once with its
// one-line error.
TEST(Roles, OnlyTheFirstArgumentChoosesARole) {
  // Without a display the application role says so and ends normally.
  const std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};
  const Outcome app = run({"--verbose", "-service"}, noDisplay);
  EXPECT_EQ(app.exit, "exit status 0");
  EXPECT_EQ(app.output, "Error: не удалось открыть дисплей\n");
  // "-Service" is not recognised as a role name, so the application role runs here too.
  EXPECT_EQ(run({"-Service"}, noDisplay).output, "Error: не удалось открыть дисплей\n") << "case matters";
  EXPECT_EQ(run({"-install-update-elevated"}).exit, "exit status 1");
}

TEST(Roles, OneShotRolesEndWithTheirCodeAndOneLine) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "units");
  testing_support::WriteFile(dir / "bin/systemctl", "#!/bin/sh\nexit 0\n");
  chmod((dir / "bin/systemctl").c_str(), 0755);
  const std::vector<std::string> env = {"PATH=" + dir / "bin:" + std::string(getenv("PATH")),
                                        "TAVRO_SYSTEMD_UNIT_DIR=" + dir / "units"};

  // Uninstalling when no unit file exists is an error: exit status 1 and a single line of output.
  const Outcome missing = run({"-uninstall-service"}, env);
  EXPECT_EQ(missing.exit, "exit status 1");
  EXPECT_EQ(missing.output, "служба TavroVPN не установлена\n");

  // Everything below needs root, because only a root-owned copy of the program passes the
  // installer's ownership check.
  if (::geteuid() != 0) TAVRO_SKIP_UNLESS_PRIVILEGED("installing needs a copy of the program that root owns");
  const TrustedCopy trusted;
  // The install from the trusted copy prints nothing and writes the unit file. The uninstall that
  // follows uses the build-tree binary and removes the file.
  const Outcome installed = runProgram(trusted.Path(), {"-install-service"}, env);
  EXPECT_EQ(installed.exit, "exit status 0") << installed.output;
  EXPECT_EQ(installed.output, "");
  EXPECT_TRUE(testing_support::Exists(dir / "units/TavroVPN.service"));
  EXPECT_EQ(run({"-uninstall-service"}, env).exit, "exit status 0");
  EXPECT_FALSE(testing_support::Exists(dir / "units/TavroVPN.service"));
}

TEST(Roles, InstallingACopyOthersCanChangeIsRefused) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "units");
  std::filesystem::create_directories(dir / "shared");
  // A world-writable directory holding the program makes the installer refuse.
  chmod((dir / "shared").c_str(), 0777);
  std::filesystem::copy_file(TAVRO_PC, dir / "shared/tavro-pc");
  testing_support::WriteFile(dir / "bin/systemctl", "#!/bin/sh\nexit 0\n");
  chmod((dir / "bin/systemctl").c_str(), 0755);
  const std::vector<std::string> env = {"PATH=" + dir / "bin:" + std::string(getenv("PATH")),
                                        "TAVRO_SYSTEMD_UNIT_DIR=" + dir / "units"};

  auto proc =
      sys::Process::Start({.program = dir / "shared/tavro-pc", .args = {"-install-service"}, .environment = env});
  ASSERT_TRUE(proc) << proc.error().Message();
  (*proc)->Wait();
  EXPECT_EQ((*proc)->ExitText(), "exit status 1");
  // The first directory on the way that others may write: the temporary
  // directories' parent, or the copy's own directory.
  const std::string output = (*proc)->Output();
  // Only the start and end of the message are checked, because the directory named in the middle
  // depends on where the temporary directories live.
  EXPECT_TRUE(output.starts_with("служба не установлена: /")) << output;
  EXPECT_TRUE(
      output.ends_with(" доступен для записи не только root — установите TAVRO из пакета или в /opt "
                       "(владелец root, без записи для других)\n"))
      << output;
  // After the refusal no unit file has been written.
  EXPECT_FALSE(testing_support::Exists(dir / "units/TavroVPN.service"));
}

}  // namespace
