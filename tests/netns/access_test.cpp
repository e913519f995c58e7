// Who may steer the tunnel: the service's request handling on a real socket,
// asked by real clients running as other users, and the logind record read
// by libsystemd from files laid out as logind writes them.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_dir.h"
#include "harness.h"
#include "ipc/client.h"
#include "service/service.h"
#include "service/sessions.h"
#include "support/privileged.h"

namespace {

using namespace std::chrono_literals;

// Test uids need no account on the machine. kNobody, (uid_t)-1, is used as "no one is present" and
// matches no caller used here.
constexpr uid_t kUser = 4242;
constexpr uid_t kOtherUser = 4243;
constexpr uid_t kNobody = static_cast<uid_t>(-1);

// Runs fn in a child process as uid (root when uid is 0) and returns what it
// wrote; the child's failures come back as text starting with '!'.
std::string inChild(uid_t uid, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "!pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Groups and gid are set before setresuid because once the uid is no longer root the process
    // may not change them. Any failure is reported as text, and fn never runs.
    if (uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      out = "!could not become the user";
    } else {
      out = fn();
    }
    // write may take only part of the string, so it loops. On an error it stops, and the parent
    // gets a shortened text.
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end above, so read returns 0 once the child exits and the loop
  // collects the whole output.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal is a failure. The exit code is not examined, since the child always
  // calls _exit(0).
  if (!WIFEXITED(status)) return "!the child died";
  return out;
}

// The login manager's record as the test sets it.
class ScriptedSessions final : public service::SessionSource {
 public:
  // Both fields are atomic because the serving thread reads them while the test thread sets them.
  bool Available() const override { return available.load(); }
  // Only the single uid stored in present counts as at the computer.
  bool HasActiveLocalSession(uid_t uid) const override { return uid == present.load(); }

  std::atomic<bool> available{true};
  std::atomic<uid_t> present{kNobody};
};

// The service's host with its request handling on a real socket, served one
// connection at a time.
class ServedHost {
 public:
  ServedHost() {
    // 0711 on the temp dir lets the unprivileged child clients reach the socket by path without
    // listing the directory. The socket itself is made 0666 below so any uid can connect.
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    host_.logDir = dir_ / "logs";
    std::filesystem::create_directories(host_.logDir);
    // The logging flag starts as "1". ARefusedRequestChangesNothing checks that a refused
    // set_logging leaves it so.
    testing_support::WriteFile(host_.logDir + "/enabled", "1");
    host_.log = applog::New(host_.logDir, "service");
    host_.controller = std::make_unique<vpn::Controller>(engine_.Path(), host_.log.get());
    // The update watcher is given a source that always returns nullopt, so no update is ever
    // reported.
    host_.watcher = std::make_unique<service::updateWatcher>(host_.log.get(), [] { return std::nullopt; });
    auto sessions = std::make_unique<ScriptedSessions>();
    // A raw pointer is kept before ownership moves into host_, so tests can script the sessions.
    // It stays valid while host_ lives.
    sessions_ = sessions.get();
    host_.sessions = std::move(sessions);
    auto listener = sys::UnixListener::Listen(socket(), 0666);
    if (!listener) throw std::runtime_error(listener.error().Message());
    listener_.emplace(std::move(*listener));
    // Connections are served one at a time on this thread. The loop ends when Accept fails, which
    // the destructor brings about. A connection whose peer uid cannot be read is dropped
    // unanswered.
    serving_ = std::jthread([this] {
      for (;;) {
        const auto conn = listener_->Accept();
        if (!conn) return;
        const auto caller = conn->PeerUID();
        if (caller) service::handleConn(*conn, *caller, host_);
      }
    });
  }
  ~ServedHost() {
    // Closing first makes the blocked Accept fail so the serving loop returns. join then waits for
    // the thread before the members it uses are destroyed.
    listener_->Close();
    serving_.join();
  }

  // One exchange by a client running as uid.
  ipc::Response Ask(uid_t uid, const ipc::Request& request) const {
    const std::string path = socket();
    // The client runs in a forked child as uid, and the response crosses back encoded as text.
    // Capturing by reference is fine because inChild waits for the child.
    const std::string out = inChild(uid, [&] {
      const auto answer = ipc::Client({}, path).call(10s, request);
      // The leading '!' follows inChild's convention for failures, so the parent tells them apart
      // from an encoded response.
      if (!answer.value) return "!" + (answer.error ? answer.error->Message() : std::string("no answer"));
      return ipc::EncodeResponse(*answer.value);
    });
    // Any failure becomes a test failure and a default-constructed Response, so the caller's own
    // checks then fail too.
    if (out.starts_with("!")) {
      ADD_FAILURE() << request.method << " as " << uid << ": " << out.substr(1);
      return {};
    }
    auto response = ipc::DecodeResponse(out);
    if (!response) ADD_FAILURE() << out;
    return response ? *response : ipc::Response{};
  }

