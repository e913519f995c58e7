/*
 * Builds a fixed-size, frameless GTK window holding one WebKit view and connects that view to the
 * Bridge. Pages come from the custom scheme, which serves embedded files under one origin, and the
 * view may navigate only within that origin. Page messages are JSON objects: "call" goes to the
 * Bridge with a PendingReply answered later, "ready" turns event delivery on, and "window" runs
 * window operations; Bridge events come back as a script evaluated in the view. Closing goes
 * through onDeleteEvent, which hides or minimises until SetQuitting; after destruction window_ and
 * view_ are null, and most methods do nothing.
 */
#include "ui/window.h"

#include <nlohmann/json.hpp>

#include "ui/icon.h"
#include "ui/page_files.h"
#include "ui/tray.h"

namespace ui {
namespace {

constexpr const char* kScheme = "tavro";
// The one origin the scheme serves and navigation allows; a URI must start with it, host and
// trailing slash included.
constexpr const char* kPageOrigin = "tavro://app/";
constexpr const char* kHandlerName = "tavro";
constexpr int kWidth = 960;
constexpr int kHeight = 680;
// The same colour as the window's CSS, #05080A, as fractions: 5, 8 and 10 out of 255.
constexpr GdkRGBA kBackground{5 / 255.0, 8 / 255.0, 10 / 255.0, 1.0};

// A script-message reply kept until a page call ends, with the script
// context its value is made in.
struct PendingReply {
  // Both references are taken in the constructor and dropped in the destructor, so the reply can
  // be answered after the signal handler returns.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // An error becomes a script error with its message; a success is handed back as a JS string
  // holding the outcome's text, with no parsing here.
  void Return(const base::Result<std::string>& outcome) {
    if (!outcome) {
      webkit_script_message_reply_return_error_message(reply, outcome.error().Message().c_str());
      return;
    }
    JSCValue* value = jsc_value_new_string(context, outcome->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

void setWindowIcon() {
  if (GdkPixbuf* icon = AppIconPixbuf(128)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

void paintWindowBackground(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #05080A; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

Window::Window(GtkApplication* application, Bridge& bridge, const WindowOptions& options) : bridge_(bridge) {
  setWindowIcon();

  WebKitWebContext* context = webkit_web_context_get_default();
  // Registered with no user data, so onScheme does not use its `self` and serves the same files
  // for every view of the default context.
  webkit_web_context_register_uri_scheme(context, kScheme, &Window::onScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, so the page on this scheme is treated like a secure web origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Window::onAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name must match the detail of the signal below, "::tavro", or messages reach no handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tavro", G_CALLBACK(&Window::onMessage), this);

  WebKitSettings* settings = webkit_settings_new();
  // Any value of the variable turns the inspector on, even an empty one.
  webkit_settings_set_enable_developer_extras(settings, g_getenv("TAVRO_PAGE_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The context, content manager and automation flag are construct-only properties, so the view is
  // built with g_object_new. The view keeps its own references, so the two unrefs below do not
  // free what it uses.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  webkit_web_view_set_background_color(view_, &kBackground);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::onLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onDecidePolicy), this);
  // The page is the whole interface: no browser menu with reload or inspect.
  g_signal_connect(
      view_, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }),
      nullptr);
  // A crashed web process takes the page with it: start the page again.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                     webkit_web_view_reload(view);
                   }),
                   nullptr);
  // The view closes only when a driver closes its window: that ends the application.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* window = static_cast<Window*>(self);
                     window->SetQuitting();
                     gtk_window_close(window->window_);
                   }),
                   this);

  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, "TAVRO");
  gtk_window_set_default_size(window_, kWidth, kHeight);
  // With the size request and resizing off, the window stays 960 by 680.
  gtk_widget_set_size_request(GTK_WIDGET(window_), kWidth, kHeight);
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  paintWindowBackground(GTK_WIDGET(window_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::onDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Window::onDestroyed), this);
  gtk_widget_show(GTK_WIDGET(view_));

  // The page's id in the Bridge; events reach deliverEvent only after the page sends "ready".
  page_ = bridge_.AddPage([this](const std::string& eventJSON) { deliverEvent(eventJSON); });
  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "index.html").c_str());
}

Window::~Window() {
  bridge_.RemovePage(page_);
  g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
}

void Window::Show() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  // Deiconify first, so a window minimised by Minimise or ShowMinimised comes back in front.
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void Window::ShowMinimised() {
  if (!window_) return;
  // Iconified before it is mapped, so it never appears on screen at full size.
  gtk_window_iconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
}

void Window::Unhide() {
  if (window_ && !gtk_widget_get_visible(GTK_WIDGET(window_))) ShowMinimised();
}

void Window::Hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void Window::Minimise() {
  if (window_) gtk_window_iconify(window_);
}

