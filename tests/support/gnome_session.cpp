/*
 * Runs a private, headless GNOME Shell for tests and drives it from outside. A start first checks
 * that the needed programs are there, then brings up two message buses, dconf-service with the
 * settings loaded, and finally the shell, each step relying on the one before. It then polls until
 * the extensions are enabled, the overview is hidden and a virtual keyboard is on the seat. From
 * then on windows are read and moved through a probe extension over D-Bus, and keys go to a helper
 * process line by line. The processes, their logs and the session's files belong to one directory
 * that lives as long as the session object.
 */
#include "gnome_session.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include "spawn_logged.h"

#ifndef KADORINA_GNOME_KEY_PRESS
#error "KADORINA_GNOME_KEY_PRESS must name the built gnome_key_press"
#endif
#ifndef KADORINA_GNOME_TEST_WINDOW
#error "KADORINA_GNOME_TEST_WINDOW must name the built kwin_test_window"
#endif
#ifndef KADORINA_GNOME_PROBE_DIR
#error "KADORINA_GNOME_PROBE_DIR must name the probe extension's directory"
#endif

namespace kadorina::testing {

using namespace session_tools;

namespace {

using Clock = std::chrono::steady_clock;

// The pause between two looks in the waiting loops, so a wait can notice a change up to this much
// late.
constexpr auto kPoll = std::chrono::milliseconds(10);
// Bounds a single D-Bus call, so a shell that hangs makes the call fail instead of blocking the
// test. The waiting loops look at their deadline only between calls and can overrun it by this
// much.
constexpr int kCallTimeoutMs = 5000;
constexpr auto kHelperTimeout = std::chrono::seconds(10);
// How often the overview is asked again to hide while it still shows (the
// first request may come while the start-up animation is still opening it).
constexpr auto kOverviewRetry = std::chrono::milliseconds(250);
constexpr const char* kSocketName = "wayland-kadorina";
constexpr const char* kProbePath = "/org/kadorina/test/GnomeProbe";
constexpr const char* kProbeInterface = "org.kadorina.test.GnomeProbe";
constexpr const char* kShell = "org.gnome.Shell";
// KEY_LEFTSHIFT: the first key, pressed and released before any window is
// there; no shortcut of the shell's.
constexpr int kKeyLeftShift = 42;

// A missing or mistyped member throws, which parseProbe() turns into its error.
GnomeRect rectFrom(const nlohmann::json& j) {
    return {j.at("x").get<int>(), j.at("y").get<int>(), j.at("width").get<int>(),
            j.at("height").get<int>()};
}

// What the probe reports beyond a GnomeSnapshot, for the start.
struct ProbeState {
    GnomeSnapshot snapshot;
    // Assumes the shell is not ready until a report says otherwise.
    bool startingUp = true;
    bool keyboard = false;
    // Empty when the shell has no X display to offer. waitUntilReady() takes that as a session
    // without Xwayland.
    std::string display;
    std::string xauthority;
};

// All or nothing: one missing field or wrong type throws and the whole report is given up, so
// callers never see a half-filled snapshot. The probe and this function must therefore agree on
// every field name.
std::optional<ProbeState> parseProbe(const std::string& json, std::string* error) {
    try {
        const auto j = nlohmann::json::parse(json);
        ProbeState out;
        for (const auto& w : j.at("windows")) {
            GnomeWindow window;
            window.id = w.at("id").get<std::uint64_t>();
            window.sequence = w.at("sequence").get<unsigned>();
            window.pid = w.at("pid").get<pid_t>();
            window.title = w.at("title").get<std::string>();
            window.wmClass = w.at("wmClass").get<std::string>();
            window.frame = rectFrom(w.at("frame"));
            window.buffer = rectFrom(w.at("buffer"));
            window.monitor = w.at("monitor").get<int>();
            window.focus = w.at("focus").get<bool>();
            window.x11 = w.at("x11").get<bool>();
            window.normal = w.at("normal").get<bool>();
            // MetaMaximizeFlags: 1 horizontally, 2 vertically.
            const int maximized = w.at("maximized").get<int>();
            // A value of 3 sets both flags, 1 only the horizontal one, and 0 neither.
            window.maximizedHorizontally = (maximized & 1) != 0;
            window.maximizedVertically = (maximized & 2) != 0;
            window.minimized = w.at("minimized").get<bool>();
            window.fullScreen = w.at("fullscreen").get<bool>();
            out.snapshot.windows.push_back(std::move(window));
        }
        for (const auto& m : j.at("monitors")) {
            out.snapshot.monitors.push_back(
                {rectFrom(m.at("geometry")), rectFrom(m.at("workArea"))});
        }
        out.snapshot.primaryMonitor = j.at("primaryMonitor").get<int>();
        out.snapshot.topBar = rectFrom(j.at("topBar"));
        out.snapshot.overview = j.at("overview").get<bool>();
        out.startingUp = j.at("startingUp").get<bool>();
        out.keyboard = j.at("keyboard").get<bool>();
        out.display = j.at("display").get<std::string>();
        out.xauthority = j.at("xauthority").get<std::string>();
        return out;
    } catch (const nlohmann::json::exception& e) {
        if (error != nullptr) {
            *error = std::string("unexpected report from the probe: ") + e.what() + ": " + json;
        }
        return std::nullopt;
    }
}

// The uuid in an extension's metadata.json; empty, with `error`, when there
// is none.
std::string extensionUuid(const std::filesystem::path& dir, std::string& error) {
    try {
        const auto j = nlohmann::json::parse(readFile(dir / "metadata.json"));
        auto uuid = j.at("uuid").get<std::string>();
        // The uuid becomes a directory name in launchAll(), so it must be a single path component.
        // An empty result is how callers recognise failure, so an empty uuid has to be refused
        // here.
        if (uuid.empty() || uuid.find('/') != std::string::npos) {
            error = dir.string() + "/metadata.json: not a usable uuid: " + uuid;
            return {};
        }
        return uuid;
    } catch (const nlohmann::json::exception& e) {
        error = dir.string() + "/metadata.json: " + e.what();
        return {};
    }
}

// The program a D-Bus service file in the system's data directories runs
// (its Exec=, without arguments), for starting it by hand.
std::optional<std::string> serviceExecutable(const std::string& service) {
    // A variable that is set but empty counts as unset, as the XDG Base Directory rules have it.
    // The directories are searched in order and the first usable program wins.
    const char* dataDirs = ::getenv("XDG_DATA_DIRS");
    std::stringstream dirs(
        dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::ifstream file(std::filesystem::path(dir) / "dbus-1" / "services" /
                           (service + ".service"));
        for (std::string line; std::getline(file, line);) {
            if (line.starts_with("Exec=")) {
                // "Exec=/usr/libexec/dconf-service --flag" becomes "/usr/libexec/dconf-service":
                // five characters go at the front and the rest ends at the first space. Without a
                // space find() gives npos and the whole rest is kept.
                std::string exec = line.substr(5);
                exec = exec.substr(0, exec.find(' '));
                // A program that cannot be run does not end the search; later lines and
                // directories may still name one that can.
                if (::access(exec.c_str(), X_OK) == 0) {
                    return exec;
                }
            }
        }
    }
    return std::nullopt;
}

// A GVariant's text form of a list of strings: ['a', 'b'].
std::string stringList(const std::vector<std::string>& items) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& item : items) {
        g_variant_builder_add(&builder, "s", item.c_str());
    }
    // The builder hands back a floating reference. Sinking it gives this function a reference of
    // its own to release below.
    GVariant* value = g_variant_ref_sink(g_variant_builder_end(&builder));
    // Printed without type annotations, so an empty list would come out as [] with no element type
    // to go by. launchAll() puts the probe's uuid in first, so the list it passes has at least one
    // item.
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(value);
    return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const GnomeRect& rect) {
    return out << toString(rect);
}

