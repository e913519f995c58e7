/*
 * Reads figures about another process from /proc for tests. procFile reads a whole /proc/<pid>
 * file into a string. CpuSeconds parses the stat line, StatusKB scans the status lines for one
 * named field, and Descriptors counts the entries of the fd directory.
 */
#include "support/proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace testing_support {
namespace {

std::string procFile(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

double CpuSeconds(int pid) {
  const std::string stat = procFile(pid, "stat");
  // The command name in field 2 sits in parentheses and may itself hold spaces or ')', so parsing
  // starts two characters past the last ')', at field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  // Skipping fields 3 to 13 leaves utime and stime (fields 14 and 15), both in clock ticks;
  // dividing by _SC_CLK_TCK gives seconds, e.g. 250 ticks at 100 a second is 2.5.
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Descriptors(int pid) {
  int count = 0;
  std::error_code error;
  // An error opening or stepping the directory ends the loop, so a process that is gone reports 0.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

long StatusKB(int pid, const std::string& field) {
  std::istringstream status(procFile(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a name from matching a longer field it prefixes; stol skips the tab and
    // spaces and stops at " kB", so "VmRSS:\t 1234 kB" gives 1234, and an absent field gives 0.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace testing_support
