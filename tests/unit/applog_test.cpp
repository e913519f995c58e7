/*
 * Tests of the application logger. They cover the "enabled" switch file that turns logging on,
 * when files are created, the stamped line format, the size cap and rotation to ".1", and the
 * escaping of control characters in arguments. They also cover writes from many threads, file
 * modes, and the refusal to follow planted links or to append to another user's file. The last
 * tests cover reading a log's tail and choosing and preparing the log directory.
 */
#include "applog/applog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
  // Only "1", with surrounding whitespace allowed, counts as on; leading zeros, words, repeats and
  // empty content are off, as is a missing file.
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
  // A FIFO with no writer would block an ordinary open for reading, so this passes only if the
  // switch read returns false instead of waiting.
  ASSERT_EQ(mkfifo((dir / "enabled").c_str(), 0666), 0);
  EXPECT_FALSE(applog::LoadEnabled(dir.Path()));
}

TEST(SaveEnabled, CreatesTheDirectoryAndRewritesTheSwitch) {
  TempDir root;
  // Neither level of this nested path exists yet, so SaveEnabled must create both.
  const std::string dir = root / "TAVRO/logs";
  ASSERT_TRUE(applog::SaveEnabled(dir, true));
  EXPECT_EQ(ReadFile(dir + "/enabled"), "1");
  // The log directory itself is private to its owner.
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
  // "file/logs" lies under a regular file, so creating the directory fails, and the error names
  // the mkdir step.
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
  // A logger that is off does not even create its directory.
  EXPECT_FALSE(Exists(dir));
}

TEST(Logger, WritesTimestampedLinesWhenTheSwitchSaysOne) {
  TempDir dir;
  WriteFile(dir / "enabled", "1\n");
  auto log = applog::New(dir.Path(), "service");
  ASSERT_TRUE(log->Enabled());
  EXPECT_TRUE(Exists(dir / "service.log")) << "the file is opened at creation";
  log->Printf("Connect(): шлюз=%s, локальный IP=%s", "10.0.0.1", "10.0.0.2");
  // %v with a bool prints "true".
  log->Printf("логирование службы: %v", true);

  const std::string text = ReadFile(dir / "service.log");
  // Each line starts with a 22-byte stamp: 19 characters of date and time in brackets, then a
  // space.
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";
  EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "Connect\\(\\): шлюз=10.0.0.1, локальный IP=10.0.0.2\n" +
                                                stamp + "логирование службы: true\n")))
      << text;
  // Without kSharedReadMode the log is readable by its owner only.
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

TEST(Logger, MovesAsideAFileTheNextLineWouldTakePastTheCap) {
  struct Case {
    std::size_t size;
    bool movedAside;
  };
  // A file moves aside when the next line would take it past the cap: 6 MB moves, 4 MB stays, and
  // a file already at kMaxFileSize moves, since any line would pass the cap.
  for (const Case c : {Case{6'000'000, true}, Case{4'000'000, false}, Case{applog::kMaxFileSize, true}}) {
    TempDir dir;
    WriteFile(dir / "enabled", "1");
    const std::string old(c.size, 'x');
    WriteFile(dir / "app.log", old);
    auto log = applog::New(dir.Path(), "app");
    log->Printf("новая строка");
    const std::string text = ReadFile(dir / "app.log");
    // After a move the new file starts empty, so it holds only the new line.
    EXPECT_EQ(text.starts_with(old), !c.movedAside) << c.size;
    EXPECT_TRUE(text.ends_with("] новая строка\n")) << c.size;
    EXPECT_EQ(Exists(dir / "app.log.1"), c.movedAside) << c.size;
    if (c.movedAside) {
      EXPECT_EQ(ReadFile(dir / "app.log.1"), old) << "the old file is kept for a problem report";
      EXPECT_EQ(text.find('x'), std::string::npos) << c.size;
    }
  }
}

