#include "bus_connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kadorina {

namespace {

std::optional<std::string> sessionAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return address;
    }
    // What sd-bus and libdbus look for when the variable is unset; GIO would
    // fall back to X11 autolaunch, which starts a bus of its own.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return std::nullopt;
    }
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return std::nullopt;
    }
    gchar* escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// Filled in by GIO's callback, which runs only while the opener iterates its
// own context; freed by the opener.
struct Pending {
    GDBusConnection* connection = nullptr;
    bool done = false;
};

void opened(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    pending->done = true;
}

gboolean wakeUp(gpointer /*unused*/) {
    return G_SOURCE_REMOVE;
}

int millisecondsUntil(BusConnection::Clock::time_point t) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - BusConnection::Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

std::optional<BusConnection> BusConnection::open(const std::string& address,
                                                 Clock::time_point deadline) {
    const auto resolved = address.empty() ? sessionAddress() : std::optional(address);
    if (!resolved || Clock::now() >= deadline) {
        return std::nullopt;
    }
    // GIO's own sync open cannot be given a time limit, so it is opened
    // asynchronously on a context of this call's own and waited for here;
    // the context is this thread's only while waiting.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto* pending = new Pending;
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        resolved->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, opened, pending);
    // Opening is one exchange with the bus, bounded like a call. Once
    // cancelled, the opening thread gives up at its next read; this much
    // longer is waited for it to say so.
    const auto openBy = std::min(deadline, Clock::now() + kCallLimit);
    const auto giveUp = openBy + std::chrono::milliseconds(500);
    while (!pending->done) {
        const auto now = Clock::now();
        if (now >= giveUp) {
            break;
        }
        if (now >= openBy && !g_cancellable_is_cancelled(cancel)) {
            g_cancellable_cancel(cancel);
        }
        GSource* timer = g_timeout_source_new(
            static_cast<guint>(millisecondsUntil(now >= openBy ? giveUp : openBy)) + 1);
        g_source_set_callback(timer, wakeUp, nullptr, nullptr);
        g_source_attach(timer, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    g_main_context_pop_thread_default(context);
    g_object_unref(cancel);
    if (!pending->done) {
        // Still not back: the callback can only run on `context`, which
        // nobody iterates from now on, so it never touches `pending`; the
        // opening thread's few objects are left to it.
        delete pending;
        g_main_context_unref(context);
        return std::nullopt;
    }
    GDBusConnection* connection = pending->connection;
    delete pending;
    g_main_context_unref(context);
    if (connection == nullptr) {
        return std::nullopt;
    }
    return BusConnection(connection, deadline);
}

BusConnection::BusConnection(BusConnection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), deadline_(other.deadline_) {}

BusConnection& BusConnection::operator=(BusConnection&& other) noexcept {
    if (this != &other) {
        if (connection_ != nullptr) {
            g_object_unref(connection_);
        }
        connection_ = std::exchange(other.connection_, nullptr);
        deadline_ = other.deadline_;
    }
    return *this;
}

BusConnection::~BusConnection() {
    if (connection_ != nullptr) {
        // Dropping the last reference stops the connection's worker and
        // closes the socket.
        g_object_unref(connection_);
    }
}

VariantPtr BusConnection::call(const Target& target, const char* method, GVariant* args,
                               const char* replyType, bool autoStart, std::string* errorName) {
    if (args != nullptr) {
        g_variant_ref_sink(args);
    }
    if (errorName != nullptr) {
        errorName->clear();
    }
    const int limit = std::min(millisecondsUntil(deadline_), static_cast<int>(kCallLimit.count()));
    if (limit <= 0) {
        if (args != nullptr) {
            g_variant_unref(args);
        }
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, target.service, target.path, target.interface, method, args,
        replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
        autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, limit, nullptr,
        &error);
    if (args != nullptr) {
        g_variant_unref(args);
    }
    if (reply == nullptr) {
        if (errorName != nullptr && error != nullptr) {
            if (gchar* remote = g_dbus_error_get_remote_error(error)) {
                *errorName = remote;
                g_free(remote);
            }
        }
        g_clear_error(&error);
    }
    return VariantPtr(reply);
}

bool BusConnection::nameHasOwner(const std::string& name) {
    const auto reply =
        call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
             "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)", false);
    if (!reply) {
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
}

}  // namespace kadorina
