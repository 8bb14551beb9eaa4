/*
 * Opens D-Bus connections, makes blocking calls on them, and runs a GLib main loop on a thread of
 * its own. Handlers are registered while the thread's context is the caller's default; after that
 * the thread is started and delivers to them. Stopping asks the loop to quit from inside and then
 * joins.
 */
#include "private_bus.h"

namespace kadorina {

namespace {

// Lets ErrorPtr free a GError on every return path; unique_ptr skips the call for null.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

}  // namespace

// The caller owns the returned connection. `error` is written without a check, so unlike callOn's
// it must not be null.
GDBusConnection* openPrivateBus(const std::string& address, std::string* error) {
    GError* raw = nullptr;
    std::string where = address;
    if (where.empty()) {
        gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        if (a == nullptr) {
            ErrorPtr e(raw);
            *error = std::string("no session bus: ") + (e ? e->message : "");
            return nullptr;
        }
        where = a;
        g_free(a);
    }
    // The second flag makes GIO introduce itself to the bus and obtain a unique name, which a
    // plain peer connection would not do.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    if (c == nullptr) {
        ErrorPtr e(raw);
        *error = std::string("cannot connect to the session bus: ") + (e ? e->message : "");
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
}

// Takes over `args` if it is floating. A null `replyType` accepts any reply; otherwise a reply of
// another type counts as a failure.
VariantPtr callOn(GDBusConnection* connection, const BusConnection::Target& target,
                  const char* method, GVariant* args, const char* replyType,
                  std::chrono::milliseconds timeout, std::string* error) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, target.service, target.path, target.interface, method, args,
        replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(timeout.count()), nullptr, &raw);
    ErrorPtr e(raw);
    // On success `error` keeps whatever it held before.
    if (reply == nullptr && error != nullptr) {
        *error = e ? e->message : "no reply";
    }
    return VariantPtr(reply);
}

BusThread::BusThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

BusThread::~BusThread() {
    // The thread uses both the loop and the context, so it must have ended before they are
    // released.
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// The context is the caller's default only during the call. Pushing it needs ownership of the
// context, which the running loop holds after start().
void BusThread::registerWith(const std::function<void()>& registration) {
    g_main_context_push_thread_default(context_);
    registration();
    g_main_context_pop_thread_default(context_);
}

void BusThread::start() {
    thread_ = std::thread([loop = loop_, context = context_] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
}

void BusThread::stop() {
    // Makes a second stop, or one without a start, do nothing.
    if (!thread_.joinable()) {
        return;
    }
    // From the loop itself: a quit from here could come before the loop
    // runs, which would then run for ever.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    // The context takes its own reference, so ours can be dropped at once. The source waits there
    // even if the loop is not running yet.
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // Must not be reached on the bus thread itself, which would then wait for its own end.
    thread_.join();
}

}  // namespace kadorina
