#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_connection.h"
#include "temp_dir.h"

namespace kadorina::testing {

// A D-Bus session bus of a test's own, with a home of its own: every
// process on it (the bus itself, what the test starts, what the bus starts
// on demand) has HOME, XDG_CONFIG_HOME, XDG_CONFIG_DIRS, XDG_DATA_HOME,
// XDG_DATA_DIRS, XDG_CACHE_HOME and XDG_RUNTIME_DIR inside a private
// directory from the start, so no service on it can reach the user's real
// settings (a service the bus starts inherits the bus's environment, not
// the caller's). The bus offers exactly the services it is given for
// D-Bus activation, none of the system's.
//
// Processes are stopped by PID (SIGTERM, then SIGKILL after a grace period)
// when the bus goes away: those the test started, and whatever owns one of
// the activatable names then (the bus started it), before the bus itself;
// a Qt service does not quit when its bus does.
class PrivateBus {
  public:
    struct Activatable {
        std::string name;
        std::string executable;
    };

    // Absent when dbus-daemon could not be started; `error` says why.
    static std::unique_ptr<PrivateBus> start(std::vector<Activatable> activatable,
                                             std::string* error);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    std::filesystem::path configHome() const { return dir_.path() / "config"; }
    // The one directory of XDG_CONFIG_DIRS.
    std::filesystem::path configDirs() const { return dir_.path() / "xdg"; }
    // An address where no bus listens.
    std::string deadAddress() const;

    // Starts `argv` on the bus and waits (at most 10 s) until it owns `name`;
    // its PID, or -1 with `error` (and the process's output) set.
    pid_t startService(const std::vector<std::string>& argv, const std::string& name,
                       std::string* error);
    // Stops a process started here, or one the bus started.
    void stop(pid_t pid);
    // The PID of `name`'s owner, when it has one.
    std::optional<pid_t> ownerPid(const std::string& name);
    bool owned(const std::string& name) { return ownerPid(name).has_value(); }

    // A method call for setting up and looking; null on failure, `error`
    // then holds GIO's message.
    VariantPtr call(const BusConnection::Target& target, const char* method, GVariant* args,
                    const char* replyType = nullptr, std::string* error = nullptr);

    // What a process wrote, for failure messages.
    std::string logs() const;

  private:
    PrivateBus() = default;
    pid_t spawn(const std::vector<std::string>& argv, const std::string& logName,
                std::string* error);

    TempDir dir_;
    std::string address_;
    std::vector<Activatable> activatable_;
    pid_t daemon_ = -1;
    std::vector<pid_t> started_;
    GDBusConnection* connection_ = nullptr;
};

// The executable a D-Bus service file installed on this system runs for
// `name` (its Exec= line, without arguments); absent when none is
// installed or the executable is missing.
std::optional<std::string> installedService(const std::string& name);

}  // namespace kadorina::testing
