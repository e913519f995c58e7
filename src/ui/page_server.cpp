/*
 * Serves the page to an ordinary browser over loopback HTTP with libsoup, and carries its bridge
 * calls and events over a WebSocket on the same port. A random secret gates everything: the first
 * URL carries it in the query, and each file response sets it as a cookie. Early handlers refuse
 * any request, socket upgrade included, that carries neither. Each socket connection becomes a
 * SocketPage registered with the Bridge; its text messages become Bridge calls, whose replies go
 * back as JSON text on the same socket, as events do.
 */
#include "ui/page_server.h"

#include <sodium.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/format.h"
#include "base/json.h"
#include "ui/page_files.h"

namespace ui {
namespace {

constexpr const char* kSocketPath = "/.tavro-bridge";  // no page file starts with this
constexpr std::string_view kCookie = "tavro_secret";

// 16 random bytes become 32 lowercase hex characters; hex has room for those plus the NUL that
// sodium_bin2hex writes.
std::string newSecret() {
  unsigned char raw[16];  // 128 bits
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

bool sameSecret(std::string_view given, const std::string& secret) {
  // Lengths are compared first, then the bytes in constant time; an empty or missing value never
  // matches the 32-character secret.
  return given.size() == secret.size() && sodium_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Splits the Cookie header on ';' and trims leading spaces. For tavro_secret, "a=1;
// tavro_secret=ab" gives "ab", while a longer name such as tavro_secret2 does not match.
std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

void refuse(SoupServerMessage* message, guint status) {
  soup_server_message_set_status(message, status, nullptr);
  static constexpr std::string_view body = "forbidden\n";
  soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, body.data(), body.size());
}

// One browser page on the bridge socket. Replies still under way keep it
// (and the connection) alive after the socket has closed.
struct SocketPage {
  SocketPage(SoupWebsocketConnection* c, Bridge* b)
      : connection(SOUP_WEBSOCKET_CONNECTION(g_object_ref(c))), bridge(b) {}
  ~SocketPage() { g_object_unref(connection); }
  SocketPage(const SocketPage&) = delete;
  SocketPage& operator=(const SocketPage&) = delete;

  // The page takes its own reference, so the connection stays valid for replies and events that
  // still point at this page.
  SoupWebsocketConnection* const connection;
  Bridge* const bridge;
  // Stays 0 until AddPage assigns the Bridge's id, which starts at 1.
  int page = 0;

  void send(const std::string& text) const {
    // Text for a closing or closed connection is dropped without error.
    if (soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_send_text(connection, text.c_str());
    }
  }
};

void answer(const std::shared_ptr<SocketPage>& socket, const nlohmann::json& id,
            const base::Result<std::string>& outcome) {
  if (outcome) {
    // outcome already holds marshalled JSON, so it is spliced in raw; id is echoed in whatever
    // JSON type the page sent.
    socket->send(R"({"id":)" + id.dump() + R"(,"ok":true,"value":)" + *outcome + "}");
  } else {
    socket->send(base::Marshal({{"id", id}, {"ok", false}, {"error", outcome.error().Message()}}));
  }
}

void onSocketMessage(const std::shared_ptr<SocketPage>& socket, GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Parsing without exceptions turns bad JSON into a discarded value, which fails is_object. Such
  // messages, like those without an id, get no reply at all.
  const auto request = nlohmann::json::parse(std::string_view(data, size), nullptr, false);
  if (!request.is_object() || !request.contains("id")) return;
  const nlohmann::json id = request["id"];
  if (const auto call = request.find("call"); call != request.end() && call->is_string()) {
    // The reply captures the shared pointer, keeping the page alive until the call's answer has
    // been sent or dropped; args default to an empty array.
    socket->bridge->Call(call->get<std::string>(), request.value("args", nlohmann::json::array()),
                         [socket, id](const base::Result<std::string>& outcome) { answer(socket, id, outcome); });
  } else if (request.contains("ready")) {
    // SetListening hands this page any held events first, so they arrive before the reply to
    // ready.
    socket->bridge->SetListening(socket->page, true);
    answer(socket, id, std::string("null"));
  } else {
    answer(socket, id, base::Fail("неверное сообщение страницы"));
  }
}

}  // namespace

base::Result<std::unique_ptr<PageServer>> PageServer::Start(Bridge& bridge, const std::string& address) {
  const std::string_view loopback = "127.0.0.1:";
  int port = -1;
  if (address.starts_with(loopback)) {
    const char* first = address.data() + loopback.size();
    const char* last = address.data() + address.size();
    const auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last || first == last || port < 0 || port > 65535) port = -1;
  }
  if (port < 0) return base::Fail(base::Sprintf("TAVRO_PAGE_BRIDGE: ожидается 127.0.0.1:<порт>, получено %q", address));

