#include "application.h"

#include <QApplication>
#include <QByteArray>
#include <QMessageLogContext>
#include <QMetaObject>
#include <QPalette>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app_alerts.h"
#include "app_delegate.h"
#include "keys/hot_keys.h"
#include "keys/shortcuts.h"
#include "keys/system_keys.h"
#include "panel_tint.h"
#include "placement/snapper.h"
#include "ports/dispatch.h"
#include "prefs/plist_preference_domain.h"
#include "prefs/plist_user_defaults.h"
#include "qt_dispatch.h"
#include "settings_window_panel.h"
#include "signal_watch.h"
#include "system/posix_task_runner.h"
#include "x_accessibility.h"
#include "x_connection.h"
#include "x_desktop.h"
#include "x_event_pump.h"
#include "x_hot_key_service.h"
#include "x_keymap.h"
#include "x_screens.h"
#include "x_workspace.h"
#include "xdg_login_item.h"
#include "xkb_keyboard.h"

namespace kadorina {

namespace {

void say(const std::string& line) {
    std::fprintf(stderr, "kadorina: %s\n", line.c_str());
}

void sayCannotConnect(const std::string& why) {
    say("cannot connect to the X server: " + why);
}

// For a connection that is opened only to be closed at once: only a
// connection in use posts anything (the news of its loss), so there is never
// work to run.
class NoDispatch final : public Dispatch {
  public:
    void post(std::function<void()>) override {}
    void postAfter(std::chrono::milliseconds, std::function<void()>) override {}
    void runInBackground(std::function<void()>) override {}
};

// The table of system shortcuts only takes effect through the activation
// tool; where it does not exist (every system but macOS) nothing needs to be
// made effective, and trying would only report a failure the user cannot
// act on.
void configure(SystemKeys& systemKeys) {
    std::error_code ec;
    systemKeys.setApplyNow(std::filesystem::exists(SystemKeys::kActivationTool, ec));
}

// Gives back the system shortcuts recorded as switched off, from the files
// alone. For the one way out that leaves no time to reach the running
// objects: Qt ends the process (exit(1)) right after it reports that its own
// X connection broke.
void releaseFromFiles() {
    const auto directory = defaultPreferencesDirectory();
    Shortcuts shortcuts(
        std::make_shared<PlistUserDefaults>(PlistUserDefaults::standard(directory)));
    QtDispatch dispatch;
    SystemKeys systemKeys(std::make_shared<PlistPreferenceDomain>(directory), shortcuts, dispatch,
                          std::make_shared<PosixTaskRunner>());
    configure(systemKeys);
    systemKeys.releaseAll();
}

constexpr std::string_view kQtLostDisplay = "The X11 connection broke";
// Set on the application object once the loss has been handled and told.
constexpr const char* kLossHandled = "kadorinaLossHandled";
constexpr std::string_view kLostDisplay =
    "lost the connection to the X server; any system shortcuts Kadorina had turned off are "
    "back on";

// Qt's messages as Qt prints them, and the one that announces the end.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    if (type == QtWarningMsg && message.startsWith(QLatin1String(kQtLostDisplay.data())) &&
        !(qApp != nullptr && qApp->property(kLossHandled).toBool())) {
        releaseFromFiles();
        say(std::string(kLostDisplay));
    }
}

bool waylandSession() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (wayland != nullptr && *wayland != '\0') ||
           (type != nullptr && std::string_view(type) == "wayland");
}

}  // namespace

// Everything the running program is made of, in the order it is built; it is
// torn down in reverse, the delegate first, the connection last but one.
struct Application::Graph {
    QtDispatch dispatch;
    std::unique_ptr<XConnection> conn;
    std::unique_ptr<XEventPump> pump;
    std::unique_ptr<XKeymap> keymap;
    std::unique_ptr<XHotKeyService> hotKeyService;
    std::unique_ptr<XkbKeyboard> keyboard;
    std::unique_ptr<XDesktop> desktop;
    std::shared_ptr<XAccessibility> accessibility;
    std::shared_ptr<XScreens> screens;
    std::shared_ptr<XWorkspace> workspace;
    std::unique_ptr<PanelTint> panelTint;
    std::unique_ptr<Shortcuts> shortcuts;
    std::unique_ptr<HotKeys> hotKeys;
    std::unique_ptr<SystemKeys> systemKeys;
    std::unique_ptr<Snapper> snapper;
    std::unique_ptr<XdgLoginItem> loginItem;
    QtAppAlerts alerts;
    std::unique_ptr<AppDelegate> delegate;

