#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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

// A rectangle in mutter's global, top-left-origin logical coordinates.
struct GnomeRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const GnomeRect&, const GnomeRect&) = default;
};

// "x,y widthxheight", for failure messages.
std::string toString(const GnomeRect& rect);
std::ostream& operator<<(std::ostream& out, const GnomeRect& rect);

// A window as mutter shows it to the shell (a MetaWindow).
struct GnomeWindow {
    std::uint64_t id = 0;   // meta_window_get_id, unique in the session
    unsigned sequence = 0;  // meta_window_get_stable_sequence: 1, 2, ... in order of mapping
    pid_t pid = 0;
    std::string title;
    std::string wmClass;  // the app id of a Wayland window, WM_CLASS of an X11 one
    GnomeRect frame;      // get_frame_rect: the window the user sees, without
                          // client-side shadows; mutter's decoration for X11
    GnomeRect buffer;     // get_buffer_rect: all the client drew, shadows included
    int monitor = -1;     // index into GnomeSnapshot::monitors
    bool focus = false;   // has the keyboard focus
    bool x11 = false;     // an X11 window of Xwayland
    bool normal = false;  // META_WINDOW_NORMAL, not a dialog, menu or the like
    bool maximizedHorizontally = false;
    bool maximizedVertically = false;
    bool minimized = false;
    bool fullScreen = false;
};

// One monitor: all of it, and the work area of the active workspace on it
// (the monitor less the top bar and any other strut).
struct GnomeMonitor {
    GnomeRect geometry;
    GnomeRect workArea;
};

// What the shell showed at one moment.
struct GnomeSnapshot {
    std::vector<GnomeWindow> windows;    // global.get_window_actors(), bottom of the stack first
    std::vector<GnomeMonitor> monitors;  // by mutter's monitor index
    int primaryMonitor = 0;
    GnomeRect topBar;       // the top bar's box on the primary monitor
    bool overview = false;  // the overview is shown (or on its way in or out)

    const GnomeWindow* find(std::uint64_t id) const;
    const GnomeWindow* focused() const;  // nothing when no window has the focus
};

// GNOME Shell's ExtensionState (js/misc/extensionUtils.js).
enum class GnomeExtensionState {
    Enabled = 1,
    Disabled = 2,
    Error = 3,
    OutOfDate = 4,
    Downloading = 5,
    Initialized = 6,
    Uninstalled = 99,
};

// A headless GNOME Shell for tests: gnome-shell (43) as a Wayland compositor
// with virtual monitors and software rendering, optionally with Xwayland,
// on a D-Bus session bus of its own that starts nothing by itself, in a
// private directory that holds HOME, the XDG directories and every log.
//
// What a real session has and this one needs, the session provides itself:
// - A system bus. The shell's login-manager code connects to the system bus
//   whenever /run/systemd/seats exists, and without one the shell's start-up
//   script throws and the shell ends; a second private bus stands in (logind
//   is not on it, which the shell takes in its stride).
// - dconf. The session starts dconf-service on its bus and writes the
//   settings below before the shell starts (the shell enables only the
//   extensions listed in org.gnome.shell enabled-extensions at start).
// - A test probe: an extension of the tests (tests/gnome/probe,
//   kadorina-probe@tests) reports windows and monitors and moves windows, as
//   org.gnome.Shell.Eval is off outside unsafe mode.
// - A keyboard. Keys are pressed through mutter's remote desktop interface
//   (org.gnome.Mutter.RemoteDesktop) from gnome_key_press, which keeps one
//   remote desktop session for the whole shell session: the session's
//   virtual keyboard is the seat's only keyboard, and a Wayland client has no
//   keyboard while there is none (mutter adds it at its first event, so the
//   session presses Shift once before it is ready).
//
// Settings written before start: the extensions enabled (the probe first,
// then `Options::extensions`), user extensions allowed, the welcome dialog
// (GNOME Tour) marked as shown, animations off (so that windows and the
// overview take their places at once), no idle blanking; then
// `Options::settings`. The Extensions app is hidden from the shell
// (org.gnome.Extensions.desktop with Hidden=true in XDG_DATA_HOME), without
// which the shell checks extensions.gnome.org for updates at start.
//
// `start` returns once the shell owns org.gnome.Shell, every extension is
// enabled, the start-up animation is over, the overview it opens is hidden
// again and the keyboard is there; every wait is bounded. An extension the
// shell puts in the ERROR or OUT_OF_DATE state fails the start at once, with
// its errors. The session stops exactly the processes it started, by PID
// (SIGTERM, then SIGKILL after a grace period): the key helper, the shell
// (which ends its Xwayland), dconf-service and the two buses. Each gets
// SIGTERM if the process that started it dies first. The directory is
// removed at the end.
//
// What tests meet in it: the shell's own keybindings are in force (mutter's
// Super+Left tiles the focused window, say). New windows are placed by
// mutter's own rules (the first free place in the work area;
// center-new-windows is off) and get the focus. A Qt window draws its own
// decorations on mutter, which decorates X11 windows only; the session turns
// them off (QT_WAYLAND_DISABLE_WINDOWDECORATION) unless asked for.
class GnomeShellSession {
  public:
    struct Monitor {
        int width = 0;
        int height = 0;
    };
    struct Options {
        // The primary monitor, at the origin.
        int width = 1920;
        int height = 1080;
        // Further monitors, right of it, left to right, top edges aligned.
        std::vector<Monitor> moreMonitors{};
        // Built extension directories (each holding metadata.json), installed
        // in XDG_DATA_HOME/gnome-shell/extensions under their uuid and
        // enabled.
        std::vector<std::filesystem::path> extensions{};
        // dconf keys ("/org/gnome/mutter/edge-tiling") to GVariant text
        // ("false"), written before the shell starts, over the session's own.
        std::map<std::string, std::string> settings{};
        bool x11 = false;  // Xwayland
        std::chrono::milliseconds timeout{30000};
    };

