/*
 * Lists desktop shortcuts kept in GSettings, switches them off and puts them back. Values are
 * reached through a Key, which open hands out only after checking schema, path and type, because
 * GLib treats a wrong schema or key as a programming error and aborts. bindings writes an action
 * text that openAction later parses to reach the same key, so the two must agree on its format. A
 * switch-off is planned, applied and perhaps restored; apply and restore open the key anew and go
 * ahead only if its user value is still the one recorded.
 */
#include "gsettings_store.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <dconf.h>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace kadorina {

namespace {

// Each type is released by its own function; the overloads let one deleter serve them all.
struct Unref {
    void operator()(GSettings* p) const { g_object_unref(p); }
    void operator()(GSettingsSchema* p) const { g_settings_schema_unref(p); }
    void operator()(GVariant* p) const { g_variant_unref(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Unref>;

// An entry of a store: its settings object and key.
struct Key {
    Ptr<GSettings> settings;
    std::string key;
    bool single = false;  // `s` rather than `as`
};

// Null for a schema that is not installed, where g_settings_new would abort. TRUE extends the
// search to the parent sources.
Ptr<GSettingsSchema> lookUp(const std::string& schema) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
        return nullptr;
    }
    return Ptr<GSettingsSchema>(g_settings_schema_source_lookup(source, schema.c_str(), TRUE));
}

// `path` empty for a schema with a path of its own.
std::optional<Key> open(const std::string& schemaId, const std::string& path,
                        const std::string& key) {
    const auto schema = lookUp(schemaId);
    // Asking for a key the schema lacks is fatal in GLib, so this test must come before
    // g_settings_schema_get_key.
    if (!schema || !g_settings_schema_has_key(schema.get(), key.c_str())) {
        return std::nullopt;
    }
    const bool relocatable = g_settings_schema_get_path(schema.get()) == nullptr;
    if (relocatable == path.empty()) {
        return std::nullopt;  // a path where none belongs, or none where one must be
    }
    GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(schema.get(), key.c_str());
    const GVariantType* type = g_settings_schema_key_get_value_type(schemaKey);
    const bool single = g_variant_type_equal(type, G_VARIANT_TYPE_STRING);
    const bool list = g_variant_type_equal(type, G_VARIANT_TYPE_STRING_ARRAY);
    // `type` belongs to the schema key, so both comparisons are made before this release.
    g_settings_schema_key_unref(schemaKey);
    if (!single && !list) {
        return std::nullopt;
    }
    // The settings object keeps its own reference to the schema, so `schema` may go when this
    // returns. The null backend argument selects the default backend.
    Ptr<GSettings> settings(
        g_settings_new_full(schema.get(), nullptr, path.empty() ? nullptr : path.c_str()));
    return Key{std::move(settings), key, single};
}

// Null becomes JSON null, which stays distinct from an empty list. That difference carries through
// the whole change: null means no user value, [] means a user value without shortcuts.
nlohmann::json toJson(GVariant* value) {
    if (value == nullptr) {
        return nullptr;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        return g_variant_get_string(value, nullptr);
    }
    nlohmann::json list = nlohmann::json::array();
    gsize n = 0;
    // Only the array is allocated here; the strings still belong to `value`. So they are copied
    // into the list and g_free releases the array alone.
    const gchar** items = g_variant_get_strv(value, &n);
    for (gsize i = 0; i < n; ++i) {
        list.push_back(items[i]);
    }
    g_free(items);
    return list;
}

// Null when the JSON does not fit the key's type. Otherwise the result is a floating reference for
// g_settings_set_value to take over.
GVariant* toVariant(const nlohmann::json& json, bool single) {
    if (single) {
        return json.is_string() ? g_variant_new_string(json.get<std::string>().c_str()) : nullptr;
    }
    if (!json.is_array()) {
        return nullptr;
    }
    std::vector<std::string> items;
    for (const auto& item : json) {
        if (!item.is_string()) {
            return nullptr;
        }
        items.push_back(item.get<std::string>());
    }
    // Pointers are collected only once `items` is complete, as its growth could move the strings
    // and leave earlier pointers dangling. The array has no closing null, hence the explicit
    // length.
    std::vector<const gchar*> pointers;
    for (const auto& item : items) {
        pointers.push_back(item.c_str());
    }
    return g_variant_new_strv(pointers.data(), static_cast<gssize>(pointers.size()));
}

// What the user has set, as JSON null when only the default applies.
nlohmann::json userValue(const Key& k) {
    Ptr<GVariant> value(g_settings_get_user_value(k.settings.get(), k.key.c_str()));
    return toJson(value.get());
}

// The value in force, default included. A string key gives a list of one, so callers treat both
// key types alike.
std::vector<std::string> effective(const Key& k) {
    Ptr<GVariant> value(g_settings_get_value(k.settings.get(), k.key.c_str()));
    const auto json = toJson(value.get());
    if (json.is_string()) {
        return {json.get<std::string>()};
    }
    return json.is_array() ? json.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// "custom:<schema>:<path>" or "<schema>:<key>".
std::optional<Key> openAction(const std::string& action) {
    constexpr std::string_view kCustom = "custom:";
    if (action.starts_with(kCustom)) {
        // Here the first colon separates schema from path, as a path could contain more of them.
        // "custom:org.mate.control-center.keybinding:/org/mate/desktop/keybindings/custom0/" opens
        // the key "binding" of that schema at the path from "/org" on.
        const auto rest = action.substr(kCustom.size());
        const auto cut = rest.find(':');
        if (cut == std::string::npos) {
            return std::nullopt;
        }
        return open(rest.substr(0, cut), rest.substr(cut + 1), "binding");
    }
    // "org.gnome.desktop.wm.keybindings:close" splits into the schema and the key "close". The
    // empty path makes open refuse a relocatable schema.
    const auto cut = action.rfind(':');
    if (cut == std::string::npos) {
        return std::nullopt;
    }
    return open(action.substr(0, cut), {}, action.substr(cut + 1));
}

// Writes `value` (null: resets) and waits for the backend; true when the
// user value then reads back as meant.
bool write(const Key& k, const nlohmann::json& value) {
    // g_settings_reset reports no result, so a locked key is turned away before either branch.
    if (!g_settings_is_writable(k.settings.get(), k.key.c_str())) {
        return false;
    }
    // A reset removes the user value, so the key follows its default again. Writing a copy of the
    // default would leave a user value behind, and the comparison at the end would fail.
    if (value.is_null()) {
        g_settings_reset(k.settings.get(), k.key.c_str());
    } else {
        GVariant* variant = toVariant(value, k.single);
        if (variant == nullptr || !g_settings_set_value(k.settings.get(), k.key.c_str(), variant)) {
            return false;
        }
    }
    // Once synced, a write the backend refused has been rolled back, so
    // what reads back now is what the backend holds.
    g_settings_sync();
    return userValue(k) == value;
}

}  // namespace

// Without custom directories bindings never calls the lister, so one that returns nothing will do.
GSettingsStore::GSettingsStore(std::vector<std::string> schemas,
                               std::vector<CustomList> customLists, KeysymResolver resolver)
    : GSettingsStore(std::move(schemas), std::move(customLists), {}, "", std::move(resolver),
                     [](const std::string&) { return std::vector<std::string>{}; }) {}

GSettingsStore::GSettingsStore(std::vector<std::string> schemas,
                               std::vector<CustomList> customLists,
                               std::vector<CustomDirectory> customDirectories,
                               std::string disabledText, KeysymResolver resolver,
                               DirectoryLister lister)
    : schemas_(std::move(schemas)),
      customLists_(std::move(customLists)),
      customDirectories_(std::move(customDirectories)),
      disabledText_(std::move(disabledText)),
      resolver_(std::move(resolver)),
      lister_(std::move(lister)) {}

GSettingsStore::DirectoryLister GSettingsStore::dconfLister() {
    return [](const std::string& directory) {
        std::vector<std::string> names;
        GSettingsBackend* backend = g_settings_backend_get_default();
        // Under another backend, dconf's databases are not what GSettings reads, so their entries
        // would not match the settings opened later. The list then stays empty.
        const bool dconf = g_str_equal(G_OBJECT_TYPE_NAME(backend), "DConfSettingsBackend");
        g_object_unref(backend);
        if (!dconf) {
            return names;
        }
        // Reads dconf's memory-mapped databases; the client talks to the
        // bus only to write, which this never does.
        DConfClient* client = dconf_client_new();
        gint n = 0;
        // dconf wants a directory that begins and ends with a slash. Subdirectories come back with
        // a trailing slash and keys without, which bindings uses to tell them apart.
        gchar** listed = dconf_client_list(client, directory.c_str(), &n);
        for (gint i = 0; i < n; ++i) {
            names.emplace_back(listed[i]);
        }
        g_strfreev(listed);
        g_object_unref(client);
        return names;
    };
}

GSettingsStore GSettingsStore::gnome(KeysymResolver resolver) {
    // Schemas that are not installed are skipped by bindings, so the list may name more than one
    // system has. The media-keys schema serves twice: for its own keys and, through
    // custom-keybindings, for the paths of the user's own entries.
    return GSettingsStore({"org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",
                           "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings",
                           "org.gnome.settings-daemon.plugins.media-keys"},
                          {{"org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings",
                            "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding"}},
                          {}, "", std::move(resolver));
}

GSettingsStore GSettingsStore::cinnamon(KeysymResolver resolver) {
    return GSettingsStore(
        {"org.cinnamon.desktop.keybindings.wm", "org.cinnamon.desktop.keybindings.media-keys",
         "org.cinnamon.desktop.keybindings"},
        {}, {}, "", std::move(resolver));
}

GSettingsStore GSettingsStore::mate(KeysymResolver resolver, DirectoryLister lister) {
    // Marco and MATE's settings daemon read "disabled" as no key.
    return GSettingsStore(
        {"org.mate.Marco.global-keybindings", "org.mate.Marco.window-keybindings",
         "org.mate.SettingsDaemon.plugins.media-keys"},
        {}, {{"/org/mate/desktop/keybindings/", "org.mate.control-center.keybinding"}}, "disabled",
        std::move(resolver), std::move(lister));
}

bool GSettingsStore::canSwitchOff() const {
    GSettingsBackend* backend = g_settings_backend_get_default();
    // The memory backend keeps values inside this process. A write would read back as meant, so
    // write could not notice that no other program ever sees it.
    const bool memory = g_str_equal(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend");
    g_object_unref(backend);
    return !memory;
}

// Null when no compiled schemas are found at all. True does not mean that any of this store's
// schemas is installed; bindings may still be empty.
bool GSettingsStore::reachable() {
    return g_settings_schema_source_get_default() != nullptr;
}

std::vector<DesktopShortcutStore::Binding> GSettingsStore::bindings() {
    std::vector<Binding> out;
    // One binding for each accelerator, so a key holding two gives two bindings with the same
    // action. Texts that do not parse or resolve to a combination are left out.
    const auto add = [&](const Key& k, const std::string& action) {
        for (const auto& accel : effective(k)) {
            const auto parsed = parseGtkAccelerator(accel);
            if (const auto combo = parsed ? comboFor(*parsed, resolver_) : std::nullopt) {
                out.push_back({action, accel, *combo});
            }
        }
    };
    for (const auto& schemaId : schemas_) {
        const auto schema = lookUp(schemaId);
        // A schema without a path of its own has values only at paths given from elsewhere, so it
        // cannot be listed here.
        if (!schema || g_settings_schema_get_path(schema.get()) == nullptr) {
            continue;
        }
        gchar** keys = g_settings_schema_list_keys(schema.get());
        for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
            // open also filters out keys that hold neither a string nor a list of strings, such as
            // switches and numbers.
            if (const auto k = open(schemaId, {}, *key)) {
                add(*k, schemaId + ":" + *key);
            }
        }
        g_strfreev(keys);
    }
    for (const auto& list : customLists_) {
        const auto holder = open(list.schema, {}, list.key);
        // The holder's value is a list of paths, not accelerators, so a plain string key cannot
        // serve.
        if (!holder || holder->single) {
            continue;
        }
        for (const auto& path : effective(*holder)) {
            if (const auto k = open(list.relocatable, path, "binding")) {
                add(*k, "custom:" + list.relocatable + ":" + path);
            }
        }
    }
    for (const auto& dir : customDirectories_) {
        for (const auto& name : lister_(dir.directory)) {
            if (!name.ends_with('/')) {
                continue;  // a key, not an entry
            }
            const std::string path = dir.directory + name;
            if (const auto k = open(dir.relocatable, path, "binding")) {
                add(*k, "custom:" + dir.relocatable + ":" + path);
            }
        }
    }
    return out;
}

// Writes nothing; the returned Change holds what apply and restore need.
std::optional<DesktopShortcutStore::Change> GSettingsStore::planSwitchOff(const Binding& binding) {
    const auto k = openAction(binding.action);
    if (!k || !g_settings_is_writable(k->settings.get(), k->key.c_str())) {
        return std::nullopt;
    }
    // The value in force is searched, so a shortcut that exists only as a default can be switched
    // off too. If the accelerator has gone since the binding was listed, there is nothing to plan.
    auto now = effective(*k);
    if (std::find(now.begin(), now.end(), binding.accelerator) == now.end()) {
        return std::nullopt;
    }
    nlohmann::json written;
    if (k->single) {
        written = disabledText_;
    } else {
        // The key's other accelerators stay. From ["<Super>d", "<Alt>d"], switching off "<Super>d"
        // leaves ["<Alt>d"].
        std::erase(now, binding.accelerator);
        written = now;
    }
    // `before` is the user value, not the one in force: for a default of ["<Alt>F4"] never touched
    // by the user, it is null and `written` is [], so restoring resets the key.
    return Change{binding.action, binding.accelerator, userValue(*k), std::move(written)};
}

bool GSettingsStore::apply(const Change& change) {
    const auto k = openAction(change.action);
    // The order matters: the key is written only after its user value has been found unchanged
    // since the plan.
    return k && userValue(*k) == change.before && write(*k, change.written);
}

DesktopShortcutStore::Restore GSettingsStore::restore(const Change& change) {
    const auto k = openAction(change.action);
    if (!k) {
        // The schema or key is gone (uninstalled): nothing of ours is left
        // to put back.
        return Restore::changedMeanwhile;
    }
    // A user value other than the one apply wrote is a newer choice, and it is kept.
    if (userValue(*k) != change.written) {
        return Restore::changedMeanwhile;
    }
    // A null `before` makes write reset the key instead of setting it.
    return write(*k, change.before) ? Restore::restored : Restore::failed;
}

}  // namespace kadorina
