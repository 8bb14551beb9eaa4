#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session_process.h"

namespace kadorina::testing {

// A rectangle in KWin's global, top-left-origin logical coordinates.
struct KWinRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const KWinRect&, const KWinRect&) = default;
};

// "x,y widthxheight", for failure messages.
std::string toString(const KWinRect& rect);
std::ostream& operator<<(std::ostream& out, const KWinRect& rect);

// A window as KWin's scripting API shows it.
struct KWinWindow {
    std::string uuid;  // internalId, as KWin spells it: "{8-4-4-4-12}"
    pid_t pid = 0;
    std::string caption;
    std::string resourceClass;  // the app id of a Wayland window, WM_CLASS of an X11 one
    KWinRect frame;             // frameGeometry: decoration included
    int screen = 0;
    bool x11 = false;  // an X11 window of Xwayland
    bool active = false;
    bool normalWindow = false;
    bool minimized = false;
    bool fullScreen = false;
};

// One output: all of it, and what a maximised window gets
// (KWin.MaximizeArea: the output less panels).
struct KWinScreen {
    KWinRect geometry;
    KWinRect maximizeArea;
};

// What KWin's scripting API showed at one moment.
struct KWinSnapshot {
    std::vector<KWinWindow> windows;  // workspace.clientList(), in its order
    std::string activeUuid;           // empty when no window is active
    std::vector<KWinScreen> screens;  // by index, as workspace.clientArea takes it

    const KWinWindow* find(const std::string& uuid) const;
    const KWinWindow* active() const { return find(activeUuid); }
};

// A headless KDE Plasma compositor for tests: kwin_wayland (5.27) on a
// virtual framebuffer, optionally with Xwayland, on a D-Bus session bus of
// its own with no activatable services (so nothing runs that the session did
// not start), in a private directory that holds HOME, the XDG directories
// and every log.
//
// /usr/bin/kwin_wayland carries a file capability (cap_sys_resource) that a
// container may refuse to exec; the session runs a plain copy of it, which
// has none.
//
// Key presses go through KWin's fake-input protocol (org_kde_kwin_fake_input)
// from kwin_fake_key. KWin offers that protocol only to a client whose
// executable is the Exec= of a desktop entry listing it in
// X-KDE-Wayland-Interfaces, looked up through KService's database
// (sycoca); the session writes that entry into its XDG_DATA_HOME and builds
// the database (kbuildsycoca5) before KWin starts, with KWin's environment.
//
// `start` returns once KWin owns org.kde.KWin and org.kde.kglobalaccel on the
// bus and has run its start-up command, which it runs only when Wayland (and
// Xwayland, when asked for) is up; every wait is bounded. The session stops
// exactly the processes it started, by PID (SIGTERM, then SIGKILL after a
// grace period): KWin, which ends its Xwayland, and the bus. Both get SIGTERM
// if the process that started them dies first. The directory is removed at
// the end.
//
// What tests meet in it: KWin's own default shortcuts are in force (its
// kglobalaccel keeps them in the private XDG_CONFIG_HOME), so a script's
// registerShortcut on Meta+Alt+Left, say, loses to "Switch to Window to the
// Left". No window decoration plugin is installed with kwin-wayland alone:
// windows KWin would decorate have frames equal to their contents. A
// frameGeometry a script sets is kept to a Wayland window's minimum size,
// not to an X11 window's (WM_NORMAL_HINTS).
class KWinSession {
  public:
    struct Options {
        int width = 1920;
        int height = 1080;
        // Outputs side by side, left to right, each width x height.
        int outputCount = 1;
        bool xwayland = true;
        std::chrono::milliseconds timeout{20000};
    };

    // Why a session cannot run on this machine (no kwin_wayland, dbus-daemon
    // or test helpers), or nothing when it can.
    static std::optional<std::string> unavailable();
    // Absent when the session could not be started; `error` then tells why,
    // with the logs.
    static std::unique_ptr<KWinSession> start(const Options& options, std::string* error = nullptr);
    static std::unique_ptr<KWinSession> start(std::string* error = nullptr) {
        return start(Options{}, error);
    }
    ~KWinSession();
    KWinSession(const KWinSession&) = delete;
    KWinSession& operator=(const KWinSession&) = delete;

    const std::filesystem::path& directory() const { return dir_; }
    // The socket's name in XDG_RUNTIME_DIR, as WAYLAND_DISPLAY takes it.
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    // Xwayland's ":N", empty without Xwayland.
    const std::string& x11Display() const { return x11Display_; }
    const std::string& busAddress() const { return busAddress_; }
    pid_t kwinPid() const { return kwin_; }

    // What a client of the session sees, as in a Plasma Wayland session:
    // WAYLAND_DISPLAY, DISPLAY (with Xwayland), DBUS_SESSION_BUS_ADDRESS,
    // XDG_RUNTIME_DIR, HOME and XDG_CONFIG_HOME, XDG_DATA_HOME,
    // XDG_CACHE_HOME, XDG_STATE_HOME in the private directory,
    // XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE,
    // KDE_FULL_SESSION=true, KDE_SESSION_VERSION=5, NO_AT_BRIDGE=1. KWin
    // itself runs with the same.
    std::map<std::string, std::string> environment() const;
    // The full environment of a child: this process's own, less anything
    // that names another display, bus or session (QT_QPA_PLATFORM among
    // them), plus `environment()`, plus `overrides` (an empty value unsets).
    std::vector<std::string> childEnvironment(
        const std::map<std::string, std::string>& overrides = {}) const;