// The lines of a log file; fails the test on a last line without its newline.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  // Each line must end in '\n'; an unterminated tail records a failure and is dropped, not
  // returned.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "the last line is cut";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Logger, NeverGrowsPastTheCapAndKeepsTheTailInTheRotatedFile) {
  TempDir dir;
  // kSharedReadMode makes both files 0644, as checked at the end.
  auto log = applog::New(dir.Path(), "service", applog::kSharedReadMode);
  log->SetEnabled(true);
  const std::string big(1'000'000, 'm');  // a client's method name as large as a request may be
  constexpr int kLines = 100;
  for (int i = 0; i < kLines; ++i) {
    // Each line is about 1 MB, so the file rotates again and again; checking the size after every
    // line shows that no single write crosses the cap.
    log->Printf("-> %s%d", big, i);
    ASSERT_LE(std::filesystem::file_size(dir / "service.log"), applog::kMaxFileSize) << "after line " << i;
  }
  ASSERT_LE(std::filesystem::file_size(dir / "service.log.1"), applog::kMaxFileSize);

  // The newest lines stand whole and in order across the two files.
  std::vector<std::string> lines = linesOf(ReadFile(dir / "service.log.1"));
  const std::vector<std::string> current = linesOf(ReadFile(dir / "service.log"));
  lines.insert(lines.end(), current.begin(), current.end());
  ASSERT_GE(lines.size(), 5u) << "five 1 MB lines fit under the cap";
  // The two files hold the last lines.size() lines written, so the first expected index is kLines
  // minus that count, e.g. 100 - 7 = 93 when seven lines survive.
  int want = kLines - static_cast<int>(lines.size());
  for (const auto& text : lines) {
    ASSERT_TRUE(std::regex_match(text.substr(0, 22), std::regex(R"(\[[0-9: -]{19}\] )"))) << text.substr(0, 40);
    EXPECT_EQ(text.substr(22), "-> " + big + std::to_string(want++));
  }
  EXPECT_EQ(ModeOf(dir / "service.log"), 0644u);
  EXPECT_EQ(ModeOf(dir / "service.log.1"), 0644u);
}

TEST(Logger, CutsALineThatAloneWouldPassTheCap) {
  TempDir dir;
  auto log = applog::New(dir.Path(), "app");
  log->SetEnabled(true);
  log->Printf("первая");
  // This line is longer than the cap by itself, so it is cut until it and its newline fill a file
  // exactly to kMaxFileSize.
  log->Printf("-> %s", std::string(applog::kMaxFileSize, 'z'));
  // The cut falls inside the first "ж" (the stamp takes 22 bytes): the letter goes whole.
  const std::string filler(applog::kMaxFileSize - 24, 'z');
  // The stamp (22) plus the filler (kMaxFileSize - 24) leaves one byte before the newline reaches
  // the cap. That byte falls inside the first two-byte "ж", so both letters go and the file ends
  // at kMaxFileSize - 1 bytes.
  log->Printf("%s", filler + "жж");
  const std::string text = ReadFile(dir / "app.log");
  const auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(22), filler);
  EXPECT_EQ(text.size(), applog::kMaxFileSize - 1);
  // This write rotated once more and replaced the file that held "первая", so ".1" holds only the
  // cut long line.
  const auto rotated = linesOf(ReadFile(dir / "app.log.1"));
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0].size(), applog::kMaxFileSize - 1) << "the long line filled the file to the cap";
  EXPECT_EQ(rotated[0].substr(22, 6), "-> zzz");
}

TEST(Logger, KeepsTheCapWhenTheRotatedNameIsTaken) {
  // Something that cannot be replaced by a file: the full file is started over.
  TempDir dir;
  // A non-empty directory named app.log.1 cannot be replaced by renaming a file over it.
  std::filesystem::create_directories(dir / "app.log.1/inside");
  auto log = applog::New(dir.Path(), "app");
  log->SetEnabled(true);
  const std::string big(2'000'000, 'q');
  for (int i = 0; i < 4; ++i) {
    log->Printf("%s %d", big, i);
    // With rotation blocked the cap still holds after every 2 MB line, and the newest line
    // survives in app.log.
    ASSERT_LE(std::filesystem::file_size(dir / "app.log"), applog::kMaxFileSize) << "after line " << i;
  }
  EXPECT_TRUE(linesOf(ReadFile(dir / "app.log")).back().ends_with(" 3"));
  EXPECT_TRUE(Exists(dir / "app.log.1/inside"));
}