    // Why a session cannot run on this machine (no gnome-shell, dbus-daemon,
    // dconf or test helpers, or a shell that does not load the probe's
    // extension format), or nothing when it can.
    static std::optional<std::string> unavailable();
    // The installed shell's major version (43), from gnome-shell --version.
    static std::optional<int> shellVersion();
    // Absent when the session could not be started; `error` then tells why,
    // with the logs.
    static std::unique_ptr<GnomeShellSession> start(const Options& options,
                                                    std::string* error = nullptr);
    static std::unique_ptr<GnomeShellSession> start(std::string* error = nullptr) {
        return start(Options{}, error);
    }
    ~GnomeShellSession();
    GnomeShellSession(const GnomeShellSession&) = delete;
    GnomeShellSession& operator=(const GnomeShellSession&) = delete;
    // Stops the session's processes as the destructor would (keeping the
    // directory, and so the logs, until then); the shell's wait status
    // (exit status 0 when it ended as asked), or nothing when it had ended
    // already or the session was stopped before.
    std::optional<int> stop();

    const std::filesystem::path& directory() const { return dir_; }
    // The socket's name in XDG_RUNTIME_DIR, as WAYLAND_DISPLAY takes it.
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    // Xwayland's ":N", empty without Xwayland.
    const std::string& x11Display() const { return x11Display_; }
    const std::string& busAddress() const { return busAddress_; }
    const std::string& systemBusAddress() const { return systemBusAddress_; }
    pid_t shellPid() const { return shell_; }

    // What a client of the session sees, as in a GNOME Wayland session:
    // WAYLAND_DISPLAY, DISPLAY and XAUTHORITY (with Xwayland),
    // DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS (the stand-in),
    // XDG_RUNTIME_DIR, HOME and XDG_CONFIG_HOME, XDG_DATA_HOME,
    // XDG_CACHE_HOME, XDG_STATE_HOME in the private directory,
    // XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME,
    // XDG_SESSION_DESKTOP=gnome, DESKTOP_SESSION=gnome, NO_AT_BRIDGE=1. The
    // shell itself runs with the same (less what Xwayland brings), plus
    // LIBGL_ALWAYS_SOFTWARE=1.
    std::map<std::string, std::string> environment() const;
    // The full environment of a child: this process's own, less anything
    // that names another display, bus or session (QT_QPA_PLATFORM,
    // GDK_BACKEND and GSETTINGS_BACKEND among them), plus `environment()`,
    // plus `overrides` (an empty value unsets).
    std::vector<std::string> childEnvironment(
        const std::map<std::string, std::string>& overrides = {}) const;

    // Starts `argv` (looked up in PATH) with `childEnvironment(overrides)`;
    // `name` names its log. Absent, with `error` set, when it could not be
    // started.
    std::unique_ptr<SessionProcess> launch(const std::vector<std::string>& argv,
                                           const std::string& name,
                                           const std::map<std::string, std::string>& overrides = {},
                                           std::string* error = nullptr);

    // --- Extensions, over org.gnome.Shell.Extensions ---
    // Absent when the shell knows no extension `uuid` (or the call failed).
    std::optional<GnomeExtensionState> extensionState(const std::string& uuid,
                                                      std::string* error = nullptr);
    // What went wrong in an extension (GetExtensionErrors), newest last.
    std::vector<std::string> extensionErrors(const std::string& uuid);
    // The shell removes it from (adds it to) enabled-extensions and disables
    // (enables) it; false when the shell refused or the call failed.
    bool disableExtension(const std::string& uuid, std::string* error = nullptr);
    bool enableExtension(const std::string& uuid, std::string* error = nullptr);
    // Waits at most `timeout` for the extension to reach `state`; the last
    // state seen.
    std::optional<GnomeExtensionState> waitForExtensionState(const std::string& uuid,
                                                             GnomeExtensionState state,
                                                             std::chrono::milliseconds timeout);

