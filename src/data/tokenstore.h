#pragma once

// The session token: kept in memory and in "token.bin" in the per-user data
// directory, protected so that only the same user on the same machine can
// read it back. Signed in means a non-empty token is stored.

#include <mutex>
#include <string>

#include "base/error.h"

namespace data {

class TokenStore {
 public:
  TokenStore() = default;
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // The token; the first call reads the file (any failure reads as signed out).
  std::string Token();
  // Saves to the file first; only then does the store use the new token.
  base::Result<> SetToken(const std::string& token);
  bool IsLinked() { return !Token().empty(); }
  base::Result<> Clear() { return SetToken(""); }

 private:
  std::mutex mu_;
  std::string cached_;   // guarded by mu_
  bool loaded_ = false;  // guarded by mu_
};

// The file's place: UserDir + "token.bin".
base::Result<std::string> tokenFilePath();

// Seal and open bytes for this user on this machine (the key lives beside
// the token file, 0600; the user id and /etc/machine-id are bound in).
base::Result<std::string> protectBytes(const std::string& clear);
base::Result<std::string> unprotectBytes(const std::string& sealed);

}  // namespace data