// A window at 10,20 that is 800 wide and 600 high gives "10,20 800x600".
std::string toString(const GnomeRect& rect) {
    return std::to_string(rect.x) + "," + std::to_string(rect.y) + " " +
           std::to_string(rect.width) + "x" + std::to_string(rect.height);
}

// The pointer leads into this snapshot's window list, so it must not be used after the snapshot is
// gone or the list has changed. Null means no window has the id.
const GnomeWindow* GnomeSnapshot::find(std::uint64_t id) const {
    const auto it = std::find_if(windows.begin(), windows.end(),
                                 [&](const GnomeWindow& w) { return w.id == id; });
    return it == windows.end() ? nullptr : &*it;
}

// Null when no window has the focus. As with find(), the pointer lasts no longer than the
// snapshot.
const GnomeWindow* GnomeSnapshot::focused() const {
    const auto it =
        std::find_if(windows.begin(), windows.end(), [](const GnomeWindow& w) { return w.focus; });
    return it == windows.end() ? nullptr : &*it;
}

// --- The session's own bus connection ---

struct GnomeShellSession::Bus {
    GDBusConnection* connection = nullptr;

    // The connection is null when open() failed or was never called, and then there is nothing to
    // close.
    ~Bus() {
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }

    bool open(const std::string& address, std::string& error) {
        GError* e = nullptr;
        // A connection of its own, not the shared one GLib keeps for the user's session bus, so
        // the test's own desktop is left out. The message bus flag makes GLib say Hello to the
        // daemon, without which the daemon would not accept further calls.
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (connection == nullptr) {
            error = std::string("cannot use the session bus: ") + (e ? e->message : "?");
            g_clear_error(&e);
            return false;
        }
        // With exit-on-close GLib would end the test program when the bus goes away, and stop()
        // ends the bus while this connection is still held.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        return true;
    }

    // The reply, or null with `error` set; takes `args`.
    GVariant* call(const char* service, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* replyType, std::string* error) {
        GError* e = nullptr;
        // A floating `args` is consumed even when the call fails, so callers must not release it.
        // A name nobody owns fails at once, because the bus is told not to start a service for it.
        // A reply of another type than `replyType` counts as an error too, which is why the
        // callers can unpack without checking; null accepts any type.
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

    // The bus daemon answers this, not the owner of the name, so it works while the owner is still
    // busy starting. Nothing means that the name has no owner yet or that the call failed.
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

    // An org.gnome.Shell.Extensions method that answers whether it did it.
    bool callExtensions(const char* method, const std::string& uuid, std::string* error) {
        GVariant* reply = call(kShell, "/org/gnome/Shell", "org.gnome.Shell.Extensions", method,
                               g_variant_new("(s)", uuid.c_str()), "(b)", error);
        // Failure has two sources: null means the call did not get through and call() has set the
        // error, while a false in the reply is the shell's own refusal and gets its message below.
        if (reply == nullptr) {
            return false;
        }
        gboolean done = FALSE;
        g_variant_get(reply, "(b)", &done);
        g_variant_unref(reply);
        if (!done && error != nullptr) {
            *error = std::string(method) + ": the shell refused " + uuid;
        }
        return done != FALSE;
    }

    // A probe method that answers whether it found its window.
    bool callProbe(const char* method, GVariant* args, std::string* error) {
        GVariant* reply = call(kShell, kProbePath, kProbeInterface, method, args, "(b)", error);
        if (reply == nullptr) {
            // The message of a failed call is already in `error`; only a probe that answered false
            // needs one made here.
            return false;
        }
        gboolean found = FALSE;
        g_variant_get(reply, "(b)", &found);
        g_variant_unref(reply);
        if (!found && error != nullptr) {
            *error = std::string(method) + ": no such window or monitor";
        }
        return found != FALSE;
    }

    std::optional<ProbeState> probe(std::string* error) {
        GVariant* reply =
            call(kShell, kProbePath, kProbeInterface, "Snapshot", nullptr, "(s)", error);
        if (reply == nullptr) {
            return std::nullopt;
        }
        const gchar* json = nullptr;
        // The "&s" format lends a pointer into the reply instead of copying, so the text must be
        // parsed before the reply is released.
        g_variant_get(reply, "(&s)", &json);
        auto state = parseProbe(json, error);
        g_variant_unref(reply);
        return state;
    }
};

// --- GnomeShellSession ---

GnomeShellSession::GnomeShellSession() = default;

GnomeShellSession::~GnomeShellSession() {
    // The processes end before their directory goes, since they have their logs, sockets and
    // settings in it.
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        // The variant with an error code is used because an exception must not leave a destructor.
        // Files that cannot be removed stay behind.
        std::filesystem::remove_all(dir_, ignored);
    }
}

