// The "status" round trip over the service's real socket, against a bare
// Unix-socket echo of the same bytes. Run by hand:
//   build/release/tests/ipc_bench
// Each iteration is one whole exchange: connect, request, response, close.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "ipc/client.h"
#include "support/temp_dir.h"
#include "sys/process.h"
#include "sys/unix_socket.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kRequest = ipc::EncodeRequest({.method = "status"}) + "\n";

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
    static auto proc = sys::Process::Start({.program = TAVRO_PC, .args = {"-service"}, .environment = env});
    const ipc::Client client({}, dir() / "svc.sock");
    for (int i = 0; i < 500 && client.Ping(); ++i) std::this_thread::sleep_for(10ms);
    return dir() / "svc.sock";
  }();
  return path;
}

// A bare echo: reads the request line, answers with as many bytes as the service does, closes.
std::string echoSocket() {
  static const std::string path = [] {
    const std::string answer = ipc::EncodeResponse({.OK = true, .Status = ipc::Status{}}) + "\n";
    static auto listener = sys::UnixListener::Listen(dir() / "echo.sock", 0600);
    std::thread([answer] {
      for (;;) {
        auto conn = listener->Accept();
        if (!conn) return;
        std::thread([answer, c = std::make_shared<sys::UnixConn>(std::move(*conn))] {
          std::string got;
          while (got.find('\n') == std::string::npos) {
            auto chunk = c->ReadSome(4096, std::nullopt);
            if (!chunk) return;
            got += *chunk;
          }
          (void)c->Write(answer, std::nullopt);
        }).detach();
      }
    }).detach();
    return dir() / "echo.sock";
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

void BareEcho(benchmark::State& state) {
  const std::string path = echoSocket();
  for (auto _ : state) {
    auto conn = sys::UnixConn::Dial(path, 1s);
    (void)conn->Write(kRequest, std::nullopt);
    std::string got;
    while (got.find('\n') == std::string::npos) {
      auto chunk = conn->ReadSome(4096, std::nullopt);
      if (!chunk) break;
      got += *chunk;
    }
    benchmark::DoNotOptimize(got);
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

BENCHMARK_MAIN();
