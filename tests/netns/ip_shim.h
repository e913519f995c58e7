#pragma once

// An `ip` placed first on PATH: it records every command line and every
// start of the program, and can be told to fail the commands that contain a
// given run of arguments; all others go to the real program.

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace netns {

class IpShim {
 public:
  explicit IpShim(const testing_support::TempDir& dir)
      : log_(dir / "ip.log"),
        runs_(dir / "ip.runs"),
        path_("PATH", dir.Path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")),
        logVar_("TAVRO_IP_LOG", log_),
        runsVar_("TAVRO_IP_RUNS", runs_),
        failVar_("TAVRO_IP_FAIL", std::nullopt),
        watchVar_("TAVRO_IP_WATCH", std::nullopt) {
    // Batches (ip -batch -) are taken apart so that each line is recorded
    // and can fail on its own, as ip itself would do, with ip's own
    // "Command failed -:N" trailer. Every start of the program is recorded
    // too, with a copy of the watched file as it was at that moment.
    testing_support::WriteFile(
        dir / "ip",
        "#!/bin/sh\n"
        "REAL=" +
            realIp() +
            "\n"
            "run=0; [ -e \"$TAVRO_IP_RUNS\" ] && run=$(wc -l < \"$TAVRO_IP_RUNS\")\n"
            "echo \"$*\" >> \"$TAVRO_IP_RUNS\"\n"
            "if [ -n \"$TAVRO_IP_WATCH\" ] && [ -e \"$TAVRO_IP_WATCH\" ]; then "
            "cp \"$TAVRO_IP_WATCH\" \"$TAVRO_IP_RUNS.$run\"; fi\n"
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
            "tmp=$(mktemp); cat > \"$tmp\"; status=0; n=0\n"
            "while read -r line; do\n"
            "  n=$((n + 1)); record $opts $line\n"
            "  if injected $opts $line || ! $REAL $opts $line; then\n"
            "    status=1; echo \"Command failed -:$n\" >&2; [ -n \"$force\" ] || break\n"
            "  fi\n"
            "done < \"$tmp\"\n"
            "rm -f \"$tmp\"; exit $status\n");
    chmod((dir / "ip").c_str(), 0755);
  }

  // Commands containing these arguments (blank-separated) fail from now on.
  void FailOn(const std::string& arguments) const { setenv("TAVRO_IP_FAIL", arguments.c_str(), 1); }
  // Each start of ip from now on keeps a copy of this file (see Runs).
  void Watch(const std::string& path) const { setenv("TAVRO_IP_WATCH", path.c_str(), 1); }

  struct Run {
    std::string args;                    // the command line, blank-separated
    std::optional<std::string> watched;  // the watched file at the start; none when it did not exist
  };
  // Every start of the program, in order.
  std::vector<Run> Runs() const {
    std::vector<Run> runs;
    if (!testing_support::Exists(runs_)) return runs;
    const std::string text = testing_support::ReadFile(runs_);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string copy = runs_ + "." + std::to_string(runs.size());
      runs.push_back({text.substr(start, end - start),
                      testing_support::Exists(copy) ? std::optional(testing_support::ReadFile(copy)) : std::nullopt});
    }
    return runs;
  }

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
  std::string runs_;
  testing_support::ScopedEnv path_;
  testing_support::ScopedEnv logVar_;
  testing_support::ScopedEnv runsVar_;
  testing_support::ScopedEnv failVar_;
  testing_support::ScopedEnv watchVar_;
};

}  // namespace netns