// Gives the shell's exit status only if the shell was still alive when stop() was called. A shell
// that had already ended by itself yields nothing, so the caller can tell a crash from an ordinary
// stop.
std::optional<int> GnomeShellSession::stop() {
    // The key helper holds a remote desktop session in the shell, so it goes while the shell is
    // still there.
    keys_.reset();
    // The connection stays: calls on it fail once its bus is gone.
    // The shell ends its Xwayland on the way out.
    const bool running = alive(shell_);
    // Clients end before what they depend on: the shell uses dconf-service and both buses, and
    // dconf-service uses the session bus, so the buses go last.
    const auto status = stopProcess(shell_);
    stopProcess(dconf_);
    stopProcess(bus_);
    stopProcess(systemBus_);
    return running ? status : std::nullopt;
}

std::optional<int> GnomeShellSession::shellVersion() {
    // Asked once: gnome-shell loads much of GNOME to say it.
    static const std::optional<int> version = []() -> std::optional<int> {
        // Without the program on the path there is nothing to spawn. That result is kept for the
        // life of the test program as well, like a version that was found.
        if (!findInPath("gnome-shell")) {
            return std::nullopt;
        }
        gchar* out = nullptr;
        gint status = 0;
        if (!g_spawn_command_line_sync("gnome-shell --version", &out, nullptr, &status, nullptr)) {
            return std::nullopt;
        }
        // "GNOME Shell 43.9"
        const std::string text = out != nullptr ? out : "";
        g_free(out);
        const std::string prefix = "GNOME Shell ";
        const auto at = text.find(prefix);
        int major = 0;
        // In "GNOME Shell 43.9" the number starts right after the prefix, and from_chars stops at
        // the dot, which leaves 43. When the prefix is missing, `begin` is only a placeholder, as
        // the test below gives up before reading from it.
        const auto* begin = text.data() + (at == std::string::npos ? 0 : at + prefix.size());
        const auto* end = text.data() + text.size();
        if (at == std::string::npos || std::from_chars(begin, end, major).ec != std::errc()) {
            return std::nullopt;
        }
        return major;
    }();
    return version;
}

// Gives the first reason why a session cannot start, or nothing when it can. The lookups come
// first and the version last, because asking for it runs the shell.
std::optional<std::string> GnomeShellSession::unavailable() {
    for (const char* program : {"gnome-shell", "dbus-daemon", "dconf"}) {
        if (!findInPath(program)) {
            return std::string(program) + " is not installed";
        }
    }
    // launchAll() dereferences the same lookup without a test of its own, so this check has to
    // come before it.
    if (!serviceExecutable("ca.desrt.dconf")) {
        return std::string("dconf-service is not installed");
    }
    // The helpers' paths are fixed at build time, so a build that leaves them out is noticed here
    // and not in the middle of a test.
    for (const char* helper : {KADORINA_GNOME_KEY_PRESS, KADORINA_GNOME_TEST_WINDOW}) {
        if (::access(helper, X_OK) != 0) {
            return std::string(helper) + " is not built";
        }
    }
    const auto version = shellVersion();
    if (!version) {
        return std::string("gnome-shell --version says no version");
    }
    // The probe is a legacy-format extension; 45 loads ES modules only.
    if (*version < 43 || *version > 44) {
        return "the test probe is written for GNOME Shell 43 and 44, not " +
               std::to_string(*version);
    }
    return std::nullopt;
}

std::unique_ptr<GnomeShellSession> GnomeShellSession::start(const Options& options,
                                                            std::string* error) {
    // Owned from the first moment, so a start that fails half way still has its processes stopped
    // and its directory removed by the destructor.
    std::unique_ptr<GnomeShellSession> session(new GnomeShellSession);
    std::string why;
    if (const auto missing = unavailable()) {
        why = *missing;
    } else if (session->launchAll(options, why) && session->waitUntilReady(options, why)) {
        return session;
    }
    // The logs are copied into the message now because the session, and its directory with them,
    // is destroyed on return.
    if (error != nullptr) {
        *error = why + "\n" + session->logs();
    }
    return nullptr;
}

