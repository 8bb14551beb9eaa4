/*
 * Reads and changes KDE's global shortcuts over D-Bus. Listing walks the daemon's components and
 * turns each usable key into a binding whose text comes from qt_key. A switch-off runs in two
 * steps: planning reads the live key list and computes a copy without the key, and applying writes
 * that copy only if the live list is still the one planned from. Undoing runs the same comparison
 * the other way round. No state is kept between calls, so what links the steps is the Change,
 * whose JSON lists are checked again before use.
 */
#include "kglobalaccel_store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "bus_connection.h"
#include "qt_key.h"

namespace kadorina {

namespace {

constexpr BusConnection::Target kDaemon{"org.kde.kglobalaccel", "/kglobalaccel",
                                        "org.kde.KGlobalAccel"};
constexpr const char* kComponentInterface = "org.kde.kglobalaccel.Component";

using Keys = std::vector<std::int32_t>;

// "<component>/<action>": kglobalaccel's unique names.
struct ActionId {
    // Unique name; matched exactly against the daemon's first string.
    std::string component;
    std::string action;
};

// Cuts at the first slash, so "kwin/Switch Window Left" gives "kwin" and "Switch Window Left", and
// any later slash stays in the action. Absent when there is no slash or either side is empty.
std::optional<ActionId> actionIdOf(const std::string& action) {
    const auto cut = action.find('/');
    if (cut == std::string::npos || cut == 0 || cut + 1 == action.size()) {
        return std::nullopt;
    }
    return ActionId{action.substr(0, cut), action.substr(cut + 1)};
}

// kglobalaccel finds an action only by a list of exactly four: the unique
// names, then the friendly ones, which lookups ignore.
GVariant* actionIdVariant(const ActionId& id) {
    // The pointers borrow from `id`, which is enough because g_variant_new_strv copies the
    // strings. The length is passed because the array has no terminating null.
    const std::array<const gchar*, 4> parts = {id.component.c_str(), id.action.c_str(), "", ""};
    return g_variant_new_strv(parts.data(), static_cast<gssize>(parts.size()));
}

// Returns a floating reference that the enclosing g_variant_new takes over, so callers do not
// unref it. An empty list gives an empty array.
GVariant* keysVariant(const Keys& keys) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, keys.data(), keys.size(),
                                     sizeof(std::int32_t));
}

// Copies the numbers out, because the array belongs to `ai` and callers unref that right
// afterwards.
Keys keysOf(GVariant* ai) {
    gsize n = 0;
    const auto* items =
        static_cast<const std::int32_t*>(g_variant_get_fixed_array(ai, &n, sizeof(std::int32_t)));
    return Keys(items, items + n);
}

// Reads a key list back from a Change. One element that is not an integer, or does not fit 32
// bits, refuses the whole list: [16777234, 0] is read, [4294967296] is not. An empty array is a
// valid list without keys.
std::optional<Keys> keysOf(const nlohmann::json& json) {
    if (!json.is_array()) {
        return std::nullopt;
    }
    Keys keys;
    for (const auto& item : json) {
        if (!item.is_number_integer()) {
            return std::nullopt;
        }
        const auto value = item.get<std::int64_t>();
        if (value < INT32_MIN || value > INT32_MAX) {
            return std::nullopt;
        }
        keys.push_back(static_cast<std::int32_t>(value));
    }
    return keys;
}

// The daemon's current list for the action, 0 slots included. Absent means the call failed, which
// callers must keep apart from an empty list.
std::optional<Keys> shortcut(BusConnection& bus, const ActionId& id) {
    const auto reply =
        bus.call(kDaemon, "shortcut", g_variant_new("(@as)", actionIdVariant(id)), "(ai)", false);
    if (!reply) {
        return std::nullopt;
    }
    GVariant* ai = g_variant_get_child_value(reply.get(), 0);
    Keys keys = keysOf(ai);
    g_variant_unref(ai);
    return keys;
}

