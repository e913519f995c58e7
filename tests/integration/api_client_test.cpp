// The backend client against real HTTPS servers on loopback.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "sys/net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request as the host received it; the handler records a copy before it answers.
struct Seen {
  std::string method;
  std::string path;  // with the query
  httplib::Headers headers;
  std::string body;
};

// What a host sends back: a status, a JSON body, an optional Retry-After header, and a delay
// before answering that makes the host hang.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string retryAfter;
  std::chrono::milliseconds delay{0};
};

// One backend host: answers every request with what `answer` says and records it.
class Host {
 public:
  // Serves HTTPS with the test CA's certificate on a free loopback port, listening on its own
  // thread until the host is destroyed.
  Host(const testing_support::TestCA& ca, std::function<Reply(const Seen&)> answer)
      : server_(ca.certFile.c_str(), ca.keyFile.c_str()), answer_(std::move(answer)) {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.path;
      // Rebuilds the query from the parsed parameters, so values appear as the server decoded
      // them; for example, since=0 gives /api/notifications?since=0.
      if (!req.params.empty()) {
        path += "?";
        for (const auto& [k, v] : req.params) path += k + "=" + v + "&";
        // Drops the trailing &.
        path.pop_back();
      }
      Seen seen{req.method, path, req.headers, req.body};
      {
        // Each request is recorded before the answer is built, so it is listed even while its
        // reply is delayed.
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      const Reply reply = answer_(seen);
      // The delay holds this handler, so the client's own timeout is what ends its wait.
      std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      if (!reply.retryAfter.empty()) res.set_header("Retry-After", reply.retryAfter);
      res.set_content(reply.body, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    // The OS picks a free port, and URL reports it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop makes listen_after_bind return, so the thread can be joined.
  ~Host() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::SSLServer server_;
  std::function<Reply(const Seen&)> answer_;
  int port_ = 0;
  std::thread thread_;
  // Guards seen_, which handlers append to while the test reads it.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class Backend : public testing::Test {
 protected:
  // ca_ is declared before caVar_, so the CA files exist before their path goes into the
  // environment.
  Backend() : ca_(testing_support::MakeTestCA(dir_.Path(), {"127.0.0.1"})), caVar_("TAVRO_CA_FILE", ca_.caFile) {
    // "%41" shows the encoding: this server decodes header values, so an
    // encoded value comes back as it was, a raw one would come back as "A".
    api::SetRequestValues({"1.2.4", "linux", "Мой ПК %41", "Linux (amd64)"});
  }
  // The listener is a temporary destroyed at the end of the expression, which leaves a URL on a
  // port nothing listens on.
  static std::string refused() {
    return "https://127.0.0.1:" + std::to_string(sys::TcpListener::Listen("127.0.0.1", 0)->Port()) + "/";
  }
  // A successful config reply that names the server DE.
  static Reply ok(const Seen&) { return {200, R"({"subscription":"c3Vi","server_name":"DE"})"}; }

  testing_support::TempDir dir_;
  testing_support::TestCA ca_;
  testing_support::ScopedEnv caVar_;
};

// A default api::Context, used for every call.
const api::Context none{};

// The client reorders its hosts: the one that answered moves to the front, the refused one goes
// after it, and the untried third stays last.
TEST_F(Backend, ARefusingHostIsSkippedAndTheAnsweringOneStays) {
  Host second(ca_, ok);
  Host third(ca_, ok);
  const std::string first = refused();
  api::Client client({first, second.URL(), third.URL()});
  const auto config = client.Config(none, api::Bearer("tok"));
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->ServerName, "DE");
  EXPECT_EQ(client.BaseURL(), second.URL());
  EXPECT_EQ(client.candidates(), (std::vector<std::string>{second.URL(), first, third.URL()}));
  ASSERT_TRUE(client.Config(none, api::Bearer("tok")));
  EXPECT_EQ(second.Requests().size(), 2u) << "the host that answered is asked first";
  EXPECT_TRUE(third.Requests().empty());
}

// The 8-second delay outlasts the client's wait for one host, so the failover to the second host
// takes roughly five seconds; the bounds allow 4.9 to 7 s.
TEST_F(Backend, AHangingHostCostsAboutFiveSeconds) {
  Host hanging(ca_, [](const Seen&) { return Reply{200, "{}", "", 8s}; });
  Host second(ca_, ok);
  api::Client client({hanging.URL(), second.URL()});
  const auto start = Clock::now();
  ASSERT_TRUE(client.Config(none, "Bearer x"));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
}

// An HTTP error status counts as an answer, so no other host is tried. The error carries the
// status, the detail, and a Retry-After parsed from a value padded with spaces and a tab.
TEST_F(Backend, AnHTTPErrorIsAnAnswerNotAFailOver) {
  Host busy(ca_, [](const Seen&) { return Reply{503, R"({"detail":"Обслуживание"})", " \t120 "}; });
  Host second(ca_, ok);
  api::Client client({busy.URL(), second.URL()});
  const auto config = client.Config(none, "Bearer x");
  ASSERT_FALSE(config);
  const api::APIError* e = config.error().Own<api::APIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 503);
  EXPECT_EQ(e->Detail, "Обслуживание");
  EXPECT_EQ(e->RetryAfter, 120);
  EXPECT_EQ(config.error().Message(), "http 503: Обслуживание");
  EXPECT_TRUE(second.Requests().empty());

  // A detail that is a list, as validation errors send it, leaves Detail empty and the message as
  // just the status.
  Host strict(ca_, [](const Seen&) { return Reply{422, R"({"detail":[{"loc":["body"],"msg":"bad"}]})"}; });
  const auto invalid = api::Client({strict.URL()}).Login(none, {"a@b", "p", {}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "http 422");
  EXPECT_EQ(invalid.error().Own<api::APIError>()->Detail, "");
}

// With every host refused, the error names the last port tried, while BaseURL stays on the first
// host.
TEST_F(Backend, AllHostsDownGivesTheLastFailure) {
  const std::string a = refused();
  const std::string b = refused();
  api::Client client({a, b});
  const auto config = client.Config(none, "Bearer x");
  ASSERT_FALSE(config);
  const std::string lastPort = b.substr(b.rfind(':') + 1, b.size() - b.rfind(':') - 2);
  EXPECT_NE(config.error().Message().find("port " + lastPort), std::string::npos) << config.error().Message();
  EXPECT_EQ(client.BaseURL(), a);
}

// The device headers go on every request, Authorization only when there is a token, and
// Content-Type only when there is a body.
TEST_F(Backend, HeadersAsSent) {
  Host host(ca_, [](const Seen&) { return Reply{200, R"({"token":"new","token_type":"bearer"})"}; });
  api::Client client({host.URL()});
  ASSERT_TRUE(client.Auth(none, {.Code = "123456"}));
  ASSERT_TRUE(client.Logout(none, api::Bearer("secret-token")));
  const auto seen = host.Requests();
  ASSERT_EQ(seen.size(), 2u);

  const httplib::Headers& auth = seen[0].headers;
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/auth");
  EXPECT_EQ(seen[0].body, R"({"code":"123456"})");
  EXPECT_EQ(auth.count("Authorization"), 0u) << "anonymous calls send none";
  EXPECT_EQ(auth.find("Content-Type")->second, "application/json");
  EXPECT_EQ(auth.find("X-App-Version")->second, "1.2.4");
  EXPECT_EQ(auth.find("X-Device-Platform")->second, "linux");
  EXPECT_EQ(auth.find("X-Device-Model")->second, "Мой ПК %41");
  EXPECT_EQ(auth.find("X-Device-System")->second, "Linux (amd64)");

  const httplib::Headers& logout = seen[1].headers;
  EXPECT_EQ(logout.find("Authorization")->second, "Bearer secret-token");
  EXPECT_EQ(logout.count("Content-Type"), 0u) << "no body, no content type";
  EXPECT_EQ(seen[1].body, "");
}

// The query parameter since is left out when negative and kept when zero. The upload goes raw as
// octet-stream, with its file name in the query.
TEST_F(Backend, PathsAndBodiesOfTheEndpoints) {
  Host host(ca_, [](const Seen&) { return Reply{200, ""}; });
  api::Client client({host.URL()});
  const std::string auth = "Bearer t";
  ASSERT_TRUE(client.Notifications(none, auth, -1));
  ASSERT_TRUE(client.Notifications(none, auth, 0));
  ASSERT_TRUE(client.Events(none, auth, 20));
  ASSERT_TRUE(client.CreateEvent(none, auth, {"vpn_connected", std::string()}));
  ASSERT_TRUE(client.UploadSupportFile(none, auth, "отчёт 1.txt", std::string("\x00\x01", 2)));
  ASSERT_TRUE(client.SupportFile(none, auth, 42));
  const auto seen = host.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].path, "/api/notifications");
  EXPECT_EQ(seen[1].path, "/api/notifications?since=0");
  EXPECT_EQ(seen[2].path, "/api/events?limit=20");
  EXPECT_EQ(seen[3].body, R"({"event_type":"vpn_connected","payload":""})");
  EXPECT_EQ(seen[4].path, "/api/support/messages/file?filename=отчёт 1.txt") << "decoded by the server";
  EXPECT_EQ(seen[4].headers.find("Content-Type")->second, "application/octet-stream");
  EXPECT_EQ(seen[4].body, std::string("\x00\x01", 2));
  EXPECT_EQ(seen[5].path, "/api/support/files/42");
}

// An empty body gives a default record. Non-JSON, wrong value types, truncated JSON and a
// non-object are errors, and a 100000-character string value is still accepted.
TEST_F(Backend, RepliesThatDoNotFitAreErrors) {
  std::string body;
  Host host(ca_, [&](const Seen&) { return Reply{200, body}; });
  api::Client client({host.URL()});
  const std::string auth = "Bearer t";
  body = "";
  const auto empty = client.Subscription(none, auth);
  ASSERT_TRUE(empty) << "an empty body leaves the record empty";
  EXPECT_FALSE(empty->IsActive);
  for (const char* bad : {"<html>", R"({"is_active":"yes"})", R"({"traffic_used_gb":)", "[1,2]"}) {
    body = bad;
    EXPECT_FALSE(client.Subscription(none, auth)) << bad;
  }
  body = std::string(R"({"is_active":true,"tariff_name":")") + std::string(100000, 'x') + "\"}";
  EXPECT_TRUE(client.Subscription(none, auth));
}

}  // namespace