std::map<std::string, std::string> GnomeShellSession::environment() const {
    auto env = waylandSessionEnvironment(dir_, waylandDisplay_, busAddress_);
    // insert() leaves entries that are already there alone, so values from
    // waylandSessionEnvironment() win over these.
    env.insert({{"DBUS_SYSTEM_BUS_ADDRESS", systemBusAddress_},
                {"XDG_CURRENT_DESKTOP", "GNOME"},
                {"XDG_SESSION_DESKTOP", "gnome"},
                {"DESKTOP_SESSION", "gnome"}});
    // The X display is known only at the end of waitUntilReady(). Processes started before that,
    // such as the shell and the key helper, get no DISPLAY from here, and those launched later do.
    if (!x11Display_.empty()) {
        env["DISPLAY"] = x11Display_;
        env["XAUTHORITY"] = xauthority_;
    }
    return env;
}

std::vector<std::string> GnomeShellSession::childEnvironment(
    const std::map<std::string, std::string>& overrides) const {
    // These variables describe the desktop the test program itself runs in. They are handed over
    // along with the session's own values so that a child joins this session and not the
    // surrounding one.
    static const std::vector<std::string> kReplaced{
        "DISPLAY=",
        "WAYLAND_DISPLAY=",
        "WAYLAND_SOCKET=",
        "XAUTHORITY=",
        "DBUS_SESSION_BUS_ADDRESS=",
        "DBUS_SYSTEM_BUS_ADDRESS=",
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
        "XDG_SESSION_ID=",
        "XDG_SEAT=",
        "XDG_VTNR=",
        "KDE_FULL_SESSION=",
        "KDE_SESSION_VERSION=",
        "GNOME_SHELL_SESSION_MODE=",
        "GNOME_SETUP_DISPLAY=",
        "GSETTINGS_BACKEND=",
        "QT_QPA_PLATFORM=",
        "GDK_BACKEND=",
    };
    return composeEnvironment(environment(), overrides, kReplaced);
}

// The name also makes the log file's name, and waitForOpened() reads the log back by it, so
// processes of one session need different names.
std::unique_ptr<SessionProcess> GnomeShellSession::launch(
    const std::vector<std::string>& argv, const std::string& name,
    const std::map<std::string, std::string>& overrides, std::string* error) {
    return SessionProcess::start(argv, childEnvironment(overrides), name, dir_ / (name + ".log"),
                                 false, error);
}

