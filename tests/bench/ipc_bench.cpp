// The "status" round trip over the service's real socket, against a bare
// Unix-socket echo of the same bytes in a single-threaded process of its own.
// Run by hand:
//   build/release/tests/ipc_bench
// Each iteration is one whole exchange: connect, request, response, close.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ipc/client.h"
#include "support/temp_dir.h"
#include "sys/process.h"
#include "sys/unix_socket.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kRequest = ipc::EncodeRequest({.method = "status"}) + "\n";

// The service and the echo, stopped when the run ends.
std::vector<std::shared_ptr<sys::Process>>& started() {
  static std::vector<std::shared_ptr<sys::Process>> procs;
  return procs;
}

testing_support::TempDir& dir() {
  static testing_support::TempDir d;
  return d;
}

// The real service, started once for the whole run.
std::string serviceSocket() {
  static const std::string path = [] {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("TAVRO_SOCKET_PATH=" + dir() / "svc.sock");
    env.push_back("TAVRO_ENGINE_DIR=" + dir() / "engine");
    env.push_back("ProgramData=" + dir() / "data");
    if (auto proc = sys::Process::Start({.program = TAVRO_PC, .args = {"-service"}, .environment = env})) {
      started().push_back(*proc);
    }
    const ipc::Client client({}, dir() / "svc.sock");
    for (int i = 0; i < 500 && client.Ping(); ++i) std::this_thread::sleep_for(10ms);
    return dir() / "svc.sock";
  }();
  return path;
}

// A bare echo in a process of its own, one thread: reads the request line,
// answers with as many bytes as the service does, closes. The floor that
// the service's round trip is measured against.
int runEcho(const std::string& path) {
  const std::string answer = ipc::EncodeResponse({.OK = true, .Status = ipc::Status{}}) + "\n";
  auto listener = sys::UnixListener::Listen(path, 0600);
  if (!listener) return 1;
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) return 1;
    std::string got;
    while (got.find('\n') == std::string::npos) {
      auto chunk = conn->ReadSome(4096, std::nullopt);
      if (!chunk) break;
      got += *chunk;
    }
    (void)conn->Write(answer, std::nullopt);
  }
}

std::string echoSocket() {
  static const std::string path = [] {
    const std::string socket = dir() / "echo.sock";
    if (auto proc = sys::Process::Start({.program = "/proc/self/exe", .args = {"--echo", socket}})) {
      started().push_back(*proc);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    return socket;
  }();
  return path;
}

void ServiceStatus(benchmark::State& state) {
  const ipc::Client client({}, serviceSocket());
  for (auto _ : state) {
    const auto status = client.Status();
    if (status.error) state.SkipWithError(status.error->Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same client call, answered by the echo.
void BareEcho(benchmark::State& state) {
  const ipc::Client client({}, echoSocket());
  for (auto _ : state) {
    const auto status = client.Status();
    if (status.error) state.SkipWithError(status.error->Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ServiceStatus)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BareEcho)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--echo") return runEcho(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& proc : started()) {
    (void)proc->Kill();
    proc->Wait();
  }
  return 0;
}
