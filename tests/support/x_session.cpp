#include "x_session.h"

#include "kglobalaccel_client.h"
#include "spawn_logged.h"
#include "x_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kadorina::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOpenboxDefaultConfig = "/etc/xdg/openbox/rc.xml";
constexpr auto kStopGrace = std::chrono::seconds(3);

// openbox reads its key bindings from <keyboard>; an empty section leaves
// every key combination free for the tests.
constexpr const char* kOpenboxNoKeys = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard></keyboard>
</openbox_config>
)";

// fluxbox's files in its home (fluxbox(1)): the toolbar across the bottom
// edge and no key bindings. Without configVersion fluxbox replaces the init
// file with its defaults; without "background: unset" (fluxbox-style(5)) it
// runs fbsetbg, which opens a window of its own when no wallpaper setter is
// installed.
constexpr std::pair<const char*, const char*> kFluxboxFiles[] = {
    {"init",
     "session.configVersion: 13\n"
     "session.screen0.toolbar.visible: true\n"
     "session.screen0.toolbar.placement: BottomCenter\n"
     "session.screen0.toolbar.widthPercent: 100\n"
     "session.screen0.rootCommand:\n"},
    {"overlay", "background: unset\n"},
    {"keys", ""},
    {"apps", ""},
    {"menu", ""},
    {"windowmenu", ""},
    {"slitlist", ""},
};

// i3's configuration (i3 User's Guide): every window floats; i3bar along the
// bottom edge. The first line keeps i3 from reading it as a version 3 file.
constexpr const char* kI3Config = R"(# i3 config file (v4)
font pango:DejaVu Sans 10
for_window [all] floating enable
bar {
    position bottom
}
)";

// xfwm4 with a home of its own: it and the xfconf daemon the bus starts for
// it keep state under $HOME where an XDG variable does not say otherwise.
std::vector<std::string> withOwnHome(std::vector<std::string> env,
                                     const std::filesystem::path& dir) {
    std::erase_if(env, [](const std::string& e) { return e.starts_with("HOME="); });
    env.push_back("HOME=" + (dir / "home").string());
    return env;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The environment of a child: ours, with the session's display and private
// XDG directories, and without a D-Bus session (the tray stays on XEmbed).
std::vector<std::string> childEnvironment(const std::string& display,
                                          const std::filesystem::path& dir,
                                          const std::string& busAddress = {}) {
    static constexpr const char* kReplaced[] = {
        "DISPLAY=",       "DBUS_SESSION_BUS_ADDRESS=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
        "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=",          "SESSION_MANAGER=", "WAYLAND_DISPLAY=",
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(std::begin(kReplaced), std::end(kReplaced),
                                          [&](const char* p) { return entry.starts_with(p); });
        if (!replaced) {
            env.emplace_back(entry);
        }
    }
    if (!display.empty()) {
        env.push_back("DISPLAY=" + display);
    }
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
    if (!busAddress.empty()) {
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
        // GTK programs would start the accessibility bus on the session bus.
        env.push_back("NO_AT_BRIDGE=1");
    }
    return env;
}

// kwin and kglobalaccel5 on X11: Qt's xcb platform whatever the caller's
// QT_QPA_PLATFORM, kwin without compositing (KWIN_COMPOSE=N), and without
// KCrash's handler (KDE_DEBUG), which would start a crashed process again
// under a PID the session does not know.
std::vector<std::string> kdeEnvironment(std::vector<std::string> env) {
    std::erase_if(env, [](const std::string& e) {
        return e.starts_with("QT_QPA_PLATFORM=") || e.starts_with("KWIN_COMPOSE=") ||
               e.starts_with("KDE_DEBUG=");
    });
    env.insert(env.end(), {"QT_QPA_PLATFORM=xcb", "KWIN_COMPOSE=N", "KDE_DEBUG=1"});
    return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& log, int fd3, std::string& error) {
    return spawnLogged(argv, env, log, fd3, error);
}

// Waits at most `timeout` for `pid` to end and reaps it.
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(timeout.count()));
        ::close(pidfd);
        return ::waitpid(pid, nullptr, WNOHANG) == pid;
    }
    // Without pidfd (old kernels) there is nothing to wait on but the clock.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void stopProcess(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    if (!waitForExit(pid, kStopGrace)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// Looks without reaping: the caller still stops (and reaps) the process by
