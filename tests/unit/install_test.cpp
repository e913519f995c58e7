// Installation through systemd and elevation through pkexec, against
// stand-ins of systemctl and pkexec that record their calls, and the trust
// check on real files owned and permitted as each case needs (as root).

#include "install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "install/dirs.h"
#include "install/trust.h"
#include "support/privileged.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// Every install refusal ends with this suffix, after the trust check's own path and reason.
constexpr const char* kInstallHint = " — установите TAVRO из пакета или в /opt (владелец root, без записи для других)";

// A program laid out as an installation under /opt would be, in a temporary
// directory: root's, and nobody else may write any of it.
class ProgramTree {
 public:
  // Creates directories 0755, the program and the two engines 0755, and the data files 0644, all
  // owned by the user running the test. That user is root in every test that uses the tree.
  ProgramTree() {
    Dir("opt", 0755);
    Dir("opt/tavro", 0755);
    Dir("opt/tavro/engine", 0755);
    File("opt/tavro/tavro-pc", 0755);
    for (const char* name : {"xray", "tun2socks"}) File(std::string("opt/tavro/engine/") + name, 0755);
    for (const char* name : {"geoip.dat", "geosite.dat"}) File(std::string("opt/tavro/engine/") + name, 0644);
  }

  std::string Exe() const { return dir_ / "opt/tavro/tavro-pc"; }
  const std::string& Top() const { return dir_.Path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // chmod after creation sets the exact mode, since the creating calls are subject to the process
  // umask.
  void Dir(const std::string& name, unsigned mode) const {
    std::filesystem::create_directories(dir_ / name);
    chmod((dir_ / name).c_str(), mode);
  }
  void File(const std::string& name, unsigned mode) const {
    WriteFile(dir_ / name, "#!/bin/sh\n");
    chmod((dir_ / name).c_str(), mode);
  }
  // Replaces whatever is at name with a symbolic link.
  void Link(const std::string& name, const std::string& target) const {
    // The old entry is removed first, because symlink fails when the name already exists.
    std::filesystem::remove_all(dir_ / name);
    // An ASSERT inside a void helper returns only from the helper, so a failed link ends this
    // call, not the whole test.
    ASSERT_EQ(symlink(target.c_str(), (dir_ / name).c_str()), 0) << name;
  }
  // lchown changes a link itself rather than its target. 1000 is a user and group id other than
  // root's.
  void GiveToUser(const std::string& name) const { ASSERT_EQ(lchown((dir_ / name).c_str(), 1000, 1000), 0) << name; }

 private:
  testing_support::TempDir dir_;
};

bool root() { return geteuid() == 0; }

class StandIns : public testing::Test {
 protected:
  // The temporary bin comes first in PATH, so "systemctl" and "pkexec" resolve to the recording
  // scripts. Unit files go to a temporary directory, and every call is logged to calls.log.
  StandIns()
      : path_("PATH", dir_ / "bin:" + std::string(getenv("PATH"))),
        units_("TAVRO_SYSTEMD_UNIT_DIR", dir_ / "units"),
        log_("TAVRO_STANDIN_LOG", dir_ / "calls.log") {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "units");
    // Each records its name and arguments; $FAIL_<NAME>_<FIRST ARGUMENT> makes it fail.
    for (const std::string name : {"systemctl", "pkexec"}) {
      // The script appends "name arguments" to the log. It then builds the variable name
      // FAIL_<name>_<first argument, with each character other than a letter or digit replaced by
      // _>. If that variable is set, the script prints "name: refused (first argument)" to stderr
      // and exits with the variable's value. For example, FAIL_systemctl_stop=1 makes "systemctl
      // stop …" exit 1.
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

  // Returns empty text when nothing was called, since only the first call creates the log.
  std::string calls() const {
    return testing_support::Exists(dir_ / "calls.log") ? ReadFile(dir_ / "calls.log") : std::string();
  }
  std::string unit() const { return dir_ / ("units/" + install::serviceName() + ".service"); }

  void SetUp() override {
    // Without root, the program tree cannot be root's, and the trust check that runs before
    // installing would refuse it.
    if (!root()) TAVRO_SKIP_UNLESS_PRIVILEGED("needs root: only a program root owns is installed");
  }
  base::Result<> install() const { return install::Install(program_.Exe(), program_.Top()); }

  // dir_ is declared before the ScopedEnv members that are built from its path.
  testing_support::TempDir dir_;
  ProgramTree program_;
  testing_support::ScopedEnv path_;
  testing_support::ScopedEnv units_;
  testing_support::ScopedEnv log_;
};

TEST_F(StandIns, InstallWritesTheUnitEnablesAndStarts) {
  ASSERT_TRUE(install());
  const std::string name = install::serviceName() + ".service";
  // A first install reloads systemd, enables the service and then starts it, in that order.
  EXPECT_EQ(calls(), "systemctl daemon-reload\nsystemctl enable " + name + "\nsystemctl start " + name + "\n");
  const std::string text = ReadFile(unit());
  EXPECT_NE(text.find("ExecStart=\"" + program_.Exe() + "\" -service\n"), std::string::npos) << text;
  EXPECT_EQ(testing_support::ModeOf(unit()), 0644u);
  EXPECT_TRUE(install::IsInstalled());
}

TEST_F(StandIns, InstallingAgainReplacesTheOldRegistration) {
  WriteFile(unit(), "[Service]\nExecStart=/old/tavro-pc -service\n");
  ASSERT_TRUE(install());
  const std::string name = install::serviceName() + ".service";
  // With a unit already present, the old service is stopped, disabled and systemd reloaded before
  // the new unit is written and registered. That is why daemon-reload appears twice.
  EXPECT_EQ(calls(), "systemctl stop " + name + "\nsystemctl disable " + name + "\nsystemctl daemon-reload\n" +
                         "systemctl daemon-reload\nsystemctl enable " + name + "\nsystemctl start " + name + "\n");
  EXPECT_EQ(ReadFile(unit()).find("/old/"), std::string::npos);
}

TEST_F(StandIns, AProgramOthersCanChangeIsNotInstalled) {
  // A registration already there stays: nothing is stopped or replaced.
  WriteFile(unit(), "[Service]\nExecStart=/old/tavro-pc -service\n");
  // The group-writable engine fails the check before any systemctl call, so the existing unit and
  // the empty log stay as they were.
  program_.File("opt/tavro/engine/xray", 0775);
  const auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Message(), "служба не установлена: " + program_ / "opt/tavro/engine/xray" +
                                             " доступен для записи не только root" + kInstallHint);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(ReadFile(unit()), "[Service]\nExecStart=/old/tavro-pc -service\n");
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
  // Making only "systemctl stop" fail shows that the message names the stop step and carries the
  // tool's own stderr text.
  testing_support::ScopedEnv fail("FAIL_systemctl_stop", "1");
  const auto restarted = install::Restart();
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(
      restarted.error().Message().starts_with("не удалось остановить службу: systemctl stop: systemctl: "
                                              "refused (stop)"))
      << restarted.error().Message();
}

TEST_F(StandIns, ElevationDeclinedOrGranted) {
  // RunElevated runs the current executable, as read from /proc/self/exe, under pkexec, and trims
  // the spaces around its argument text.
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
  {
    testing_support::ScopedEnv dismissed(key, "126");
    const auto refused = install::RunElevated("-install-service");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "pkexec: refused (" + exe + ")");
    // Exit code 126 is taken as a dismissed prompt, so the error carries no ProgramFailed detail.
    EXPECT_EQ(refused.error().Own<install::ProgramFailed>(), nullptr) << "the elevation failed, not the program";
  }

