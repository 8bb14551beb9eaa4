/*
 * Talks to KDE's global shortcut daemon over a bus connection of its own, and reads the daemon's
 * shortcut file directly. `open` makes the connection and hands it to the client object; from then
 * on each query is one blocking D-Bus call whose reply is copied into standard containers and
 * released before the method returns. No daemon, a timeout or a reply of another type all show up
 * as a null reply, which the queries turn into an absent value or false. The file reader needs
 * neither client nor bus.
 */
#include "kglobalaccel_client.h"

#include <gio/gio.h>

#include <array>
#include <fstream>

namespace kadorina::testing {

namespace {

constexpr const char* kService = "org.kde.kglobalaccel";
constexpr const char* kPath = "/kglobalaccel";
constexpr const char* kInterface = "org.kde.KGlobalAccel";

// kglobalaccel finds an action by a list of exactly four: the unique names
// of component and action, then their friendly names, which lookups ignore.
GVariant* actionId(const std::string& component, const std::string& action) {
    // The result is a floating reference that `@as` in the callers' g_variant_new takes over, so
    // nobody unrefs it here.
    const std::array<const gchar*, 4> parts = {component.c_str(), action.c_str(), "", ""};
    return g_variant_new_strv(parts.data(), static_cast<gssize>(parts.size()));
}

}  // namespace

struct KGlobalAccelClient::Connection {
    GDBusConnection* bus = nullptr;

    ~Connection() {
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }

    // The reply, or null; takes `args`.
    GVariant* call(const char* service, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* replyType) {
        // GDBus checks the reply against `replyType` and fails the call on a mismatch, so callers
        // can unpack a non-null reply without checking its type.
        return g_dbus_connection_call_sync(
            bus, service, path, interface, method, args, G_VARIANT_TYPE(replyType),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
    }
    GVariant* daemon(const char* method, GVariant* args, const char* replyType) {
        return call(kService, kPath, kInterface, method, args, replyType);
    }
};

std::unique_ptr<KGlobalAccelClient> KGlobalAccelClient::open(const std::string& busAddress,
                                                             std::string* error) {
    auto connection = std::make_unique<Connection>();
    GError* e = nullptr;
    connection->bus = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (connection->bus == nullptr) {
        if (error != nullptr) {
            *error = std::string("cannot connect to ") + busAddress + ": " + e->message;
        }
        g_clear_error(&e);
        return nullptr;
    }
    // With this on, GDBus would end the whole test process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection->bus, FALSE);
    // std::make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<KGlobalAccelClient>(new KGlobalAccelClient(std::move(connection)));
}

KGlobalAccelClient::KGlobalAccelClient(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

KGlobalAccelClient::~KGlobalAccelClient() = default;

std::optional<pid_t> KGlobalAccelClient::daemonPid() {
    // The bus itself answers this, not the daemon; a name without an owner is an error reply,
    // hence null.
    GVariant* reply =
        connection_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", g_variant_new("(s)", kService), "(u)");
    if (reply == nullptr) {
        return std::nullopt;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

std::optional<std::vector<std::string>> KGlobalAccelClient::actions(const std::string& component) {
    GVariant* reply = connection_->daemon("allActionsForComponent",
                                          g_variant_new("(@as)", actionId(component, "")), "(aas)");
    if (reply == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(aas)", &iter);
    GVariant* parts = nullptr;
    while (g_variant_iter_next(iter, "@as", &parts)) {
        gsize n = 0;
        // Only the array is allocated; the strings belong to `parts`, so the name is copied out
        // before both are released.
        const gchar** strings = g_variant_get_strv(parts, &n);
        // Index 1 is the action's unique name, in the order `actionId` uses.
        if (n >= 2) {
            out.emplace_back(strings[1]);
        }
        g_free(strings);
        g_variant_unref(parts);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
}

std::optional<KGlobalAccelClient::Keys> KGlobalAccelClient::keys(const std::string& component,
                                                                 const std::string& action) {
    GVariant* reply = connection_->daemon(
        "shortcut", g_variant_new("(@as)", actionId(component, action)), "(ai)");
    if (reply == nullptr) {
        return std::nullopt;
    }
    GVariant* ai = g_variant_get_child_value(reply, 0);
    gsize n = 0;
    const auto* items =
        static_cast<const std::int32_t*>(g_variant_get_fixed_array(ai, &n, sizeof(std::int32_t)));
    // `items` points into the memory of `ai`, so the copy has to come before the unref.
    Keys out(items, items + n);
    g_variant_unref(ai);
    g_variant_unref(reply);
    return out;
}

bool KGlobalAccelClient::setKeys(const std::string& component, const std::string& action,
                                 const Keys& keys) {
    GVariant* list = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, keys.data(), keys.size(),
                                               sizeof(std::int32_t));
    GVariant* reply = connection_->daemon(
        "setForeignShortcut", g_variant_new("(@as@ai)", actionId(component, action), list), "()");
    // The empty reply tells only that the daemon answered, not which keys the action has now;
    // `keys` reads them back.
    if (reply == nullptr) {
        return false;
    }
    g_variant_unref(reply);
    return true;
}

std::vector<std::string> shortcutFileGroup(const std::filesystem::path& file,
                                           const std::string& component) {
    std::ifstream in(file);
    std::vector<std::string> out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with('[')) {
            // Each header line decides afresh, so the next group ends this one. The whole line
            // must match: for `kwin`, `[kwin]` counts and `[kwin][x]` does not.
            inside = line == "[" + component + "]";
        } else if (inside) {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace kadorina::testing
