/*
 * Tests the service protocol and its client. Encoding leaves out empty texts and unset response
 * fields, and decoding ignores unknown keys but rejects wrong types. ObjectScanner and ObjectEnd
 * find where one JSON object ends in a byte stream. ipc::Client turns each kind of answer, silence
 * or missing socket into a value and an error. FakeService listens on a Unix socket in a temporary
 * directory and replies with fixed bytes from a background thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ipc/client.h"
#include "ipc/protocol.h"
#include "support/temp_dir.h"
#include "sys/unix_socket.h"

namespace {

using namespace std::chrono_literals;

TEST(Protocol, RequestLinesLeaveOutEmptyTexts) {
  EXPECT_EQ(ipc::EncodeRequest({.method = "ping"}),
            R"({"method":"ping","loggingEnabled":false,"killSwitchEnabled":false,"adBlockEnabled":false})");
  EXPECT_EQ(ipc::EncodeRequest({.method = "connect", .VlessRaw = "vless://a@b#<&>", .ServerName = "DE"}),
            R"({"method":"connect","vlessRaw":"vless://a@b#\u003c\u0026\u003e","serverName":"DE",)"
            R"("loggingEnabled":false,"killSwitchEnabled":false,"adBlockEnabled":false})");
}

TEST(Protocol, ResponseLinesLeaveOutWhatIsEmpty) {
  EXPECT_EQ(ipc::EncodeResponse({.OK = true}), R"({"ok":true})");
  // false and zero count as empty in a response and are left out, unlike the request's booleans,
  // which always appear.
  EXPECT_EQ(ipc::EncodeResponse({.OK = true, .NeedReconnect = false, .Mbps = 0}), R"({"ok":true})");
  EXPECT_EQ(ipc::EncodeResponse({.OK = true, .Mbps = 87.5}), R"({"ok":true,"mbps":87.5})");
  EXPECT_EQ(ipc::EncodeResponse({.OK = false, .Error = "нет"}), R"({"ok":false,"error":"нет"})");
  EXPECT_EQ(ipc::EncodeResponse({.OK = true, .Update = ipc::UpdateInfo{"1.3.0", "https://h/x", "", true, 42}}),
            R"({"ok":true,"update":{"version":"1.3.0","installerUrl":"https://h/x","changelog":"","mandatory":true,)"
            R"("sizeBytes":42}})");
  // A default Status still encodes with its state "disconnected" and all its fields.
  const std::string withStatus = ipc::EncodeResponse({.OK = true, .Status = ipc::Status{}, .NeedReconnect = true});
  EXPECT_TRUE(withStatus.starts_with(R"({"ok":true,"status":{"state":"disconnected",)")) << withStatus;
  EXPECT_TRUE(withStatus.ends_with(R"("adBlockEnabled":false},"needReconnect":true})")) << withStatus;
}

TEST(Protocol, DecodingIsTolerantOfGapsButNotOfWrongTypes) {
  const auto ping = ipc::DecodeRequest(R"({"method":"ping","extra":[1]})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->method, "ping");
  EXPECT_FALSE(ping->LoggingEnabled);
  // These are refused: empty text, a non-object, a method of the wrong type, a string where a
  // boolean belongs, and an object missing its closing brace.
  for (const char* bad :
       {"", "[]", "\"ping\"", R"({"method":1})", R"({"method":"x","loggingEnabled":"yes"})", "{\"method\":\"ping\""}) {
    EXPECT_FALSE(ipc::DecodeRequest(bad)) << bad;
  }

  const auto response = ipc::DecodeResponse(
      R"({"ok":true,"status":{"state":"connected","internetOk":true,"exitIp":"1.2.3.4"},"mbps":3})");
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->Status);
  EXPECT_EQ(response->Status->State, ipc::ConnState::Connected);
  EXPECT_EQ(response->Status->InternetOK, true);
  EXPECT_EQ(response->Mbps, 3);
  // Encoding the decoded response and decoding it again must give an equal Status.
  const auto roundTrip = ipc::DecodeResponse(ipc::EncodeResponse(*response));
  ASSERT_TRUE(roundTrip);
  EXPECT_EQ(roundTrip->Status, response->Status);
}

TEST(Protocol, ObjectScannerFindsTheSameEndHoweverTheDataIsCut) {
  // Escaped quotes, backslashes and braces inside strings must not affect nesting. Each text is
  // also fed in chunks of every size from 1 byte to the whole, and the end found must equal the
  // end from a single call.
  for (const std::string data : {R"(  {"a":"\"}"}{"b":1})", R"({"a":[1,{"b":"\\"}]} )", R"({"s":"}{][\\\""})"}) {
    const auto whole = ipc::ObjectEnd(data);
    ASSERT_TRUE(whole && *whole) << data;
    for (std::size_t piece = 1; piece <= data.size(); ++piece) {
      ipc::ObjectScanner scanner;
      std::optional<std::size_t> end;
      // Feeding stops at the first chunk that reports an end. That end must equal the offset in
      // the whole data, so the scanner keeps its position across calls.
      for (std::size_t at = 0; at < data.size() && !end; at += piece) {
        const auto found = scanner.Feed(std::string_view(data).substr(at, piece));
        ASSERT_TRUE(found) << data;
        end = *found;
      }
      EXPECT_EQ(end, *whole) << data << " in pieces of " << piece;
    }
  }
  ipc::ObjectScanner scanner;
  // Feed returns an outer value for success and an inner value for a found end. Whitespace alone
  // succeeds with no end yet, and a character other than a brace fails outright.
  EXPECT_EQ(*scanner.Feed(" \n"), std::nullopt);
  EXPECT_FALSE(scanner.Feed("x{}")) << "not an object";
}

TEST(Protocol, ObjectEndFindsOneValueWithoutALineFeed) {
  // The end is the offset just past the closing brace: {"a":"}"} is 9 bytes, so 9. Leading spaces
  // count and text after the object is ignored, which gives 13 for the second case.
  EXPECT_EQ(*ipc::ObjectEnd(R"({"a":"}"})"), std::optional<std::size_t>(9));
  EXPECT_EQ(*ipc::ObjectEnd(R"(  {"a":"\"}"}{"b":1})"), std::optional<std::size_t>(13));
  EXPECT_EQ(*ipc::ObjectEnd(R"({"a":[1,{"b":2}]})"), std::optional<std::size_t>(17));
  // An unfinished object or empty text is not an error but has no end; only a non-object is an
  // error.
  EXPECT_EQ(*ipc::ObjectEnd(R"({"a":)"), std::nullopt);
  EXPECT_EQ(*ipc::ObjectEnd(""), std::nullopt);
  EXPECT_FALSE(ipc::ObjectEnd("[1]"));
}

// A one-shot stand-in of the service: answers each connection with the given bytes.
class FakeService {
 public:
  explicit FakeService(std::string answer) : answer_(std::move(answer)) {
    // The listener is created before the thread starts, so a client call right after construction
    // finds the socket.
    auto listener = sys::UnixListener::Listen(path(), 0600);
    if (!listener) throw std::runtime_error(listener.error().Message());
    listener_.emplace(std::move(*listener));
    // Each connection reads one request of at most 4096 bytes, then writes the answer, or for
    // "hang" sleeps 3 s without answering. The destructor closes the listener and then joins, so
    // the loop must end when Accept then fails.
    thread_ = std::jthread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        (void)conn->ReadSome(4096, sys::Deadline::clock::now() + 1s);
        if (answer_ != "hang") (void)conn->Write(answer_, std::nullopt);
        if (answer_ == "hang") std::this_thread::sleep_for(3s);
      }
    });
  }
  ~FakeService() {
    listener_->Close();
    thread_.join();
  }
  std::string path() const { return dir_ / "svc.sock"; }
  // The 1 s short-call limit is what the "hang" case waits out.
  ipc::Client client() const { return ipc::Client({.shortCall = 1s}, path()); }

 private:
  testing_support::TempDir dir_;
  std::string answer_;
  std::optional<sys::UnixListener> listener_;
  std::jthread thread_;
};

TEST(Client, WithoutAServiceEveryCallFailsAtOnce) {
  testing_support::TempDir dir;
  // No socket exists at the path. The call fails at once rather than waiting, yet returns a
  // Disconnected status and an error that keeps the socket failure as its cause.
  const ipc::Client client({}, dir / "nothing.sock");
  const auto start = std::chrono::steady_clock::now();
  const auto status = client.Status();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(status.value.State, ipc::ConnState::Disconnected);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->Message().starts_with("служба TAVRO недоступна: ")) << status.error->Message();
  ASSERT_NE(status.error->Cause(), nullptr);
}

TEST(Client, TurnsEveryAnswerIntoTheRightResult) {
  {
    // {"ok":false} without an error text becomes a fixed message, both as the error and as the
    // message of the returned Error state.
    FakeService service(R"({"ok":false})"
                        "\n");
    const auto connected = service.client().Connect("vless://x@y", "S");
    ASSERT_TRUE(connected.error);
    EXPECT_EQ(connected.error->Message(), "неизвестная ошибка службы");
    EXPECT_EQ(connected.value.State, ipc::ConnState::Error);
    EXPECT_EQ(connected.value.Message, "неизвестная ошибка службы");
  }
  {
    FakeService service("");  // closes without answering
    const auto status = service.client().Status();
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->Message(),
              "служба TAVRO неожиданно оборвала соединение (возможно, перезапускается) — попробуйте ещё раз через "
              "несколько секунд");
  }
  {
    // The answer has no line feed, so the client must find the end of the object by itself. A
    // missing "mbps" reads as 0 and a missing update as none.
    FakeService service(R"({"ok":true})");  // no line feed, no "mbps"
    const auto speed = service.client().SpeedTest();
    EXPECT_FALSE(speed.error);
    EXPECT_EQ(speed.value, 0);
    EXPECT_FALSE(service.client().GetUpdateInfo().value.has_value());
  }
  {
    FakeService service(R"({"ok":false,"error":"уже подключено или подключается"})");
    const auto connected = service.client().Connect("vless://x@y", "S");
    EXPECT_EQ(connected.value.Message, "уже подключено или подключается");
  }
  {
    FakeService service("hang");
    const auto start = std::chrono::steady_clock::now();
    const auto status = service.client().Status();
    // The 900 ms lower bound shows the client waited close to its 1 s short-call limit before
    // failing with TimedOut.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    ASSERT_TRUE(status.error);
    EXPECT_NE(status.error->Find<sys::TimedOut>(), nullptr);
  }
}

}  // namespace
