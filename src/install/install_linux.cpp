// systemd: the unit file in /etc/systemd/system ($TAVRO_SYSTEMD_UNIT_DIR in
// tests), managed with systemctl; elevation with pkexec.

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "install/dirs.h"
#include "install/install.h"
#include "install/trust.h"
#include "sys/command.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace install {
namespace {

using namespace std::chrono_literals;

// Longer than a stop's wait for the service, so systemctl is not cut off while a stop is still
// under way.
constexpr auto kSystemctlTimeout = 30s;  // a stop waits up to 20 s for the service

std::string unitDir() {
  if (std::string dir = sys::GetEnv("TAVRO_SYSTEMD_UNIT_DIR"); !dir.empty()) return dir;
  return "/etc/systemd/system";
}

std::string unitName() { return serviceName() + ".service"; }
std::string unitPath() { return sys::Join(unitDir(), unitName()); }

base::Result<std::string> exePath() {
  char buf[4096];
  // readlink writes no terminator; the returned length bounds the string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail("не удалось определить путь к программе");
  return std::string(buf, static_cast<std::size_t>(n));
}

base::Result<> systemctl(const std::vector<std::string>& args) {
  const sys::CommandResult run = sys::runHiddenTimeout(kSystemctlTimeout, "systemctl", args);
  if (!run.error) return {};
  // Only the first argument names the step in the message, e.g. "systemctl enable: …".
  return base::Fail(base::Errorf("systemctl %s: %s", args.front(), sys::stepDetail(run)));
}

base::Result<> requireSystemd() {
  // Tests point the unit directory elsewhere and bring their own systemctl.
  if (sd_booted() > 0 || !sys::GetEnv("TAVRO_SYSTEMD_UNIT_DIR").empty()) return {};
  return base::Fail("служба ставится через systemd, а он в этой системе не запущен");
}

}  // namespace

base::Result<std::string> unitFile(const std::string& exe) {
  // systemd reads "%" as a specifier and cannot quote a quote or a line end.
  if (exe.find_first_of("\"\\\n") != std::string::npos) {
    return base::Fail(base::Errorf("путь к программе нельзя записать в unit-файл: %q", exe));
  }
  std::string escaped;
  // Doubles each "%" so that systemd does not expand it: "/opt/a%b/tavro" becomes
  // "/opt/a%%b/tavro".
  for (const char c : exe) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  const std::string channel = ChannelDirName();
  // The release channel lists only "tavro". The beta channel lists both "tavro", where the sockets
  // are, and its own directory.
  const std::string runtimeDirectories = channel == "tavro" ? channel : "tavro " + channel;
  return base::Sprintf(
      "[Unit]\n"
      "Description=TAVRO VPN\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=\"%s\" -service\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "# The stop signal goes to the service alone, which stops the engines on its\n"
      "# way out (they would read as a lost tunnel otherwise); the final SIGKILL\n"
      "# reaches whatever is left.\n"
      "KillMode=mixed\n"
      "# /run/tavro: the sockets of every channel; /run/<channel>: the engine's\n"
      "# generated configuration. Kept when this unit stops: another channel's\n"
      "# service may be listening there.\n"
      "RuntimeDirectory=%s\n"
      "RuntimeDirectoryMode=0755\n"
      "RuntimeDirectoryPreserve=yes\n"
      "# /var/lib/<channel>: the settings and the journal of changes to undo.\n"
      "StateDirectory=%s\n"
      "StateDirectoryMode=0700\n"
      "# The engines carry every connection of the machine.\n"
      "LimitNOFILE=65536\n"
      "# The tunnel needs the TUN device, routes and rules, the resolver file and\n"
      "# the engines; nothing else.\n"
      "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_DAC_OVERRIDE CAP_FOWNER CAP_KILL\n"
      "NoNewPrivileges=yes\n"
      "# /usr and /boot read-only; /etc stays writable for the resolver file.\n"
      "ProtectSystem=true\n"
      "# Read-only rather than hidden: a program root owns may lie under /root.\n"
      "ProtectHome=read-only\n"
      "PrivateTmp=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "SystemCallArchitectures=native\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      escaped, runtimeDirectories, ChannelDirName());
}