TEST(Logger, RotationReplacesALinkPlantedAsTheOldFileWithoutFollowingIt) {
  TempDir dir;
  WriteFile(dir / "victim", "untouched");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "service.log.1").c_str()), 0);
  auto log = applog::New(dir.Path(), "service");
  log->SetEnabled(true);
  const std::string big(3'000'000, 'r');
  log->Printf("%s", big);
  log->Printf("%s", big);
  EXPECT_EQ(ReadFile(dir / "victim"), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "service.log.1"));
  // 3,000,000 bytes plus the 22-byte stamp and the newline: the rotated file holds the first line
  // alone, as a regular file where the link stood.
  EXPECT_EQ(std::filesystem::file_size(dir / "service.log.1"), 3'000'000u + 23u);
}

struct NoLineOfItsOwn {
  std::string arg;
  std::string shown;  // how the argument appears in the line
};

struct Server {
  std::string Name;
  int Port = 0;
};
// Gives Server named fields, which %+v prints as {Name:... Port:...}.
void DescribeFields(const Server& s, base::FieldWriter& w) { w("Name", s.Name)("Port", s.Port); }

TEST(Logger, NoArgumentStartsALineOfItsOwn) {
  // Each argument carries a line break, carriage return, NUL, escape, DEL or tab, and each must be
  // printed escaped so that no argument can fake a new stamped line. The last argument has no
  // control character and prints as it stands, its backslash-n included.
  const NoLineOfItsOwn cases[] = {
      {"S\n[2026-01-01 00:00:00] Connect(): успех", "S\\n[2026-01-01 00:00:00] Connect(): успех"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2K\x7f\t", "\\x1b[2K\\x7f\\t"},
      {"Германия 🇩🇪 \"q\" \\n", "Германия 🇩🇪 \"q\" \\n"},  // no control character: as it stands
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto log = applog::New(dir.Path(), "service");
    log->SetEnabled(true);
    // The same argument goes through every formatting path: %s, an error with %v, a wrapped error
    // with %w, a vector, a struct with %+v, a string_view and a C string.
    log->Printf("Connect(): запрошен, сервер=%s", c.arg);
    log->Printf("ошибка: %v", base::Error(c.arg));
    log->Printf("%w", base::Errorf("обёртка: %w", base::Error(c.arg)));
    log->Printf("%v", std::vector<std::string>{c.arg});
    log->Printf("%+v", Server{c.arg, 443});
    log->Printf("%s", std::string_view(c.arg));
    log->Printf("%s", c.arg.c_str());  // a C string ends at a NUL
    // A C string stops at its first NUL, so its expected text is the escaped prefix, worked out
    // with EscapeControls itself.
    const std::string cText = c.arg.substr(0, c.arg.find('\0'));
    std::string cShown = cText;
    applog::EscapeControls(cShown);

    const auto lines = linesOf(ReadFile(dir / "service.log"));
    const std::vector<std::string> want = {
        "Connect(): запрошен, сервер=" + c.shown,
        "ошибка: " + c.shown,
        "обёртка: " + c.shown,
        "[" + c.shown + "]",
        "{Name:" + c.shown + " Port:443}",
        c.shown,
        cShown,
    };
    ASSERT_EQ(lines.size(), want.size()) << c.shown;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("[")) << lines[i];
      EXPECT_EQ(lines[i].substr(22), want[i]);
    }
  }
}

TEST(EscapeControls, FindsAControlCharacterWhereverItStands) {
  // Long texts are scanned in blocks of 64 bytes: a character at either end
  // of a block, in the partial block at the end, and bytes of UTF-8 letters.
  for (const std::size_t at : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 190u, 199u}) {
    std::string text(200, 'a');
    text[at] = '\n';
    std::string want = text.substr(0, at) + "\\n" + text.substr(at + 1);
    applog::EscapeControls(text);
    EXPECT_EQ(text, want) << at;
  }
  std::string letters;
  for (int i = 0; i < 100; ++i) letters += "ж";
  // The control byte stands among two-byte letters, and the letters must come through unchanged
  // around its escape.
  std::string text = letters + '\x01' + letters;
  applog::EscapeControls(text);
  EXPECT_EQ(text, letters + "\\x01" + letters);

  text = "a\nb\nc";
  // Escaping starts at offset 2, so only the second newline changes.
  applog::EscapeControls(text, 2);
  EXPECT_EQ(text, "a\nb\\nc") << "what stands before `from` is left as it is";
}

