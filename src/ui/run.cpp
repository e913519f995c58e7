#include "ui/run.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "autostart/autostart.h"
#include "buildinfo/buildinfo.h"
#include "deeplink/deeplink.h"
#include "ui/bridge.h"
#include "ui/desktop_files.h"
#include "ui/later_steps.h"
#include "ui/main_loop.h"
#include "ui/notices.h"
#include "ui/page_server.h"
#include "ui/tray.h"
#include "ui/window.h"

namespace ui {
namespace {

using namespace std::chrono_literals;

// Links open in the user's browser; anything but a web address is not ours to open.
void openURL(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return;
  OnMainLoop([url] { g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr); });
}

struct Options {
  bool hidden = false;      // started by the auto-start entry
  bool automation = false;  // driven by WebKitWebDriver (tests)
};

Options optionsFrom(const std::vector<std::string>& args) {
  Options options;
  options.hidden = args.size() > 1 && args[1] == "-autostart";
  for (std::size_t i = 1; i < args.size(); ++i) options.automation |= args[i] == "--automation";
  return options;
}

std::vector<std::string> argumentsOf(GApplicationCommandLine* commandLine) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(commandLine, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

std::optional<std::string> pendingCode(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  return deeplink::FromArgs(std::vector<std::string>(args.begin() + 1, args.end()));
}

// Tests read the backend's notice queue sooner than the product does.
app::Timings timingsFromEnvironment() {
  app::Timings timings;
  const char* text = g_getenv("TAVRO_NOTICE_POLL_MS");
  int ms = 0;
  if (text && std::from_chars(text, text + std::strlen(text), ms).ec == std::errc() && ms > 0) {
    timings.noticeFirst = timings.noticeEvery = std::chrono::milliseconds(ms);
  }
  return timings;
}

class Gui {
 public:
  explicit Gui(app::App& application) : app_(application), bridge_(application) {}

  // The first launch: the window and everything around it.
  void Start(GtkApplication* gtkApp, const std::vector<std::string>& args) {
    gtkApp_ = gtkApp;
    const Options options = optionsFrom(args);
    window_ = std::make_unique<Window>(gtkApp, bridge_, WindowOptions{.automation = options.automation});
    if (const char* address = g_getenv("TAVRO_PAGE_BRIDGE")) servePage(address);
    notices_ = std::make_unique<Notices>();

    app_.startup(app::Host{
        .Emit = [this](const std::string& event, const nlohmann::ordered_json& data) { bridge_.Emit(event, data); },
        .OpenURL = openURL,
        .PickFile = PickFile,
        .OpenPath = OpenPath,
    });
    tray_ = std::make_unique<Tray>(app_, trayActions());
    deeplink::Register();
    // Rewritten when on, so that the entry names this executable; a vetoed one stays as the user left it.
    if (autostart::IsEnabled()) autostart::Enable();
    CleanupOldExecutables();
    if (!options.hidden) {
      window_->Show();
    } else if (!TrayShown()) {
      window_->ShowMinimised();  // hidden, nothing would bring it back
    }
    if (const auto code = pendingCode(args)) handleCode(*code);
  }

  // A later launch hands over its arguments and ends.
  void SecondLaunch(const std::vector<std::string>& args) {
    showWindow();
    if (const auto code = pendingCode(args)) handleCode(*code);
  }

  // Calls and tray actions under way use App: they must end before it goes.
  bool Drain() { return bridge_.Drain(2s) && (!tray_ || tray_->Drain(2s)); }

 private:
  void showWindow() {
    window_->Show();
    bridge_.Emit("window:shown", nullptr);
  }

  Tray::Actions trayActions() {
    return {
        .showWindow = [this] { showWindow(); },
        .quitting = [this] { window_->SetQuitting(); },
        // The window goes for good, and with the main loop the application.
        .quit =
            [this] {
              window_->Close();
              g_application_quit(G_APPLICATION(gtkApp_));
            },
        // Nothing would bring a hidden window back.
        .trayGone = [this] { window_->Unhide(); },
    };
  }

  // Handling a code may link Telegram over the network: off the main loop, like a page call.
  void handleCode(const std::string& code) {
    bridge_.Call("HandleDeepLinkCode", nlohmann::json::array({code}), [](const base::Result<std::string>&) {});
  }

  void servePage(const std::string& address) {
    auto server = PageServer::Start(bridge_, address);
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().Message().c_str());
      return;
    }
    pageServer_ = std::move(*server);
    std::printf("page: %s\n", pageServer_->PageURL().c_str());
    std::fflush(stdout);
  }

  app::App& app_;
  GtkApplication* gtkApp_ = nullptr;
  Bridge bridge_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<PageServer> pageServer_;
  // Both outlive App, whose threads call them until it is gone.
  std::unique_ptr<Notices> notices_;
  std::unique_ptr<Tray> tray_;
};

int onCommandLine(GApplication* gtkApp, GApplicationCommandLine* commandLine, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  const auto args = argumentsOf(commandLine);
  if (g_application_command_line_get_is_remote(commandLine)) {
    gui->SecondLaunch(args);
  } else {
    gui->Start(GTK_APPLICATION(gtkApp), args);
  }
  return 0;
}

}  // namespace

int RunGUI(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Error: не удалось открыть дисплей\n");
    return 0;
  }

  auto application = std::make_unique<app::App>(timingsFromEnvironment());
  Gui gui(*application);
  GtkApplication* gtkApp = gtk_application_new(buildinfo::DesktopID().c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gtkApp, "command-line", G_CALLBACK(onCommandLine), &gui);
  const int status = g_application_run(G_APPLICATION(gtkApp), argc, argv);
  g_object_unref(gtkApp);
  if (!gui.Drain()) {
    // A call still blocks on the network; it must not outlive App. The
    // process ends here: the service keeps the tunnel.
    std::fflush(nullptr);
    std::quick_exit(status);
  }
  // App goes first: its status poll sends events through the bridge.
  application.reset();
  return status;
}

}  // namespace ui