base::Result<> RunElevated(const std::string& args) {
  const auto exe = exePath();
  if (!exe) return base::Fail(exe.error());
  std::vector<std::string> argv{*exe};
  // Arguments are split on spaces, so one argument cannot contain a space. Empty words from
  // repeated spaces are skipped.
  for (const std::string_view word : base::Split(base::TrimSpace(args), " ")) {
    if (!word.empty()) argv.emplace_back(word);
  }
  const auto slash = exe->find_last_of('/');
  auto proc = sys::Process::Start(
      {.program = "pkexec", .args = argv, .workDir = slash == std::string::npos ? "." : exe->substr(0, slash)});
  if (!proc) return base::Fail(proc.error());
  (*proc)->Wait();
  // pkexec ends with 126 when the user declined or was not allowed, 127 when
  // it could not ask; any other code is the elevated program's own.
  const std::string exit = (*proc)->ExitText();
  const std::string said(base::TrimSpace((*proc)->Output()));
  // Exit texts are compared as the strings Process gives. Whatever pkexec or the program printed
  // becomes the message when there is any.
  if (exit == "exit status 126" || exit == "exit status 127") {
    return base::Fail(said.empty() ? "в повышении прав отказано" : said);
  }
  if (exit != "exit status 0") {
    // Marked ProgramFailed, so callers can tell the program's own failure from refused elevation.
    return base::Fail(
        base::Error(said.empty() ? base::Sprintf("%s %s: %s", *exe, args, exit) : said).With(ProgramFailed{}));
  }
  return {};
}

// Installed means a regular unit file exists; whether systemd has it loaded or running is not
// checked.
bool IsInstalled() { return sys::RegularFileSize(unitPath()).has_value(); }

base::Result<> Install() {
  const auto exe = exePath();
  if (!exe) return base::Fail(exe.error());
  return Install(*exe, "/");
}

base::Result<> Install(const std::string& exe, const std::string& top) {
  // Order: systemd present, program trusted, older registration removed, unit written,
  // daemon-reload so systemd reads the new file, enable, start. A failure after the write leaves
  // the unit file in place.
  if (auto systemd = requireSystemd(); !systemd) return systemd;
  if (auto trusted = CheckProgramTrusted(exe, top); !trusted) {
    return base::Fail(base::Errorf(
        "служба не установлена: %w — установите TAVRO из пакета или в /opt (владелец root, без записи для других)",
        trusted.error()));
  }
  // Removing the older registration may fail; that failure is ignored and the unit file is
  // rewritten anyway.
  if (IsInstalled()) (void)Uninstall();

  const auto unit = unitFile(exe);
  if (!unit) return base::Fail(unit.error());
  auto file = sys::OpenFile(unitPath(), {.access = sys::Access::Rewrite, .mode = 0644});
  if (!file) return base::Fail(file.error());
  if (auto written = file->Write(*unit); !written) return written;
  if (auto reloaded = systemctl({"daemon-reload"}); !reloaded) return reloaded;
  if (auto enabled = systemctl({"enable", unitName()}); !enabled) return enabled;
  return systemctl({"start", unitName()});
}

base::Result<> Uninstall() {
  if (auto systemd = requireSystemd(); !systemd) return systemd;
  if (!IsInstalled()) return base::Fail(base::Errorf("служба %s не установлена", serviceName()));
  (void)systemctl({"stop", unitName()});  // waits until it has stopped
  (void)systemctl({"disable", unitName()});
  if (auto removed = sys::RemoveFile(unitPath()); !removed) return removed;
  return systemctl({"daemon-reload"});
}

base::Result<> Restart() {
  if (auto systemd = requireSystemd(); !systemd) return systemd;
  if (!IsInstalled()) return base::Fail(base::Errorf("служба %s не установлена", serviceName()));
  // A stop followed by a start, each failure wrapped in its own message; a failed stop means no
  // start is tried.
  if (auto stopped = systemctl({"stop", unitName()}); !stopped) {
    return base::Fail(base::Errorf("не удалось остановить службу: %w", stopped.error()));
  }
  if (auto started = systemctl({"start", unitName()}); !started) {
    return base::Fail(base::Errorf("не удалось запустить службу: %w", started.error()));
  }
  return {};
}

}  // namespace install
