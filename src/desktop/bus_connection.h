#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kadorina {

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A private connection to a D-Bus message bus, for one operation of a store
// that speaks D-Bus (GDBus).
//
// Private rather than GIO's shared session connection: the shared one ends
// the whole process when the bus goes away (exit-on-close), and it would be
// state shared with whoever else uses it. A connection is used by one thread
// only and closed when dropped, so the stores keep nothing between calls.
//
// Every step is bounded by the operation's deadline and by `kCallLimit`:
// opening (connect, authentication and Hello, which GIO would otherwise wait
// on for ever when the bus hangs) and each call.
class BusConnection {
  public:
    using Clock = std::chrono::steady_clock;
    // The longest a single method call may take.
    static constexpr std::chrono::milliseconds kCallLimit{2000};
    // The longest a whole operation of a store (its connection and all its
    // calls) may take.
    static constexpr std::chrono::milliseconds kOperationLimit{4000};

    // `address` empty: the session bus as the environment names it
    // (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus). A bus is never
    // started for the purpose (no X11 autolaunch). Absent when no bus
    // answers before `deadline`.
    static std::optional<BusConnection> open(const std::string& address,
                                             Clock::time_point deadline);
    static std::optional<BusConnection> open(const std::string& address) {
        return open(address, Clock::now() + kOperationLimit);
    }

    BusConnection(BusConnection&& other) noexcept;
    BusConnection& operator=(BusConnection&& other) noexcept;
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    ~BusConnection();

    struct Target {
        const char* service;
        const char* path;
        const char* interface;
    };

    // Calls `method` with `args` (a tuple; a floating reference is taken
    // over), expecting a reply of `replyType` (null: any). `autoStart`
    // false: a service that is not running is not started for the call (it
    // fails with ServiceUnknown instead). Null on failure; `errorName` then
    // holds the D-Bus error name ("org.xfce.Xfconf.Error.PropertyNotFound"),
    // or is empty when the failure was not the service's (timeout, no bus).
    VariantPtr call(const Target& target, const char* method, GVariant* args, const char* replyType,
                    bool autoStart, std::string* errorName = nullptr);

    // Whether `name` has an owner now (never starts it).
    bool nameHasOwner(const std::string& name);

  private:
    BusConnection(GDBusConnection* connection, Clock::time_point deadline)
        : connection_(connection), deadline_(deadline) {}

    GDBusConnection* connection_ = nullptr;
    Clock::time_point deadline_;
};

}  // namespace kadorina
