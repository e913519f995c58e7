/*
 * Tests sys::Process, which starts a child with optional input, environment and working directory,
 * merges its stdout and stderr into one capture that keeps only the newest bytes up to a limit,
 * and can wait, wait with a deadline, or kill the child's whole process group. Shell scripts that
 * start background sleeps create grandchildren, which check that kills reach the group and that
 * waiting does not hang on a pipe the grandchild inherited. Also covered: runHiddenTimeout and
 * stepDetail for short commands, tailOutput for summarising output, start-time checks before
 * killing a recorded group, and waitLocalPortOrExit, which polls a local TCP port until it
 * answers, the engine process exits, the limit passes or a stop is requested.
 */
#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>

#include "support/temp_dir.h"
#include "sys/command.h"
#include "sys/net.h"
#include "vpn/proc.h"

namespace {

using namespace std::chrono_literals;

// Runs the script with /bin/sh -c and throws if the start fails, so callers always get a live
// process. The limit is the number of output bytes kept, 64 KiB by default.
std::shared_ptr<sys::Process> shell(const std::string& script, std::size_t limit = 64 * 1024) {
  auto proc = sys::Process::Start({.program = "/bin/sh", .args = {"-c", script}, .outputLimit = limit});
  if (!proc) throw std::runtime_error(proc.error().Message());
  return *proc;
}

// Running or stopped, but not a zombie (an orphan may be left to an init that does not reap).
bool alive(int pid) {
  // Reads pid, command name and the state letter, which is the third field of /proc/<pid>/stat. A
  // missing file fails the stream, and the function returns false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  for (int i = 0; i < 3 && stat >> field; ++i) {
  }
  return stat && field != "Z";
}

TEST(Process, CapturesBothStreamsInOrderAndTheExit) {
  auto proc = shell("echo one; echo two >&2; echo three; exit 3");
  proc->Wait();
  // Both streams land in one capture in write order, so stderr's "two" sits between the stdout
  // lines.
  EXPECT_EQ(proc->Output(), "one\ntwo\nthree\n");
  EXPECT_EQ(proc->ExitText(), "exit status 3");
  EXPECT_FALSE(proc->Succeeded());
}

TEST(Process, KeepsOnlyTheMostRecentOutputOfAChattyChild) {
  // 20000 lines of about 30 bytes each far exceed the 4096-byte limit, so only the newest tail may
  // remain.
  auto proc = shell("i=0; while [ $i -lt 20000 ]; do echo \"line $i of a chatty engine\"; i=$((i+1)); done", 4096);
  proc->Wait();
  const std::string out = proc->Output();
  EXPECT_LE(out.size(), 4096u);
  EXPECT_TRUE(out.ends_with("line 19999 of a chatty engine\n"));
  // tailOutput joins the last four lines with " | ".
  EXPECT_EQ(vpn::tailOutput(out),
            "line 19996 of a chatty engine | line 19997 of a chatty engine | line 19998 of a chatty engine | "
            "line 19999 of a chatty engine");
}