  ScriptedSessions& Sessions() const { return *sessions_; }
  const std::string& LogDir() const { return host_.logDir; }
  std::string Log() const { return testing_support::ReadFile(host_.logDir + "/service.log"); }
  const netns::EngineDir& Engine() const { return engine_; }

 private:
  std::string socket() const { return dir_ / "svc.sock"; }

  // Declared first, so it exists before the constructor body uses it and is removed only after
  // host_, engine_ and the listener are gone.
  testing_support::TempDir dir_;
  netns::EngineDir engine_;
  service::Host host_;
  ScriptedSessions* sessions_ = nullptr;
  std::optional<sys::UnixListener> listener_;
  std::jthread serving_;
};

// NotRefused covers methods that may fail in the test namespace. They must not fail with the
// access error, and no refusal may be logged.
enum class Expect { Refused, Answered, NotRefused /* answered, perhaps with the method's own error */ };

// One access case: who asks, whether logind's record exists, who is at the computer, the request,
// and the expected outcome.
struct Asked {
  const char* name;
  uid_t caller;
  bool recordKept;  // logind runs
  uid_t present;    // the user with an active session at the computer
  ipc::Request request;
  Expect expect;
};

// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const Asked& c, std::ostream* os) { *os << c.name; }

class WhoMaySteer : public testing::TestWithParam<Asked> {};

// Each case gets a fresh ServedHost, and the scripted logind state is set before the request is
// sent.
TEST_P(WhoMaySteer, OnlyRootAndUsersAtTheComputerChangeTheTunnel) {
  TAVRO_REQUIRE_NETNS();
  const Asked& c = GetParam();
  ServedHost served;
  served.Sessions().available = c.recordKept;
  served.Sessions().present = c.present;

  const ipc::Response response = served.Ask(c.caller, c.request);
  switch (c.expect) {
    case Expect::Refused:
      EXPECT_FALSE(response.OK);
      EXPECT_EQ(response.Error, service::kNotLocalUser);
      EXPECT_FALSE(response.Status.has_value());
      // The refusal must appear in the service log with the method and the caller's uid in exactly
      // this wording.
      EXPECT_NE(served.Log().find("отказано: " + c.request.method + " от uid " + std::to_string(c.caller)),
                std::string::npos)
          << served.Log();
      break;
    case Expect::Answered: EXPECT_TRUE(response.OK) << response.Error; break;
    case Expect::NotRefused:
      EXPECT_NE(response.Error, service::kNotLocalUser);
      EXPECT_EQ(served.Log().find("отказано"), std::string::npos) << served.Log();
      break;
  }
}

ipc::Request req(const char* method) { return {.method = method}; }

// Reads such as ping, status and update_info are answered for anyone. Every write, and even the
// unknown method "reboot", is refused to an away user, so access is decided before the method is
// looked up. Without a logind record, a user is allowed.
INSTANTIATE_TEST_SUITE_P(
    Requests, WhoMaySteer,
    testing::Values(
        // A local user away from the computer (an ssh login, a system account) only reads.
        Asked{"away_connect",
              kUser,
              true,
              kNobody,
              {.method = "connect",
               .VlessRaw = "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?type=tcp#S",
               .ServerName = "S"},
              Expect::Refused},
        Asked{"away_disconnect", kUser, true, kNobody, req("disconnect"), Expect::Refused},
        Asked{"away_kill_switch",
              kUser,
              true,
              kNobody,
              {.method = "set_kill_switch", .KillSwitchEnabled = true},
              Expect::Refused},
        Asked{
            "away_ad_block", kUser, true, kNobody, {.method = "set_ad_block", .AdBlockEnabled = true}, Expect::Refused},
        Asked{
            "away_logging", kUser, true, kNobody, {.method = "set_logging", .LoggingEnabled = false}, Expect::Refused},
        Asked{"away_unknown_method", kUser, true, kNobody, req("reboot"), Expect::Refused},
        Asked{"another_user_is_present", kUser, true, kOtherUser, req("disconnect"), Expect::Refused},
        Asked{"away_ping", kUser, true, kNobody, req("ping"), Expect::Answered},
        Asked{"away_status", kUser, true, kNobody, req("status"), Expect::Answered},
        Asked{"away_update_info", kUser, true, kNobody, req("update_info"), Expect::Answered},
        Asked{"away_check_internet", kUser, true, kNobody, req("check_internet"), Expect::NotRefused},
        Asked{"away_speed_test", kUser, true, kNobody, req("speed_test"), Expect::NotRefused},
        // At the computer, or on a machine without logind, a user steers as before.
        Asked{"present_disconnect", kUser, true, kUser, req("disconnect"), Expect::Answered},
        Asked{"present_kill_switch",
              kUser,
              true,
              kUser,
              {.method = "set_kill_switch", .KillSwitchEnabled = true},
              Expect::Answered},
        Asked{"no_record_disconnect", kUser, false, kNobody, req("disconnect"), Expect::Answered},
        Asked{"no_record_ad_block", kUser, false, kNobody, req("set_ad_block"), Expect::Answered},
        // Root always.
        Asked{"root_disconnect", 0, true, kNobody, req("disconnect"), Expect::Answered},
        Asked{"root_kill_switch",
              0,
              true,
              kNobody,
              {.method = "set_kill_switch", .KillSwitchEnabled = true},
              Expect::Answered}),
    [](const auto& param) { return std::string(param.param.name); });

// Root first turns ad blocking on. The same user's status afterwards shows that none of the three
// refused writes took effect: the kill switch is off, ad blocking is on, no kill switch state file
// exists and logging stays "1".
TEST(WhoMaySteerState, ARefusedRequestChangesNothing) {
  TAVRO_REQUIRE_NETNS();
  ServedHost served;
  ASSERT_TRUE(served.Ask(0, {.method = "set_ad_block", .AdBlockEnabled = true}).OK);

  EXPECT_EQ(served.Ask(kUser, {.method = "set_kill_switch", .KillSwitchEnabled = true}).Error, service::kNotLocalUser);
  EXPECT_EQ(served.Ask(kUser, {.method = "set_ad_block", .AdBlockEnabled = false}).Error, service::kNotLocalUser);
  EXPECT_EQ(served.Ask(kUser, {.method = "set_logging", .LoggingEnabled = false}).Error, service::kNotLocalUser);

  const ipc::Response status = served.Ask(kUser, req("status"));
  ASSERT_TRUE(status.Status.has_value());
  EXPECT_FALSE(status.Status->KillSwitchEnabled);
  EXPECT_TRUE(status.Status->AdBlockEnabled);
  EXPECT_FALSE(testing_support::Exists(served.Engine() / "killswitch.state"));
  EXPECT_EQ(testing_support::ReadFile(served.LogDir() + "/enabled"), "1");
}

// logind's record for one case: files under /run/systemd.
struct Record {
  const char* name;
  bool booted;  // systemd is the init system
  bool seats;   // logind keeps its seats directory
  // Paths relative to /run/systemd paired with the file contents to write there.
  std::vector<std::pair<std::string, std::string>> files;
  bool wantAvailable;
  bool wantPresent;  // kUser counts as at the computer
};

void PrintTo(const Record& c, std::ostream* os) { *os << c.name; }

// A user file listing active and all session ids, space-separated as in "5 3".
std::string user(const std::string& active, const std::string& all) {
  return "NAME=u\nSTATE=active\nSESSIONS=" + all + "\nACTIVE_SESSIONS=" + active + "\nONLINE_SESSIONS=" + all + "\n";
}

// A session of kUser; fields of a graphical login on seat0 unless overridden.
std::string session(const std::string& extra) {
  // extra comes after the defaults, so an override such as STATE=closing works only if the reader
  // keeps the last value of a repeated key.
  return "UID=4242\nUSER=u\nSTATE=active\nACTIVE=1\nREMOTE=0\nTYPE=wayland\nCLASS=user\nSEAT=seat0\nVTNR=2\n" + extra;
}

const std::string kUserFile = "users/" + std::to_string(kUser);

class LoginRecord : public testing::TestWithParam<Record> {};

TEST_P(LoginRecord, OnlyAForegroundSessionOnASeatCounts) {
  TAVRO_REQUIRE_NETNS();
  const Record& c = GetParam();
  // A root child gets a private mount namespace with a tmpfs on /run, so the host's real logind
  // files are hidden and stay untouched. MS_PRIVATE comes first so the tmpfs mount does not spread
  // back to the parent.
  const std::string out = inChild(0, [&]() -> std::string {
    // A private /run in a mount namespace of the child's own.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      return "!private /run";
    }
    std::filesystem::create_directories("/run/systemd/users");
    std::filesystem::create_directories("/run/systemd/sessions");
    // The presence of /run/systemd/system is what libsystemd's sd_booted checks to decide that
    // systemd is the init system.
    if (c.booted) std::filesystem::create_directories("/run/systemd/system");
    if (c.seats) {
      std::filesystem::create_directories("/run/systemd/seats");
      testing_support::WriteFile("/run/systemd/seats/seat0", "IS_SEAT0=1\nCAN_MULTI_SESSION=1\n");
    }
    for (const auto& [path, content] : c.files) testing_support::WriteFile("/run/systemd/" + path, content);
    const auto source = service::LoginSessions();
    // Three characters come back: availability, kUser present, kOtherUser present, e.g. "AP-" for
    // a graphical login on seat0.
    return std::string(source->Available() ? "A" : "-") + (source->HasActiveLocalSession(kUser) ? "P" : "-") +
           (source->HasActiveLocalSession(kOtherUser) ? "P" : "-");
  });
  ASSERT_FALSE(out.starts_with("!")) << out;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0] == 'A', c.wantAvailable);
  EXPECT_EQ(out[1] == 'P', c.wantPresent);
  EXPECT_EQ(out[2], '-') << "a user without any record";
}

