// Desktop entries: the Exec argument's quoting (run by GLib's own launcher),
// the default handler of the sign-in links and the auto-start entry.

#include "sys/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "autostart/autostart.h"
#include "buildinfo/buildinfo.h"
#include "deeplink/deeplink.h"
#include "support/temp_dir.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// Each layer adds its own escaping. The path is wrapped in double quotes and "%" is doubled for
// field-code expansion. The backslash placed before ", \, $ and ` is itself doubled for the
// key-file string reader, so /x/a\b becomes "/x/a\\\\b". A newline or tab in the path yields
// std::nullopt, because a newline would start a new key line such as Exec= in the entry.
TEST(ExecArgument, QuotesAndEscapesEachLayer) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/tavro/tavro-pc", R"("/opt/tavro/tavro-pc")"},
      {"/home/anna/My Apps/tavro-pc", R"("/home/anna/My Apps/tavro-pc")"},
      {"/x/100%/t", R"("/x/100%%/t")"},
      {"/x/\"q\"/t", R"("/x/\\"q\\"/t")"},
      {"/x/a\\b", R"("/x/a\\\\b")"},
      {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
  };
  for (const auto& [path, argument] : cases) EXPECT_EQ(sys::ExecArgument(path), argument) << path;
  EXPECT_EQ(sys::ExecArgument("/x/a\nExec=/bin/evil"), std::nullopt);
  EXPECT_EQ(sys::ExecArgument("/x/a\tb"), std::nullopt);
}

// GLib's launcher reads the Exec line as the desktop does: a program at a
// path full of reserved characters starts with its own path and the link.
// ("%" is left out: GLib looks for the program before it expands "%%".)
TEST(ExecArgument, GLibLaunchesTheProgramWithTheLinkAsOneArgument) {
  // The test is skipped, not failed, when the gio tool is absent.
  if (std::system("command -v gio > /dev/null") != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  testing_support::TempDir dir;
  // The folder name holds a space, double quotes, $, backticks and a backslash: every character
  // ExecArgument escapes except "%".
  const std::string folder = dir / "My Apps \"new\" $HOME `x` a\\b";
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/tavro pc";
  const std::string record = dir / "argv";
  // The script writes its own path ($0) and then each argument on a separate line into the record
  // file, so the expected text shows exactly how GLib split the command line.
  WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record + "'\n");
  ::chmod(program.c_str(), 0755);
  const std::string entry = dir / "t.desktop";
  WriteFile(entry, "[Desktop Entry]\nType=Application\nName=T\nExec=" + *sys::ExecArgument(program) +
                       " %u\nMimeType=x-scheme-handler/tavrovpn;\n");

  // The link contains a space; getting it back as one line proves %u passed it as a single
  // argument.
  const auto gio = sys::Process::Start({.program = "/usr/bin/gio", .args = {"launch", entry, "tavrovpn://code/AB CD"}});
  ASSERT_TRUE(gio);
  (*gio)->Wait();
  // gio may return before the launched script has written its record, so the test polls for up to
  // 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && !testing_support::Exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(record), program + "\ntavrovpn://code/AB CD\n");
}

TEST(DesktopEntryKeys, ReadsTheMainGroupOnly) {
  // Only keys in the [Desktop Entry] group are read. Comments, localized keys such as Name[ru] and
  // every other group are ignored. Spaces around a key and its value are trimmed, and an empty
  // value is kept as "".
  const auto keys = sys::DesktopEntryKeys(
      "# a comment\n[Desktop Entry]\nName=TAVRO\nName[ru]=ТАВРО\n  Hidden = true \nExec=\n"
      "[Desktop Action x]\nExec=/bin/other\n");
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"Name", "TAVRO"}, {"Hidden", "true"}, {"Exec", ""}}));
}

TEST(DefaultHandler, SetInTheDefaultsGroupAndNothingElseTouched) {
  const std::string ours = "x-scheme-handler/tavrovpn=tavro.desktop\n";
  // Each pair is mimeapps.list text before and after WithDefaultHandler. An existing value for the
  // same key is replaced in place; otherwise the line is appended after the last line of [Default
  // Applications]. When that group is missing, it is added at the end after a blank line. A key
  // that merely starts with the same text, and every other group, is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"", "[Default Applications]\n" + ours},
      {"[Default Applications]\ntext/html=firefox.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\n" + ours},
      {"[Default Applications]\nx-scheme-handler/tavrovpn=old.desktop\ntext/html=firefox.desktop\n",
       "[Default Applications]\n" + ours + "text/html=firefox.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/tavrovpnx=a.desktop\n[Added Associations]\ntext/plain=vim.desktop\n",
       "[Default Applications]\nx-scheme-handler/tavrovpnx=a.desktop\n" + ours +
           "[Added Associations]\ntext/plain=vim.desktop\n"},
      {"[Added Associations]\nx-scheme-handler/tavrovpn=old.desktop\n",
       "[Added Associations]\nx-scheme-handler/tavrovpn=old.desktop\n\n[Default Applications]\n" + ours},
  };
  for (const auto& [before, after] : cases)
    EXPECT_EQ(deeplink::WithDefaultHandler(before, "tavro.desktop"), after) << before;
}

