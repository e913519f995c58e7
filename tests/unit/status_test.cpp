#include "ipc/status.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusJSON, MembersInOrderWithNullAndLeftOutRules) {
  ipc::Status s;
  s.State = ipc::ConnState::Connected;
  s.ServerName = "Германия <1>";
  s.ExitIP = "203.0.113.5";
  s.SplitTunnel = true;
  s.AdBlockEnabled = true;
  // Cyrillic text passes through unescaped, while the angle brackets are escaped. internetOk is
  // null because it was never set, and no splitTunnelError key appears while the error is empty.
  EXPECT_EQ(ipc::StatusJSON(s),
            R"({"state":"connected","serverName":"Германия \u003c1\u003e","message":"","exitIp":"203.0.113.5",)"
            R"("internetOk":null,"downSpeedKbps":0,"upSpeedKbps":0,"splitTunnel":true,"killSwitchEnabled":false,)"
            R"("killSwitchHold":false,"adBlockEnabled":true})");

  s.InternetOK = false;
  s.SplitTunnelError = "x";
  s.DownSpeedKbps = 12.5;
  const std::string text = ipc::StatusJSON(s);
  // Once set, false prints as false and 12.5 keeps its fraction. The error key sits right after
  // splitTunnel.
  EXPECT_NE(text.find(R"("internetOk":false,"downSpeedKbps":12.5,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("splitTunnel":true,"splitTunnelError":"x","killSwitchEnabled")"), std::string::npos) << text;
}

TEST(ConnState, TextsRoundTrip) {
  for (const auto state :
       {ipc::ConnState::Disconnected, ipc::ConnState::Connecting, ipc::ConnState::Connected, ipc::ConnState::Error}) {
    EXPECT_EQ(ipc::ParseConnState(ipc::StateText(state)), state);
  }
  EXPECT_EQ(ipc::StateText(ipc::ConnState::Error), "error");
  // Parsing is case-sensitive: "Connected" is not "connected".
  EXPECT_EQ(ipc::ParseConnState("Connected"), std::nullopt);
}

TEST(Status, PrintsWithFieldNames) {
  ipc::Status s;
  s.State = ipc::ConnState::Error;
  s.Message = "нет сети";
  // %+v prints field names with their values, and <nil> for the unset InternetOK.
  EXPECT_EQ(base::Sprintf("%+v", s),
            "{State:error ServerName: Message:нет сети ExitIP: InternetOK:<nil> DownSpeedKbps:0 UpSpeedKbps:0 "
            "SplitTunnel:false SplitTunnelError: KillSwitchEnabled:false KillSwitchHold:false AdBlockEnabled:false}");
}

}  // namespace
