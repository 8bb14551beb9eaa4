/*
 * Turns what is known about the running desktop into an ordered list of shortcut stores, and
 * answers whether a session bus name is owned. The first job is driven by three fixed tables, one
 * for each field of the facts, and reaches outside its argument only through the busNameOwned
 * callback. The second has a signature that fits that callback and blocks the calling thread while
 * the bus answers.
 */
#include "desktop_detection.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace kadorina {

namespace {

// Names are compared whole and with case, so each spelling needs a row of its own:
// "Mutter(Budgie)" has no space before the bracket, "Mutter (Muffin)" has one.
constexpr std::pair<std::string_view, StoreKind> kWindowManagers[] = {
    {"GNOME Shell", StoreKind::gnomeSettings},
    {"Mutter", StoreKind::gnomeSettings},
    {"Mutter(Budgie)", StoreKind::gnomeSettings},
    {"Metacity", StoreKind::gnomeSettings},
    {"Mutter (Muffin)", StoreKind::cinnamonSettings},
    {"Metacity (Marco)", StoreKind::mateSettings},
    {"Xfwm4", StoreKind::xfconf},
    {"KWin", StoreKind::kglobalaccel},
    {"Openbox", StoreKind::openboxConfig},
    {"Fluxbox", StoreKind::fluxboxKeys},
    {"i3", StoreKind::i3Config},
};

constexpr std::pair<std::string_view, StoreKind> kBusNames[] = {
    {"org.kde.kglobalaccel", StoreKind::kglobalaccel},
    {"org.xfce.Xfconf", StoreKind::xfconf},
};

constexpr std::pair<std::string_view, StoreKind> kDesktops[] = {
    {"GNOME", StoreKind::gnomeSettings},
    {"GNOME-Flashback", StoreKind::gnomeSettings},
    {"Budgie", StoreKind::gnomeSettings},
    {"X-Cinnamon", StoreKind::cinnamonSettings},
    {"Cinnamon", StoreKind::cinnamonSettings},
    {"MATE", StoreKind::mateSettings},
    {"XFCE", StoreKind::xfconf},
    {"KDE", StoreKind::kglobalaccel},
};

}  // namespace

// With window manager "Openbox", org.kde.kglobalaccel owned and currentDesktop "KDE", the result
// is openboxConfig, kglobalaccel: the last table finds kglobalaccel again and adds nothing.
std::vector<StoreKind> storesFor(const DesktopFacts& facts) {
    std::vector<StoreKind> out;
    // A store found again keeps its first, more important place.
    const auto add = [&out](StoreKind kind) {
        if (std::find(out.begin(), out.end(), kind) == out.end()) {
            out.push_back(kind);
        }
    };
    for (const auto& [name, kind] : kWindowManagers) {
        if (facts.windowManager == name) {
            add(kind);
        }
    }
    for (const auto& [name, kind] : kBusNames) {
        // Calling an empty std::function throws, so facts without a callback skip this table.
        if (facts.busNameOwned && facts.busNameOwned(name)) {
            add(kind);
        }
    }
    // "ubuntu:GNOME", "Budgie:GNOME": the first token is the most specific.
    std::string_view rest = facts.currentDesktop;
    while (!rest.empty()) {
        const auto cut = rest.find(':');
        const auto token = rest.substr(0, cut);
        for (const auto& [name, kind] : kDesktops) {
            if (token == name) {
                add(kind);
            }
        }
        // Without a further colon `token` was all of `rest`, and emptying it ends the loop. Empty
        // tokens, as in "A::B", match no row.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    return out;
}

bool sessionBusNameHasOwner(std::string_view name) {
    // GIO would otherwise start a bus of its own (X11 autolaunch) to answer.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // The error code overload of exists reports failure as false instead of throwing.
    if ((address == nullptr || *address == '\0') &&
        (runtime == nullptr || *runtime == '\0' ||
         !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))) {
        return false;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // The view need not end in a null byte, which the "s" format requires.
    const std::string n(name);
    // GIO fails the call when the reply is not of type "(b)", so the unpacking below can rely on
    // it. The wait is limited to 1000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", n.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // g_variant_get writes a gboolean, which is an int, so a C++ bool would be too small here.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

}  // namespace kadorina