// Points XDG_CONFIG_HOME and XDG_DATA_HOME into a temporary directory so registration writes
// nowhere else. dir_ must be declared before the ScopedEnv members that use its path. exec_ is the
// quoted path of the running test binary, which every written Exec line must start with.
class DesktopHome : public testing::Test {
 protected:
  testing_support::TempDir dir_;
  testing_support::ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  testing_support::ScopedEnv data_{"XDG_DATA_HOME", dir_ / "data"};
  const std::string exec_ = *sys::ExecArgument(*sys::ExePath());
};

TEST_F(DesktopHome, TheLinkHandlerNamesThisExecutableAndIsTheDefault) {
  std::filesystem::create_directories(dir_ / "config");
  WriteFile(dir_ / "config/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
  // Registering writes the link handler entry under XDG_DATA_HOME and adds its default to the
  // existing list without dropping the text/html line.
  deeplink::Register();
  const std::string entry = deeplink::EntryPath();
  EXPECT_EQ(entry, dir_ / "data/applications/" + buildinfo::DesktopID() + ".desktop");
  const auto keys = sys::DesktopEntryKeys(ReadFile(entry));
  EXPECT_EQ(keys.at("Exec"), exec_ + " %u");
  EXPECT_EQ(keys.at("MimeType"), "x-scheme-handler/tavrovpn;");
  EXPECT_EQ(ReadFile(dir_ / "config/mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/tavrovpn=" +
                buildinfo::DesktopID() + ".desktop\n");

  // The desktop's own tool agrees.
  if (std::system("command -v xdg-mime > /dev/null") == 0) {
    const auto query = sys::Process::Start(
        {.program = "/usr/bin/xdg-mime", .args = {"query", "default", "x-scheme-handler/tavrovpn"}});
    ASSERT_TRUE(query);
    (*query)->Wait();
    EXPECT_EQ((*query)->Output(), buildinfo::DesktopID() + ".desktop\n");
  }

  // At the next start nothing changes on disk.
  struct stat before {};
  // If the inode numbers match, the second Register did not replace the entry with a new file.
  ASSERT_EQ(::stat(entry.c_str(), &before), 0);
  deeplink::Register();
  struct stat after {};
  ASSERT_EQ(::stat(entry.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(DesktopHome, TheUsersDefaultsSurviveALinkedOrUnreadableList) {
  const std::string defaults = "[Default Applications]\ntext/html=firefox.desktop\n";
  const std::string dotfiles = dir_ / "dotfiles/mimeapps.list";
  std::filesystem::create_directories(dir_ / "dotfiles");
  std::filesystem::create_directories(dir_ / "config");
  WriteFile(dotfiles, defaults);
  ::chmod(dotfiles.c_str(), 0600);
  // The list is a symbolic link into a dotfiles folder. Register must write through it to the
  // target, keeping both the link and the target's 0600 mode.
  std::filesystem::create_symlink(dotfiles, dir_ / "config/mimeapps.list");
  deeplink::Register();
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "config/mimeapps.list")) << "the link stays";
  EXPECT_EQ(ReadFile(dotfiles), defaults + "x-scheme-handler/tavrovpn=" + buildinfo::DesktopID() + ".desktop\n");
  EXPECT_EQ(testing_support::ModeOf(dotfiles) & 0777, 0600U) << "the file keeps its mode";

  // A list that cannot be read whole is left as it is.
  std::filesystem::remove(dir_ / "config/mimeapps.list");
  // 2 MiB of padding makes the list too large to be read whole, so Register must leave the file
  // byte for byte as it was.
  const std::string huge = defaults + std::string(2 * 1024 * 1024, '#');
  WriteFile(dir_ / "config/mimeapps.list", huge);
  deeplink::Register();
  EXPECT_EQ(ReadFile(dir_ / "config/mimeapps.list"), huge);
}

TEST_F(DesktopHome, AutostartFollowsTheEntryAndTheDesktopsVeto) {
  const std::string path = autostart::EntryPath();
  EXPECT_EQ(path, dir_ / "config/autostart/" + buildinfo::DesktopID() + ".desktop");
  // No entry exists yet under the fresh XDG_CONFIG_HOME, so autostart is off.
  EXPECT_FALSE(autostart::IsEnabled());

  autostart::Enable();
  EXPECT_TRUE(autostart::IsEnabled());
  EXPECT_EQ(sys::DesktopEntryKeys(ReadFile(path)).at("Exec"), exec_ + " -autostart");

  // What session settings tools write to switch an entry off.
  const std::string entry = ReadFile(path);
  // Each veto replaces the 30-character "X-GNOME-Autostart-enabled=true" line, so the entry
  // written by Enable must contain that line.
  for (const std::string veto : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    std::string vetoed = entry;
    vetoed.replace(vetoed.find("X-GNOME-Autostart-enabled=true"), 30, veto);
    WriteFile(path, vetoed);
    EXPECT_FALSE(autostart::IsEnabled()) << veto;
    autostart::Enable();  // switching it on in the program clears the veto
    EXPECT_TRUE(autostart::IsEnabled()) << veto;
    EXPECT_EQ(ReadFile(path).find(veto), std::string::npos);
  }

  // An entry whose Exec is empty counts as off even without a veto.
  WriteFile(path, "[Desktop Entry]\nType=Application\nExec=\n");
  EXPECT_FALSE(autostart::IsEnabled()) << "an entry that starts nothing is off";

  autostart::Enable();
  // Disable removes the entry file rather than writing a veto into it.
  autostart::Disable();
  EXPECT_FALSE(testing_support::Exists(path));
  EXPECT_FALSE(autostart::IsEnabled());
}

}  // namespace
