#include "application.h"

#include <QApplication>
#include <QByteArray>
#include <QMessageLogContext>
#include <QMetaObject>
#include <QPalette>
#include <QString>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app_alerts.h"
#include "app_delegate.h"
#include "compositor/snapshot_accessibility.h"
#include "compositor/snapshot_screens.h"
#include "compositor/snapshot_workspace.h"
#include "desktop_detection.h"
#include "desktop_stores.h"
#include "gnome_extension_files.h"
#include "gnome_hot_key_service.h"
#include "gnome_shell_bridge.h"
#include "key_table.h"
#include "keys/hot_keys.h"
#include "keys/shortcuts.h"
#include "keys/system_keys.h"
#include "kwin_bridge.h"
#include "kwin_hot_key_service.h"
#include "panel_tint.h"
#include "placement/side.h"
#include "placement/snapper.h"
#include "platform_texts.h"
#include "ports/compositor_link.h"
#include "ports/dispatch.h"
#include "prefs/plist_preference_domain.h"
#include "prefs/plist_user_defaults.h"
#include "qt_dispatch.h"
#include "qt_text.h"
#include "restore_guard.h"
#include "settings_window.h"
#include "settings_window_panel.h"
#include "signal_watch.h"
#include "single_instance.h"
#include "system/posix_task_runner.h"
#include "wayland_setup.h"
#include "window_icon.h"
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
//
// The macOS-shaped table takes part only where its file exists; elsewhere
// its built-in defaults would name clashes with keys no desktop uses.
void configure(SystemKeys& systemKeys, const std::filesystem::path& preferences) {
    std::error_code ec;
    systemKeys.setApplyNow(std::filesystem::exists(SystemKeys::kActivationTool, ec));
    systemKeys.setUsesTable(symbolicHotKeyTableExists(preferences));
}

constexpr std::string_view kQtLostDisplay = "The X11 connection broke";
constexpr std::string_view kLostDisplay = "lost the connection to the X server; ";
constexpr std::string_view kAllBack = "any system shortcuts Kadorina had turned off are back on";
constexpr std::string_view kNotAllBack =
    "the system shortcuts Kadorina had turned off could not all be switched back on; they are "
    "tried again once it has ended";

// The running program's answer to the loss of the display, for Qt's message
// handler, which is a plain function: found as a child of the application
// object, so that nothing process-wide is written.
class LossHook final : public QObject {
  public:
    static constexpr const char* kName = "kadorinaDisplayLoss";

    explicit LossHook(std::function<void()> run) : run_(std::move(run)) {
        setObjectName(QLatin1String(kName));
        setParent(qApp);
    }
    void run() { run_(); }

  private:
    std::function<void()> run_;
};

// Qt's messages as Qt prints them, and the one that announces the end.
//
// Qt 6 reports its broken connection from QXcbConnection::processXcbEvents
// on the main thread (its event reader thread only wakes the main loop) and
// calls exit(1) as soon as this returns: the running objects give the
// shortcuts back here and now, on this thread. The same words from another
// thread (Xlib's I/O error handler runs on the thread of the failed call)
// leave the record alone: the running objects belong to the main thread,
// which must never race a second restore, and the restore guard restores
// what is left once the process has gone.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    if (type == QtWarningMsg && message.startsWith(QLatin1String(kQtLostDisplay.data())) &&
        qApp != nullptr && QThread::currentThread() == qApp->thread()) {
        if (auto* hook = dynamic_cast<LossHook*>(qApp->findChild<QObject*>(
                QLatin1String(LossHook::kName), Qt::FindDirectChildrenOnly))) {
            hook->run();
        }
    }
}

// The data folder of the prefix the program is installed in
// (<prefix>/bin/kadorina, <prefix>/share/…), wherever the prefix is.
std::filesystem::path installedShare() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path().parent_path() / "share";
}

// The help page installed beside the program; empty when it is not there,
// as in a build tree.
std::filesystem::path installedHelpPage() {
    std::error_code ec;
    auto page = installedShare() / "kadorina" / "window-manager.html";
    return std::filesystem::is_regular_file(page, ec) ? page : std::filesystem::path();
}

// The settings window's note in a Wayland session whose compositor offers no
// way to move other programs' windows.
constexpr std::string_view kNoteXwaylandOnly =
    "このデスクトップ（Wayland）では、X11 のアプリ（Xwayland "
    "で動くもの）のウインドウだけを動かせます";

}  // namespace