  std::unique_ptr<PageServer> server(new PageServer(bridge, newSecret()));
  server->server_ = soup_server_new(nullptr, nullptr);
  GSocketAddress* where = g_inet_socket_address_new_from_string("127.0.0.1", static_cast<guint>(port));
  GError* error = nullptr;
  const bool listening = soup_server_listen(server->server_, where, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(where);
  if (!listening) {
    std::string reason = error->message;
    g_error_free(error);
    return base::Fail(base::Sprintf("TAVRO_PAGE_BRIDGE: %s", reason));
  }
  // With port 0 the system picks a port; the server's URI gives the bound one, which PageURL and
  // the WebSocket origin rely on.
  GSList* uris = soup_server_get_uris(server->server_);
  if (uris) server->port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  const std::string origin = base::Sprintf("http://127.0.0.1:%d", server->port_);
  // Handlers are found by the longest matching path, so the socket's path needs the check of its own.
  soup_server_add_early_handler(server->server_, "/", &PageServer::onEarly, server.get(), nullptr);
  soup_server_add_early_handler(server->server_, kSocketPath, &PageServer::onEarly, server.get(), nullptr);
  soup_server_add_handler(server->server_, "/", &PageServer::onRequest, server.get(), nullptr);
  soup_server_add_websocket_handler(server->server_, kSocketPath, origin.c_str(), nullptr, &PageServer::onSocket,
                                    server.get(), nullptr);
  return server;
}

PageServer::~PageServer() {
  if (!server_) return;
  // Stops listening before the last reference goes, since the handlers hold a raw pointer to this
  // object.
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

// The secret travels in the query only in this first URL; the cookie set with every file lets
// later requests and the socket carry it.
std::string PageServer::PageURL() const { return base::Sprintf("http://127.0.0.1:%d/?secret=%s", port_, secret_); }

bool PageServer::carriesSecret(SoupServerMessage* message, GHashTable* query) const {
  // A secret in the query decides alone: a wrong one fails even when the cookie is valid.
  if (query) {
    if (const auto* given = static_cast<const char*>(g_hash_table_lookup(query, "secret"))) {
      return sameSecret(given, secret_);
    }
  }
  const char* cookies = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Cookie");
  return cookies && sameSecret(cookieValue(cookies, kCookie), secret_);
}

// Runs before any handler, the socket's upgrade included: without the
// secret nothing is served.
void PageServer::onEarly(SoupServer*, SoupServerMessage* message, const char*, GHashTable* query, gpointer self) {
  // Setting a status here answers the request at once, so neither the file handler nor the socket
  // upgrade runs.
  if (!static_cast<PageServer*>(self)->carriesSecret(message, query)) refuse(message, SOUP_STATUS_FORBIDDEN);
}

void PageServer::onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self) {
  auto* server = static_cast<PageServer*>(self);
  if (soup_server_message_get_method(message) != SOUP_METHOD_GET &&
      soup_server_message_get_method(message) != SOUP_METHOD_HEAD) {
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  // Bridge host "ws" picks the WebSocket bridge script.
  const std::optional<PageFile> file = FindPageFile(path, "ws");
  if (!file) {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The cookie is set on every file response: HttpOnly keeps it from page scripts, and
  // SameSite=Strict keeps it out of other sites' requests.
  soup_message_headers_append(
      headers, "Set-Cookie",
      base::Sprintf("%s=%s; Path=/; HttpOnly; SameSite=Strict", std::string(kCookie), server->secret_).c_str());
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  // The body is copied, since the resource bytes are released when file goes out of scope.
  soup_server_message_set_response(message, file->contentType.c_str(), SOUP_MEMORY_COPY,
                                   static_cast<const char*>(g_bytes_get_data(file->bytes.get(), nullptr)),
                                   g_bytes_get_size(file->bytes.get()));
}

void PageServer::onSocket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* connection,
                          gpointer self) {
  auto* server = static_cast<PageServer*>(self);
  auto socket = std::make_shared<SocketPage>(connection, &server->bridge_);
  // The Bridge's Deliver also holds the shared pointer, so the page lives until RemovePage drops
  // it.
  socket->page = server->bridge_.AddPage([socket](const std::string& eventJSON) { socket->send(eventJSON); });

  // The signal handlers own the page through heap copies of the shared pointer.
  auto* owner = new std::shared_ptr<SocketPage>(socket);
  g_signal_connect_data(connection, "message",
                        G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
                          if (type == SOUP_WEBSOCKET_DATA_TEXT)
                            onSocketMessage(*static_cast<std::shared_ptr<SocketPage>*>(data), bytes);
                        }),
                        owner, nullptr, static_cast<GConnectFlags>(0));
  g_signal_connect_data(connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection* closed, gpointer data) {
                          auto* held = static_cast<std::shared_ptr<SocketPage>*>(data);
                          (*held)->bridge->RemovePage((*held)->page);
                          // Both handlers share owner as their data, so disconnecting by it also
                          // removes the message handler before the pointer is deleted. No destroy
                          // notify is given, so this is the only release.
                          g_signal_handlers_disconnect_by_data(closed, data);
                          delete held;
                        }),
                        owner, nullptr, static_cast<GConnectFlags>(0));
}

}  // namespace ui