    // --- Windows, through the probe (a round trip, a few milliseconds) ---
    std::optional<GnomeSnapshot> snapshot(std::string* error = nullptr);
    // A window's frame; absent when the shell knows no such window.
    std::optional<GnomeRect> windowFrame(std::uint64_t id, std::string* error = nullptr);
    // Reads a window's frame until it is `expected`, for at most `timeout`
    // (a Wayland client takes a new size when it commits a buffer of it,
    // after it has been told); the last frame read, or nothing when the
    // shell knows no such window.
    std::optional<GnomeRect> waitForFrame(std::uint64_t id, const GnomeRect& expected,
                                          std::chrono::milliseconds timeout,
                                          std::string* error = nullptr);
    // Takes snapshots until one holds a window that satisfies `match`, for
    // at most `timeout`.
    std::optional<GnomeWindow> waitForWindow(const std::function<bool(const GnomeWindow&)>& match,
                                             std::chrono::milliseconds timeout,
                                             std::string* error = nullptr);
    // Takes snapshots until `done` holds, for at most `timeout`; that one.
    std::optional<GnomeSnapshot> waitUntil(const std::function<bool(const GnomeSnapshot&)>& done,
                                           std::chrono::milliseconds timeout,
                                           std::string* error = nullptr);
    // Asks mutter to give a window this frame (move_resize_frame as a
    // program would, not as the user; a maximised window is unmaximised
    // first), to move it to another monitor, or to activate it (focus and
    // raise). False when the shell knows no such window (or monitor).
    bool moveResize(std::uint64_t id, const GnomeRect& frame, std::string* error = nullptr);
    bool moveToMonitor(std::uint64_t id, int monitor, std::string* error = nullptr);
    bool activate(std::uint64_t id, std::string* error = nullptr);

    // --- Keys ---
    // Presses key combinations one after another through mutter's remote
    // desktop session; each combination is evdev key codes
    // (linux/input-event-codes.h: KEY_LEFTMETA, KEY_LEFT, ...), pressed in
    // order and released in reverse order. Returns once mutter has accepted
    // every event; it handles them on its input thread, so what they cause
    // may still be on its way. False, with `error`, when the helper failed.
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
        std::string title = "test window";
        bool maximized = false;
        // Qt's own decorations on a Wayland window (a title bar drawn by the
        // client, no shadow); off, the frame is the contents.
        bool decorated = false;
    };
    struct OpenedWindow {
        std::unique_ptr<SessionProcess> process;
        GnomeWindow window;  // as the shell listed it first
    };
    // Starts kwin_test_window and waits (at most `timeout`) until it has been
    // shown and the shell lists a window of its PID. Its output lines are
    // described in kwin_test_window.cpp ("key press <scancode> <qt key>").
    std::optional<OpenedWindow> openTestWindow(
        const TestWindow& window, std::string* error = nullptr,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // weston-terminal, a Wayland terminal that draws its own decorations
    // and a 32-pixel shadow around them (its buffer is larger than its frame
    // by that much on every side) and keeps its size to whole character
    // cells, 80x24 at first, running `cat` under the title `title`. Waits
    // like openTestWindow.
    std::optional<OpenedWindow> openTerminal(
        const std::string& title, std::string* error = nullptr,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The logs of the shell, the buses, dconf and every launched process,
    // for failure messages.
    std::string logs() const;

  private:
    struct Bus;
    GnomeShellSession();
    bool launchAll(const Options& options, std::string& error);
    bool waitUntilReady(const Options& options, std::string& error);
    bool writeSettings(const Options& options, const std::vector<std::string>& uuids,
                       std::string& error);
    std::optional<OpenedWindow> waitForOpened(std::unique_ptr<SessionProcess> process,
                                              const std::string& shownLine,
                                              const std::function<bool(const GnomeWindow&)>& match,
                                              std::chrono::milliseconds timeout,
                                              std::string* error);

    std::filesystem::path dir_;
    std::string waylandDisplay_;
    std::string x11Display_;
    std::string xauthority_;
    std::string busAddress_;
    std::string systemBusAddress_;
    std::vector<std::string> uuids_;  // the probe first, then Options::extensions
    pid_t bus_ = -1;
    pid_t systemBus_ = -1;
    pid_t dconf_ = -1;
    pid_t shell_ = -1;
    std::unique_ptr<Bus> connection_;
    std::unique_ptr<SessionProcess> keys_;
    unsigned serial_ = 0;
};

}  // namespace kadorina::testing