    // Starts `argv` (looked up in PATH) with `childEnvironment(overrides)`;
    // `name` names its log. Absent, with `error` set, when it could not be
    // started.
    std::unique_ptr<SessionProcess> launch(const std::vector<std::string>& argv,
                                           const std::string& name,
                                           const std::map<std::string, std::string>& overrides = {},
                                           std::string* error = nullptr);

    // --- KWin scripting, over org.kde.kwin.Scripting ---
    // Loads the JavaScript file at `path` as plugin `name` and starts it
    // (start() runs every script loaded and not yet running). False when
    // KWin refused it (a plugin of that name is loaded already, say) or the
    // call failed.
    bool loadScript(const std::filesystem::path& path, const std::string& name,
                    std::string* error = nullptr);
    bool unloadScript(const std::string& name, std::string* error = nullptr);
    bool isScriptLoaded(const std::string& name);

    // --- Windows ---
    // A window's frame from org.kde.KWin.getWindowInfo; absent when KWin
    // knows no such window. `uuid` with or without braces.
    std::optional<KWinRect> windowFrame(const std::string& uuid, std::string* error = nullptr);
    // Windows, the active one and the screens, as a script of the session's
    // own reports them back over the bus (a round trip through KWin, a few
    // milliseconds).
    std::optional<KWinSnapshot> snapshot(std::string* error = nullptr);
    // Reads a window's frame until it is `expected`, for at most `timeout`
    // (a Wayland client takes a new size when it commits a buffer of it,
    // after it has been told); the last frame read, or nothing when KWin
    // knows no such window.
    std::optional<KWinRect> waitForFrame(const std::string& uuid, const KWinRect& expected,
                                         std::chrono::milliseconds timeout,
                                         std::string* error = nullptr);
    // Takes snapshots until one holds a window that satisfies `match`, for
    // at most `timeout`.
    std::optional<KWinWindow> waitForWindow(const std::function<bool(const KWinWindow&)>& match,
                                            std::chrono::milliseconds timeout,
                                            std::string* error = nullptr);
    // Takes snapshots until `done` holds, for at most `timeout`; the last.
    std::optional<KWinSnapshot> waitUntil(const std::function<bool(const KWinSnapshot&)>& done,
                                          std::chrono::milliseconds timeout,
                                          std::string* error = nullptr);

    // --- Keys ---
    // Presses key combinations one after another through fake input; each
    // combination is evdev key codes (linux/input-event-codes.h: KEY_LEFTMETA,
    // KEY_LEFT, ...), pressed in order and released in reverse order. Returns
    // once KWin has handled every event (what it delivers to a client may
    // still be on its way). False, with `error`, when kwin_fake_key failed
    // (exit status 3: KWin did not offer it fake input).
    bool pressKeys(const std::vector<std::vector<int>>& combos, std::string* error = nullptr);
    bool pressKey(const std::vector<int>& combo, std::string* error = nullptr) {
        return pressKeys({combo}, error);
    }

    // --- Test windows ---
    struct TestWindow {
        bool x11 = false;  // Xwayland (QT_QPA_PLATFORM=xcb) instead of Wayland
        int width = 640;   // of the contents, without decoration
        int height = 480;
        int minWidth = 0;  // 0: no minimum size
        int minHeight = 0;
        std::string title = "kwin_test_window";
        bool maximized = false;
    };
    struct OpenedWindow {
        std::unique_ptr<SessionProcess> process;
        KWinWindow window;  // as KWin listed it first
    };
    // Starts kwin_test_window and waits (at most `timeout`) until it has been
    // shown and KWin lists a window of its PID. Its output lines are
    // described in kwin_test_window.cpp ("key press <scancode> <qt key>").
    std::optional<OpenedWindow> openTestWindow(
        const TestWindow& window, std::string* error = nullptr,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // weston-terminal, a Wayland terminal that draws its own decorations
    // and shadows (its buffer is larger than the frame KWin reports) and
    // keeps its size to whole character cells, 80x24 at first, running
    // `cat` under the title `title`. Waits like openTestWindow. (foot 1.13
    // dies of SIGFPE on KWin's virtual outputs, whose physical size is
    // -1 x -1 mm.)
    std::optional<OpenedWindow> openTerminal(
        const std::string& title, std::string* error = nullptr,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The logs of KWin, the bus and every launched process, for failure
    // messages.
    std::string logs() const;

  private:
    struct Bus;
    KWinSession();
    bool launchAll(const Options& options, std::string& error);
    bool waitUntilReady(const Options& options, std::string& error);
    std::optional<OpenedWindow> waitForOpened(std::unique_ptr<SessionProcess> process,
                                              const std::string& shownLine,
                                              const std::function<bool(const KWinWindow&)>& match,
                                              std::chrono::milliseconds timeout,
                                              std::string* error);

    std::filesystem::path dir_;
    std::string waylandDisplay_;
    std::string x11Display_;
    std::string busAddress_;
    pid_t bus_ = -1;
    pid_t kwin_ = -1;
    std::unique_ptr<Bus> connection_;
    unsigned serial_ = 0;
};

}  // namespace kadorina::testing