// its pid, which must not be freed for reuse before that.
bool alive(pid_t pid) {
    siginfo_t info{};
    return pid > 0 &&
           ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// The display number Xvfb writes to its -displayfd, read within `timeout`.
std::string readDisplay(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return {};
        }
        char buf[32];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return {};
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    text.resize(text.find('\n'));
    return text;
}

// A short-lived client connection that watches the session come up.
class Watcher : public PlainXClient {
  public:
    explicit Watcher(const std::string& display) : PlainXClient(display.c_str()) {}

    enum class Outcome { done, timedOut, failed };

    // Waits for `done` to hold, re-checking after every batch of events, at
    // most until `deadline`; fails early when one of `pids` has died.
    Outcome waitFor(const std::function<bool()>& done, Clock::time_point deadline,
                    const std::vector<pid_t>& pids, std::string& error) {
        while (!done()) {
            for (const pid_t pid : pids) {
                if (pid > 0 && !alive(pid)) {
                    error = "process " + std::to_string(pid) + " ended during start-up";
                    return Outcome::failed;
                }
            }
            if (!ok()) {
                error = "lost the connection to the X server";
                return Outcome::failed;
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                error = "timed out";
                return Outcome::timedOut;
            }
            xcb_flush(conn());
            // Woken by events; the bound lets a dead child be noticed.
            pollfd p{xcb_get_file_descriptor(conn()), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 100)));
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn())) {
                std::free(e);
            }
        }
        return Outcome::done;
    }
};