// Whether a key sequence of the action has more than one key; absent when
// that could not be asked. Daemons older than the sequence methods know
// nothing longer than one key.
std::optional<bool> holdsLongerSequence(BusConnection& bus, const ActionId& id) {
    std::string error;
    const auto reply =
        bus.call(kDaemon, "shortcutKeys", g_variant_new("(@as)", actionIdVariant(id)), "(a(ai))",
                 false, &error);
    if (!reply) {
        // Only this error proves that no longer sequence can exist; after any other the answer
        // stays unknown.
        if (error == "org.freedesktop.DBus.Error.UnknownMethod") {
            return false;
        }
        return std::nullopt;
    }
    GVariant* sequences = g_variant_get_child_value(reply.get(), 0);
    bool longer = false;
    const gsize n = g_variant_n_children(sequences);
    for (gsize i = 0; i < n && !longer; ++i) {
        GVariant* sequence = g_variant_get_child_value(sequences, i);
        GVariant* ai = g_variant_get_child_value(sequence, 0);
        const Keys keys = keysOf(ai);
        // Zeros after the first key are padding: [K, 0, 0, 0] is a single key, while [K, L, 0, 0]
        // is a longer sequence.
        longer = keys.size() > 1 &&
                 std::any_of(keys.begin() + 1, keys.end(), [](std::int32_t k) { return k != 0; });
        g_variant_unref(ai);
        g_variant_unref(sequence);
    }
    g_variant_unref(sequences);
    return longer;
}

// True means only that the daemon answered, not that it took the keys, so callers read the list
// back.
bool setForeignShortcut(BusConnection& bus, const ActionId& id, const Keys& keys) {
    return bus.call(kDaemon, "setForeignShortcut",
                    g_variant_new("(@as@ai)", actionIdVariant(id), keysVariant(keys)), "()",
                    false) != nullptr;
}

// Whether the action is still known to the daemon; absent when that could
// not be asked. (`shortcut` answers [] for an unknown action, as for one
// without keys.)
std::optional<bool> exists(BusConnection& bus, const ActionId& id) {
    const auto reply = bus.call(kDaemon, "allActionsForComponent",
                                g_variant_new("(@as)", actionIdVariant(id)), "(aas)", false);
    if (!reply) {
        return std::nullopt;
    }
    GVariant* actions = g_variant_get_child_value(reply.get(), 0);
    bool found = false;
    const gsize n = g_variant_n_children(actions);
    for (gsize i = 0; i < n && !found; ++i) {
        GVariant* parts = g_variant_get_child_value(actions, i);
        gsize count = 0;
        // Only the array is allocated here; its strings still belong to `parts`. Hence the
        // comparison comes first, then g_free, then the unref.
        const gchar** strings = g_variant_get_strv(parts, &count);
        found = count >= 2 && id.component == strings[0] && id.action == strings[1];
        g_free(strings);
        g_variant_unref(parts);
    }
    g_variant_unref(actions);
    return found;
}

}  // namespace

KGlobalAccelStore::KGlobalAccelStore(KeysymResolver resolver, std::string busAddress)
    : resolver_(std::move(resolver)), busAddress_(std::move(busAddress)) {}

bool KGlobalAccelStore::reachable() {
    auto bus = BusConnection::open(busAddress_);
    return bus && bus->nameHasOwner(std::string(kService));
}

// Without a bus or a component list the result is empty. A component that fails to answer is
// skipped and the others are still listed.
std::vector<DesktopShortcutStore::Binding> KGlobalAccelStore::bindings() {
    std::vector<Binding> out;
    auto bus = BusConnection::open(busAddress_);
    if (!bus) {
        return out;
    }
    const auto components = bus->call(kDaemon, "allComponents", nullptr, "(ao)", false);
    if (!components) {
        return out;
    }
    GVariantIter* paths = nullptr;
    g_variant_get(components.get(), "(ao)", &paths);
    const gchar* path = nullptr;
    // `path` borrows from `components`, which therefore has to outlive the loop.
    while (g_variant_iter_next(paths, "&o", &path)) {
        const auto infos = bus->call({kDaemon.service, path, kComponentInterface},
                                     "allShortcutInfos", nullptr, "(a(ssssssaiai))", false);
        if (!infos) {
            continue;
        }
        GVariantIter* iter = nullptr;
        g_variant_get(infos.get(), "(a(ssssssaiai))", &iter);
        const gchar* action = nullptr;
        const gchar* component = nullptr;
        GVariant* keys = nullptr;
        // (action, its friendly name, component, its friendly name, context,
        // its friendly name, keys, default keys)
        while (g_variant_iter_next(iter, "(&s&s&s&s&s&s@ai@ai)", &action, nullptr, &component,
                                   nullptr, nullptr, nullptr, &keys, nullptr)) {
            // The names borrow from `infos`, but "@ai" hands out a reference of its own, so `keys`
            // is released in each round.
            for (const std::int32_t key : keysOf(keys)) {
                const auto k = static_cast<std::uint32_t>(key);
                // Empty slots, and keys that the resolver cannot place, give no binding.
                if (const auto combo = key != 0 ? qtKeyCombo(k, resolver_) : std::nullopt) {
                    out.push_back({std::string(component) + "/" + action, qtKeyText(k), *combo});
                }
            }
            g_variant_unref(keys);
        }
        g_variant_iter_free(iter);
    }
    g_variant_iter_free(paths);
    return out;
}

