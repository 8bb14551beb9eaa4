/*
 * Runs a private KWin Wayland compositor for tests and lets them inspect and drive it. Starting
 * goes in a fixed order: directory, bus, connection, permission entry for the key helper, KWin,
 * then a wait until KWin owns its bus names. Window state is read by loading a small script into
 * KWin, which calls back over the same bus connection with JSON; waits for windows repeat that
 * round trip until a condition holds. Keys and test windows come from separate programs run in the
 * session's environment. One counter, `serial_`, keeps the names of scripts, processes and logs
 * apart, and everything lives in the directory the destructor removes.
 */
#include "kwin_session.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include "spawn_logged.h"

#ifndef KADORINA_KWIN_FAKE_KEY
#error "KADORINA_KWIN_FAKE_KEY must name the built kwin_fake_key"
#endif
#ifndef KADORINA_KWIN_TEST_WINDOW
#error "KADORINA_KWIN_TEST_WINDOW must name the built kwin_test_window"
#endif

namespace kadorina::testing {

using namespace session_tools;

namespace {

using Clock = std::chrono::steady_clock;

// The pause between two looks in the polling loops; `waitUntil` doubles it, as each of its looks
// loads a script into KWin.
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr int kCallTimeoutMs = 5000;
// Bounds the wait for the script's report alone, after KWin has accepted the script; the D-Bus
// calls around it have kCallTimeoutMs each.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr auto kHelperTimeout = std::chrono::seconds(10);
constexpr const char* kSocketName = "wayland-kadorina";
constexpr const char* kProbePath = "/org/kadorina/test/KWinProbe";
constexpr const char* kProbeInterface = "org.kadorina.test.KWinProbe";
// The two strings are the token and the JSON. The signature has to agree with the callDBus
// arguments in the script and with the unpacking in `onMethodCall`.
constexpr const char* kProbeIntrospection =
    "<node><interface name='org.kadorina.test.KWinProbe'>"
    "<method name='Report'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// Reports the windows, the active one and the screens back to the test
// (callDBus: KWin's scripting API, 5.27). frameGeometry and clientArea are
// QRectF; windowId exists on X11 windows only.
constexpr const char* kProbeScript = R"((function () {
    function rect(g) {
        return {x: Math.round(g.x), y: Math.round(g.y),
                width: Math.round(g.width), height: Math.round(g.height)};
    }
    var windows = [];
    var clients = workspace.clientList();
    for (var i = 0; i < clients.length; ++i) {
        var c = clients[i];
        windows.push({uuid: String(c.internalId), pid: c.pid, caption: String(c.caption),
                      resourceClass: String(c.resourceClass), frame: rect(c.frameGeometry),
                      screen: c.screen, x11: c.windowId !== undefined, active: c.active,
                      normalWindow: c.normalWindow, minimized: c.minimized,
                      fullScreen: c.fullScreen});
    }
    var screens = [];
    for (var s = 0; s < workspace.numScreens; ++s) {
        screens.push({
            geometry: rect(workspace.clientArea(KWin.ScreenArea, s, workspace.currentDesktop)),
            maximizeArea: rect(workspace.clientArea(KWin.MaximizeArea, s, workspace.currentDesktop))
        });
    }
    var active = workspace.activeClient;
    callDBus("@SERVICE@", "@PATH@", "@INTERFACE@", "Report", "@TOKEN@",
             JSON.stringify({windows: windows, active: active ? String(active.internalId) : "",
                             screens: screens}));
})();
)";

// Lets the two spellings of a UUID compare equal: "{ab-12}" becomes "ab-12", and "ab-12" stays as
// it is. A lone brace is too short to be a pair and is kept.
std::string withoutBraces(const std::string& uuid) {
    if (uuid.size() >= 2 && uuid.front() == '{' && uuid.back() == '}') {
        return uuid.substr(1, uuid.size() - 2);
    }
    return uuid;
}

// A missing or mistyped member throws a nlohmann::json exception, which `snapshot` catches and
// turns into its error text.
KWinRect rectFrom(const nlohmann::json& j) {
    return {j.at("x").get<int>(), j.at("y").get<int>(), j.at("width").get<int>(),
            j.at("height").get<int>()};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const KWinRect& rect) {
    return out << toString(rect);
}

