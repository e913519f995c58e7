/*
 * Sends one request per call to the service's Unix socket and reads back one response. call dials
 * socketPath_, refuses a peer whose uid is neither 0 nor this process's own, writes the encoded
 * request with a line feed, then reads chunks until ObjectEnd reports a complete object and
 * decodes only that object. Each public method picks a time limit from timeouts_ and a method
 * name, and on failure returns a fallback value beside the error: a zero status, an Error status
 * carrying the message, false, 0 or none. No connection or state is kept between calls.
 */
#include "ipc/client.h"

#include <unistd.h>

#include "base/format.h"
#include "buildinfo/buildinfo.h"
#include "sys/fs.h"
#include "sys/unix_socket.h"

namespace ipc {
namespace {

// A default Status reads as Disconnected with every other field empty or false.
ipc::Status disconnected() { return ipc::Status{}; }

// A successful response without a status member yields the same zero status rather than an error.
ipc::Status statusOrZero(const std::optional<Response>& response) {
  return response && response->Status ? *response->Status : ipc::Status{};
}

// Only the service (root) or a process of our own user may answer: anyone
// else on that path is not the service.
base::Result<> checkPeer(const sys::UnixConn& conn) {
  // A failure to learn the peer's uid fails the call just as a failed dial does.
  const auto uid = conn.PeerUID();
  if (!uid) return base::Fail(uid.error());
  if (*uid != 0 && *uid != ::getuid())
    return base::Fail(base::Errorf("сокет обслуживает чужой процесс (uid %d)", *uid));
  return {};
}

}  // namespace

std::string SocketPath() {
  // An empty variable counts as unset and falls back to the built-in path.
  if (std::string path = sys::GetEnv("TAVRO_SOCKET_PATH"); !path.empty()) return path;
  return "/run/tavro/TavroVpnService" + std::string(buildinfo::Suffix()) + ".sock";
}

Client::Client(Timeouts timeouts, std::string socketPath) : timeouts_(timeouts), socketPath_(std::move(socketPath)) {}

WithError<std::optional<Response>> Client::call(std::chrono::milliseconds limit, Request request) const {
  auto conn = sys::UnixConn::Dial(socketPath_, limit);
  if (conn) {
    // The peer error replaces the connection so both failures share the one unavailable-service
    // message below.
    if (auto peer = checkPeer(*conn); !peer) conn = base::Fail(peer.error());
  }
  if (!conn) return {std::nullopt, base::Errorf("служба TAVRO недоступна: %w", conn.error())};

  // The deadline starts only after dialing, so dial and exchange may each take up to limit.
  const sys::Deadline deadline = sys::Deadline::clock::now() + limit;
  if (auto written = conn->Write(EncodeRequest(request) + "\n", deadline); !written) {
    return {std::nullopt, written.error()};
  }
  std::string data;
  for (;;) {
    auto chunk = conn->ReadSome(64 * 1024, deadline);
    if (!chunk) {
      // A close before a complete object gets a message asking to retry; any other read error is
      // passed on as it is.
      if (chunk.error().Find<sys::EndOfStream>() != nullptr) {
        return {std::nullopt, base::Error("служба TAVRO неожиданно оборвала соединение (возможно, перезапускается) — "
                                          "попробуйте ещё раз через несколько секунд")};
      }
      return {std::nullopt, chunk.error()};
    }
    data += *chunk;
    // Bytes after the first complete object are ignored.
    const auto end = ObjectEnd(data);
    if (!end) return {std::nullopt, end.error()};
    if (*end) {
      auto response = DecodeResponse(std::string_view(data).substr(0, **end));
      if (!response) return {std::nullopt, response.error()};
      // A refusal returns the decoded response together with an error, so callers can still read
      // its fields; an empty Error text gets a generic message.
      if (response->OK) return {std::move(*response), std::nullopt};
      base::Error refused(response->Error.empty() ? "неизвестная ошибка службы" : response->Error);
      return {std::move(*response), std::move(refused)};
    }
    // Checked after scanning, so an object completed within the chunk that crosses the limit is
    // still accepted.
    if (data.size() > kMaxMessage) return {std::nullopt, base::Error("ответ службы слишком велик")};
  }
}

// Only the error matters here, and a refusal by the service counts as one.
std::optional<base::Error> Client::Ping() const { return call(timeouts_.shortCall, {.method = Method(kPing)}).error; }

WithError<ipc::Status> Client::Status() const {
  auto r = call(timeouts_.shortCall, {.method = Method(kStatus)});
  // On any error, refusal included, the status the service may have sent is dropped.
  if (r.error) return {disconnected(), r.error};
  return {statusOrZero(r.value), std::nullopt};
}

WithError<ipc::Status> Client::Connect(const std::string& link, const std::string& serverName) const {
  auto r = call(timeouts_.connect, {.method = Method(kConnect), .VlessRaw = link, .ServerName = serverName});
  if (r.error) {
    // An Error state with the error's text, so the caller can show why connecting failed.
    ipc::Status failed;
    failed.State = ipc::ConnState::Error;
    failed.Message = r.error->Message();
    return {failed, r.error};
  }
  return {statusOrZero(r.value), std::nullopt};
}

WithError<ipc::Status> Client::Disconnect() const {
  auto r = call(timeouts_.shortCall, {.method = Method(kDisconnect)});
  if (r.error) return {disconnected(), r.error};
  return {statusOrZero(r.value), std::nullopt};
}

std::optional<base::Error> Client::SetLogging(bool on) const {
  return call(timeouts_.shortCall, {.method = Method(kSetLogging), .LoggingEnabled = on}).error;
}

std::optional<base::Error> Client::SetKillSwitch(bool on) const {
  return call(timeouts_.shortCall, {.method = Method(kSetKillSwitch), .KillSwitchEnabled = on}).error;
}

WithError<bool> Client::SetAdBlock(bool on) const {
  auto r = call(timeouts_.shortCall, {.method = Method(kSetAdBlock), .AdBlockEnabled = on});
  if (r.error) return {false, r.error};
  // r.value is present here, since call returns no response only together with an error.
  return {r.value->NeedReconnect, std::nullopt};
}

WithError<ipc::Status> Client::CheckInternet() const {
  auto r = call(timeouts_.check, {.method = Method(kCheckInternet)});
  if (r.error) return {ipc::Status{}, r.error};
  return {statusOrZero(r.value), std::nullopt};
}

WithError<double> Client::SpeedTest() const {
  auto r = call(timeouts_.speed, {.method = Method(kSpeedTest)});
  if (r.error) return {0, r.error};
  return {r.value->Mbps, std::nullopt};
}

WithError<std::optional<UpdateInfo>> Client::GetUpdateInfo() const {
  auto r = call(timeouts_.shortCall, {.method = Method(kUpdateInfo)});
  if (r.error) return {std::nullopt, r.error};
  return {r.value->Update, std::nullopt};
}

}  // namespace ipc