// True means that gnome-shell has been spawned, not that it is ready; waitUntilReady() must
// follow. On failure the processes started so far stay in the members, where stop() finds them.
bool GnomeShellSession::launchAll(const Options& options, std::string& error) {
    dir_ = makeSessionDirectory("kadorina-gnome-", error);
    if (dir_.empty()) {
        return false;
    }
    for (const char* sub :
         {"home", "config", "cache", "data", "state", "runtime", "bus-services"}) {
        std::filesystem::create_directory(dir_ / sub);
    }
    // XDG Base Directory: the runtime directory is the user's alone.
    ::chmod((dir_ / "runtime").c_str(), 0700);

    // The extensions, the probe first, each under its uuid.
    const auto extensions = dir_ / "data" / "gnome-shell" / "extensions";
    std::filesystem::create_directories(extensions);
    // The probe comes from the build and the others from the caller, but they are installed and
    // waited for alike.
    std::vector<std::filesystem::path> sources{KADORINA_GNOME_PROBE_DIR};
    sources.insert(sources.end(), options.extensions.begin(), options.extensions.end());
    for (const auto& source : sources) {
        const auto uuid = extensionUuid(source, error);
        if (uuid.empty()) {
            return false;
        }
        // The probe's uuid is already in the list when the caller's extensions are looked at, so
        // passing the probe a second time is caught here too.
        if (std::find(uuids_.begin(), uuids_.end(), uuid) != uuids_.end()) {
            error = "extension " + uuid + " given twice";
            return false;
        }
        std::error_code copyError;
        // The shell looks for an extension in a directory named after its uuid, so the copy takes
        // that name whatever the source directory is called.
        std::filesystem::copy(source, extensions / uuid, std::filesystem::copy_options::recursive,
                              copyError);
        if (copyError) {
            error = "cannot install " + source.string() + ": " + copyError.message();
            return false;
        }
        uuids_.push_back(uuid);
    }
    // Hidden, the Extensions app is no longer there for the shell, which then
    // does not look for extension updates on the network.
    std::filesystem::create_directories(dir_ / "data" / "applications");
    std::ofstream(dir_ / "data" / "applications" / "org.gnome.Extensions.desktop")
        << "[Desktop Entry]\nType=Application\nName=Extensions\nHidden=true\n";

    // Two buses that start nothing by themselves: every process on them is
    // the session's or the test's.
    waylandDisplay_ = kSocketName;
    // Both addresses are set before the first process is spawned, because childEnvironment() reads
    // them from the members.
    busAddress_ =
        writeBusConfig(dir_ / "bus.conf", dir_ / "runtime" / "bus", dir_ / "bus-services");
    systemBusAddress_ = writeBusConfig(dir_ / "system-bus.conf", dir_ / "runtime" / "system-bus",
                                       dir_ / "bus-services");
    bus_ = spawnLogged(
        {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
        childEnvironment(), dir_ / "bus.log", -1, error);
    systemBus_ = spawnLogged({"dbus-daemon", "--config-file=" + (dir_ / "system-bus.conf").string(),
                              "--nofork", "--nopidfile"},
                             childEnvironment(), dir_ / "system-bus.log", -1, error);
    // One bus may have started when the other did not. Its pid is kept in the member, so the
    // destructor still ends it.
    if (bus_ <= 0 || systemBus_ <= 0) {
        return false;
    }
    // The socket is there a moment before the daemon listens on it.
    const auto deadline = Clock::now() + options.timeout;
    for (;;) {
        // Each try gets a new object, as a failed open() leaves its connection null.
        connection_ = std::make_unique<Bus>();
        if (connection_->open(busAddress_, error)) {
            break;
        }
        // A daemon that has ended, for instance over a bad configuration, is noticed at once
        // instead of after the full timeout.
        if (Clock::now() >= deadline || !alive(bus_)) {
            error = "the session bus did not start: " + error;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Started by hand because the session's buses start no services. unavailable() has made sure
    // that the lookup finds something.
    dconf_ = spawnLogged({*serviceExecutable("ca.desrt.dconf")}, childEnvironment(),
                         dir_ / "dconf-service.log", -1, error);
    if (dconf_ <= 0) {
        return false;
    }
    // Uses what is left of the deadline set for the bus. waitUntilReady() takes a fresh one, so a
    // slow start can last longer than options.timeout in all.
    for (;;) {
        const auto owner = connection_->ownerPid("ca.desrt.dconf");
        // The name has to belong to the very process spawned above. Only then do writes sent to
        // the service through this bus reach it.
        if (owner && *owner == dconf_) {
            break;
        }
        if (Clock::now() >= deadline || !alive(dconf_)) {
            error = "dconf-service did not come up";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The settings must be stored before the shell starts, so that it finds its list of extensions
    // and the disabled animations from the beginning.
    if (!writeSettings(options, uuids_, error)) {
        return false;
    }

    std::vector<std::string> argv{
        "gnome-shell",
        "--headless",
        "--wayland",
        "--wayland-display",
        waylandDisplay_,
        "--virtual-monitor",
        std::to_string(options.width) + "x" + std::to_string(options.height)};
    // The option is repeated for each further monitor, so one of 1280 by 720 adds
    // "--virtual-monitor" and "1280x720".
    for (const auto& monitor : options.moreMonitors) {
        argv.insert(argv.end(), {"--virtual-monitor", std::to_string(monitor.width) + "x" +
                                                          std::to_string(monitor.height)});
    }
    if (!options.x11) {
        argv.push_back("--no-x11");
    }
    // The variable makes Mesa render in software, so the shell needs no graphics hardware. It goes
    // to the shell alone and not to programs launched later.
    shell_ = spawnLogged(argv, childEnvironment({{"LIBGL_ALWAYS_SOFTWARE", "1"}}),
                         dir_ / "gnome-shell.log", -1, error);
    return shell_ > 0;
}

bool GnomeShellSession::writeSettings(const Options& options, const std::vector<std::string>& uuids,
                                      std::string& error) {
    // Values are in GVariant text form, so a string carries its own quotes inside the C++ string
    // and a number that is not a plain int names its type, as in 'uint32 0'.
    std::map<std::string, std::string> settings{
        {"/org/gnome/shell/enabled-extensions", stringList(uuids)},
        {"/org/gnome/shell/disable-user-extensions", "false"},
        // Newer than any shell: GNOME Tour is not offered.
        {"/org/gnome/shell/welcome-dialog-last-shown-version", "'999'"},
        {"/org/gnome/desktop/interface/enable-animations", "false"},
        {"/org/gnome/desktop/session/idle-delay", "uint32 0"},
    };
    // The caller's settings go in last and win over the defaults. One that replaces
    // enabled-extensions has to name every installed uuid, the probe's included, since
    // waitUntilReady() waits until all of them are enabled.
    for (const auto& [key, value] : options.settings) {
        settings[key] = value;
    }
    // dconf load's keyfile: a group per directory.
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& [key, value] : settings) {
        // For "/org/gnome/shell/enabled-extensions" the last slash is at 16, which gives the group
        // "org/gnome/shell" and the key "enabled-extensions". A key directly under the root, such
        // as "/name", and a path that ends in a slash are refused, because one lacks a group and
        // the other a key.
        const auto slash = key.rfind('/');
        if (!key.starts_with("/") || slash == 0 || slash + 1 >= key.size()) {
            error = "not a dconf key: " + key;
            return false;
        }
        groups[key.substr(1, slash - 1)].push_back(key.substr(slash + 1) + "=" + value);
    }
    const auto file = dir_ / "settings.ini";
    {
        // The stream lives in a block of its own, so the file is flushed and closed before dconf
        // load opens it.
        std::ofstream out(file);
        for (const auto& [group, lines] : groups) {
            out << "[" << group << "]\n";
            for (const auto& line : lines) {
                out << line << "\n";
            }
        }
    }
    // dconf load reads its standard input, hence the shell's redirection. The path travels as $0,
    // so no character in it needs quoting in the command. With exec the pid becomes that of dconf
    // itself, and the status below is dconf's.
    const pid_t load = spawnLogged({"sh", "-c", "exec dconf load / < \"$0\"", file.string()},
                                   childEnvironment(), dir_ / "dconf-load.log", -1, error);
    if (load <= 0) {
        return false;
    }
    pid_t stopping = load;
    const auto status = waitForExit(load, kHelperTimeout);
    // No status means that the helper still runs after the time allowed, so it is stopped here; it
    // is in no member that stop() would look at.
    if (!status) {
        stopProcess(stopping);
        error = "dconf load did not finish";
        return false;
    }
    // A value that is not valid GVariant text makes dconf load fail, so a bad entry in
    // options.settings ends the start here, before the shell is launched.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        error = "dconf load: " + describeStatus(*status);
        return false;
    }
    return true;
}

// Looks at the session again and again until all conditions hold, failing early when the shell
// dies, an extension fails or the probe stops answering. `waitingFor` names the condition that was
// open in the last round, for the timeout message.
bool GnomeShellSession::waitUntilReady(const Options& options, std::string& error) {
    const auto deadline = Clock::now() + options.timeout;
    // A name counts only when the session's own shell process owns it.
    const auto ownedByShell = [&](const char* name) {
        const auto owner = connection_->ownerPid(name);
        return owner && *owner == shell_;
    };
    // Each step starts as soon as what it needs is there.
    bool extensionsEnabled = false;
    // Set one retry interval into the past, so the first request to hide the overview goes out
    // without delay.
    auto lastHide = Clock::now() - kOverviewRetry;
    // The pause is the loop's step, so the `continue` statements below sleep as well and do not
    // spin.
    for (std::string waitingFor;; std::this_thread::sleep_for(kPoll)) {
        if (!alive(shell_)) {
            error = "gnome-shell ended during start-up";
            return false;
        }
        if (Clock::now() >= deadline) {
            error = "gnome-shell did not come up within " +
                    std::to_string(options.timeout.count()) + " ms: no " + waitingFor;
            return false;
        }

        // The keyboard: one remote desktop session from now on, and a first
        // key for mutter to add its virtual keyboard to the seat.
        if (!keys_ && ownedByShell("org.gnome.Mutter.RemoteDesktop")) {
            // One helper serves the whole session: it stays running, and pressKeys() feeds it
            // further lines. It is started once, as keys_ is set from then on.
            keys_ = SessionProcess::start({KADORINA_GNOME_KEY_PRESS, "-"}, childEnvironment(),
                                          "gnome_key_press", dir_ / "gnome_key_press.log", true,
                                          &error);
            // Waits for the helper's answer, so this step can hold up the loop for as long as
            // kHelperTimeout.
            if (!keys_ || !pressKeys({{kKeyLeftShift}}, &error)) {
                error = "no remote desktop keyboard: " + error;
                return false;
            }
        }

        // The shell, and every extension enabled (or failed).
        if (!extensionsEnabled) {
            waitingFor = "org.gnome.Shell with every extension enabled";
            if (!ownedByShell(kShell)) {
                continue;
            }
            extensionsEnabled = true;
            for (const auto& uuid : uuids_) {
                // A uuid the shell does not know yet gives nothing here. That counts as not
                // enabled, so the loop asks again in the next round.
                const auto state = extensionState(uuid);
                // Both states are taken as final, so waiting on would only hide the reason until
                // the timeout.
                if (state == GnomeExtensionState::Error ||
                    state == GnomeExtensionState::OutOfDate) {
                    error = "extension " + uuid + " failed to load";
                    for (const auto& e : extensionErrors(uuid)) {
                        error += "\n  " + e;
                    }
                    return false;
                }
                // One extension that is not ready keeps the flag false, but the loop still goes
                // through the rest, so a failed one further down is reported in this round.
                extensionsEnabled = extensionsEnabled && state == GnomeExtensionState::Enabled;
            }
            if (!extensionsEnabled) {
                continue;
            }
        }

        // The start-up animation over, the overview it opens hidden again
        // (asked for at once: the shell lets the animation end early), the
        // keyboard on the seat.
        std::string probeError;
        // The probe is itself one of the extensions, so it can be asked only once they are all
        // enabled. From here on a failed call is an error and not a sign to wait.
        const auto state = connection_->probe(&probeError);
        if (!state) {
            error = probeError;
            return false;
        }
        // The request is repeated only after kOverviewRetry, while the probe is asked each round.
        // With 10 ms between rounds that is one request in about 25 rounds at most.
        if (state->snapshot.overview && Clock::now() - lastHide >= kOverviewRetry) {
            GVariant* reply = connection_->call(
                kShell, "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", kShell, "OverviewActive", g_variant_new_boolean(FALSE)),
                nullptr, &error);
            // Hiding the overview is required, so a refused request ends the start with the error
            // call() has set.
            if (reply == nullptr) {
                return false;
            }
            g_variant_unref(reply);
            lastHide = Clock::now();
        }
        // Names the first of the three conditions that is still open. The last one is also named
        // when nothing is open, but then the loop ends below and the text goes unused.
        waitingFor = state->startingUp          ? "end of the start-up animation"
                     : state->snapshot.overview ? "hidden overview"
                                                : "remote desktop keyboard";
        if (!state->startingUp && !state->snapshot.overview && state->keyboard) {
            // Taken from the report that met all the conditions. From now on environment() passes
            // the display on to the programs that are launched.
            x11Display_ = state->display;
            xauthority_ = state->xauthority;
            break;
        }
    }
    // Checked after the loop, because a missing X display does not keep the shell from becoming
    // ready.
    if (options.x11 && x11Display_.empty()) {
        error = "gnome-shell started no Xwayland";
        return false;
    }
    return true;
}

// Nothing stands for a failed call as well as for an unknown uuid; `error` tells the two apart.
std::optional<GnomeExtensionState> GnomeShellSession::extensionState(const std::string& uuid,
                                                                     std::string* error) {
    GVariant* reply =
        connection_->call(kShell, "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                          "GetExtensionInfo", g_variant_new("(s)", uuid.c_str()), "(a{sv})", error);
    if (reply == nullptr) {
        return std::nullopt;
    }
    GVariant* info = g_variant_get_child_value(reply, 0);
    // The shell's extension code is JavaScript, where numbers are doubles, so the state is looked
    // up as a double. The lookup gives null when the entry is missing or has another type.
    GVariant* state = g_variant_lookup_value(info, "state", G_VARIANT_TYPE_DOUBLE);
    std::optional<GnomeExtensionState> out;
    if (state != nullptr) {
        // The number is cast as it comes, so the enum's values have to match the shell's own
        // numbering.
        out = static_cast<GnomeExtensionState>(static_cast<int>(g_variant_get_double(state)));
        g_variant_unref(state);
    } else if (error != nullptr) {
        *error = "the shell knows no extension " + uuid;
    }
    g_variant_unref(info);
    g_variant_unref(reply);
    return out;
}

// Gives an empty list both when the shell reports no errors and when the call fails, so it serves
// to explain a failure and not to prove that there was none.
std::vector<std::string> GnomeShellSession::extensionErrors(const std::string& uuid) {
    std::vector<std::string> out;
    GVariant* reply = connection_->call(kShell, "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                                        "GetExtensionErrors", g_variant_new("(s)", uuid.c_str()),
                                        "(as)", nullptr);
    if (reply == nullptr) {
        return out;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* text = nullptr;
    // The iterator lends the text from inside the reply, so each string is copied into the list
    // before the reply is released.
    while (g_variant_iter_next(iter, "&s", &text)) {
        out.emplace_back(text);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
}

// True says that the shell took the request. Whether the extension has reached the new state is
// for waitForExtensionState() to find out.
bool GnomeShellSession::disableExtension(const std::string& uuid, std::string* error) {
    return connection_->callExtensions("DisableExtension", uuid, error);
}

bool GnomeShellSession::enableExtension(const std::string& uuid, std::string* error) {
    return connection_->callExtensions("EnableExtension", uuid, error);
}

// Gives the last state seen, whether or not it is the one wanted, so the caller has to compare. A
// failed call does not end the wait but is tried again until the deadline. Even a timeout of 0
// asks once.
std::optional<GnomeExtensionState> GnomeShellSession::waitForExtensionState(
    const std::string& uuid, GnomeExtensionState state, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto now = extensionState(uuid);
        if (now == state || Clock::now() >= deadline) {
            return now;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

std::optional<GnomeSnapshot> GnomeShellSession::snapshot(std::string* error) {
    auto state = connection_->probe(error);
    if (!state) {
        return std::nullopt;
    }
    return std::move(state->snapshot);
}

std::optional<GnomeRect> GnomeShellSession::windowFrame(std::uint64_t id, std::string* error) {
    // Takes a full snapshot for one frame. The frame is returned by value, since the snapshot ends
    // with this function.
    const auto now = snapshot(error);
    if (!now) {
        return std::nullopt;
    }
    if (const auto* window = now->find(id)) {
        return window->frame;
    }
    if (error != nullptr) {
        *error = "the shell knows no window " + std::to_string(id);
    }
    return std::nullopt;
}

// On a timeout the last frame is returned and no error set, so the caller compares it with
// `expected` and can show both. Nothing comes back only when the window is gone or the probe
// fails, and then the wait ends at once.
std::optional<GnomeRect> GnomeShellSession::waitForFrame(std::uint64_t id,
                                                         const GnomeRect& expected,
                                                         std::chrono::milliseconds timeout,
                                                         std::string* error) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto frame = windowFrame(id, error);
        if (!frame || *frame == expected || Clock::now() >= deadline) {
            return frame;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

// Unlike waitForFrame(), a timeout gives nothing and sets the error. The condition is tested at
// least once, even with a timeout of 0, and a failed probe call ends the wait without another try.
std::optional<GnomeSnapshot> GnomeShellSession::waitUntil(
    const std::function<bool(const GnomeSnapshot&)>& done, std::chrono::milliseconds timeout,
    std::string* error) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto now = snapshot(error);
        if (!now) {
            return std::nullopt;
        }
        if (done(*now)) {
            return now;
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

std::optional<GnomeWindow> GnomeShellSession::waitForWindow(
    const std::function<bool(const GnomeWindow&)>& match, std::chrono::milliseconds timeout,
    std::string* error) {
    // `match` runs once while waiting and again on the same snapshot to pick the window out. It
    // must give the same answer both times, or the search below would find nothing to dereference.
    const auto found = waitUntil(
        [&](const GnomeSnapshot& s) {
            return std::any_of(s.windows.begin(), s.windows.end(), match);
        },
        timeout, error);
    if (!found) {
        return std::nullopt;
    }
    return *std::find_if(found->windows.begin(), found->windows.end(), match);
}

// True means that the probe found the window. The new frame may take effect later, which
// waitForFrame() is there to await.
bool GnomeShellSession::moveResize(std::uint64_t id, const GnomeRect& frame, std::string* error) {
    return connection_->callProbe("MoveResize",
                                  g_variant_new("(tiiii)", static_cast<guint64>(id), frame.x,
                                                frame.y, frame.width, frame.height),
                                  error);
}

bool GnomeShellSession::moveToMonitor(std::uint64_t id, int monitor, std::string* error) {
    // The format's "t" reads a 64-bit argument from a variable argument list, which converts
    // nothing by itself, hence the cast of the id.
    return connection_->callProbe("MoveToMonitor",
                                  g_variant_new("(ti)", static_cast<guint64>(id), monitor), error);
}

bool GnomeShellSession::activate(std::uint64_t id, std::string* error) {
    return connection_->callProbe("Activate", g_variant_new("(t)", static_cast<guint64>(id)),
                                  error);
}

// Writes one line for all the combinations: {{42}, {29, 30}} becomes "42 29+30", with a plus
// within a combination and a space between two. It returns after the helper's answer, so each line
// is answered before the next is written.
bool GnomeShellSession::pressKeys(const std::vector<std::vector<int>>& combos, std::string* error) {
    std::string line;
    for (const auto& combo : combos) {
        std::string text;
        for (const int code : combo) {
            text += (text.empty() ? "" : "+") + std::to_string(code);
        }
        line += (line.empty() ? "" : " ") + text;
    }
    const auto failed = [&](const std::string& why) {
        if (error != nullptr) {
            *error = "gnome_key_press: " + why + "\n" + readFile(dir_ / "gnome_key_press.log");
        }
        return false;
    };
    // There is no helper before waitUntilReady() has started it or after stop() has let it go.
    if (!keys_ || !keys_->writeLine(line)) {
        return failed("not running");
    }
    const auto reply = keys_->waitForLine(
        [](const std::string& l) { return l.starts_with("pressed ") || l.starts_with("bad "); },
        kHelperTimeout);
    if (!reply) {
        // A wait of zero only asks whether the helper has already ended, which tells one that died
        // from one that is silent.
        const auto status = keys_->wait(std::chrono::milliseconds(0));
        return failed(status ? describeStatus(*status) : std::string("no answer"));
    }
    if (reply->starts_with("bad ")) {
        return failed("not key combinations: " + line);
    }
    return true;
}

// Takes the process over and hands it back with its window. On failure the caller does not get it
// back: it is destroyed on return, after its log has been copied into the message.
std::optional<GnomeShellSession::OpenedWindow> GnomeShellSession::waitForOpened(
    std::unique_ptr<SessionProcess> process, const std::string& shownLine,
    const std::function<bool(const GnomeWindow&)>& match, std::chrono::milliseconds timeout,
    std::string* error) {
    const auto deadline = Clock::now() + timeout;
    // An empty `shownLine` skips this step, for programs that print nothing when their window
    // appears.
    if (!shownLine.empty() && !process->waitForLine(shownLine, timeout)) {
        if (error != nullptr) {
            *error =
                process->name() + " was not shown\n" + readFile(dir_ / (process->name() + ".log"));
        }
        return std::nullopt;
    }
    const pid_t pid = process->pid();
    // Both waits share one timeout: with 5000 ms in all and the line seen after 1200, 3800 are
    // left for the window. The rest is rounded up to whole milliseconds and raised to 0 when the
    // deadline has passed, so the shell is still asked once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    std::string why;
    // Mutter lists a Wayland window from its first commit on, with an empty
    // frame until a buffer comes and the window is placed.
    auto window = waitForWindow(
        [&](const GnomeWindow& w) {
            // The pid ties the window to the program just launched, so other windows in the
            // session cannot be taken for it. The window must belong to that very process and not
            // to a child of its own.
            return w.pid == pid && w.frame.width > 0 && w.frame.height > 0 && match(w);
        },
        std::max(left, std::chrono::milliseconds(0)), &why);
    if (!window) {
        if (error != nullptr) {
            *error = "the shell lists no window of " + process->name() + ": " + why;
        }
        return std::nullopt;
    }
    return OpenedWindow{std::move(process), std::move(*window)};
}

std::optional<GnomeShellSession::OpenedWindow> GnomeShellSession::openTestWindow(
    const TestWindow& window, std::string* error, std::chrono::milliseconds timeout) {
    // Refused before anything is launched, as an X11 client would have no display to connect to.
    if (window.x11 && x11Display_.empty()) {
        if (error != nullptr) {
            *error = "the session has no Xwayland";
        }
        return std::nullopt;
    }
    const auto argv = testWindowArgv(KADORINA_GNOME_TEST_WINDOW, window);
    // Makes Qt choose its X11 or its Wayland platform plugin, so the same test program serves for
    // both kinds of window.
    std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", window.x11 ? "xcb" : "wayland"}};
    // Keeps Qt from drawing its own title bar and borders on Wayland. The variable has no bearing
    // on an X11 window.
    if (!window.decorated) {
        env["QT_WAYLAND_DISABLE_WINDOWDECORATION"] = "1";
    }
    // The number keeps names and log files apart when a test opens several windows. openTerminal()
    // counts on with the same counter.
    const std::string name = "test_window-" + std::to_string(++serial_);
    auto process = launch(argv, name, env, error);
    if (!process) {
        return std::nullopt;
    }
    // The program prints "shown" itself and its pid is enough to find the window, so any window of
    // that process will do.
    return waitForOpened(
        std::move(process), "shown", [](const GnomeWindow&) { return true; }, timeout, error);
}

std::optional<GnomeShellSession::OpenedWindow> GnomeShellSession::openTerminal(
    const std::string& title, std::string* error, std::chrono::milliseconds timeout) {
    // unavailable() does not ask for this program, so a machine without it can still run the tests
    // that open no terminal.
    if (!findInPath("weston-terminal")) {
        if (error != nullptr) {
            *error = "weston-terminal is not installed";
        }
        return std::nullopt;
    }
    const std::string name = "weston-terminal-" + std::to_string(++serial_);
    // The terminal runs this file in place of the user's shell, which gives the window the title
    // looked for below.
    const auto shell = writeTitledShell(dir_, name, title);
    auto process = launch({"weston-terminal", "--shell=" + shell.string()}, name, {}, error);
    if (!process) {
        return std::nullopt;
    }
    // The title comes with the shell's first output, a moment after the
    // window.
    return waitForOpened(
        std::move(process), "", [&](const GnomeWindow& w) { return w.title == title; }, timeout,
        error);
}

// Reads from the session's directory, which the destructor removes, so the logs have to be fetched
// while the object still exists.
std::string GnomeShellSession::logs() const {
    return collectLogs(dir_);
}

}  // namespace kadorina::testing