// {10, 20, 640, 480} gives "10,20 640x480".
std::string toString(const KWinRect& rect) {
    return std::to_string(rect.x) + "," + std::to_string(rect.y) + " " +
           std::to_string(rect.width) + "x" + std::to_string(rect.height);
}

// Braces around either UUID do not matter. The pointer leads into `windows`, so it lasts only as
// long as the snapshot does and its list is not changed.
const KWinWindow* KWinSnapshot::find(const std::string& uuid) const {
    if (uuid.empty()) {
        return nullptr;
    }
    const auto it = std::find_if(windows.begin(), windows.end(), [&](const KWinWindow& w) {
        return withoutBraces(w.uuid) == withoutBraces(uuid);
    });
    return it == windows.end() ? nullptr : &*it;
}

// --- The session's own bus connection: calls, and the probe's reports ---

struct KWinSession::Bus {
    // A context of its own keeps incoming calls away from the default main context: they wait here
    // until this class iterates it.
    GMainContext* context = nullptr;
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    std::map<std::string, std::string> reports;  // token -> JSON

    // Also cleans up after an `open` that failed half-way, hence the check on each part. The
    // object is unregistered first, so that no call can reach this Bus while the connection closes
    // and the context is drained.
    ~Bus() {
        if (connection != nullptr) {
            if (registration != 0) {
                g_dbus_connection_unregister_object(connection, registration);
            }
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (context != nullptr) {
            // Sources left by the connection are dropped with it.
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_unref(context);
        }
    }

    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
        // `data` is the `this` given at registration, so a Bus must stay at its address while
        // registered; the session holds it by unique_ptr.
        auto* self = static_cast<Bus*>(data);
        if (std::strcmp(method, "Report") == 0) {
            const gchar* token = nullptr;
            const gchar* json = nullptr;
            // `&s` borrows the strings from `parameters`; storing them in the map makes the copies
            // that outlive this call.
            g_variant_get(parameters, "(&s&s)", &token, &json);
            self->reports[token] = json;
        }
        // An empty reply completes the call; without it the caller would wait for an answer until
        // its own timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Connects and offers the probe's object; the object's calls are
    // dispatched in `context`, which only `waitForReport` runs.
    bool open(const std::string& address, std::string& error) {
        context = g_main_context_new();
        // GDBus dispatches an object's calls in the context that is the thread's default at
        // registration. The push must therefore come before the registration, and the pop below
        // has to be reached on success and failure alike.
        g_main_context_push_thread_default(context);
        GError* e = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (connection != nullptr) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kProbeIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {&Bus::onMethodCall, nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(
                connection, kProbePath, node->interfaces[0], &vtable, this, nullptr, &e);
            g_dbus_node_info_unref(node);
        }
        g_main_context_pop_thread_default(context);
        // Registration stays 0 both when there is no connection and when the object was refused,
        // so `e` is set by whichever step failed.
        if (connection == nullptr || registration == 0) {
            error = std::string("cannot use the session bus: ") + (e ? e->message : "?");
            g_clear_error(&e);
            return false;
        }
        return true;
    }

    // The address the probe script reports to. The bus assigns it to this connection, so no
    // well-known name has to be claimed.
    std::string uniqueName() const { return g_dbus_connection_get_unique_name(connection); }

    // The reply, or null with `error` set; takes `args`.
    GVariant* call(const char* service, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* replyType, std::string* error) {
        GError* e = nullptr;
        // A synchronous call waits without running `context`. A Report that arrives meanwhile is
        // queued, not lost, and is handled by the next `waitForReport`.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, service, path, interface, method, args,
            replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &e);
        if (reply == nullptr) {
            if (error != nullptr) {
                *error = std::string(interface) + "." + method + ": " + e->message;
            }
            g_clear_error(&e);
        }
        return reply;
    }