    ~Graph() {
        delegate.reset();
        // Background runs may still post to the main queue; nothing may run
        // once the objects they name are gone.
        dispatch.joinBackground();
    }
};

Application::Application(std::unique_ptr<SignalWatch> signalWatch)
    : signals_(std::move(signalWatch)) {}

Application::~Application() {
    graph_.reset();
    qInstallMessageHandler(nullptr);
}

int Application::exec() {
    if (waylandSession()) {
        say("this is a Wayland session: only windows of X11 programs (running through Xwayland) "
            "can be snapped");
    }
    QApplication::setQuitOnLastWindowClosed(false);
    qInstallMessageHandler(messageHandler);

    graph_ = std::make_unique<Graph>();
    Graph& g = *graph_;
    std::string error;
    g.conn = XConnection::open(g.dispatch, nullptr, &error);
    if (!g.conn) {
        sayCannotConnect(error);
        return 1;
    }
    g.pump = std::make_unique<XEventPump>(*g.conn, [this] {
        // Our connection is gone, and the display with it: give the system
        // shortcuts back now, the loop may not get another turn.
        if (graph_ && graph_->delegate) {
            graph_->delegate->applicationWillTerminate();
        }
        say(std::string(kLostDisplay));
        qApp->setProperty(kLossHandled, true);
        lostDisplay_ = true;
        QCoreApplication::exit(1);
    });
    g.keymap = XKeymap::create(*g.conn);
    if (!g.keymap) {
        say("the X server has no usable keyboard (XKB); shortcuts cannot work without it");
        return 1;
    }
    g.hotKeyService = std::make_unique<XHotKeyService>(*g.conn, *g.keymap);
    g.keyboard = std::make_unique<XkbKeyboard>(*g.keymap);
    g.desktop = std::make_unique<XDesktop>(*g.conn);
    g.accessibility = std::make_shared<XAccessibility>(*g.desktop);
    g.screens = std::make_shared<XScreens>(*g.desktop);
    g.workspace = std::make_shared<XWorkspace>(*g.desktop);
    g.panelTint = std::make_unique<PanelTint>(*g.conn);

    const auto directory = defaultPreferencesDirectory();
    g.shortcuts = std::make_unique<Shortcuts>(
        std::make_shared<PlistUserDefaults>(PlistUserDefaults::standard(directory)));
    g.hotKeys = std::make_unique<HotKeys>(*g.hotKeyService, g.dispatch, *g.shortcuts);
    g.systemKeys =
        std::make_unique<SystemKeys>(std::make_shared<PlistPreferenceDomain>(directory),
                                     *g.shortcuts, g.dispatch, std::make_shared<PosixTaskRunner>());
    configure(*g.systemKeys);
    g.snapper = std::make_unique<Snapper>(g.accessibility, g.screens, g.workspace);
    Workspace& workspace = *g.workspace;
    g.loginItem = std::make_unique<XdgLoginItem>(
        XdgLoginItem::fromEnvironment([&workspace](const std::filesystem::path& folder) {
            (void)workspace.openURL("file://" + folder.string());
        }));

    AppDelegate::Desktop desktop;
    PanelTint& tint = *g.panelTint;
    desktop.panelTint = [&tint] {
        return tint.tint().value_or(QApplication::palette().color(QPalette::WindowText));
    };
    desktop.say = [](const QString& line) { say(line.toStdString()); };
    g.delegate = std::make_unique<AppDelegate>(
        AppDelegate::Services{*g.shortcuts, *g.hotKeys, *g.systemKeys, *g.snapper, workspace,
                              *g.loginItem, g.alerts, g.dispatch,
                              [&g] {
                                  return std::make_unique<SettingsWindowPanel>(
                                      *g.shortcuts, *g.hotKeys, *g.systemKeys, *g.keyboard,
                                      g.alerts);
                              }},
        std::move(desktop));

    AppDelegate& delegate = *g.delegate;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &delegate,
                     [&delegate] { delegate.applicationWillTerminate(); });
    if (signals_) {
        signals_->start(&Application::endOnSignal);
    }
    // The launch sequence runs from the loop, as the platform would call it,
    // so that a signal during a launch alert already ends the program.
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });

    const int result = QApplication::exec();
    return lostDisplay_ ? 1 : result;
}

bool Application::displayReachable() {
    NoDispatch dispatch;
    std::string error;
    if (!XConnection::open(dispatch, nullptr, &error)) {
        sayCannotConnect(error);
        return false;
    }
    return true;
}

void Application::endOnSignal(int) {
    // QCoreApplication::quit() does nothing until the loop runs.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace kadorina