TEST(Process, KillReachesTheWholeGroupAndLeavesNoZombie) {
  testing_support::TempDir dir;
  // The shell writes its background sleep's pid to a file and then waits for it, making that sleep
  // a grandchild in the same group.
  auto proc = shell("sleep 30 & echo $! > " + dir / "child" + "; wait");
  // Polls up to 200 × 5 ms, about one second, for the pid file, then allows 20 ms more for the
  // echo to finish writing it.
  for (int i = 0; i < 200 && !testing_support::Exists(dir / "child"); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  const int grandchild = std::stoi(testing_support::ReadFile(dir / "child"));
  ASSERT_TRUE(alive(grandchild));

  ASSERT_TRUE(proc->Kill());
  // WaitFor returns true only if the process ended within the time given.
  ASSERT_TRUE(proc->WaitFor(5s));
  EXPECT_EQ(proc->ExitText(), "signal: killed");
  for (int i = 0; i < 200 && alive(grandchild); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(alive(grandchild)) << "the grandchild went with its group";
  // Reaped: the pid no longer exists, not even as a zombie.
  EXPECT_FALSE(alive(proc->Pid()));
  // waitpid fails with -1 for a pid that has already been reaped, which shows the Process
  // collected its child.
  EXPECT_EQ(waitpid(proc->Pid(), nullptr, WNOHANG), -1);

  // Killing a process that has already ended is an error with a fixed message.
  const auto again = proc->Kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "процесс уже завершился");
}

TEST(Process, EndsEvenWhenAGrandchildKeepsTheOutputOpen) {
  // The background sleep inherits the output pipe and holds it open for 30 s. WaitFor must still
  // return once the shell exits, with the output read so far.
  auto proc = shell("echo started; sleep 30 &");
  ASSERT_TRUE(proc->WaitFor(5s));
  EXPECT_EQ(proc->Output(), "started\n");
  EXPECT_TRUE(proc->Succeeded());
}

TEST(Process, ARecordedGroupIsKilledOnlyWhileItIsTheSameProcess) {
  auto child = sys::Process::Start({.program = "/bin/sh", .args = {"-c", "sleep 30 & wait"}});
  ASSERT_TRUE(child);
  // A live pid has a start time that stays the same across calls. 0x3fffffff is a pid this test
  // expects to have none.
  const auto started = sys::ProcessStartTime((*child)->Pid());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(sys::ProcessStartTime((*child)->Pid()), started) << "the same process, the same start";
  EXPECT_FALSE(sys::ProcessStartTime(0x3fffffff).has_value());

  // A start time one higher models a pid reused by another process, so nothing may be killed and
  // the child must still be running 200 ms later.
  sys::KillRecordedGroup((*child)->Pid(), *started + 1);  // a process that reused the id
  EXPECT_FALSE((*child)->WaitFor(200ms));
  sys::KillRecordedGroup((*child)->Pid(), *started);
  EXPECT_TRUE((*child)->WaitFor(5s));
  EXPECT_EQ((*child)->ExitText(), "signal: killed");
}

TEST(Process, InputForAChildThatEndsAtOnceDoesNotEndUs) {
  // Many tries, because the child must have closed its end before the write.
  for (int i = 0; i < 300; ++i) {
    // /bin/true exits without reading its input. A write after the child has closed its end would,
    // by default, raise SIGPIPE and end this test process, so the loop repeats to hit that
    // ordering.
    auto child = sys::Process::Start({.program = "/bin/true", .input = "route show\n"});
    ASSERT_TRUE(child);
    (*child)->Wait();
  }
  SUCCEED() << "still here: no SIGPIPE ended the test process";
}

TEST(Process, StartFailureIsAnError) {
  // One missing absolute path and one name not found on PATH; both must fail at Start rather than
  // as a later exit status.
  EXPECT_FALSE(sys::Process::Start({.program = "/nonexistent/engine"}));
  EXPECT_FALSE(sys::Process::Start({.program = "no-such-program-anywhere"}));
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  testing_support::TempDir dir;
  // The given environment is the whole environment: HOME is unset, so the script prints "[]".
  auto proc = sys::Process::Start({.program = "/bin/sh",
                                   .args = {"-c", "pwd; echo \"$ONLY\"; echo \"[$HOME]\""},
                                   .workDir = dir.Path(),
                                   .environment = std::vector<std::string>{"ONLY=this"}});
  ASSERT_TRUE(proc);
  (*proc)->Wait();
  EXPECT_EQ((*proc)->Output(), dir.Path() + "\nthis\n[]\n");
}

TEST(RunHiddenTimeout, OutputErrorsAndTheTimeLimit) {
  // The output comes back with surrounding blanks trimmed.
  const auto ok = sys::runHiddenTimeout(5s, "sh", {"-c", "echo '  done  '"});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.output, "done");

  // The error text is the exit status, while stepDetail prefers what the command printed.
  const auto failed = sys::runHiddenTimeout(5s, "sh", {"-c", "echo 'RTNETLINK answers: File exists' >&2; exit 2"});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "exit status 2");
  EXPECT_EQ(sys::stepDetail(failed), "RTNETLINK answers: File exists");

  // A 300 ms limit on a 30 s sleep must return well within 3 s, and the error names the program
  // and the limit.
  const auto start = std::chrono::steady_clock::now();
  const auto hung = sys::runHiddenTimeout(300ms, "sleep", {"30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(hung.error);
  EXPECT_EQ(hung.error->Message(), "sleep: превышено время ожидания 300ms");

  EXPECT_TRUE(sys::runHiddenTimeout(5s, "no-such-program-anywhere", {}).error);
}

TEST(RunHiddenTimeout, ArgumentsReachTheProgramAsTheyAre) {
  // Arguments go to printf without a shell, so the quotes, the semicolon and $HOME arrive
  // untouched.
  const auto out = sys::runHiddenTimeout(5s, "printf", {"[%s]", "a b", "\"q\"; rm -rf /", "-x", "$HOME"});
  EXPECT_EQ(out.output, "[a b][\"q\"; rm -rf /][-x][$HOME]");
}

TEST(TailOutput, LastFourLinesAtMost300Bytes) {
  // Blank input yields an empty string, and a trailing newline adds no empty fifth line. \r is not
  // a line separator, so "a\r" keeps its \r while the final one goes with the trailing blanks. 400
  // bytes are cut to 300 plus an ellipsis.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \n\t", ""},
      {"one", "one"},
      {"1\n2\n3\n4", "1 | 2 | 3 | 4"},
      {"1\n2\n3\n4\n5\n", "2 | 3 | 4 | 5"},
      {"a\r\nb\r\n", "a\r | b"},
      {std::string(400, 'x'), std::string(300, 'x') + "…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vpn::tailOutput(in), want) << in;
}

TEST(WaitLocalPort, SucceedsOnceThePortAnswers) {
  // Port 0 makes the system choose a free port.
  auto listener = sys::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto proc = shell("sleep 30");
  // Default options, with the engine alive the whole time: the port already answers, so the wait
  // succeeds.
  EXPECT_TRUE(vpn::waitLocalPortOrExit(listener->Port(), {}, *proc));
  ASSERT_TRUE(proc->Kill());
}

TEST(WaitLocalPort, EndsEarlyWhenTheProcessDies) {
  constexpr int kClosedPort = 1;
  auto lines = shell("for i in 1 2 3 4 5; do echo \"xray line $i\"; done; exit 1");
  const auto start = std::chrono::steady_clock::now();
  // Port 1 on the loopback address is taken to be closed. The script prints five lines and exits
  // with status 1, so the error carries the tail of the last four lines and must arrive in under 2
  // s.
  auto failed = vpn::waitLocalPortOrExit(kClosedPort, {}, *lines);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "движок завершился сразу после запуска: xray line 2 | xray line 3 | xray line 4 | xray line 5");

  // With no output, the message carries the exit text in parentheses instead of a tail.
  auto silent = shell("exit 7");
  failed = vpn::waitLocalPortOrExit(kClosedPort, {}, *silent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "движок завершился сразу после запуска (exit status 7)");
}

TEST(WaitLocalPort, GivesUpAfterTheLimit) {
  auto quiet = shell("sleep 30");
  const auto start = std::chrono::steady_clock::now();
  // A 700 ms limit with a 300 ms dial timeout: the wait must last at least the limit and end well
  // before 2 s.
  const auto failed = vpn::waitLocalPortOrExit(1, {.limit = 700ms, .dial = 300ms}, *quiet);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "движок не поднял локальный SOCKS за 700ms");
  ASSERT_TRUE(quiet->Kill());
}

