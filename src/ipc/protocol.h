#pragma once

// The local socket protocol between the application and the service: one
// JSON request and one JSON response, each followed by a line feed, on a
// connection of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/status.h"

namespace ipc {

using Method = std::string;

inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kDisconnect = "disconnect";
inline constexpr std::string_view kSpeedTest = "speed_test";
inline constexpr std::string_view kSetLogging = "set_logging";
inline constexpr std::string_view kUpdateInfo = "update_info";
inline constexpr std::string_view kSetAdBlock = "set_ad_block";
inline constexpr std::string_view kCheckInternet = "check_internet";
inline constexpr std::string_view kSetKillSwitch = "set_kill_switch";

// A request or a response larger than this is not read.
inline constexpr std::size_t kMaxMessage = 1 << 20;

struct Request {
  Method method;
  std::string VlessRaw;
  std::string ServerName;
  bool LoggingEnabled = false;
  bool KillSwitchEnabled = false;
  bool AdBlockEnabled = false;
};

struct Response {
  bool OK = false;
  std::string Error;
  std::optional<ipc::Status> Status;
  bool NeedReconnect = false;
  double Mbps = 0;
  std::optional<UpdateInfo> Update;
};

// Compact JSON text without the line feed.
std::string EncodeRequest(const Request& request);
std::string EncodeResponse(const Response& response);

// Decoding: unknown members are ignored, missing ones read as empty; a text
// that is not an object of the right member types is an error.
base::Result<Request> DecodeRequest(std::string_view json);
base::Result<Response> DecodeResponse(std::string_view json);

// Finds where the first JSON object in data ends (one past its closing
// brace). None while the object is incomplete; an error when data does not
// begin (after white space) with an object.
base::Result<std::optional<std::size_t>> ObjectEnd(std::string_view data);

// ObjectEnd over data that arrives in pieces: each byte is looked at once,
// however the data is cut.
class ObjectScanner {
 public:
  // Takes the next piece; the end is counted from the start of all pieces.
  base::Result<std::optional<std::size_t>> Feed(std::string_view more);

 private:
  std::size_t seen_ = 0;
  bool started_ = false;
  bool inString_ = false;
  bool escaped_ = false;
  int depth_ = 0;
};

}  // namespace ipc
