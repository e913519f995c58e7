#pragma once

// The page and its bridge on a loopback WebSocket, for a browser beside the
// application (browser tests, a headless demo). Served only when
// TAVRO_PAGE_BRIDGE names a loopback address; every request must carry the
// per-launch secret (in the address, then in a cookie), and the bridge
// socket must come from the page's own origin.

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "ui/bridge.h"

namespace ui {

class PageServer {
 public:
  // `address` is "127.0.0.1:<port>" (port 0 picks a free one).
  static base::Result<std::unique_ptr<PageServer>> Start(Bridge& bridge, const std::string& address);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.0.0.1:<port>/?secret=<secret>"
  std::string PageURL() const;

 private:
  PageServer(Bridge& bridge, std::string secret) : bridge_(bridge), secret_(std::move(secret)) {}
  static void onEarly(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query, gpointer self);
  static void onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query, gpointer self);
  static void onSocket(SoupServer*, SoupServerMessage*, const char* path, SoupWebsocketConnection* connection,
                       gpointer self);
  bool carriesSecret(SoupServerMessage* message, GHashTable* query) const;

  Bridge& bridge_;
  const std::string secret_;
  SoupServer* server_ = nullptr;
  int port_ = 0;
};

}  // namespace ui