// Works from the live list, not from what an earlier listing saw, and writes nothing itself.
// Absent means that the key cannot be switched off now.
std::optional<DesktopShortcutStore::Change> KGlobalAccelStore::planSwitchOff(
    const Binding& binding) {
    const auto id = actionIdOf(binding.action);
    if (!id) {
        return std::nullopt;
    }
    auto bus = BusConnection::open(busAddress_);
    if (!bus) {
        return std::nullopt;
    }
    const auto keys = shortcut(*bus, *id);
    if (!keys) {
        return std::nullopt;
    }
    Keys written = *keys;
    // The binding carries only the key's text, so keys are matched by it. Slots holding 0 are
    // kept: [Meta+Left, 0, Meta+Up] without Meta+Left becomes [0, Meta+Up].
    std::erase_if(written, [&](std::int32_t key) {
        return key != 0 && qtKeyText(static_cast<std::uint32_t>(key)) == binding.accelerator;
    });
    // An unchanged size means the action no longer has this key. Comparing with `false` also
    // refuses an absent answer, so an unanswered question counts like a longer sequence.
    if (written.size() == keys->size() || holdsLongerSequence(*bus, *id) != false) {
        return std::nullopt;
    }
    return Change{binding.action, binding.accelerator, *keys, written};
}

// Compares, writes, then reads back. False does not prove that nothing was written, since the last
// check comes after the write.
bool KGlobalAccelStore::apply(const Change& change) {
    const auto id = actionIdOf(change.action);
    const auto before = keysOf(change.before);
    const auto written = keysOf(change.written);
    if (!id || !before || !written) {
        return false;
    }
    auto bus = BusConnection::open(busAddress_);
    // The order matters: a list changed since planning stops the call before the write. A failed
    // read is absent and so differs from `before` too.
    if (!bus || shortcut(*bus, *id) != before || !setForeignShortcut(*bus, *id, *written)) {
        return false;
    }
    return shortcut(*bus, *id) == written;
}

// Tells a restore that could not be carried out (failed) from one whose ground is gone
// (changedMeanwhile).
DesktopShortcutStore::Restore KGlobalAccelStore::restore(const Change& change) {
    const auto id = actionIdOf(change.action);
    const auto before = keysOf(change.before);
    const auto written = keysOf(change.written);
    if (!id || !before || !written) {
        return Restore::failed;
    }
    auto bus = BusConnection::open(busAddress_);
    if (!bus) {
        return Restore::failed;
    }
    // Must come before the list is compared. If `written` is empty, an unknown action's [] would
    // match it, and the write would go to an action its owner gave up.
    const auto known = exists(*bus, *id);
    if (!known) {
        return Restore::failed;
    }
    if (!*known) {
        return Restore::changedMeanwhile;
    }
    const auto now = shortcut(*bus, *id);
    if (!now) {
        return Restore::failed;
    }
    // Someone has set other keys since the switch-off, and these are left alone.
    if (*now != *written) {
        return Restore::changedMeanwhile;
    }
    if (!setForeignShortcut(*bus, *id, *before)) {
        return Restore::failed;
    }
    // Reported as restored only when the daemon returns exactly the old list.
    return shortcut(*bus, *id) == before ? Restore::restored : Restore::failed;
}

}  // namespace kadorina