// Everything the running program is made of, in the order it is built; it is
// torn down in reverse, the delegate first, the connection last but one.
struct Application::Graph {
    QtDispatch dispatch;
    std::unique_ptr<XConnection> conn;
    std::unique_ptr<XEventPump> pump;
    std::unique_ptr<XKeymap> keymap;
    std::unique_ptr<XHotKeyService> hotKeyService;
    // On KDE Plasma's Wayland session: KWin moves the windows and holds the
    // shortcuts.
    std::unique_ptr<KWinBridge> kwin;
    std::unique_ptr<KWinHotKeyService> kwinHotKeys;
    // On GNOME's Wayland session: the program's Shell extension does.
    std::unique_ptr<GnomeShellBridge> gnome;
    std::unique_ptr<GnomeHotKeyService> gnomeHotKeys;
    std::unique_ptr<XkbKeyboard> keyboard;
    std::unique_ptr<XDesktop> desktop;
    std::shared_ptr<XAccessibility> accessibility;
    std::shared_ptr<XScreens> screens;
    std::shared_ptr<XWorkspace> workspace;
    // What snaps and shortcuts go through: the X11 backend's, or KWin's.
    HotKeyService* hotKeysThrough = nullptr;
    std::shared_ptr<Accessibility> accessibilityThrough;
    std::shared_ptr<Screens> screensThrough;
    std::shared_ptr<Workspace> workspaceThrough;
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

Application::Application(std::unique_ptr<SignalWatch> signalWatch,
                         std::unique_ptr<SingleInstance> instance,
                         std::unique_ptr<RestoreGuard> guard)
    : signals_(std::move(signalWatch)), instance_(std::move(instance)), guard_(std::move(guard)) {}

Application::~Application() {
    graph_.reset();
    qInstallMessageHandler(nullptr);
}

bool Application::giveBack() {
    if (!gaveBack_) {
        gaveBack_ = true;
        if (graph_ && graph_->delegate) {
            graph_->delegate->applicationWillTerminate();
        }
        // From the files, not from the store's memory: a write that failed
        // is still remembered there as done.
        allBack_ = RestoreGuard::recorded(defaultPreferencesDirectory()).empty();
        if (allBack_ && guard_) {
            guard_->dismiss();
        }
    }
    return allBack_;
}

void Application::displayLost() {
    if (lostDisplay_) {
        return;
    }
    lostDisplay_ = true;
    say(std::string(kLostDisplay) + std::string(giveBack() ? kAllBack : kNotAllBack));
    QCoreApplication::exit(1);
}

int Application::exec() {
    QApplication::setQuitOnLastWindowClosed(false);
    // Every window of the program (the settings, the alerts) carries its icon.
    QApplication::setWindowIcon(windowIcon());
    lossHook_ = std::make_unique<LossHook>([this] { displayLost(); });
    qInstallMessageHandler(messageHandler);

    // Files an earlier version kept in the macOS place move to the XDG one,
    // before anything reads them.
    for (const auto& line : migratePreferences(
             legacyPreferencesDirectory(), defaultPreferencesDirectory(),
             {std::string(kApplicationDomain), std::string(SystemKeys::kDefaultDomain)})) {
        say(line);
    }

    graph_ = std::make_unique<Graph>();
    Graph& g = *graph_;
    std::string error;
    g.conn = XConnection::open(g.dispatch, nullptr, &error);
    if (!g.conn) {
        sayCannotConnect(error);
        giveBack();
        return 1;
    }
    // Our connection is gone, and the display with it: give the system
    // shortcuts back now, the loop may not get another turn.
    g.pump = std::make_unique<XEventPump>(*g.conn, [this] { displayLost(); });
    g.keymap = XKeymap::create(*g.conn);
    if (!g.keymap) {
        say("the X server has no usable keyboard (XKB); shortcuts cannot work without it");
        giveBack();
        return 1;
    }
    g.hotKeyService = std::make_unique<XHotKeyService>(*g.conn, *g.keymap);
    g.keyboard = std::make_unique<XkbKeyboard>(*g.keymap);
    g.desktop = std::make_unique<XDesktop>(*g.conn);
    g.accessibility = std::make_shared<XAccessibility>(*g.desktop);
    g.screens = std::make_shared<XScreens>(*g.desktop);
    g.workspace = std::make_shared<XWorkspace>(*g.desktop);
    g.hotKeysThrough = g.hotKeyService.get();
    g.accessibilityThrough = g.accessibility;
    g.screensThrough = g.screens;
    g.workspaceThrough = g.workspace;
    const PlatformTexts* texts = &platformTexts();
    std::string_view platformNote;
    if (waylandSession()) {
        if (kwinRuns()) {
            g.kwin = KWinBridge::open(g.dispatch, kwinOptions(), &error);
            if (!g.kwin) {
                say("cannot reach KWin: " + error);
            }
        }
        if (!g.kwin && gnomeShellRuns()) {
            g.gnome = GnomeShellBridge::open(g.dispatch, {}, &error);
            if (!g.gnome) {
                say("cannot reach GNOME Shell: " + error);
            }
        }
        // The compositor moves the windows; the same rules run over it.
        CompositorLink* link = nullptr;
        if (g.gnome) {
            if (!g.gnome->ready()) {
                say(std::string("GNOME Shell's extension ") + GnomeShellBridge::kUuid +
                    " is not running: windows cannot be moved until it is switched on");
            }
            XKeymap& map = *g.keymap;
            g.gnomeHotKeys = std::make_unique<GnomeHotKeyService>(
                *g.gnome, [&map](std::uint32_t code) { return map.keysymForMacCode(code); },
                [](std::uint32_t code) -> std::optional<std::uint32_t> {
                    const auto key = KeyTable::xKeycode(code);
                    return key ? std::optional<std::uint32_t>(*key) : std::nullopt;
                });
            g.hotKeysThrough = g.gnomeHotKeys.get();
            link = g.gnome.get();
            texts = &kGnomeTexts;
        } else if (g.kwin) {
            if (!g.kwin->ready()) {
                say(g.kwin->failure());
            }
            XKeymap& map = *g.keymap;
            g.kwinHotKeys = std::make_unique<KWinHotKeyService>(
                *g.kwin, [&map](std::uint32_t code) { return map.keysymForMacCode(code); });
            g.hotKeysThrough = g.kwinHotKeys.get();
            link = g.kwin.get();
            texts = &kKWinTexts;
        } else {
            say("this is a Wayland session: only windows of X11 programs (running through "
                "Xwayland) can be snapped, as its compositor moves no other program's windows");
            platformNote = kNoteXwaylandOnly;
        }
        if (link != nullptr) {
            g.accessibilityThrough = std::make_shared<SnapshotAccessibility>(*link);
            g.screensThrough = std::make_shared<SnapshotScreens>(*link);
            g.workspaceThrough = std::make_shared<SnapshotWorkspace>(
                *link, *g.workspace, static_cast<std::int32_t>(QCoreApplication::applicationPid()));
        }
    }
    g.panelTint = std::make_unique<PanelTint>(
        *g.conn, static_cast<std::uint32_t>(QCoreApplication::applicationPid()));

    const auto directory = defaultPreferencesDirectory();
    g.shortcuts = std::make_unique<Shortcuts>(
        std::make_shared<PlistUserDefaults>(PlistUserDefaults::standard(directory)));
    g.hotKeys = std::make_unique<HotKeys>(*g.hotKeysThrough, g.dispatch, *g.shortcuts);
    {
        // The extension switched on, or KWin's script loaded late, while the
        // program runs: their shortcuts start with no keys, so ours are given
        // again.
        HotKeys& hotKeys = *g.hotKeys;
        if (g.gnome) {
            g.gnome->setReadyHandler([&hotKeys] { hotKeys.apply(); });
        }
        if (g.kwin) {
            g.kwin->setReadyHandler([&hotKeys] { hotKeys.apply(); });
        }
    }
    XKeymap& keymap = *g.keymap;
    g.systemKeys = std::make_unique<SystemKeys>(
        std::make_shared<PlistPreferenceDomain>(directory), *g.shortcuts, g.dispatch,
        std::make_shared<PosixTaskRunner>(), std::string(SystemKeys::kActivationTool),
        desktopStores(g.desktop->windowManagerName(),
                      [&keymap](std::uint32_t keysym) { return keymap.macCodeForKeysym(keysym); }));
    configure(*g.systemKeys, directory);
    g.snapper =
        std::make_unique<Snapper>(g.accessibilityThrough, g.screensThrough, g.workspaceThrough);
    Workspace& workspace = *g.workspaceThrough;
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
    desktop.helpPage = installedHelpPage();
    desktop.texts = texts;
    if (g.gnome) {
        desktop.openTrust = [] { openExtensionsApp(GnomeShellBridge::kUuid); };
        // The program's own copy of its extension goes in the user's folder
        // where the shell has none it loads; only looked into when asked.
        auto extension = std::make_shared<UserExtensionInstall>(
            ExtensionPlaces::fromEnvironment(), installedShare(), GnomeShellBridge::kUuid);
        desktop.installablePart = [extension] { return extension->needed(); };
        desktop.installPart = [extension] {
            std::string error;
            if (!extension->install(&error)) {
                say("cannot install GNOME Shell's extension for this user: " + error);
                return false;
            }
            return true;
        };
    }
    g.delegate = std::make_unique<AppDelegate>(
        AppDelegate::Services{*g.shortcuts, *g.hotKeys, *g.systemKeys, *g.snapper, workspace,
                              *g.loginItem, g.alerts, g.dispatch,
                              [&g, platformNote] {
                                  auto panel = std::make_unique<SettingsWindowPanel>(
                                      *g.shortcuts, *g.hotKeys, *g.systemKeys, *g.keyboard,
                                      g.alerts);
                                  panel->window().setPlatformNote(toQString(platformNote));
                                  return panel;
                              }},
        std::move(desktop));

    AppDelegate& delegate = *g.delegate;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &delegate, [this] {
        // A launch from now on waits for the lock instead of handing over to
        // a program that is ending.
        if (instance_) {
            instance_->stopServing();
        }
        if (!gaveBack_ && !giveBack()) {
            say(std::string(kNotAllBack));
        }
    });
    if (signals_) {
        signals_->start(&Application::endOnSignal);
    }
    // The launch sequence runs from the loop, as the platform would call it,
    // so that a signal during a launch alert already ends the program. Later
    // launches are answered from the loop too, so never before it starts.
    QTimer::singleShot(0, &delegate, [this, &delegate] {
        if (instance_) {
            instance_->serve([&delegate] { delegate.openSettings(); });
        }
        delegate.applicationDidFinishLaunching();
    });

    const int result = QApplication::exec();
    giveBack();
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