    // The bus answers with an error when nobody owns `name`, so an absent value means no owner as
    // well as a failed call.
    std::optional<pid_t> ownerPid(const char* name) {
        GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)", nullptr);
        if (reply == nullptr) {
            return std::nullopt;
        }
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }

    std::optional<std::string> waitForReport(const std::string& token,
                                             std::chrono::milliseconds timeout) {
        bool timedOut = false;
        // The loop below blocks in the context, so the time limit has to be a source in that same
        // context; otherwise nothing would wake it when no message comes.
        GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
        g_source_set_callback(
            timer,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &timedOut, nullptr);
        g_source_attach(timer, context);
        // One iteration may dispatch something else, such as a late report for an earlier token,
        // so both conditions are checked again after each.
        while (!reports.contains(token) && !timedOut) {
            g_main_context_iteration(context, TRUE);
        }
        // The callback writes to the local `timedOut`, so the timer must be gone before this
        // function returns. Destroying it is also fine when it has already fired, as the reference
        // is still held.
        g_source_destroy(timer);
        g_source_unref(timer);
        const auto it = reports.find(token);
        if (it == reports.end()) {
            return std::nullopt;
        }
        std::string json = std::move(it->second);
        // Taken out so that reports do not pile up over many snapshots.
        reports.erase(it);
        return json;
    }
};

// --- KWinSession ---

KWinSession::KWinSession() = default;