TEST(Logger, TheFormatsOwnLineBreaksStay) {
  TempDir dir;
  auto log = applog::New(dir.Path(), "service");
  log->SetEnabled(true);
  // A line break in the format string stays a real break, while one inside an argument is escaped;
  // the "frame" line after it carries no stamp.
  log->Printf("PANIC: %v\n%s", "сбой\nподделка", "frame");
  const std::string text = ReadFile(dir / "service.log");
  EXPECT_TRUE(text.ends_with("] PANIC: сбой\\nподделка\nframe\n")) << text;
}

TEST(Logger, KeepsEveryLineWholeUnderConcurrentWriters) {
  TempDir dir;
  auto log = applog::New(dir.Path(), "app");
  log->SetEnabled(true);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    // The jthreads join at the end of this block, so the file is read only after every writer is
    // done.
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
  // Every line must match the whole pattern, so an interleaved or split write fails, and the count
  // (8 × 200 = 1600) shows that no line was lost.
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
  // A umask of 077 would strip the group and other read bits from a plain create, yet the file
  // must still end at 0644.
  const mode_t old = umask(077);
  auto log = applog::New(dir.Path(), "service", applog::kSharedReadMode);
  log->SetEnabled(true);
  umask(old);
  EXPECT_EQ(ModeOf(dir / "service.log"), 0644u);
}

TEST(Logger, NeverWritesThroughALinkPlantedInTheDirectory) {
  TempDir dir;
  WriteFile(dir / "victim", "untouched");
  // The log's name is a symlink to another file, and enabling and writing must not reach its
  // target.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "service.log").c_str()), 0);
  auto log = applog::New(dir.Path(), "service");
  log->SetEnabled(true);
  log->Printf("строка");
  EXPECT_EQ(ReadFile(dir / "victim"), "untouched");
}

TEST(Logger, NeverAppendsToAFileOfAnotherUser) {
  // Only root can give a file to another user.
  if (geteuid() != 0) TAVRO_SKIP_UNLESS_PRIVILEGED("needs root to make a file owned by another user");
  TempDir dir;
  WriteFile(dir / "service.log", "planted\n");
  ASSERT_EQ(chown((dir / "service.log").c_str(), 65534, 65534), 0);
  auto log = applog::New(dir.Path(), "service");
  log->SetEnabled(true);
  log->Printf("строка");
  // The other owner's file is left exactly as planted.
  EXPECT_EQ(ReadFile(dir / "service.log"), "planted\n");
}

TEST(ReadTail, ReturnsTheLastBytes) {
  TempDir dir;
  WriteFile(dir / "app.log", "0123456789");
  // A request larger than the file returns the whole file; zero, a missing file and a directory
  // give empty text.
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
  // The last 3 bytes of this 12-byte word start in the middle of its fifth letter, so the result
  // begins with a lone continuation byte.
  EXPECT_EQ(applog::ReadTail(dir / "app.log", 3), "\xba\xd0\xb0");
}

TEST(Dir, FollowsProgramData) {
  // With ProgramData set, Dir appends TAVRO/logs to it and ignores the executable's directory.
  testing_support::ScopedEnv programData("ProgramData", "/srv/data");
  EXPECT_EQ(applog::Dir("/opt/tavro"), "/srv/data/TAVRO/logs");
}

TEST(Dir, WithoutProgramDataUsesTheBuildsMachineDirectoryOrTheExecutables) {
  // An empty ProgramData counts as unset. The result is then either the executable's logs
  // directory or a machine directory fixed at build time that ends in TAVRO/logs.
  testing_support::ScopedEnv programData("ProgramData", "");
  const std::string dir = applog::Dir("/opt/tavro");
  EXPECT_TRUE(dir == "/opt/tavro/logs" || dir.ends_with("/TAVRO/logs")) << dir;
}

TEST(PrepareSharedDir, LetsEveryUserAddFilesButNotTouchOthers) {
  TempDir root;
  const std::string dir = root / "TAVRO/logs";
  // 01777 is writable by all, with the sticky bit, so every user can add files but not remove
  // others'; the parent is made 0755.
  ASSERT_TRUE(applog::PrepareSharedDir(dir));
  EXPECT_EQ(ModeOf(dir), 01777u);
  EXPECT_EQ(ModeOf(root / "TAVRO"), 0755u);
  // Running it again (every service start) keeps it so.
  ASSERT_TRUE(applog::PrepareSharedDir(dir));
  EXPECT_EQ(ModeOf(dir), 01777u);
}

}  // namespace
