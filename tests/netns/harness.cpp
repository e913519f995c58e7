#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "sys/process.h"

namespace netns {
namespace {

constexpr const char* kInsideVar = "TAVRO_NETNS_INSIDE";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Names {
  std::string client;
  std::string server;
};

Names fromEnvironment() {
  const char* value = std::getenv(kInsideVar);
  if (value == nullptr) return {};
  const std::string text = value;
  const auto colon = text.find(':');
  return {text.substr(0, colon), colon == std::string::npos ? "" : text.substr(colon + 1)};
}

bool runQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool setUp(const Names& n) {
  const std::string etc = "/etc/netns/" + n.client;
  std::filesystem::create_directories(etc);
  std::ofstream(etc + "/resolv.conf") << "nameserver " << kGateway << "\noptions timeout:1 attempts:1\n";
  std::ofstream(etc + "/hosts") << "127.0.0.1 localhost\n" << kHostileNameIP << " " << kHostileName << "\n";
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", n.client},
      {"ip", "netns", "add", n.server},
      {"ip", "link", "add", "name", kPhysical, "netns", n.client, "type", "veth", "peer", "name", "gw0", "netns",
       n.server},
      {"ip", "-n", n.client, "link", "set", "lo", "up"},
      {"ip", "-n", n.client, "address", "add", std::string(kLocal) + "/24", "dev", kPhysical},
      {"ip", "-n", n.client, "link", "set", kPhysical, "up"},
      {"ip", "-n", n.client, "route", "add", "default", "via", kGateway},
      {"ip", "-n", n.server, "link", "set", "lo", "up"},
      {"ip", "-n", n.server, "address", "add", std::string(kGateway) + "/24", "dev", "gw0"},
      {"ip", "-n", n.server, "link", "set", "gw0", "up"},
  };
  for (const auto& step : steps) {
    if (!runQuiet(step)) return false;
  }
  return true;
}

void tearDown(const Names& n) {
  runQuiet({"ip", "netns", "del", n.client});
  runQuiet({"ip", "netns", "del", n.server});
  std::error_code ignored;
  std::filesystem::remove_all("/etc/netns/" + n.client, ignored);
}

bool listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

}  // namespace

bool Inside() { return !fromEnvironment().client.empty(); }
std::string ClientNamespace() { return fromEnvironment().client; }
std::string ServerNamespace() { return fromEnvironment().server; }

std::string Run(const std::vector<std::string>& argv) {
  auto proc = sys::Process::Start({.program = argv.front(), .args = {argv.begin() + 1, argv.end()}});
  if (!proc) throw std::runtime_error(proc.error().Message());
  (*proc)->Wait();
  if (!(*proc)->Succeeded()) throw std::runtime_error(argv.front() + " failed: " + (*proc)->Output());
  return (*proc)->Output();
}

nlohmann::json IpJson(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = Run(argv);
  return out.find_first_not_of(" \n") == std::string::npos ? nlohmann::json::array() : nlohmann::json::parse(out);
}

int Main(int argc, char** argv, int (*run)(int, char**)) {
  if (Inside() || listing(argc, argv) || geteuid() != 0) return run(argc, argv);

  const std::string id = std::to_string(getpid());
  const Names names{"tavro-c" + id, "tavro-s" + id};
  const std::string hostResolv = readAll("/etc/resolv.conf");
  if (!setUp(names)) {
    tearDown(names);
    std::cerr << "could not build the test network namespaces\n";
    return run(argc, argv);  // the tests skip, or fail where they are required
  }

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(kInsideVar, (names.client + ":" + names.server).c_str(), 1);
    std::vector<char*> args{const_cast<char*>("ip"), const_cast<char*>("netns"), const_cast<char*>("exec"),
                            const_cast<char*>(names.client.c_str())};
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("ip", args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  tearDown(names);

  if (readAll("/etc/resolv.conf") != hostResolv) {
    std::cerr << "the host's /etc/resolv.conf changed during the test\n";
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace netns