// Pauses far longer than the process lives: the wait must end with the
// process, not with the pause.
TEST(WaitLocalPort, AProcessThatEndsIsReportedWithoutSleepingOutThePause) {
  // The engine exits after 0.2 s while each retry pause is 10 s, so finishing within 3 s means the
  // wait wakes on the exit rather than sleeping out the pause.
  auto brief = shell("sleep 0.2; echo 'bind: address in use'; exit 2");
  const auto start = std::chrono::steady_clock::now();
  const auto failed =
      vpn::waitLocalPortOrExit(1, {.limit = 20s, .firstRetry = 10s, .maxRetry = 10s, .dial = 300ms}, *brief);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "движок завершился сразу после запуска: bind: address in use");
}

TEST(WaitLocalPort, AStopEndsTheWaitPromptly) {
  auto quiet = shell("sleep 30");
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  // Whether the stop comes before or during the wait, the wait must end at once.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The token comes from the stopper thread's source, and a stopped wait reports its own fixed
  // message.
  const auto failed = vpn::waitLocalPortOrExit(1, {.limit = 20s, .firstRetry = 10s, .maxRetry = 10s, .dial = 300ms},
                                               *quiet, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "ожидание прервано");
  ASSERT_TRUE(quiet->Kill());
}

// The port is tried again within maxRetry of opening, however long the wait has run.
TEST(WaitLocalPort, SeesThePortSoonAfterItOpens) {
  auto quiet = shell("sleep 30");
  int port = 0;
  {
    // Binds port 0 to learn a free port, then releases it at the end of the scope so the opener
    // thread can bind it.
    auto probe = sys::TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(probe);
    port = probe->Port();
  }
  std::optional<sys::TcpListener> listener;
  std::chrono::steady_clock::time_point opened;
  // Opens the port 400 ms into the wait and records the time just after Listen returns.
  std::jthread opener([&] {
    std::this_thread::sleep_for(400ms);
    auto opening = sys::TcpListener::Listen("127.0.0.1", port);
    opened = std::chrono::steady_clock::now();
    if (opening) listener.emplace(std::move(*opening));
  });
  // Retry pauses start at 1 ms and never exceed 16 ms, so the port must be seen within 100 ms of
  // opening.
  const auto ready = vpn::waitLocalPortOrExit(port, {.limit = 5s, .firstRetry = 1ms, .maxRetry = 16ms}, *quiet);
  const auto seen = std::chrono::steady_clock::now();
  // Joined before listener and opened, which the thread writes, are read.
  opener.join();
  ASSERT_TRUE(listener) << "port " << port << " was taken meanwhile";
  EXPECT_TRUE(ready) << ready.error().Message();
  EXPECT_LT(seen - opened, 100ms);
  ASSERT_TRUE(quiet->Kill());
}

}  // namespace
