// Linux: DNS with systemd-resolved when it runs and the resolver file sends
// lookups to it; otherwise by replacing /etc/resolv.conf and giving it back later.
// A plain file is rewritten in place (it may be a bind mount, which a
// rename would fail on); a symbolic link (resolvconf, NetworkManager, the
// resolved stub) is replaced by our file and put back afterwards, its
// target never touched.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/format.h"
#include "base/strings.h"
#include "sys/fs.h"
#include "vpn/routing.h"

namespace vpn::platform {
namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
constexpr std::size_t kResolvConfLimit = 64 * 1024;
// The first line of every resolver file we write.
constexpr std::string_view kMarker = "# TAVRO VPN: DNS через туннель";

sys::CommandResult resolvectl(const std::vector<std::string>& args) {
  return sys::runHiddenTimeout(kCommandTimeout, "resolvectl", args);
}

bool resolvedRuns() { return ::access(kResolvedSocket, F_OK) == 0; }

// True when the file names resolved's local stub listeners and nothing
// else: then every lookup goes through resolved. (Its list of upstream
// servers, /run/systemd/resolve/resolv.conf, would send lookups past it.)
bool onlyStubNameservers(std::string_view content) {
  bool any = false;
  for (std::string_view line : base::Split(content, "\n")) {
    line = base::TrimSpace(line);
    if (!line.starts_with("nameserver")) continue;
    line = base::TrimSpace(line.substr(std::string_view("nameserver").size()));
    if (line != "127.0.0.53" && line != "127.0.0.54") return false;
    any = true;
  }
  return any;
}

bool carriesMarker(std::string_view content) {
  for (const std::string_view line : base::Split(content, "\n")) {
    if (base::TrimSpace(line) == kMarker) return true;
  }
  return false;
}

// Writes the resolver file in place, never through a link.
sys::CommandResult writeResolvConf(const std::string& content, sys::Access access) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (access == sys::Access::Append ? O_APPEND : O_CREAT | O_TRUNC);
  const int fd = ::open(kResolvConf, flags, 0644);
  if (fd < 0) return {{}, sys::ErrnoError("open", kResolvConf, errno)};
  sys::File file(fd);
  if (auto written = file.Write(content); !written) return {{}, written.error()};
  return {};
}

sys::CommandResult fromResult(const base::Result<>& done) {
  if (!done) return {{}, done.error()};
  return {};
}

}  // namespace

base::Result<DNSPlan> planDNS() {
  struct stat st {};
  if (::lstat(kResolvConf, &st) != 0) {
    if (errno != ENOENT) return base::Fail(sys::ErrnoError("stat", kResolvConf, errno));
    // No file: an empty one means the same to the resolver.
    return DNSPlan{.backup = JournalEntry{.kind = JournalEntry::Kind::ResolverFile}};
  }
  std::optional<std::string> link;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(kResolvConf, target, sizeof target);
    if (n < 0) return base::Fail(sys::ErrnoError("readlink", kResolvConf, errno));
    link.emplace(target, static_cast<std::size_t>(n));
  }
  // What the resolver reads; through a link that dangles, nothing.
  const int fd = ::open(kResolvConf, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && !(link && errno == ENOENT)) return base::Fail(sys::ErrnoError("open", kResolvConf, errno));
  std::string content;
  if (fd >= 0) {
    auto read = sys::File(fd).ReadAll(kResolvConfLimit);
    if (!read) return base::Fail(read.error());
    content = std::move(*read);
  }

  if (resolvedRuns() && onlyStubNameservers(content)) return DNSPlan{.resolved = true};
  if (link) return DNSPlan{.backup = JournalEntry{.kind = JournalEntry::Kind::ResolverLink, .saved = *link}};
  if (carriesMarker(content)) return DNSPlan{.leftover = true};
  return DNSPlan{.backup = JournalEntry{.kind = JournalEntry::Kind::ResolverFile, .saved = std::move(content)}};
}

sys::CommandResult setPrimaryDNS(const std::string& iface, std::string_view primary, const DNSPlan& plan) {
  if (plan.resolved) {
    // Per link, with the catch-all routing domain so that every query uses it.
    sys::CommandResult servers = resolvectl({"dns", iface, std::string(primary)});
    if (servers.error) return servers;
    return resolvectl({"domain", iface, "~."});
  }
  const std::string content = base::Sprintf("%s\nnameserver %s\n", kMarker, primary);
  struct stat st {};
  if (::lstat(kResolvConf, &st) == 0 && S_ISLNK(st.st_mode)) {
    return fromResult(sys::ReplaceFile(kResolvConf, content, 0644));
  }
  return writeResolvConf(content, sys::Access::Rewrite);
}

sys::CommandResult addSecondaryDNS(const std::string& iface, std::string_view primary, std::string_view secondary,
                                   const DNSPlan& plan) {
  if (plan.resolved) return resolvectl({"dns", iface, std::string(primary), std::string(secondary)});
  return writeResolvConf(base::Sprintf("nameserver %s\n", secondary), sys::Access::Append);
}

sys::CommandResult restoreDNS(const JournalEntry& backup) {
  if (backup.kind == JournalEntry::Kind::ResolverLink) {
    return fromResult(sys::ReplaceWithSymlink(kResolvConf, backup.saved));
  }
  return writeResolvConf(backup.saved, sys::Access::Rewrite);
}

}  // namespace vpn::platform
