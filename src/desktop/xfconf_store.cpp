/*
 * Lists, removes and puts back Xfce's keyboard shortcuts by calling xfconfd over D-Bus. A binding
 * from bindings() goes to planSwitchOff(), which records the property and its children as a JSON
 * snapshot; apply() removes them only while they still match that snapshot, and restore() writes
 * them back from it. entryFor() turns the action and accelerator into a property path for all
 * three. The members share no live state beyond the resolver and the bus address, so each one
 * reads the current settings again before it acts.
 */
#include "xfconf_store.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "bus_connection.h"

namespace kadorina {

namespace {

constexpr BusConnection::Target kXfconf{"org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf"};
constexpr std::string_view kNotFound = "org.xfce.Xfconf.Error.PropertyNotFound";
// The providers of libxfce4ui's shortcuts, in the order they are listed.
constexpr std::array<std::string_view, 2> kProviders = {"xfwm4", "commands"};

// The D-Bus calls need a null-terminated string, which a string_view does not promise, so one
// std::string is built on first use and kept.
const std::string& channel() {
    static const std::string name(XfconfStore::kChannel);
    return name;
}

// Properties by their full name, each value in GVariant text form with its
// type.
using Properties = std::map<std::string, std::string>;

std::string printed(GVariant* value) {
    // TRUE adds type annotations where the text alone would be ambiguous, so parsed() gets the
    // same type back. The returned text belongs to the caller and has to be freed.
    gchar* text = g_variant_print(value, TRUE);
    std::string out(text);
    g_free(text);
    return out;
}

// Every property at and under `base`; empty when there is none, absent when
// xfconfd could not be asked.
std::optional<Properties> propertiesUnder(BusConnection& bus, const std::string& base,
                                          bool autoStart,
                                          std::map<std::string, std::string>* strings = nullptr) {
    std::string error;
    const auto reply = bus.call(kXfconf, "GetAllProperties",
                                g_variant_new("(ss)", channel().c_str(), base.c_str()), "(a{sv})",
                                autoStart, &error);
    if (!reply) {
        // "Not found" is an answer and becomes an empty map; any other error gives an absent
        // result. apply() depends on the difference, since it takes an empty map as proof of
        // removal.
        return error == kNotFound ? std::optional(Properties{}) : std::nullopt;
    }
    Properties out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a{sv})", &iter);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    // "&s" lends the name from the reply, while "v" hands over a new reference to the value, which
    // therefore has to be released on each round.
    while (g_variant_iter_next(iter, "{&sv}", &name, &value)) {
        out.emplace(name, printed(value));
        // `strings` gets the bare text where the map gets the printed form: close_window_key
        // against 'close_window_key' in quotes. Values of other types are left out of it.
        if (strings != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            strings->emplace(name, g_variant_get_string(value, nullptr));
        }
        g_variant_unref(value);
    }
    g_variant_iter_free(iter);
    return out;
}

// Whether the provider reads its "custom" tree; absent when xfconfd could
// not be asked.
std::optional<bool> overrideOn(BusConnection& bus, std::string_view provider, bool autoStart) {
    const std::string property = "/" + std::string(provider) + "/custom/override";
    std::string error;
    const auto reply =
        bus.call(kXfconf, "GetProperty", g_variant_new("(ss)", channel().c_str(), property.c_str()),
                 "(v)", autoStart, &error);
    if (!reply) {
        // A property that was never set means the override is off; only a failed question is
        // absent.
        return error == kNotFound ? std::optional(false) : std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    // The type is checked first because g_variant_get_boolean may only be used on a boolean; a
    // value of another type counts as off.
    const bool on = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                    g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    return on;
}

// The entry a change or binding names.
struct Entry {
    std::string provider;
    std::string value;     // the action name or command
    std::string property;  // /<provider>/custom/<accelerator>
};

std::optional<Entry> entryFor(const std::string& action, const std::string& accelerator) {
    // Only the first slash separates, so a command may contain more: "commands//usr/bin/foo" gives
    // the provider "commands" and the value "/usr/bin/foo".
    const auto cut = action.find('/');
    // A slash in the accelerator would address a child of some entry, an empty one the "custom"
    // tree itself, and "override" the switch that turns the tree on. None of these may be reset or
    // written as a shortcut.
    if (cut == std::string::npos || accelerator.empty() ||
        accelerator.find('/') != std::string::npos || accelerator == "override") {
        return std::nullopt;
    }
    Entry entry{action.substr(0, cut), action.substr(cut + 1), {}};
    if (std::find(kProviders.begin(), kProviders.end(), entry.provider) == kProviders.end()) {
        return std::nullopt;
    }
    entry.property = "/" + entry.provider + "/custom/" + accelerator;
    return entry;
}

// `properties` (all at and under `property`) as a change records them.
nlohmann::json snapshot(const Properties& properties, const std::string& property) {
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json children = nlohmann::json::object();
    for (const auto& [name, value] : properties) {
        // For "/xfwm4/custom/<Alt>F4" the property itself is stored as "value", and its child
        // "/xfwm4/custom/<Alt>F4/startup-notify" under the key "/startup-notify". The slash in the
        // prefix test keeps out names that merely begin alike.
        if (name == property) {
            out["value"] = value;
        } else if (name.starts_with(property + "/")) {
            children[name.substr(property.size())] = value;
        }
    }
    // Written even when there are no children, so that two snapshots of the same state compare
    // equal.
    out["children"] = std::move(children);
    return out;
}

// A recorded value, parsed back with the type it was printed with.
VariantPtr parsed(const nlohmann::json& text) {
    if (!text.is_string()) {
        return nullptr;
    }
    const auto& s = text.get_ref<const std::string&>();
    // With no expected type given, the type comes from the text and its annotations. Text that
    // does not parse yields null, which restore() treats as a failure.
    return VariantPtr(g_variant_parse(nullptr, s.c_str(), nullptr, nullptr, nullptr));
}

bool setProperty(BusConnection& bus, const std::string& property, GVariant* value) {
    return bus.call(kXfconf, "SetProperty",
                    g_variant_new("(ssv)", channel().c_str(), property.c_str(), value), "()",
                    true) != nullptr;
}

}  // namespace

XfconfStore::XfconfStore(KeysymResolver resolver, std::string busAddress)
    : resolver_(std::move(resolver)), busAddress_(std::move(busAddress)) {}

bool XfconfStore::reachable() {
    auto bus = BusConnection::open(busAddress_);
    return bus && bus->nameHasOwner(std::string(kService));
}

std::vector<DesktopShortcutStore::Binding> XfconfStore::bindings() {
    std::vector<Binding> out;
    auto bus = BusConnection::open(busAddress_);
    if (!bus) {
        return out;
    }
    for (const auto provider : kProviders) {
        const auto on = overrideOn(*bus, provider, false);
        // A provider that could not be asked is skipped, and the other one is still listed.
        if (!on) {
            continue;
        }
        // Exactly one of the two trees is read per provider, so a shortcut present in both is not
        // listed twice.
        const std::string base = "/" + std::string(provider) + (*on ? "/custom" : "/default");
        std::map<std::string, std::string> strings;
        if (!propertiesUnder(*bus, base, false, &strings)) {
            continue;
        }
        for (const auto& [name, value] : strings) {
            if (!name.starts_with(base + "/")) {
                continue;
            }
            // With the base "/xfwm4/custom", the name "/xfwm4/custom/<Alt>F4" leaves "<Alt>F4".
            const std::string accelerator = name.substr(base.size() + 1);
            if (accelerator.find('/') != std::string::npos || accelerator == "override") {
                continue;  // startup-notify and the like
            }
            const auto accel = parseGtkAccelerator(accelerator);
            // An accelerator that does not parse, or that the resolver finds no combo for, is left
            // out of the list.
            if (const auto combo = accel ? comboFor(*accel, resolver_) : std::nullopt) {
                out.push_back({std::string(provider) + "/" + value, accelerator, *combo});
            }
        }
    }
    return out;
}

std::optional<DesktopShortcutStore::Change> XfconfStore::planSwitchOff(const Binding& binding) {
    const auto entry = entryFor(binding.action, binding.accelerator);
    if (!entry) {
        return std::nullopt;
    }
    auto bus = BusConnection::open(busAddress_);
    // Comparing the optional with true refuses both cases at once: the override is off, or xfconfd
    // gave no answer.
    if (!bus || overrideOn(*bus, entry->provider, false) != true) {
        return std::nullopt;
    }
    const auto locked =
        bus->call(kXfconf, "IsPropertyLocked",
                  g_variant_new("(ss)", channel().c_str(), entry->property.c_str()), "(b)", false);
    // Starts as locked, so a failed call refuses the switch-off just as a real lock does.
    gboolean isLocked = TRUE;
    if (locked) {
        g_variant_get(locked.get(), "(b)", &isLocked);
    }
    if (isLocked != FALSE) {
        return std::nullopt;
    }
    std::map<std::string, std::string> strings;
    const auto now = propertiesUnder(*bus, entry->property, false, &strings);
    if (!now) {
        return std::nullopt;
    }
    const auto value = strings.find(entry->property);
    // `strings` holds string values only, so an entry of another type is refused here too.
    if (value == strings.end() || value->second != entry->value) {
        return std::nullopt;  // gone, or another action since it was listed
    }
    return Change{binding.action, binding.accelerator, snapshot(*now, entry->property), nullptr};
}

bool XfconfStore::apply(const Change& change) {
    const auto entry = entryFor(change.action, change.accelerator);
    // This store only ever plans removals, recorded as a null `written`; a change with anything
    // else there was not planned by it.
    if (!entry || !change.written.is_null()) {
        return false;
    }
    auto bus = BusConnection::open(busAddress_);
    if (!bus || overrideOn(*bus, entry->provider, false) != true) {
        return false;
    }
    const auto now = propertiesUnder(*bus, entry->property, false);
    // The whole snapshot is compared, children included, so an edit to startup-notify alone since
    // the plan also stops the removal. An entry that is already gone is refused as well.
    if (!now || now->empty() || snapshot(*now, entry->property) != change.before) {
        return false;
    }
    // Recursive: a plain reset leaves startup-notify behind.
    if (!bus->call(kXfconf, "ResetProperty",
                   g_variant_new("(ssb)", channel().c_str(), entry->property.c_str(), TRUE), "()",
                   false)) {
        return false;
    }
    // The reply to the reset is not taken as proof; the entry is read again and has to be gone.
    const auto after = propertiesUnder(*bus, entry->property, false);
    return after && after->empty();
}

DesktopShortcutStore::Restore XfconfStore::restore(const Change& change) {
    const auto entry = entryFor(change.action, change.accelerator);
    if (!entry || !change.before.is_object()) {
        return Restore::failed;
    }
    // The whole record is parsed before the bus is opened, so a malformed one fails without having
    // written anything.
    const auto value = parsed(change.before.value("value", nlohmann::json()));
    const auto& recordedChildren = change.before.value("children", nlohmann::json::object());
    if (!value || !recordedChildren.is_object()) {
        return Restore::failed;
    }
    std::vector<std::pair<std::string, VariantPtr>> children;
    for (const auto& [name, text] : recordedChildren.items()) {
        auto child = parsed(text);
        // The name is appended directly to the property's path; without its leading slash it would
        // name a sibling shortcut and not a child.
        if (!child || !name.starts_with("/")) {
            return Restore::failed;
        }
        children.emplace_back(entry->property + name, std::move(child));
    }

    auto bus = BusConnection::open(busAddress_);
    if (!bus) {
        return Restore::failed;
    }
    const auto now = propertiesUnder(*bus, entry->property, true);
    if (!now) {
        return Restore::failed;
    }
    // Still absent, apart from children an earlier, interrupted restore of
    // this same change may have written already.
    for (const auto& [name, text] : *now) {
        // The rest of the name is the key used in the record: "/startup-notify" for a child, empty
        // for the property itself. A child passes only if it was recorded with the very same
        // printed value.
        const auto recorded = recordedChildren.find(name.substr(entry->property.size()));
        if (name == entry->property || recorded == recordedChildren.end() || *recorded != text) {
            return Restore::changedMeanwhile;
        }
    }
    // Asked before the first write, so nothing is put into a tree that the provider is going to
    // rebuild.
    const auto on = overrideOn(*bus, entry->provider, true);
    if (!on) {
        return Restore::failed;
    }
    if (!*on) {
        // The provider rebuilds "custom" from the defaults at its next start:
        // the whole tree has been given back, this entry with it.
        return Restore::changedMeanwhile;
    }
    for (const auto& [name, child] : children) {
        if (!setProperty(*bus, name, child.get())) {
            return Restore::failed;
        }
    }
    // Written last, so a restore that broke off among the children can be tried again: the check
    // above accepts children already in place, but not the property.
    if (!setProperty(*bus, entry->property, value.get())) {
        return Restore::failed;
    }
    const auto after = propertiesUnder(*bus, entry->property, true);
    // Reports success only if the entry read back equals the recorded snapshot in value, types and
    // children.
    return after && snapshot(*after, entry->property) == change.before ? Restore::restored
                                                                       : Restore::failed;
}

}  // namespace kadorina