// The window goes when the application quits; nothing may reach it after that.
void Window::onDestroyed(GtkWidget*, gpointer self) {
  auto* window = static_cast<Window*>(self);
  window->bridge_.RemovePage(window->page_);
  window->window_ = nullptr;
  window->view_ = nullptr;
}

void Window::SetQuitting() { quitting_ = true; }

void Window::Close() {
  if (window_) gtk_window_close(window_);
}

gboolean Window::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<Window*>(self);
  // FALSE lets GTK destroy the window, which runs onDestroyed.
  if (window->quitting_) return FALSE;  // the window goes, and with it the application
  // Only a tray icon brings a hidden window back; without one it is minimised.
  if (TrayShown()) {
    // TRUE below stops the default handler, so the window survives either branch.
    window->Hide();
  } else {
    window->Minimise();
  }
  return TRUE;
}

void Window::onScheme(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageFile> file;
  // Any other URI on the scheme, such as another host, skips the lookup and gets the not-found
  // error.
  if (uri.starts_with(kPageOrigin)) file = FindPageFile(path, "webkit");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: нет такого файла", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The file's bytes are streamed from memory with their exact length, and each file carries the
  // same Content-Security-Policy header.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(file->bytes.get());
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(file->bytes.get())));
  webkit_uri_scheme_response_set_content_type(response, file->contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean Window::onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self) {
  auto* window = static_cast<Window*>(self);
  // Shared, so the Bridge's callback keeps the reply and its context alive until the call ends,
  // however late.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  char* text = jsc_value_to_json(message, 0);
  // Parsed without exceptions: bad JSON gives a discarded value and a null message gives null, and
  // neither is an object, so both get the error below.
  const nlohmann::json request = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (!request.is_object()) {
    pending->Return(base::Fail("неверное сообщение страницы"));
    return TRUE;
  }
  // Checked in this order, so an object with both "call" and "ready" is handled only as a call. A
  // missing "args" becomes an empty array.
  if (const auto call = request.find("call"); call != request.end() && call->is_string()) {
    const auto args = request.value("args", nlohmann::json::array());
    window->bridge_.Call(call->get<std::string>(), args,
                         [pending](const base::Result<std::string>& outcome) { pending->Return(outcome); });
    return TRUE;
  }
  if (request.contains("ready")) {
    window->bridge_.SetListening(window->page_, true);
    // "ready" and window operations answer the string "null" at once.
    pending->Return(std::string("null"));
    return TRUE;
  }
  if (const auto op = request.find("window"); op != request.end() && op->is_string()) {
    // The raw script value is passed on so that "copyText" can read its own "text" property.
    window->handleWindowOperation(op->get<std::string>(), message);
    pending->Return(std::string("null"));
    return TRUE;
  }
  pending->Return(base::Fail("неверное сообщение страницы"));
  return TRUE;
}

void Window::handleWindowOperation(const std::string& operation, JSCValue* message) {
  if (operation == "minimise") {
    Minimise();
  } else if (operation == "close") {
    // Goes through onDeleteEvent, like a close from the desktop.
    gtk_window_close(window_);  // hides (minimises without a tray) unless the application is quitting
  } else if (operation == "drag") {
    startMoveDrag();
  } else if (operation == "copyText") {
    // The property comes back with its own reference, dropped below; a "text" that is not a string
    // copies nothing.
    JSCValue* text = jsc_value_object_get_property(message, "text");
    if (jsc_value_is_string(text)) {
      char* value = jsc_value_to_string(text);
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), value, -1);
      g_free(value);
    }
    g_object_unref(text);
  }
}

// The page asks while its title bar is pressed: the window follows the
// pointer from where it is now.
void Window::startMoveDrag() {
  // The pointer's current root coordinates are the drag's start point, and the drag uses the
  // primary button and current time.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void Window::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<Window*>(self);
  // A page that loads again listens again only once it says so.
  if (event == WEBKIT_LOAD_STARTED) window->bridge_.SetListening(window->page_, false);
}

gboolean Window::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  // Returning FALSE leaves response decisions to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window shows the embedded page and nothing else; links go to the browser through App.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && std::string_view(uri).starts_with(kPageOrigin)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE marks every navigation decision as made here; a new-window request, even to the page
  // origin, takes the else branch and is ignored.
  return TRUE;
}

void Window::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tavro-pc");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver gets the existing view after the window is shown, so one view serves both the user
  // and the tests.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     auto* window = static_cast<Window*>(data);
                     window->Show();
                     return window->view_;
                   }),
                   self);
}

void Window::deliverEvent(const std::string& eventJSON) {
  // Null once the window is destroyed; later events are dropped.
  if (!view_) return;
  // The JSON is pasted in as a script expression. The guard makes the call a no-op until the page
  // script has defined window.tavro.
  const std::string script = "window.tavro && window.tavro.__deliver(" + eventJSON + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace ui
