/*
 * Tests vpn::waitForAdapter, which waits for a named network interface while a given process runs.
 * The wait ends on the first of four events: the interface appearing, the process ending, the time
 * limit passing, or a stop request. Each case starts the engine directory's fake tun2socks or a
 * plain sleep, times the wait, and checks whether the interface exists afterwards. The descriptors
 * counted under /proc/self/fd before and after show that the wait itself leaves none open.
 */
#include "vpn/adapter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string_view>
#include <thread>

#include "engine_dir.h"
#include "harness.h"
#include "support/privileged.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using netns::EngineDir;
using vpn::AdapterWait;

// Maps results to names so that a mismatch prints a readable value instead of a number.
const char* name(AdapterWait w) {
  switch (w) {
    case AdapterWait::Appeared: return "Appeared";
    case AdapterWait::ProcessEnded: return "ProcessEnded";
    case AdapterWait::TimedOut: return "TimedOut";
    case AdapterWait::Stopped: return "Stopped";
  }
  return "?";
}

// This process's open descriptors, without the pipe and pidfd that each
// running child's reaper holds, so that the count can be taken while the
// child still runs.
int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    // Skips the "." and ".." entries and the descriptor opendir itself holds. An entry that closes
    // before readlink is skipped too.
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
    // One byte is kept spare so the zero-filled buffer stays terminated after readlink.
    char target[256] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) < 0) continue;
    const std::string_view what(target);
    if (!what.starts_with("pipe:") && what != "anon_inode:[pidfd]") ++count;
  }
  closedir(dir);
  return count;
}

std::shared_ptr<sys::Process> start(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workDir = {}) {
  auto proc = sys::Process::Start({.program = program, .args = args, .workDir = workDir});
  // A failed start throws, which ends the test with the error message.
  if (!proc) throw std::runtime_error(proc.error().Message());
  return *proc;
}

// The fake tun2socks making a TUN device of the given name.
std::shared_ptr<sys::Process> tun2socks(const EngineDir& engine, const std::string& device) {
  return start(engine / "tun2socks", {"-device", "tun://" + device, "-proxy", "socks5://u:p@127.0.0.1:1"},
               engine.Path());
}

// Kills and then waits, so no child stays unreaped between cases.
void end(sys::Process& proc) {
  (void)proc.Kill();
  proc.Wait();
}

struct Case {
  const char* name;
  const char* tunMode;  // the fake's mode; null: `sleep 5` instead of the fake
  const char* device;   // what the fake makes
  std::chrono::milliseconds limit;
  AdapterWait want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AdapterWaitCase : public testing::TestWithParam<Case> {};

TEST_P(AdapterWaitCase, EndsOnTheFirstEventWithNoDescriptorLeft) {
  TAVRO_REQUIRE_NETNS();
  const Case& c = GetParam();
  EngineDir engine;
  if (c.tunMode != nullptr) engine.Tun2socksMode(c.tunMode);
  // The count is taken before the process starts and again right after the wait, while the process
  // still runs, so only descriptors from the wait itself would differ.
  const int before = openDescriptors();

  const auto proc = c.tunMode != nullptr ? tun2socks(engine, c.device) : start("sleep", {"5"});
  const auto started = Clock::now();
  const AdapterWait got = vpn::waitForAdapter("tavro0", c.limit, *proc, {});
  const auto took = Clock::now() - started;
  EXPECT_EQ(openDescriptors(), before);
  const bool present = netns::HasLink("tavro0");
  end(*proc);

  EXPECT_EQ(name(got), name(c.want));
  // A timeout must land between the limit and one second past it. Any other result must come in
  // under a fifth of the limit, e.g. under 1 s for 5 s.
  if (c.want == AdapterWait::TimedOut) {
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + 1s);
  } else {
    EXPECT_LT(took, c.limit / 5) << "an event, not the limit, ended the wait";
  }
  EXPECT_EQ(present, c.want == AdapterWait::Appeared);
}

// another_interface_appears has the fake make other0, so tavro0 never comes and the 700 ms limit
// ends the wait. nothing_is_made runs sleep instead.
INSTANTIATE_TEST_SUITE_P(Cases, AdapterWaitCase,
                         testing::Values(Case{"appears", "", "tavro0", 5s, AdapterWait::Appeared},
                                         Case{"tun2socks_fails", "fail", "tavro0", 5s, AdapterWait::ProcessEnded},
                                         Case{"another_interface_appears", "", "other0", 700ms, AdapterWait::TimedOut},
                                         Case{"nothing_is_made", nullptr, "", 700ms, AdapterWait::TimedOut}),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// The interface may be there before the wait starts; a process that has
// already ended takes its adapter with it, so that counts first.
TEST(AdapterWait, AnInterfaceAlreadyThere) {
  TAVRO_REQUIRE_NETNS();
  netns::Run({"ip", "tuntap", "add", "dev", "tavro0", "mode", "tun"});
  const auto running = start("sleep", {"5"});
  const auto ended = start("true", {});
  ended->Wait();

  const auto started = Clock::now();
  EXPECT_EQ(name(vpn::waitForAdapter("tavro0", 5s, *running, {})), name(AdapterWait::Appeared));
  EXPECT_EQ(name(vpn::waitForAdapter("tavro0", 5s, *ended, {})), name(AdapterWait::ProcessEnded));
  // Both calls together finish within a second, so neither waited for its limit.
  EXPECT_LT(Clock::now() - started, 1s);
  end(*running);
  netns::Run({"ip", "link", "del", "tavro0"});
}

TEST(AdapterWait, AStopEndsItPromptly) {
  TAVRO_REQUIRE_NETNS();
  const int before = openDescriptors();
  const auto proc = start("sleep", {"5"});
  std::stop_source stop;
  const auto started = Clock::now();
  // Whether the stop comes before or during the wait, the wait ends at once.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The limit is 10 s, yet the stop must end the wait within 2 s.
  const AdapterWait got = vpn::waitForAdapter("tavro0", 10s, *proc, stop.get_token());
  EXPECT_EQ(name(got), name(AdapterWait::Stopped));
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(openDescriptors(), before);
  stopper.join();
  end(*proc);
}

}  // namespace