// kwin registers its actions with kglobalaccel while it starts up (its
// plugins' a moment after its own); kglobalaccel grabs their keys at once
// and writes them to its file half a second later. Asked once kwin has
// managed a window: ready when the file names every action the daemon lists
// for kwin.
bool waitForKwinShortcuts(const std::string& busAddress, const std::filesystem::path& file,
                          Clock::time_point deadline, const std::vector<pid_t>& pids,
                          std::string& error) {
    auto daemon = KGlobalAccelClient::open(busAddress, &error);
    if (!daemon) {
        return false;
    }
    const auto written = [&] {
        const auto actions = daemon->actions("kwin");
        if (!actions || actions->empty()) {
            return false;
        }
        const auto lines = shortcutFileGroup(file, "kwin");
        return std::all_of(actions->begin(), actions->end(), [&](const std::string& action) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.starts_with(action + "=");
            });
        });
    };
    while (!written()) {
        for (const pid_t pid : pids) {
            if (pid > 0 && !alive(pid)) {
                error = "process " + std::to_string(pid) + " ended during start-up";
                return false;
            }
        }
        if (Clock::now() >= deadline) {
            error = "kglobalaccel did not write kwin's shortcuts to " + file.string();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// xfconf's XML format (xfconfd/xfconf-backend-perchannel-xml.c). With
// override true xfwm4 reads custom/ as it is; false or absent, it would
// replace custom/ with a copy of the system defaults at start.
const char* const XSession::kXfwm4Shortcuts = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-keyboard-shortcuts" version="1.0">
  <property name="xfwm4" type="empty">
    <property name="custom" type="empty">
      <property name="override" type="bool" value="true"/>
      <property name="&lt;Primary&gt;&lt;Alt&gt;Left" type="string" value="left_workspace_key"/>
      <property name="&lt;Primary&gt;&lt;Alt&gt;Right" type="string" value="right_workspace_key"/>
      <property name="&lt;Alt&gt;F4" type="string" value="close_window_key"/>
    </property>
  </property>
</channel>
)";

std::unique_ptr<XSession> XSession::start(const Options& options, std::string* error) {
    std::unique_ptr<XSession> session(new XSession);
    std::string why;
    if (!session->launch(options, why) || !session->waitUntilReady(options, why)) {
        if (error != nullptr) {
            *error = why + "\n" + session->logs();
        }
        return nullptr;
    }
    return session;
}

XSession::~XSession() {
    stopProcess(tray_);
    stopProcess(windowManager_);
    stopProcess(shortcutDaemon_);
    stopProcess(server_);
    // Services the bus started (dconf, xfconfd) end with it: they exit when
    // their connection closes.
    stopProcess(bus_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

void XSession::stopServer() {
    stopProcess(tray_);
    stopProcess(windowManager_);
    stopProcess(shortcutDaemon_);
    stopProcess(server_);
}

std::map<std::string, std::string> XSession::clientEnvironment() const {
    std::map<std::string, std::string> env{
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
    };
    if (!busAddress_.empty()) {
        env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
        env["NO_AT_BRIDGE"] = "1";
    }
    return env;
}

std::string XSession::logs() const {
    std::string out;
    for (const char* name : {"xvfb.log", "openbox.log", "marco.log", "mutter.log", "xfwm4.log",
                             "kwin.log", "kglobalaccel.log", "metacity.log", "fluxbox.log",
                             "icewm.log", "i3.log", "trayer.log", "bus.log"}) {
        const auto path = dir_ / name;
        if (std::filesystem::exists(path)) {
            out += std::string("--- ") + name + "\n" + readFile(path);
        }
    }
    return out;
}

bool XSession::launch(const Options& options, std::string& error) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kadorina-x-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = std::string("mkdtemp failed: ") + std::strerror(errno);
        return false;
    }
    dir_ = pattern;
    for (const char* sub : {"config", "cache", "data", "runtime"}) {
        std::filesystem::create_directory(dir_ / sub);
    }
    ::chmod((dir_ / "runtime").c_str(), 0700);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("pipe failed: ") + std::strerror(errno);
        return false;
    }
    // -noreset: the server must not reset (and lose every property) whenever
    // its last client leaves, which happens between tests without a WM.
    server_ = spawn(
        {"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp", "-noreset"},
        childEnvironment("", dir_), dir_ / "xvfb.log", pipeFds[1], error);
    ::close(pipeFds[1]);
    if (server_ > 0) {
        const std::string number = readDisplay(pipeFds[0], options.timeout);
        if (number.empty()) {
            error = "Xvfb did not report a display";
        } else {
            display_ = ":" + number;
        }
    }
    ::close(pipeFds[0]);
    if (display_.empty()) {
        return false;
    }

    const bool xfwm4 = options.windowManager == WindowManager::xfwm4;
    const bool kwin = options.windowManager == WindowManager::kwin;
    const bool busReader = xfwm4 || kwin || options.windowManager == WindowManager::marco ||
                           options.windowManager == WindowManager::mutter ||
                           options.windowManager == WindowManager::metacity;
    if (xfwm4) {
        // Where xfconfd looks for a channel's user settings, read when the
        // channel is first asked for.
        const auto channels = dir_ / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
        std::filesystem::create_directories(channels);
        std::filesystem::create_directory(dir_ / "home");
        std::ofstream(channels / "xfce4-keyboard-shortcuts.xml") << kXfwm4Shortcuts;
    }
    if (kwin) {
        std::filesystem::create_directory(dir_ / "home");
    }
    if (options.sessionBus || busReader) {
        const auto socket = dir_ / "runtime" / "bus";
        busAddress_ = "unix:path=" + socket.string();
        // The services the bus activates get its environment: the session's
        // directories, never the user's own.
        auto busEnv = childEnvironment("", dir_, busAddress_);
        if (xfwm4 || kwin) {
            busEnv = withOwnHome(std::move(busEnv), dir_);
        }
        bus_ = spawn(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress_},
            busEnv, dir_ / "bus.log", -1, error);
        if (bus_ <= 0) {
            return false;
        }
        const auto deadline = Clock::now() + options.timeout;
        while (!std::filesystem::exists(socket)) {
            if (Clock::now() >= deadline) {
                error = "the session bus did not start";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const auto env = childEnvironment(display_, dir_, busAddress_);
    if (options.windowManager == WindowManager::marco) {
        windowManager_ = spawn({"marco", "--no-composite", "--replace", "--sm-disable"}, env,
                               dir_ / "marco.log", -1, error);
        if (windowManager_ <= 0) {
            return false;
        }
    } else if (options.windowManager == WindowManager::mutter) {
        windowManager_ = spawn({"mutter", "--x11", "--replace", "--sm-disable"}, env,
                               dir_ / "mutter.log", -1, error);
        if (windowManager_ <= 0) {
            return false;
        }
    } else if (xfwm4) {
        windowManager_ = spawn({"xfwm4", "--replace", "--compositor=off", "--sm-client-disable"},
                               withOwnHome(env, dir_), dir_ / "xfwm4.log", -1, error);
        if (windowManager_ <= 0) {
            return false;
        }
    } else if (kwin) {
        // kglobalaccel first, owning its name before kwin registers its
        // actions: asked before, the bus would start one without a display.
        const auto kdeEnv = kdeEnvironment(withOwnHome(env, dir_));
        shortcutDaemon_ = spawn({"kglobalaccel5"}, kdeEnv, dir_ / "kglobalaccel.log", -1, error);
        if (shortcutDaemon_ <= 0) {
            return false;
        }
        auto daemon = KGlobalAccelClient::open(busAddress_, &error);
        const auto deadline = Clock::now() + options.timeout;
        while (daemon && daemon->daemonPid() != shortcutDaemon_) {
            if (Clock::now() >= deadline || !alive(shortcutDaemon_)) {
                error = "kglobalaccel5 did not own org.kde.kglobalaccel";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!daemon) {
            return false;
        }
        windowManager_ = spawn({"kwin_x11", "--replace"}, kdeEnv, dir_ / "kwin.log", -1, error);
        if (windowManager_ <= 0) {
            return false;
        }
    } else if (options.windowManager == WindowManager::metacity) {
        windowManager_ = spawn({"metacity", "--no-composite", "--replace", "--sm-disable"}, env,
                               dir_ / "metacity.log", -1, error);
        if (windowManager_ <= 0) {
            return false;
        }
    } else if (options.windowManager == WindowManager::fluxbox) {
        const auto home = dir_ / "home" / ".fluxbox";
        std::filesystem::create_directories(home);
        for (const auto& [name, text] : kFluxboxFiles) {
            std::ofstream(home / name) << text;
        }
        windowManager_ =
            spawn({"fluxbox"}, withOwnHome(env, dir_), dir_ / "fluxbox.log", -1, error);
        if (windowManager_ <= 0) {
            return false;
        }
    } else if (options.windowManager == WindowManager::icewm) {
        // Its defaults, read from the session's own (empty) home.
        std::filesystem::create_directory(dir_ / "home");
        windowManager_ =
            spawn({"icewm", "--replace"}, withOwnHome(env, dir_), dir_ / "icewm.log", -1, error);
        if (windowManager_ <= 0) {
            return false;
        }
    } else if (options.windowManager == WindowManager::i3) {
        const auto config = dir_ / "i3.conf";
        std::ofstream(config) << kI3Config;
        windowManager_ = spawn({"i3", "-c", config.string()}, env, dir_ / "i3.log", -1, error);
        if (windowManager_ <= 0) {
            return false;
        }
    } else if (options.windowManager != WindowManager::none) {
        std::string config = kOpenboxDefaultConfig;
        if (options.windowManager == WindowManager::openbox) {
            config = (dir_ / "rc.xml").string();
            std::ofstream(config) << kOpenboxNoKeys;
        }
        windowManager_ = spawn({"openbox", "--sm-disable", "--config-file", config}, env,
                               dir_ / "openbox.log", -1, error);
        if (windowManager_ <= 0) {
            return false;
        }
    }
    if (options.tray) {
        std::vector<std::string> trayer{
            "trayer",  "--edge",   "top",  "--align",       "right", "--widthtype",
            "request", "--height", "24",   "--SetDockType", "true",  "--SetPartialStrut",
            "true",    "--expand", "true", "--transparent", "false"};
        if (options.trayColour >= 0) {
            char tint[16];
            std::snprintf(tint, sizeof tint, "0x%06lx", options.trayColour & 0xFFFFFF);
            trayer.back() = "true";
            trayer.insert(trayer.end(), {"--alpha", "0", "--tint", tint});
        }
        tray_ = spawn(trayer, env, dir_ / "trayer.log", -1, error);
        if (tray_ <= 0) {
            return false;
        }
    }
    return true;
}

bool XSession::waitUntilReady(const Options& options, std::string& error) {
    const auto deadline = Clock::now() + options.timeout;
    Watcher w(display_);
    if (!w.ok()) {
        error = "cannot connect to " + display_;
        return false;
    }
    const std::vector<pid_t> pids{server_, windowManager_, shortcutDaemon_, tray_};
    const xcb_window_t root = w.root();
    const std::uint32_t rootMask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE |
                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(w.conn(), root, XCB_CW_EVENT_MASK, rootMask);

    if (options.windowManager != WindowManager::none) {
        // EWMH: the WM names a child window on the root and on that window itself.
        const xcb_atom_t check = w.atom("_NET_SUPPORTING_WM_CHECK");
        const auto wmReady = [&] {
            const auto onRoot = w.property32(root, check, XCB_ATOM_WINDOW);
            return !onRoot.empty() && w.property32(onRoot[0], check, XCB_ATOM_WINDOW) == onRoot;
        };
        if (w.waitFor(wmReady, deadline, pids, error) != Watcher::Outcome::done) {
            error = "no _NET_SUPPORTING_WM_CHECK: " + error;
            return false;
        }
        // A window the WM manages proves it is in its event loop, past reading
        // its configuration and grabbing its key bindings. openbox drops map
        // requests that arrive while it starts up, so the request is repeated
        // until one is served.
        const xcb_atom_t clientList = w.atom("_NET_CLIENT_LIST");
        const xcb_window_t probe = xcb_generate_id(w.conn());
        const std::uint32_t probeMask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(w.conn(), XCB_COPY_FROM_PARENT, probe, root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          probeMask);
        const auto listed = [&] {
            const auto clients = w.property32(root, clientList, XCB_ATOM_WINDOW);
            return std::find(clients.begin(), clients.end(), probe) != clients.end();
        };
        for (auto outcome = Watcher::Outcome::timedOut; outcome != Watcher::Outcome::done;) {
            xcb_map_window(w.conn(), probe);
            const auto attempt = std::min(deadline, Clock::now() + std::chrono::milliseconds(200));
            outcome = w.waitFor(listed, attempt, pids, error);
            if (outcome == Watcher::Outcome::failed ||
                (outcome == Watcher::Outcome::timedOut && Clock::now() >= deadline)) {
                error = "the window manager did not manage a window: " + error;
                return false;
            }
        }
        xcb_destroy_window(w.conn(), probe);
        if (w.waitFor([&] { return !listed(); }, deadline, pids, error) != Watcher::Outcome::done) {
            error = "the window manager did not let go of a window: " + error;
            return false;
        }
    }
    if (options.windowManager == WindowManager::kwin &&
        !waitForKwinShortcuts(busAddress_, dir_ / "config" / "kglobalshortcutsrc", deadline, pids,
                              error)) {
        return false;
    }
    if (options.tray) {
        const xcb_atom_t selection = w.atom("_NET_SYSTEM_TRAY_S0");
        const auto owned = [&] {
            const XcbReply<xcb_get_selection_owner_reply_t> r(xcb_get_selection_owner_reply(
                w.conn(), xcb_get_selection_owner(w.conn(), selection), nullptr));
            return r && r->owner != XCB_NONE;
        };
        if (w.waitFor(owned, deadline, pids, error) != Watcher::Outcome::done) {
            error = "no system tray: " + error;
            return false;
        }
    }
    return true;
}

}  // namespace kadorina::testing
