/*
 * Runs a dbus-daemon in a temporary directory and starts, queries and stops services on it.
 * start() writes the service files and the bus configuration, spawns the daemon and opens the
 * connection that call() and ownerPid() use from then on. The bus address has to be set before the
 * daemon is spawned, because services activated later inherit the daemon's environment.
 * startService() notes its processes in started_, by which stop() tells children, which it must
 * reap, from processes the bus started. The destructor needs a working bus to find those, so the
 * daemon is stopped last.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "spawn_logged.h"

extern char** environ;

namespace kadorina::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopGrace = std::chrono::seconds(3);
// Counts separately for the bus and for each service, so one start() and one startService() may
// together take about 20 s.
constexpr auto kReadyLimit = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(20);

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // a process that reads it is spawned.
    std::ofstream(path) << text;
}

bool alive(pid_t pid) {
    // Signal 0 only checks that the process exists. An error other than ESRCH, such as EPERM,
    // still means that it does. A process that has ended but has not been reaped also counts as
    // alive.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(std::vector<Activatable> activatable,
                                              std::string* error) {
    // Owned from here on, so each early return runs the destructor, which copes with a missing
    // daemon or connection. The constructor is private, out of reach of std::make_unique.
    std::unique_ptr<PrivateBus> bus(new PrivateBus);
    const auto& dir = bus->dir_.path();
    // These names are used again in spawn() for the XDG variables; change them in both places.
    for (const char* sub : {"config", "xdg", "data", "share", "cache", "services"}) {
        std::filesystem::create_directories(dir / sub);
    }
    std::filesystem::create_directories(dir / "run");
    // The XDG specification wants the runtime directory open to its owner alone.
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    for (const auto& service : activatable) {
        writeFile(dir / "services" / (service.name + ".service"),
                  "[D-BUS Service]\nName=" + service.name + "\nExec=" + service.executable + "\n");
    }
    // Kept for the destructor, which looks up the owners of these names.
    bus->activatable_ = std::move(activatable);
    // A session bus like dbus-daemon --session, but with only the services
    // above: --session would add the system's own service directories,
    // whatever XDG_DATA_DIRS says.
    const auto socket = dir / "bus";
    writeFile(dir / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path=" +
                  socket.string() +
                  "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <servicedir>" +
                  (dir / "services").string() +
                  "</servicedir>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    bus->address_ = std::string("unix:path=") + escaped;
    g_free(escaped);

    // --nofork keeps the daemon the very process that was spawned; if it went into the background,
    // waitpid() and stop() would be dealing with the wrong PID.
    bus->daemon_ = bus->spawn(
        {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"},
        "dbus-daemon", error);
    if (bus->daemon_ < 0) {
        return nullptr;
    }
    const auto until = Clock::now() + kReadyLimit;
    while (bus->connection_ == nullptr && Clock::now() < until) {
        int status = 0;
        // The daemon has ended and is reaped by this call. Its PID may be given to another
        // process, so it is forgotten here and the destructor sends it no signal.
        if (::waitpid(bus->daemon_, &status, WNOHANG) == bus->daemon_) {
            bus->daemon_ = -1;
            break;
        }
        // Fails until the daemon listens on its socket, so errors are dropped and the loop tries
        // again. The message bus flag makes GIO say Hello, without which the bus accepts no other
        // call.
        bus->connection_ = g_dbus_connection_new_for_address_sync(
            bus->address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus->connection_ == nullptr) {
            std::this_thread::sleep_for(kPoll);
        }
    }
    if (bus->connection_ == nullptr) {
        if (error != nullptr) {
            *error = "dbus-daemon did not come up:\n" + bus->logs();
        }
        return nullptr;
    }
    return bus;
}

PrivateBus::~PrivateBus() {
    // The PIDs are collected while the bus can still answer. A service that the test started under
    // an activatable name is found here too; stop() takes it out of started_, so the next loop
    // does not meet it again.
    std::vector<pid_t> activated;
    for (const auto& service : activatable_) {
        if (const auto pid = connection_ != nullptr ? ownerPid(service.name) : std::nullopt) {
            activated.push_back(*pid);
        }
    }
    for (const pid_t pid : activated) {
        stop(pid);
    }
    // Ends because stop() removes the PID it is given; the process started last goes first.
    while (!started_.empty()) {
        stop(started_.back());
    }
    if (connection_ != nullptr) {
        g_object_unref(connection_);
    }
    // dir_ is destroyed only after this body, so the processes keep their home until they are
    // gone.
    if (daemon_ > 0) {
        stop(daemon_);
    }
}

std::string PrivateBus::deadAddress() const {
    return "unix:path=" + (dir_.path() / "nobody-listens").string();
}

pid_t PrivateBus::spawn(const std::vector<std::string>& argv, const std::string& logName,
                        std::string* error) {
    const auto& dir = dir_.path();
    std::vector<std::string> env;
    // Compared as prefixes: "HOME=" drops one variable, "XDG_" a whole family. A variable set
    // below has to be covered here, or the process would get it twice. DISPLAY and WAYLAND_DISPLAY
    // are dropped and not set again.
    static constexpr const char* kReplaced[] = {
        "HOME=", "XDG_",      "DBUS_", "DISPLAY=",     "WAYLAND_DISPLAY=", "SESSION_MANAGER=",
        "QT_",   "GSETTINGS", "KDE_",  "KGLOBALACCEL", "NO_AT_BRIDGE=",
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (std::none_of(std::begin(kReplaced), std::end(kReplaced),
                         [&](const char* p) { return entry.starts_with(p); })) {
            env.emplace_back(entry);
        }
    }
    env.push_back("HOME=" + dir.string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_CONFIG_DIRS=" + (dir / "xdg").string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_DATA_DIRS=" + (dir / "share").string());
    env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    if (!address_.empty()) {
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    }
    // Qt services without a display; GTK ones without the accessibility bus.
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("NO_AT_BRIDGE=1");

    std::string why;
    // logs() finds the output by the .log extension, directly in this directory.
    const pid_t pid = spawnLogged(argv, env, dir / (logName + ".log"), -1, why);
    if (pid < 0 && error != nullptr) {
        *error = why;
    }
    return pid;
}

pid_t PrivateBus::startService(const std::vector<std::string>& argv, const std::string& name,
                               std::string* error) {
    const pid_t pid = spawn(argv, std::filesystem::path(argv.front()).filename(), error);
    if (pid < 0) {
        return -1;
    }
    // Noted before the wait, so that stop() treats the process as a child if it has to be ended
    // below.
    started_.push_back(pid);
    const auto until = Clock::now() + kReadyLimit;
    while (Clock::now() < until) {
        // An owned name is not enough; this very process must own it. A program that hands the
        // name to a child of its own would run into the time limit.
        if (ownerPid(name) == pid) {
            return pid;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::erase(started_, pid);
            if (error != nullptr) {
                *error = argv.front() + " exited before owning " + name + ":\n" + logs();
            }
            return -1;
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (error != nullptr) {
        *error = argv.front() + " did not own " + name + " in time:\n" + logs();
    }
    stop(pid);
    return -1;
}

void PrivateBus::stop(pid_t pid) {
    // Has to be worked out before the lines below remove the PID from both places.
    const bool child =
        pid == daemon_ || std::find(started_.begin(), started_.end(), pid) != started_.end();
    std::erase(started_, pid);
    if (pid == daemon_) {
        daemon_ = -1;
    }
    ::kill(pid, SIGTERM);
    // A child must be reaped: until then signal 0 would go on finding it. For a process the bus
    // started, waitpid() cannot be used, and only polling is left.
    const auto gone = [&] {
        if (child) {
            int status = 0;
            return ::waitpid(pid, &status, WNOHANG) == pid;
        }
        return !alive(pid);  // the bus reaps what it started
    };
    const auto until = Clock::now() + kStopGrace;
    while (!gone()) {
        if (Clock::now() >= until) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so waiting without a limit is fine for a child. Otherwise
            // the loop goes on, repeating the signal, until the bus has reaped the process; the
            // bus must still be running for that.
            if (child) {
                int status = 0;
                ::waitpid(pid, &status, 0);
                return;
            }
        }
        std::this_thread::sleep_for(kPoll);
    }
}

std::optional<pid_t> PrivateBus::ownerPid(const std::string& name) {
    const auto reply =
        call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
             "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    // The bus answers with an error when nobody owns the name, which gives an absent PID here, as
    // a failed call does.
    if (!reply) {
        return std::nullopt;
    }
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
}

VariantPtr PrivateBus::call(const BusConnection::Target& target, const char* method, GVariant* args,
                            const char* replyType, std::string* error) {
    GError* e = nullptr;
    // Without activation a call to a name nobody owns fails instead of starting the service. The
    // wait for a reply ends after 5 s, and without a reply type any reply is accepted.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, target.service, target.path, target.interface, method, args,
        replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        5000, nullptr, &e);
    if (reply == nullptr) {
        if (error != nullptr) {
            *error = e->message;
        }
        g_clear_error(&e);
    }
    return VariantPtr(reply);
}

std::string PrivateBus::logs() const {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        if (entry.path().extension() == ".log") {
            out += "--- " + entry.path().filename().string() + "\n" + readFile(entry.path());
        }
    }
    return out;
}

std::optional<std::string> installedService(const std::string& name) {
    for (const char* dir : {"/usr/share/dbus-1/services", "/usr/local/share/dbus-1/services"}) {
        std::ifstream in(std::string(dir) + "/" + name + ".service");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Exec=")) {
                // Takes what stands between "Exec=" and the first space: in "Exec=/usr/bin/foo
                // --bar" the space is at 17, so 12 characters are taken. Without a space the count
                // is larger than the line and the rest of it is taken.
                std::string exec = line.substr(5, line.find(' ', 5) - 5);
                // When the program is missing, the search goes on, so a service file in the second
                // directory can still be used.
                if (::access(exec.c_str(), X_OK) == 0) {
                    return exec;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace kadorina::testing
