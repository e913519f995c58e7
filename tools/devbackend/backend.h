#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "state.h"

namespace devbackend {

struct Options {
  // A documentation address (the demo's VLESS server): a loopback one is refused as a server.
  std::string vlessLink = "vless://00000000-0000-0000-0000-000000000000@203.0.113.7:443?type=tcp&security=none#Dev";
  std::string serverName = "Разработка";
  std::string newestVersion = "1.2.5";
  std::chrono::seconds changeCooldown{60};
  // Hosts of the listed servers in their order (the demo names addresses that answer a probe).
  std::vector<std::string> serverHosts;
};

struct Request {
  std::string method;
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // decoded
  std::string authorization;
  std::string body;
  std::string remoteAddr;
  std::string appVersion;  // the client's X-App-Version
};

// The wire format of the product's backend, with in-memory accounts.
// `say` prints what a real backend would send by e-mail or through the bot.
class Backend {
 public:
  Backend(Options options, std::function<void(const std::string&)> say);

  Answer Handle(const Request& request);

  // A fresh one-time sign-in code, as the bot would give it.
  std::string NewSignInCode();

 private:
  Answer api(const Request& r);
  Answer authed(const Request& r, Account& account, const std::string& token);
  Answer signIn(Account& account, const json& device, const std::string& appVersion);
  Account& newAccount();
  json subscriptionOf(const Account& a) const;
  std::string code6();
  std::string signInCode();
  std::string token();

  Options options_;
  std::function<void(const std::string&)> say_;
  std::vector<Server> servers_;
  std::mutex mu_;
  std::map<std::int64_t, Account> accounts_;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> sessions_;  // token → account, device
  std::map<std::string, std::optional<std::int64_t>> signInCodes_;         // code → account to join, if any
  std::map<std::string, std::int64_t> emailCodes_;                         // verification code → account
  std::map<std::string, std::int64_t> resetCodes_;                         // password reset code → account
  std::map<std::string, std::int64_t> linkTokens_;                         // bot merge token → account
  std::vector<json> notifications_;
  json lastReport_ = json::object();
  std::int64_t nextID_ = 1;
  std::optional<int> failStatus_;
  std::optional<std::int64_t> failRetryAfter_;  // a Retry-After sent with the failure
  bool hang_ = false;
};

}  // namespace devbackend