// A user counts only with an active, non-remote, user-class session on a seat. One such session
// among others is enough, as in ssh_and_at_the_seat. Without the booted marker or the seats
// directory, there is no record at all.
INSTANTIATE_TEST_SUITE_P(
    Sessions, LoginRecord,
    testing::Values(
        Record{
            "graphical_on_seat0", true, true, {{kUserFile, user("3", "3")}, {"sessions/3", session("")}}, true, true},
        Record{"text_console",
               true,
               true,
               {{kUserFile, user("3", "3")}, {"sessions/3", session("TYPE=tty\nTTY=tty2\n")}},
               true,
               true},
        Record{"ssh",
               true,
               true,
               {{kUserFile, user("5", "5")},
                {"sessions/5",
                 "UID=4242\nSTATE=active\nACTIVE=1\nREMOTE=1\nREMOTE_HOST=198.51.100.4\nTYPE=tty\n"
                 "CLASS=user\nSERVICE=sshd\n"}},
               true,
               false},
        Record{"no_seat_not_remote",  // su -l, a cron job: no seat, no remote host
               true,
               true,
               {{kUserFile, user("6", "6")},
                {"sessions/6", "UID=4242\nSTATE=active\nACTIVE=1\nREMOTE=0\nTYPE=unspecified\nCLASS=user\n"}},
               true,
               false},
        Record{"remote_display_on_a_seat",
               true,
               true,
               {{kUserFile, user("3", "3")}, {"sessions/3", session("REMOTE=1\nREMOTE_HOST=198.51.100.4\n")}},
               true,
               false},
        Record{"greeter",
               true,
               true,
               {{kUserFile, user("3", "3")}, {"sessions/3", session("CLASS=greeter\n")}},
               true,
               false},
        Record{"switched_away_on_the_seat",
               true,
               true,
               {{kUserFile, user("", "3")}, {"sessions/3", session("STATE=online\nACTIVE=0\n")}},
               true,
               false},
        Record{"logging_out",
               true,
               true,
               {{kUserFile, user("3", "3")}, {"sessions/3", session("STATE=closing\n")}},
               true,
               false},
        Record{"ssh_and_at_the_seat",
               true,
               true,
               {{kUserFile, user("5 3", "5 3")},
                {"sessions/5",
                 "UID=4242\nSTATE=active\nACTIVE=1\nREMOTE=1\nREMOTE_HOST=198.51.100.4\nTYPE=tty\n"
                 "CLASS=user\n"},
                {"sessions/3", session("")}},
               true,
               true},
        Record{"no_record_of_the_user", true, true, {}, true, false},
        // A seats directory left in an image that did not boot systemd is no record.
        Record{"not_booted_with_systemd", false, true, {}, false, false},
        Record{"booted_without_logind", true, false, {}, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