KWinSession::~KWinSession() {
    // The connection goes first, while its bus still runs, then KWin, and the bus only after its
    // client KWin. The directory is removed last, since the processes write their logs and sockets
    // there.
    connection_.reset();
    // KWin ends its Xwayland and the processes it started on the way out.
    stopProcess(kwin_);
    stopProcess(bus_);
    if (!dir_.empty()) {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::optional<std::string> KWinSession::unavailable() {
    for (const char* program : {"kwin_wayland", "dbus-daemon"}) {
        if (!findInPath(program)) {
            return std::string(program) + " is not installed";
        }
    }
    for (const char* helper : {KADORINA_KWIN_FAKE_KEY, KADORINA_KWIN_TEST_WINDOW}) {
        if (::access(helper, X_OK) != 0) {
            return std::string(helper) + " is not built";
        }
    }
    return std::nullopt;
}

std::unique_ptr<KWinSession> KWinSession::start(const Options& options, std::string* error) {
    std::unique_ptr<KWinSession> session(new KWinSession);
    std::string why;
    // This check must come before `launchAll`, which dereferences the result of looking up
    // kwin_wayland in PATH without testing it.
    if (const auto missing = unavailable()) {
        why = *missing;
    } else if (session->launchAll(options, why) && session->waitUntilReady(options, why)) {
        return session;
    }
    // The logs have to be read here: the session's destructor runs on return and removes the
    // directory that holds them.
    if (error != nullptr) {
        *error = why + "\n" + session->logs();
    }
    return nullptr;
}

std::map<std::string, std::string> KWinSession::environment() const {
    auto env = waylandSessionEnvironment(dir_, waylandDisplay_, busAddress_);
    // insert leaves keys that are already in the map alone, whereas the assignment of DISPLAY
    // below replaces one.
    env.insert({{"XDG_CURRENT_DESKTOP", "KDE"},
                {"KDE_FULL_SESSION", "true"},
                {"KDE_SESSION_VERSION", "5"}});
    // Empty until `waitUntilReady` has read it, so the bus and KWin itself are started without a
    // DISPLAY from here.
    if (!x11Display_.empty()) {
        env["DISPLAY"] = x11Display_;
    }
    return env;
}

std::vector<std::string> KWinSession::childEnvironment(
    const std::map<std::string, std::string>& overrides) const {
    // Variables of the surrounding desktop that could lead a child out of the test session.
    // WAYLAND_SOCKET matters even with WAYLAND_DISPLAY set, as libwayland prefers it. Each entry
    // ends in "=", so that as a prefix it fits only the variable of exactly that name.
    static constexpr const char* kReplaced[] = {
        "DISPLAY=",
        "WAYLAND_DISPLAY=",
        "WAYLAND_SOCKET=",
        "XAUTHORITY=",
        "DBUS_SESSION_BUS_ADDRESS=",
        "SESSION_MANAGER=",
        "XDG_RUNTIME_DIR=",
        "XDG_CONFIG_HOME=",
        "XDG_DATA_HOME=",
        "XDG_CACHE_HOME=",
        "XDG_STATE_HOME=",
        "HOME=",
        "XDG_SESSION_TYPE=",
        "XDG_CURRENT_DESKTOP=",
        "XDG_SESSION_DESKTOP=",
        "DESKTOP_SESSION=",
        "KDE_FULL_SESSION=",
        "KDE_SESSION_VERSION=",
        "QT_QPA_PLATFORM=",
        "GDK_BACKEND=",
    };
    return composeEnvironment(environment(), overrides,
                              std::vector<std::string>(std::begin(kReplaced), std::end(kReplaced)));
}

std::unique_ptr<SessionProcess> KWinSession::launch(
    const std::vector<std::string>& argv, const std::string& name,
    const std::map<std::string, std::string>& overrides, std::string* error) {
    // `name` also becomes the log's file name, where `pressKeys` and `waitForOpened` look for it;
    // the methods here add `serial_` to keep names unique.
    return SessionProcess::start(argv, childEnvironment(overrides), name, dir_ / (name + ".log"),
                                 false, error);
}

bool KWinSession::launchAll(const Options& options, std::string& error) {
    // Stored in the member at once, so that the destructor removes the directory even if a later
    // step fails.
    dir_ = makeSessionDirectory("kadorina-kwin-", error);
    if (dir_.empty()) {
        return false;
    }
    for (const char* sub :
         {"home", "config", "cache", "data", "state", "runtime", "bin", "bus-services"}) {
        std::filesystem::create_directory(dir_ / sub);
    }
    // XDG Base Directory: the runtime directory is the user's alone.
    ::chmod((dir_ / "runtime").c_str(), 0700);

    // A copy has no file capabilities (they live in an extended attribute
    // copy_file does not copy).
    const auto kwinBinary = dir_ / "bin" / "kwin_wayland";
    std::error_code copyError;
    // The lookup is dereferenced unchecked, as `start` has already called `unavailable`.
    std::filesystem::copy_file(*findInPath("kwin_wayland"), kwinBinary, copyError);
    if (copyError) {
        error = "cannot copy kwin_wayland: " + copyError.message();
        return false;
    }
    std::filesystem::permissions(kwinBinary, std::filesystem::perms::owner_all);

    // A bus that starts nothing by itself: every process on it is the
    // session's or the test's.
    const auto socket = dir_ / "runtime" / "bus";
    busAddress_ = writeBusConfig(dir_ / "bus.conf", socket, dir_ / "bus-services");
    // With --nofork the daemon stays in the process that was spawned, so `bus_` is the PID to
    // watch and to stop.
    bus_ = spawnLogged(
        {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
        childEnvironment(), dir_ / "bus.log", -1, error);
    if (bus_ <= 0) {
        return false;
    }
    // The socket is there a moment before the daemon listens on it.
    const auto busDeadline = Clock::now() + options.timeout;
    for (;;) {
        // Each try needs a fresh Bus: `open` creates a new context every time, and the old
        // object's destructor cleans up the failed attempt.
        connection_ = std::make_unique<Bus>();
        if (connection_->open(busAddress_, error)) {
            break;
        }
        // Looked at only after a failed try, so there is at least one. A daemon that has died ends
        // the loop at once instead of using up the timeout.
        if (Clock::now() >= busDeadline || !alive(bus_)) {
            error = "the session bus did not start: " + error;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // The desktop entry that lets kwin_fake_key have fake input. KWin
    // compares the canonical path of Exec= with the client's executable
    // (/proc/PID/exe).
    std::error_code canonicalError;
    const auto fakeKey = std::filesystem::canonical(KADORINA_KWIN_FAKE_KEY, canonicalError);
    std::filesystem::create_directories(dir_ / "data" / "applications");
    // The temporary stream is closed at the end of the statement, so the entry is complete before
    // kbuildsycoca5 and KWin are started and can read it.
    std::ofstream(dir_ / "data" / "applications" / "kadorina-kwin-fake-key.desktop")
        << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=kwin_fake_key\n"
           "Exec=\""
        << (canonicalError ? std::string(KADORINA_KWIN_FAKE_KEY) : fakeKey.string())
        << "\"\n"
           "NoDisplay=true\n"
           "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";

    // Software rendering (QPainter), and no KCrash handler (KDE_DEBUG), which
    // would start a crashed KWin again under a PID the session does not know.
    const auto kwinEnv = childEnvironment({{"KWIN_COMPOSE", "Q"}, {"KDE_DEBUG", "1"}});

    // KService's database (sycoca) for that environment; KWin would build
    // it itself at the first client otherwise, inside its event loop.
    if (findInPath("kbuildsycoca5")) {
        // Only a help: neither a failed start nor a run beyond kHelperTimeout fails the session.
        // In the latter case the process is stopped so that it does not outlive this step.
        const pid_t sycoca =
            spawnLogged({"kbuildsycoca5"}, kwinEnv, dir_ / "kbuildsycoca5.log", -1, error);
        if (sycoca > 0) {
            pid_t stopping = sycoca;
            if (!waitForExit(sycoca, kHelperTimeout)) {
                stopProcess(stopping);
            }
        }
    }

    // KWin runs its start-up command once Wayland, and Xwayland when asked
    // for, are up, with DISPLAY naming the Xwayland it picked.
    const auto startedScript = dir_ / "kwin-started.sh";
    // The line is written to a temporary file and then renamed within the same directory, which is
    // atomic. `waitUntilReady` thus never finds kwin-started half-written. Without Xwayland the
    // line has nothing after the equals sign.
    std::ofstream(startedScript) << "#!/bin/sh\n"
                                    "printf 'DISPLAY=%s\\n' \"$DISPLAY\" > '"
                                 << (dir_ / "kwin-started.tmp").string() << "' && mv '"
                                 << (dir_ / "kwin-started.tmp").string() << "' '"
                                 << (dir_ / "kwin-started").string() << "'\n";
    // KWin executes the script directly, so it needs the execute permission a new file lacks.
    std::filesystem::permissions(startedScript, std::filesystem::perms::owner_all);

    // Set only after `kwinEnv` was composed, so KWin is not given its own socket as a display to
    // connect to, while programs launched later are.
    waylandDisplay_ = kSocketName;
    std::vector<std::string> argv{kwinBinary.string(), "--virtual",
                                  "--width",           std::to_string(options.width),
                                  "--height",          std::to_string(options.height),
                                  "--output-count",    std::to_string(options.outputCount),
                                  "--socket",          waylandDisplay_,
                                  "--no-lockscreen",   "--no-kactivities"};
    if (options.xwayland) {
        argv.push_back("--xwayland");
    }
    // The command to run goes after all the options, so new options belong above this line.
    argv.push_back(startedScript.string());
    kwin_ = spawnLogged(argv, kwinEnv, dir_ / "kwin.log", -1, error);
    return kwin_ > 0;
}

bool KWinSession::waitUntilReady(const Options& options, std::string& error) {
    // Counts from here, separately from the wait for the bus in `launchAll`, so a whole start may
    // take longer than `options.timeout`.
    const auto deadline = Clock::now() + options.timeout;
    const auto started = dir_ / "kwin-started";
    // Compares PIDs, since a name held by some other process on the bus would not show that this
    // KWin is ready.
    const auto ownedByKwin = [&](const char* name) {
        const auto owner = connection_->ownerPid(name);
        return owner && *owner == kwin_;
    };
    // The file is checked first, which spares the bus calls until KWin has run its start-up
    // command. Both names are needed, because window calls go to one and shortcut calls to the
    // other.
    while (!std::filesystem::exists(started) || !ownedByKwin("org.kde.KWin") ||
           !ownedByKwin("org.kde.kglobalaccel")) {
        // Reports a crash at once instead of waiting for the deadline.
        if (!alive(kwin_)) {
            error = "kwin_wayland ended during start-up";
            return false;
        }
        if (Clock::now() >= deadline) {
            error = "kwin_wayland did not come up within " +
                    std::to_string(options.timeout.count()) + " ms";
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    std::istringstream lines(readFile(started));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("DISPLAY=")) {
            // "DISPLAY=" is 8 characters long, so "DISPLAY=:1" gives ":1" and a bare "DISPLAY="
            // leaves the member empty.
            x11Display_ = line.substr(8);
        }
    }
    if (options.xwayland && x11Display_.empty()) {
        error = "KWin started no Xwayland";
        return false;
    }
    return true;
}

bool KWinSession::loadScript(const std::filesystem::path& path, const std::string& name,
                             std::string* error) {
    // Takes two calls: loadScript registers the file under `name` and returns an id, and nothing
    // runs until start is called.
    GVariant* reply =
        connection_->call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                          g_variant_new("(ss)", path.c_str(), name.c_str()), "(i)", error);
    if (reply == nullptr) {
        return false;
    }
    gint32 id = -1;
    g_variant_get(reply, "(i)", &id);
    g_variant_unref(reply);
    // A negative id is KWin's refusal, not a D-Bus error, so the message has to be made here. The
    // extra query names the likeliest cause, a script already loaded under that name.
    if (id < 0) {
        if (error != nullptr) {
            *error = "KWin did not load " + path.string() + " as " + name +
                     (isScriptLoaded(name) ? " (a script of that name is loaded)" : "");
        }
        return false;
    }
    reply = connection_->call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start",
                              nullptr, "()", error);
    if (reply == nullptr) {
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// False covers both a failed call and KWin not knowing the name; `error` tells which.
bool KWinSession::unloadScript(const std::string& name, std::string* error) {
    GVariant* reply =
        connection_->call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                          g_variant_new("(s)", name.c_str()), "(b)", error);
    if (reply == nullptr) {
        return false;
    }
    gboolean unloaded = FALSE;
    g_variant_get(reply, "(b)", &unloaded);
    g_variant_unref(reply);
    if (!unloaded && error != nullptr) {
        *error = "KWin has no script " + name;
    }
    return unloaded != FALSE;
}

// A failed call also counts as not loaded, so false is no proof that KWin answered.
bool KWinSession::isScriptLoaded(const std::string& name) {
    GVariant* reply =
        connection_->call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
                          g_variant_new("(s)", name.c_str()), "(b)", nullptr);
    if (reply == nullptr) {
        return false;
    }
    gboolean loaded = FALSE;
    g_variant_get(reply, "(b)", &loaded);
    g_variant_unref(reply);
    return loaded != FALSE;
}

std::optional<KWinRect> KWinSession::windowFrame(const std::string& uuid, std::string* error) {
    GVariant* reply = connection_->call("org.kde.KWin", "/KWin", "org.kde.KWin", "getWindowInfo",
                                        g_variant_new("(s)", uuid.c_str()), "(a{sv})", error);
    if (reply == nullptr) {
        return std::nullopt;
    }
    // This is a reference of its own that the lookups below read from, so it is released only
    // after all four.
    GVariant* map = g_variant_get_child_value(reply, 0);
    // 5.27 sends the frame as doubles (QRectF); integers are taken too.
    const auto number = [&](const char* key) -> std::optional<int> {
        GVariant* v = g_variant_lookup_value(map, key, nullptr);
        if (v == nullptr) {
            return std::nullopt;
        }
        std::optional<int> out;
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
            // Rounds to the nearest integer, halves away from zero: 99.5 becomes 100 and -10.5
            // becomes -11. A plain cast would cut 99.9 down to 99.
            out = static_cast<int>(std::lround(g_variant_get_double(v)));
        } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) {
            out = g_variant_get_int32(v);
        }
        g_variant_unref(v);
        return out;
    };
    const auto x = number("x");
    const auto y = number("y");
    const auto width = number("width");
    const auto height = number("height");
    g_variant_unref(map);
    g_variant_unref(reply);
    // An unknown window shows as a reply without these keys, not as a D-Bus error. A value of
    // another type is treated the same way.
    if (!x || !y || !width || !height) {
        if (error != nullptr) {
            *error = "KWin knows no window " + uuid;
        }
        return std::nullopt;
    }
    return KWinRect{*x, *y, *width, *height};
}

std::optional<KWinRect> KWinSession::waitForFrame(const std::string& uuid, const KWinRect& expected,
                                                  std::chrono::milliseconds timeout,
                                                  std::string* error) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto frame = windowFrame(uuid, error);
        // Reads at least once, even with a zero timeout. At the deadline the last frame is
        // returned although it differs, so callers must compare it with `expected` themselves; an
        // absent frame ends the wait at once.
        if (!frame || *frame == expected || Clock::now() >= deadline) {
            return frame;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// Writes the probe script with this call's token filled in, has KWin run it, waits for the report
// with that token, then removes script and file again. Each call is a full round trip through
// KWin.
std::optional<KWinSnapshot> KWinSession::snapshot(std::string* error) {
    // For example "4242-7" for the seventh use of the counter in process 4242. As it does not
    // repeat within a session, a late report from a call that gave up cannot be taken for this
    // one's.
    const std::string token = std::to_string(::getpid()) + "-" + std::to_string(++serial_);
    const std::string name = "kadorina-probe-" + token;
    std::string script = kProbeScript;
    replaceAll(script, "@SERVICE@", connection_->uniqueName());
    replaceAll(script, "@PATH@", kProbePath);
    replaceAll(script, "@INTERFACE@", kProbeInterface);
    replaceAll(script, "@TOKEN@", token);
    const auto path = dir_ / (name + ".js");
    // The temporary stream closes here, so the whole script is on disk before KWin is asked to
    // load it.
    std::ofstream(path) << script;
    if (!loadScript(path, name, error)) {
        std::filesystem::remove(path);
        return std::nullopt;
    }
    // The report may already have arrived during the calls in `loadScript`; it is then waiting in
    // the context and is picked up at once.
    const auto json = connection_->waitForReport(token, kProbeTimeout);
    // Done before the result is looked at, so that a missing report leaves no script behind. Its
    // own failure is ignored and does not touch `error`.
    unloadScript(name);
    std::filesystem::remove(path);
    if (!json) {
        if (error != nullptr) {
            *error = "KWin's script did not report back";
        }
        return std::nullopt;
    }
    // Parsing, missing members and wrong types all throw, so one bad field fails the whole
    // snapshot rather than giving a partly filled one. The names must match those the script
    // writes.
    try {
        const auto j = nlohmann::json::parse(*json);
        KWinSnapshot out;
        out.activeUuid = j.at("active").get<std::string>();
        for (const auto& w : j.at("windows")) {
            KWinWindow window;
            window.uuid = w.at("uuid").get<std::string>();
            window.pid = w.at("pid").get<pid_t>();
            window.caption = w.at("caption").get<std::string>();
            window.resourceClass = w.at("resourceClass").get<std::string>();
            window.frame = rectFrom(w.at("frame"));
            window.screen = w.at("screen").get<int>();
            window.x11 = w.at("x11").get<bool>();
            window.active = w.at("active").get<bool>();
            window.normalWindow = w.at("normalWindow").get<bool>();
            window.minimized = w.at("minimized").get<bool>();
            window.fullScreen = w.at("fullScreen").get<bool>();
            out.windows.push_back(std::move(window));
        }
        for (const auto& s : j.at("screens")) {
            out.screens.push_back({rectFrom(s.at("geometry")), rectFrom(s.at("maximizeArea"))});
        }
        return out;
    } catch (const nlohmann::json::exception& e) {
        if (error != nullptr) {
            *error =
                std::string("unexpected report from KWin's script: ") + e.what() + ": " + *json;
        }
        return std::nullopt;
    }
}

std::optional<KWinSnapshot> KWinSession::waitUntil(
    const std::function<bool(const KWinSnapshot&)>& done, std::chrono::milliseconds timeout,
    std::string* error) {
    // Checked only between snapshots, so a slow one can carry the wait past `timeout`.
    const auto deadline = Clock::now() + timeout;
    std::optional<KWinSnapshot> last;
    for (;;) {
        // A failed snapshot ends the wait immediately with its own error; only a condition that
        // does not hold yet is retried.
        if (auto now = snapshot(error)) {
            // Tested before the deadline, so even a zero timeout gets one look.
            if (done(*now)) {
                return now;
            }
            last = std::move(now);
        } else {
            return std::nullopt;
        }
        if (Clock::now() >= deadline) {
            if (error != nullptr) {
                *error = "timed out after " + std::to_string(timeout.count()) + " ms";
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPoll * 2);
    }
}

// `match` runs again on the snapshot that ended the wait, so it has to give the same answer for
// the same window each time. If several windows fit, the first in KWin's list is returned.
std::optional<KWinWindow> KWinSession::waitForWindow(
    const std::function<bool(const KWinWindow&)>& match, std::chrono::milliseconds timeout,
    std::string* error) {
    const auto found = waitUntil(
        [&](const KWinSnapshot& s) {
            return std::any_of(s.windows.begin(), s.windows.end(), match);
        },
        timeout, error);
    if (!found) {
        return std::nullopt;
    }
    // Needs no check against end: any_of has just found a match in this same snapshot.
    return *std::find_if(found->windows.begin(), found->windows.end(), match);
}

// Each combination becomes one argument with its codes joined by "+": {{125, 105}, {28}} is passed
// as "125+105" and "28". The helper runs once for the whole list, and the call blocks until it
// ends or kHelperTimeout is over.
bool KWinSession::pressKeys(const std::vector<std::vector<int>>& combos, std::string* error) {
    std::vector<std::string> argv{KADORINA_KWIN_FAKE_KEY};
    for (const auto& combo : combos) {
        std::string arg;
        for (const int code : combo) {
            arg += (arg.empty() ? "" : "+") + std::to_string(code);
        }
        argv.push_back(arg);
    }
    const std::string name = "kwin_fake_key-" + std::to_string(++serial_);
    auto helper = launch(argv, name, {}, error);
    if (!helper) {
        return false;
    }
    const auto status = helper->wait(kHelperTimeout);
    // WEXITSTATUS means something only after a normal exit, so a helper killed by a signal fails
    // on the WIFEXITED test.
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
        return true;
    }
    if (error != nullptr) {
        *error =
            "kwin_fake_key: " + (status ? describeStatus(*status) : std::string("did not finish")) +
            "\n" + readFile(dir_ / (name + ".log"));
    }
    return false;
}

// Owns `process` throughout: on success it moves into the result, and on failure the handle is
// destroyed on return.
std::optional<KWinSession::OpenedWindow> KWinSession::waitForOpened(
    std::unique_ptr<SessionProcess> process, const std::string& shownLine,
    const std::function<bool(const KWinWindow&)>& match, std::chrono::milliseconds timeout,
    std::string* error) {
    // One deadline covers both waits: if the line takes 3 of 10 seconds, the window has 7 left.
    const auto deadline = Clock::now() + timeout;
    // An empty `shownLine` skips this wait, for programs that print nothing when their window
    // appears.
    if (!shownLine.empty() && !process->waitForLine(shownLine, timeout)) {
        if (error != nullptr) {
            *error =
                process->name() + " was not shown\n" + readFile(dir_ / (process->name() + ".log"));
        }
        return std::nullopt;
    }
    const pid_t pid = process->pid();
    // Rounds up so that a remaining fraction of a millisecond is not lost. A negative rest is
    // raised to 0 below, which still allows one look at the windows.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // The PID test keeps apart windows of several programs that share a title. It needs the
    // launched process itself to own the window, not a child of it.
    auto window = waitForWindow([&](const KWinWindow& w) { return w.pid == pid && match(w); },
                                std::max(left, std::chrono::milliseconds(0)), error);
    if (!window) {
        if (error != nullptr) {
            *error = "KWin lists no window of " + process->name() + ": " + *error;
        }
        return std::nullopt;
    }
    return OpenedWindow{std::move(process), std::move(*window)};
}

std::optional<KWinSession::OpenedWindow> KWinSession::openTestWindow(
    const TestWindow& window, std::string* error, std::chrono::milliseconds timeout) {
    // Checked before launching, as the helper could not reach an X server and the call would
    // otherwise fail only later with a vaguer message.
    if (window.x11 && x11Display_.empty()) {
        if (error != nullptr) {
            *error = "the session has no Xwayland";
        }
        return std::nullopt;
    }
    const auto argv = testWindowArgv(KADORINA_KWIN_TEST_WINDOW, window);
    const std::string name = "kwin_test_window-" + std::to_string(++serial_);
    // The platform is named explicitly because `childEnvironment` drops an inherited
    // QT_QPA_PLATFORM; without it Qt would choose between the two displays itself.
    auto process = launch(argv, name, {{"QT_QPA_PLATFORM", window.x11 ? "xcb" : "wayland"}}, error);
    if (!process) {
        return std::nullopt;
    }
    // Any window of the process will do, so the predicate accepts all and the PID test in
    // `waitForOpened` decides.
    return waitForOpened(
        std::move(process), "shown", [](const KWinWindow&) { return true; }, timeout, error);
}

std::optional<KWinSession::OpenedWindow> KWinSession::openTerminal(
    const std::string& title, std::string* error, std::chrono::milliseconds timeout) {
    // Tested here and not in `unavailable`, so a machine without this terminal can still run
    // sessions and fails only the tests that open one.
    if (!findInPath("weston-terminal")) {
        if (error != nullptr) {
            *error = "weston-terminal is not installed";
        }
        return std::nullopt;
    }
    const std::string name = "weston-terminal-" + std::to_string(++serial_);
    const auto shell = writeTitledShell(dir_, name, title);
    auto process = launch({"weston-terminal", "--shell=" + shell.string()}, name, {}, error);
    if (!process) {
        return std::nullopt;
    }
    // The title comes with the shell's first output, a moment after the
    // window.
    return waitForOpened(
        std::move(process), "", [&](const KWinWindow& w) { return w.caption == title; }, timeout,
        error);
}

std::string KWinSession::logs() const {
    return collectLogs(dir_);
}

}  // namespace kadorina::testing
