#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace kadorina::testing {

// A private X session for tests, benchmarks and end-to-end runs: an Xvfb
// server on a display it picks itself (-displayfd), optionally with openbox
// marco, mutter or xfwm4 as the EWMH window manager, trayer as a system tray,
// and a D-Bus session bus of its own (marco and mutter need one: they read
// their key bindings from GSettings through dconf, xfwm4 from xfconf; the bus
// starts either service on demand, in the session's own directories).
//
// `start` returns once the session is usable: the window manager has set
// _NET_SUPPORTING_WM_CHECK and has managed (and let go of) a probe window,
// which means it has finished start-up, its key bindings included; the tray,
// when asked for, owns _NET_SYSTEM_TRAY_S0. Every wait is bounded.
//
// The session stops exactly the processes it started, by PID, when it goes
// away (SIGTERM, then SIGKILL after a grace period); they also get SIGTERM if
// the process that started them dies first. Its files (configuration, logs)
// live in a private directory removed at the end.
class XSession {
  public:
    enum class WindowManager {
        none,
        openbox,          // openbox with no key bindings at all
        openboxDefaults,  // openbox with its stock configuration and key bindings
        marco,            // MATE's window manager, key bindings from dconf
        mutter,           // GNOME's window manager on X11, key bindings from dconf
        // Xfce's window manager, key bindings from xfconf's channel
        // "xfce4-keyboard-shortcuts", seeded with kXfwm4Shortcuts.
        xfwm4,
        // KDE's window manager (kwin_x11, compositing off) with kglobalaccel5,
        // which holds KDE's global shortcuts, kwin's among them, with KDE's
        // defaults; its file is the session's
        // $XDG_CONFIG_HOME/kglobalshortcutsrc. `start` also waits until
        // kglobalaccel has kwin's actions and has written them to that file.
        kwin,
        // GNOME Flashback's window manager (compositing off), key bindings
        // from dconf.
        metacity,
        // fluxbox with its toolbar along the bottom edge: no strut, only
        // _NET_WORKAREA tells of it. No key bindings.
        fluxbox,
        // icewm with its taskbar along the bottom edge (a strut on a window
        // it keeps out of _NET_CLIENT_LIST).
        icewm,
        // i3 with i3bar along the bottom edge, every window floating; it
        // publishes neither _NET_FRAME_EXTENTS nor _NET_WORKAREA. No key
        // bindings. i3bar is started by i3 and may come after `start`.
        i3,
    };
    // The channel's user file as xfwm4 finds it: its own bindings in force
    // (custom/override true), among them <Primary><Alt>Left for
    // left_workspace_key.
    static const char* const kXfwm4Shortcuts;
    struct Options {
        WindowManager windowManager = WindowManager::openbox;
        bool tray = false;
        // The tray panel's colour, 0xRRGGBB, or -1 for trayer's own (the GTK
        // theme's background). trayer paints itself in it through its
        // transparency: --transparent true with --alpha 0 is a solid tint.
        long trayColour = -1;
        // A session bus; always there with marco, mutter, xfwm4, kwin and
        // metacity.
        bool sessionBus = false;
        std::string screen = "1920x1080x24";
        std::chrono::milliseconds timeout{20000};
    };

    // Absent when the session could not be started; `error` then tells why,
    // with the logs of the processes.
    static std::unique_ptr<XSession> start(const Options& options, std::string* error = nullptr);
    static std::unique_ptr<XSession> start(std::string* error = nullptr) {
        return start(Options{}, error);
    }
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    pid_t serverPid() const { return server_; }
    pid_t windowManagerPid() const { return windowManager_; }
    const std::filesystem::path& directory() const { return dir_; }
    // What a client must share with the session to see its bus and its
    // dconf database or xfconf channels: DBUS_SESSION_BUS_ADDRESS (when there
    // is a bus), XDG_CONFIG_HOME and XDG_RUNTIME_DIR.
    std::map<std::string, std::string> clientEnvironment() const;
    // The logs of the processes it started.
    std::string logs() const;

    // Stops the X server now (and whatever runs in it), e.g. to test how a
    // client copes with losing its connection. Idempotent.
    void stopServer();

  private:
    XSession() = default;
    bool launch(const Options& options, std::string& error);
    bool waitUntilReady(const Options& options, std::string& error);

    std::filesystem::path dir_;
    std::string display_;
    pid_t server_ = -1;
    pid_t bus_ = -1;
    std::string busAddress_;
    pid_t windowManager_ = -1;
    // kglobalaccel5 under kwin: a Qt service, it does not end with its bus.
    pid_t shortcutDaemon_ = -1;
    pid_t tray_ = -1;
};

}  // namespace kadorina::testing
