/*
 * Shared setup for App integration tests. AppFixture starts the development backend on a free
 * loopback port and points the App at it, its CA and a socket path through environment variables.
 * ScriptedService stands in for the background service on that socket and answers each request
 * with a function the test gives it. Page collects the events and opened URLs that App reports to
 * its host. healthyService ties these together, recording methods and tracking the connection
 * state in fixture fields guarded by mu_.
 */
#pragma once

// App tests run against the development backend (a real HTTPS server with
// a test CA) and a scripted stand-in of the service on a local socket.

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "ipc/protocol.h"
#include "support/temp_dir.h"
#include "sys/http.h"
#include "sys/net.h"
#include "sys/process.h"
#include "sys/unix_socket.h"

namespace app_testing {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Answers each request on the socket with what `answer` says.
class ScriptedService {
 public:
  // Listens on path with owner-only permissions and answers one request per connection on a
  // background thread until the listener closes.
  ScriptedService(const std::string& path, std::function<ipc::Response(const ipc::Request&)> answer)
      : answer_(std::move(answer)) {
    listener_.emplace(std::move(*sys::UnixListener::Listen(path, 0600)));
    thread_ = std::jthread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        // A failed accept ends the loop; the Close in the destructor is what causes it.
        if (!conn) return;
        std::string data;
        while (true) {
          // Keeps reading until a complete JSON object has arrived, waiting at most two seconds
          // for each chunk.
          auto chunk = conn->ReadSome(4096, sys::Deadline::clock::now() + 2s);
          if (!chunk) break;
          data += *chunk;
          const auto end = ipc::ObjectEnd(data);
          // Only the first complete object is decoded and answered, with a newline-terminated
          // response, and then the connection is dropped; a request that does not decode gets no
          // answer.
          if (end && *end) {
            const auto request = ipc::DecodeRequest(data.substr(0, **end));
            if (request) (void)conn->Write(ipc::EncodeResponse(answer_(*request)) + "\n", std::nullopt);
            break;
          }
        }
      }
    });
  }
  // Closing the listener first unblocks Accept, so the join can finish.
  ~ScriptedService() {
    listener_->Close();
    thread_.join();
  }

 private:
  std::function<ipc::Response(const ipc::Request&)> answer_;
  std::optional<sys::UnixListener> listener_;
  std::jthread thread_;
};

// What the page would see.
struct Page {
  // mu guards both vectors, and tests lock it before reading them.
  std::mutex mu;
  std::vector<std::pair<std::string, ordered_json>> events;
  std::vector<std::string> opened;

  // Both callbacks capture this, so the Page must outlive any App that holds the host.
  app::Host host() {
    return {[this](const std::string& e, const ordered_json& d) {
              std::lock_guard lock(mu);
              events.emplace_back(e, d);
            },
            [this](const std::string& url) {
              std::lock_guard lock(mu);
              opened.push_back(url);
            }};
  }
};

class AppFixture : public testing::Test {
 protected:
  void SetUp() override {
    // Takes a free port from a temporary listener and passes it to the backend.
    port_ = sys::TcpListener::Listen("127.0.0.1", 0)->Port();
    auto proc = sys::Process::Start(
        {.program = TAVRO_DEVBACKEND, .args = {"--port", std::to_string(port_), "--data", dir_ / "backend"}});
    ASSERT_TRUE(proc);
    backend_ = *proc;
    // Waits up to ten seconds for the backend's sign-in code line, taken as its sign of readiness,
    // and carries on even if that line never comes.
    for (int i = 0; i < 1000 && backend_->Output().find("код для входа: ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    env_.emplace_back("TAVRO_CA_FILE", dir_ / "backend/ca.pem");
    env_.emplace_back("TAVRO_API_BASE_URLS", base());
    env_.emplace_back("TAVRO_SOCKET_PATH", dir_ / "svc.sock");
    env_.emplace_back("TAVRO_BOT_LINK", "https://t.me/TestBot");
    env_.emplace_back("XDG_CONFIG_HOME", dir_ / "config");
    env_.emplace_back("ProgramData", dir_ / "programdata");
    app::SetProcessValues();
  }
  void TearDown() override {
    // Kills the backend started in SetUp, if it started at all.
    if (backend_) (void)backend_->Kill();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Fetches a fresh sign-in code from the backend's development endpoint.
  std::string newCode() const {
    return nlohmann::json::parse(
        sys::HttpDo({.url = base() + "dev/code", .caFile = dir_ / "backend/ca.pem"}).body)["code"];
  }
  // A service that answers every method and connects at once.
  std::unique_ptr<ScriptedService> healthyService() {
    return std::make_unique<ScriptedService>(dir_ / "svc.sock", [this](const ipc::Request& r) {
      std::lock_guard lock(mu_);
      methods_.push_back(r.method);
      if (r.method == "connect") {
        link_ = r.VlessRaw;
        status_.State = ipc::ConnState::Connected;
        status_.ServerName = r.ServerName;
      } else if (r.method == "disconnect") {
        // A disconnect resets the status to its default.
        status_ = ipc::Status{};
      }
      // As the service: a new ad-blocking choice needs a new connection while one is up.
      const bool reconnect = r.method == "set_ad_block" && status_.State == ipc::ConnState::Connected;
      return ipc::Response{.OK = true, .Status = status_, .NeedReconnect = reconnect};
    });
  }

  testing_support::TempDir dir_;
  int port_ = 0;
  std::shared_ptr<sys::Process> backend_;
  // A list, so adding a variable never moves the ScopedEnv objects already made.
  std::list<testing_support::ScopedEnv> env_;
  // mu_ guards methods_, link_ and status_, which the healthy service writes from its own thread.
  std::mutex mu_;
  std::vector<std::string> methods_;
  std::string link_;
  ipc::Status status_;
};

}  // namespace app_testing