  // The elevated program's own failure comes back with what it said.
  testing_support::ScopedEnv failed(key, "1");
  const auto refused = install::RunElevated("-install-service");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "pkexec: refused (" + exe + ")");
  EXPECT_NE(refused.error().Own<install::ProgramFailed>(), nullptr);
}

TEST(UnitFile, RefusesPathsItCannotWrite) {
  // A double quote or a newline in the path cannot be written into ExecStart and yields an error.
  // Spaces are kept inside the quotes, and % is doubled, so 100% appears as 100%%.
  EXPECT_FALSE(install::unitFile("/opt/a\"b/tavro-pc"));
  EXPECT_FALSE(install::unitFile("/opt/a\nb/tavro-pc"));
  const auto spaced = install::unitFile("/opt/My Apps/100%/tavro-pc");
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced->find("ExecStart=\"/opt/My Apps/100%%/tavro-pc\" -service\n"), std::string::npos);
}

TEST(UnitFile, LetsTheServiceWorkAndStopItsEnginesItself) {
  const auto unit = install::unitFile("/opt/tavro/tavro-pc");
  ASSERT_TRUE(unit);
  for (const std::string line :
       {"Type=notify", "ExecStart=\"/opt/tavro/tavro-pc\" -service", "Restart=on-failure",
        // SIGTERM to the service alone: it stops the engines; a stop is no lost tunnel.
        "KillMode=mixed",
        // The socket and the engine configuration; the settings and the journal.
        "RuntimeDirectory=tavro", "RuntimeDirectoryMode=0755", "StateDirectory=tavro", "StateDirectoryMode=0700",
        // Another channel's service may listen in /run/tavro.
        "RuntimeDirectoryPreserve=yes", "LimitNOFILE=65536",
        // /etc stays writable for the resolver file; a program under /root still starts.
        "ProtectSystem=true", "ProtectHome=read-only", "NoNewPrivileges=yes", "PrivateTmp=yes"}) {
    // Each line is searched with a line feed on both sides, so only a whole line matches, not a
    // longer value that starts with it.
    EXPECT_NE(unit->find("\n" + line + "\n"), std::string::npos) << line;
  }
  for (const std::string gone :
       {"KillMode=control-group", "ProtectHome=yes", "ProtectSystem=full", "ProtectSystem=strict"}) {
    // These settings must not appear anywhere in the unit text.
    EXPECT_EQ(unit->find(gone), std::string::npos) << gone;
  }
}

