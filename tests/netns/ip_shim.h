#pragma once

// An `ip` placed first on PATH: it records every command line and can be
// told to fail the commands that contain a given run of arguments; all
// others go to the real program.

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace netns {

class IpShim {
 public:
  explicit IpShim(const testing_support::TempDir& dir)
      : log_(dir / "ip.log"),
        path_("PATH", dir.Path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")),
        logVar_("TAVRO_IP_LOG", log_),
        failVar_("TAVRO_IP_FAIL", std::nullopt) {
    // Batches (ip -batch -) are taken apart so that each line is recorded
    // and can fail on its own, as ip itself would do.
    testing_support::WriteFile(
        dir / "ip",
        "#!/bin/sh\n"
        "REAL=" +
            realIp() +
            "\n"
            "record() { for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$TAVRO_IP_LOG\"; done; "
            "echo '--end--' >> \"$TAVRO_IP_LOG\"; }\n"
            "injected() {\n"
            "  [ -n \"$TAVRO_IP_FAIL\" ] || return 1\n"
            "  case \" $* \" in *\" $TAVRO_IP_FAIL \"*) echo 'RTNETLINK answers: injected failure' >&2; return 0;; "
            "esac\n"
            "  return 1\n"
            "}\n"
            "opts=; batch=; force=\n"
            "for a in \"$@\"; do\n"
            "  case \"$a\" in -batch) batch=1;; -force) force=1;; -) ;; *) opts=\"$opts $a\";; esac\n"
            "done\n"
            "if [ -z \"$batch\" ]; then record \"$@\"; injected \"$@\" && exit 2; exec $REAL \"$@\"; fi\n"
            "tmp=$(mktemp); cat > \"$tmp\"; status=0\n"
            "while read -r line; do\n"
            "  record $opts $line\n"
            "  if injected $opts $line || ! $REAL $opts $line; then status=1; [ -n \"$force\" ] || break; fi\n"
            "done < \"$tmp\"\n"
            "rm -f \"$tmp\"; exit $status\n");
    chmod((dir / "ip").c_str(), 0755);
  }

  // Commands containing these arguments (blank-separated) fail from now on.
  void FailOn(const std::string& arguments) const { setenv("TAVRO_IP_FAIL", arguments.c_str(), 1); }

  std::vector<std::vector<std::string>> Commands() const {
    std::vector<std::vector<std::string>> commands(1);
    if (!testing_support::Exists(log_)) return {};
    const std::string text = testing_support::ReadFile(log_);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      if (line == "--end--") {
        commands.emplace_back();
      } else {
        commands.back().push_back(line);
      }
    }
    commands.pop_back();
    return commands;
  }

 private:
  static std::string realIp() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(candidate, X_OK) == 0) return candidate;
    }
    throw std::runtime_error("ip not found");
  }

  std::string log_;
  testing_support::ScopedEnv path_;
  testing_support::ScopedEnv logVar_;
  testing_support::ScopedEnv failVar_;
};

}  // namespace netns
