#pragma once

// The application window: a frameless GTK window whose only content is a
// WebKit view showing the embedded page, wired to the page bridge.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "ui/bridge.h"

namespace ui {

struct WindowOptions {
  // Lets WebKitWebDriver drive this window's view (tests only).
  bool automation = false;
};

class Window {
 public:
  Window(GtkApplication* application, Bridge& bridge, const WindowOptions& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void Show();
  // Mapped, but as an icon of the desktop's task bar.
  void ShowMinimised();
  // A hidden window comes back minimised; a shown one stays as it is.
  void Unhide();
  void Hide();
  void Minimise();
  // From now on closing the window ends the application instead of hiding it.
  void SetQuitting();
  // Closes the window: it goes for good once SetQuitting was called.
  void Close();

 private:
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroyed(GtkWidget*, gpointer self);
  static void onScheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  void handleWindowOperation(const std::string& operation, JSCValue* message);
  void startMoveDrag();
  void deliverEvent(const std::string& eventJSON);

  Bridge& bridge_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int page_ = 0;
  bool quitting_ = false;
};

}  // namespace ui