// change alters a fresh tree. In the expected message, reason follows the offending path after a
// space.
struct TrustCase {
  const char* name;
  std::function<void(const ProgramTree&)> change;
  std::string offending;  // the path the error names; empty: trusted
  const char* reason;
};

class Trust : public testing::TestWithParam<TrustCase> {};

TEST_P(Trust, OnlyWhatRootAloneCanChange) {
  if (!root()) TAVRO_SKIP_UNLESS_PRIVILEGED("needs root: the files must belong to root and to another user");
  const ProgramTree tree;
  GetParam().change(tree);
  const auto trusted = install::CheckProgramTrusted(tree.Exe(), tree.Top());
  if (GetParam().offending.empty()) {
    EXPECT_TRUE(trusted) << trusted.error().Message();
    return;
  }
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().Message(), tree / GetParam().offending + " " + GetParam().reason);
}

constexpr const char* kWritable = "доступен для записи не только root";
constexpr const char* kNotRoots = "принадлежит не root";

// The last argument turns each case's name into the test name suffix, so names use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trust,
    testing::Values(
        TrustCase{"all_root_s", [](const ProgramTree&) {}, "", ""},
        TrustCase{"engine_data_missing",
                  [](const ProgramTree& tree) { std::filesystem::remove(tree / "opt/tavro/engine/geoip.dat"); }, "",
                  ""},
        TrustCase{"no_engine_directory",
                  [](const ProgramTree& tree) { std::filesystem::remove_all(tree / "opt/tavro/engine"); }, "", ""},
        TrustCase{"program_directory_group_writable", [](const ProgramTree& tree) { tree.Dir("opt/tavro", 0775); },
                  "opt/tavro", kWritable},
        TrustCase{"ancestor_writable_by_all_and_sticky", [](const ProgramTree& tree) { tree.Dir("opt", 01777); }, "opt",
                  kWritable},
        TrustCase{"engine_writable_by_others",
                  [](const ProgramTree& tree) { tree.File("opt/tavro/engine/xray", 0757); }, "opt/tavro/engine/xray",
                  kWritable},
        TrustCase{"engine_directory_group_writable",
                  [](const ProgramTree& tree) { tree.Dir("opt/tavro/engine", 0775); }, "opt/tavro/engine", kWritable},
        TrustCase{"program_owned_by_a_user", [](const ProgramTree& tree) { tree.GiveToUser("opt/tavro/tavro-pc"); },
                  "opt/tavro/tavro-pc", kNotRoots},
        TrustCase{"engine_data_owned_by_a_user",
                  [](const ProgramTree& tree) { tree.GiveToUser("opt/tavro/engine/geosite.dat"); },
                  "opt/tavro/engine/geosite.dat", kNotRoots},
        TrustCase{"engine_linked_into_a_user_s_directory",
                  [](const ProgramTree& tree) {
                    // The link is root's and the file is root's, but the directory holding the
                    // file belongs to user 1000. The check follows the link and names that
                    // directory.
                    tree.Dir("home/u", 0755);
                    tree.File("home/u/tun2socks", 0755);
                    tree.GiveToUser("home/u");
                    tree.Link("opt/tavro/engine/tun2socks", tree / "home/u/tun2socks");
                  },
                  "home/u", kNotRoots},
        TrustCase{"engine_directory_linked_to_root_s_own",
                  [](const ProgramTree& tree) {
                    // A relative link to a root-owned directory elsewhere in the tree is followed
                    // and trusted.
                    std::filesystem::rename(tree / "opt/tavro/engine", tree / "opt/engine");
                    tree.Link("opt/tavro/engine", "../engine");
                  },
                  "", ""},
        TrustCase{"link_through_a_link_in_a_writable_directory",
                  // engine/xray -> /…/pub/to/xray, where pub/to -> /…/opt/real: every link
                  // on the way counts, not only where the chain ends.
                  [](const ProgramTree& tree) {
                    // pub is writable by all and has no sticky bit. The final target opt/real/xray
                    // is root's, but the link pub/to lies in pub, so pub is named.
                    tree.Dir("opt/real", 0755);
                    tree.File("opt/real/xray", 0755);
                    tree.Dir("pub", 0777);
                    tree.Link("pub/to", tree / "opt/real");
                    tree.Link("opt/tavro/engine/xray", tree / "pub/to/xray");
                  },
                  "pub", kWritable}),
    [](const testing::TestParamInfo<TrustCase>& param) { return std::string(param.param.name); });

TEST(Trust, ALinkThatLeadsNowhereIsRefused) {
  if (!root()) TAVRO_SKIP_UNLESS_PRIVILEGED("needs root: the files must belong to root");
  const ProgramTree tree;
  // The relative target "xray" names the link itself, so it can never be resolved to a file.
  tree.Link("opt/tavro/engine/xray", "xray");
  const auto trusted = install::CheckProgramTrusted(tree.Exe(), tree.Top());
  ASSERT_FALSE(trusted);
  // Failing to resolve gives a different message from the two trust reasons: it starts with the
  // link's full path.
  EXPECT_TRUE(trusted.error().Message().starts_with("не удалось проверить " + tree / "opt/tavro/engine/xray: "))
      << trusted.error().Message();
}

}  // namespace
