/*
 * Lists openbox's key bindings by parsing its rc.xml with GLib's markup parser. Parser callbacks
 * fill one shared Parse record, tracking the open elements to tell where they are, and a keybind
 * is recorded when its element closes. The first candidate file that parses with the right root
 * supplies all bindings; its key attributes are then split at spaces and each key is turned into
 * an accelerator and a key combination. Files are read anew on every call, so nothing is cached
 * between calls.
 */
#include "openbox_config_store.h"

#include <glib.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

#include "config_text.h"
#include "system/small_file.h"
#include "window_manager_keys.h"

namespace kadorina {

namespace {

using namespace config_text;

// rc.xml is a few tens of kilobytes; anything near this is not openbox's.
constexpr std::size_t kFileLimit = 1024 * 1024;

// Openbox's own letters first (openbox/translate.c), then the names it
// shares with the other window managers.
std::optional<WmModifier> openboxModifier(std::string_view word) {
    // Matched regardless of case, so "c" is Control as well. A and M both mean Alt. H is listed as
    // unknown here so that it is settled before the shared names are tried.
    static constexpr std::array<std::pair<std::string_view, WmModifier>, 6> kLetters = {{
        {"S", WmModifier::shift},
        {"C", WmModifier::control},
        {"A", WmModifier::alt},
        {"M", WmModifier::alt},
        {"W", WmModifier::super},
        {"H", WmModifier::unknown},
    }};
    for (const auto& [letter, modifier] : kLetters) {
        if (equalsIgnoringCase(letter, word)) {
            return modifier;
        }
    }
    // Absent makes parseOpenboxKey refuse the whole key.
    if (equalsIgnoringCase(word, "None")) {
        return std::nullopt;
    }
    return wmModifier(word);
}

// Takes modifiers off the front one by one and reads what is left as the key name: "C-A-Left"
// gives Control, Alt and then "Left". One unusable part refuses the whole key.
std::optional<GtkAccelerator> parseOpenboxKey(std::string_view key) {
    GtkAccelerator out;
    // A dash at the very end is the key itself, not a separator: "C--" loses "C-" and leaves "-"
    // as the key name.
    for (auto dash = key.find('-'); dash != std::string_view::npos && dash + 1 < key.size();
         dash = key.find('-')) {
        const auto modifier = openboxModifier(key.substr(0, dash));
        if (!modifier || !addModifier(out, *modifier)) {
            return std::nullopt;
        }
        key.remove_prefix(dash + 1);
    }
    const auto keysym = wmKeysym(key);
    if (!keysym) {
        return std::nullopt;
    }
    out.keysym = *keysym;
    return out;
}

// A direction of GoToDesktop's and SendToDesktop's <to>, as it goes into the
// action's name; absent for a desktop number.
std::optional<std::string_view> direction(std::string_view to) {
    // The table's spelling is returned, not the file's, so "left" and "LEFT" both give "Left" and
    // the action's name stays the same. The view points to static text and stays valid.
    static constexpr std::array<std::string_view, 6> kDirections = {"Left", "Right", "Up",
                                                                    "Down", "Next",  "Previous"};
    for (const auto d : kDirections) {
        if (equalsIgnoringCase(d, to)) {
            return d;
        }
    }
    return std::nullopt;
}

// What the callbacks share during one parse. The fields from `keys` to `to` describe one keybind
// at a time and are reset when the next one opens.
struct Parse {
    std::vector<std::string> path;  // open elements, outermost first
    bool rootSeen = false;
    bool rootIsOpenbox = false;

    // The top-level keybind being read.
    std::string keys;
    // Set when the keybind contains another one; such a keybind is dropped at its end.
    bool chain = false;
    // Kept apart from `action`, because a first action without a name leaves that empty and must
    // still keep a second one from taking its place.
    bool actionSeen = false;
    std::string action;
    std::string to;
    // True while character data belongs to the <to> being collected.
    bool inTo = false;

    std::vector<std::pair<std::string, std::string>> found;  // keys, action
};

// Drops a namespace prefix, so "ob:keyboard" is treated as "keyboard".
std::string_view localName(std::string_view element) {
    const auto colon = element.find(':');
    return colon == std::string_view::npos ? element : element.substr(colon + 1);
}

// Depths: 0 openbox_config, 1 keyboard, 2 keybind, 3 action, 4 <to>.
void startElement(GMarkupParseContext*, const gchar* element, const gchar** names,
                  const gchar** values, gpointer data, GError**) {
    auto& p = *static_cast<Parse*>(data);
    const std::string_view name = localName(element);
    // Taken before the element is pushed, so it is the number of its ancestors.
    const std::size_t depth = p.path.size();
    if (depth == 0 && !p.rootSeen) {
        p.rootSeen = true;
        p.rootIsOpenbox = name == "openbox_config";
    }
    // `names` and `values` run in parallel and end at a null name. Null when the attribute is
    // missing.
    const auto attribute = [&](std::string_view wanted) -> const gchar* {
        for (std::size_t i = 0; names[i] != nullptr; ++i) {
            if (wanted == names[i]) {
                return values[i];
            }
        }
        return nullptr;
    };
    // The depth test comes first because path[1] exists only from depth 2 on.
    const bool inKeyboard = depth >= 2 && p.path[1] == "keyboard";
    if (depth == 2 && inKeyboard && name == "keybind") {
        const gchar* key = attribute("key");
        p.keys = key != nullptr ? key : "";
        p.chain = false;
        p.actionSeen = false;
        p.action.clear();
        p.to.clear();
    } else if (depth == 3 && inKeyboard && p.path[2] == "keybind") {
        if (name == "keybind") {
            p.chain = true;
        } else if (name == "action" && !p.actionSeen) {
            p.actionSeen = true;
            const gchar* action = attribute("name");
            p.action = action != nullptr ? action : "";
        }
    } else if (depth == 4 && inKeyboard && p.path[2] == "keybind" && p.path[3] == "action" &&
               name == "to") {
        // Once text has been collected, a further <to> in the same keybind is not read.
        p.inTo = p.to.empty();
    }
    p.path.emplace_back(name);
}

void endElement(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
    auto& p = *static_cast<Parse*>(data);
    // The closing element is still on the path, so a top-level keybind ends at size 3. The pop has
    // to stay at the end of this function.
    if (p.path.size() == 3 && p.path[1] == "keyboard" && p.path[2] == "keybind") {
        // Chains, and keybinds whose first action is missing or unnamed, leave no entry.
        if (!p.chain && !p.action.empty()) {
            std::string action = "openbox/" + p.action;
            if (equalsIgnoringCase(p.action, "GoToDesktop") ||
                equalsIgnoringCase(p.action, "SendToDesktop")) {
                std::string_view to = p.to;
                // Text between tags may include line breaks and indentation, which would keep
                // direction() from matching. The cast is needed because isspace is undefined for
                // negative char values.
                while (!to.empty() && std::isspace(static_cast<unsigned char>(to.front()))) {
                    to.remove_prefix(1);
                }
                while (!to.empty() && std::isspace(static_cast<unsigned char>(to.back()))) {
                    to.remove_suffix(1);
                }
                // With "left" the name becomes "openbox/GoToDesktopLeft"; with "3" it stays
                // "openbox/GoToDesktop".
                if (const auto d = direction(to)) {
                    action += *d;
                }
            }
            p.found.emplace_back(p.keys, std::move(action));
        }
    }
    // Any closing tag ends the collecting, including that of an element nested in <to>.
    p.inTo = false;
    p.path.pop_back();
}

// Appends, since the parser may deliver one text in several pieces, and uses `length` because the
// piece need not end in a null.
void text(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
    auto& p = *static_cast<Parse*>(data);
    if (p.inTo) {
        p.to.append(text, length);
    }
}

// The keybinds of `file` as (keys, action), or absent when it does not read
// or parse as openbox's configuration.
std::optional<std::vector<std::pair<std::string, std::string>>> readKeybinds(
    const std::filesystem::path& file) {
    const auto content = readSmallRegularFile(file, kFileLimit);
    if (!content) {
        return std::nullopt;
    }
    // Static because the context keeps a pointer to this table and does not copy it.
    static const GMarkupParser parser{startElement, endElement, text, nullptr, nullptr};
    Parse parse;
    GMarkupParseContext* context = g_markup_parse_context_new(
        &parser, static_cast<GMarkupParseFlags>(G_MARKUP_PREFIX_ERROR_POSITION), &parse, nullptr);
    // The second call runs only if the first succeeded; it catches a file that ends with elements
    // still open.
    const bool parsed =
        g_markup_parse_context_parse(context, content->data(), static_cast<gssize>(content->size()),
                                     nullptr) != FALSE &&
        g_markup_parse_context_end_parse(context, nullptr) != FALSE;
    g_markup_parse_context_free(context);
    // Well-formed XML with another root counts as unreadable too, so the caller goes on to the
    // next candidate.
    if (!parsed || !parse.rootIsOpenbox) {
        return std::nullopt;
    }
    return std::move(parse.found);
}

}  // namespace

OpenboxConfigStore::OpenboxConfigStore(std::vector<std::filesystem::path> candidates,
                                       KeysymResolver resolver)
    : candidates_(std::move(candidates)), resolver_(std::move(resolver)) {}

OpenboxConfigStore OpenboxConfigStore::forUser(KeysymResolver resolver) {
    std::vector<std::filesystem::path> candidates;
    // The XDG Base Directory rules: only absolute paths count.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // HOME is used only when XDG_CONFIG_HOME is unset or not absolute, so at most one of the two
    // adds a candidate.
    if (configHome != nullptr && configHome[0] == '/') {
        candidates.push_back(std::filesystem::path(configHome) / "openbox" / "rc.xml");
    } else if (home != nullptr && home[0] == '/') {
        candidates.push_back(std::filesystem::path(home) / ".config" / "openbox" / "rc.xml");
    }
    const char* configDirs = std::getenv("XDG_CONFIG_DIRS");
    // An empty variable counts as unset.
    std::string_view dirs =
        configDirs != nullptr && configDirs[0] != '\0' ? configDirs : "/etc/xdg";
    // "/a:b:/c" gives candidates below /a and /c, in that order; the relative "b" is skipped.
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (dir.starts_with('/')) {
            candidates.push_back(std::filesystem::path(dir) / "openbox" / "rc.xml");
        }
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    return OpenboxConfigStore(std::move(candidates), std::move(resolver));
}

// Parses the candidates in full, up to the first good one, so true means that bindings() would
// have found a file to read at that moment.
bool OpenboxConfigStore::reachable() {
    for (const auto& file : candidates_) {
        if (readKeybinds(file)) {
            return true;
        }
    }
    return false;
}

std::vector<DesktopShortcutStore::Binding> OpenboxConfigStore::bindings() {
    std::vector<Binding> out;
    for (const auto& file : candidates_) {
        const auto keybinds = readKeybinds(file);
        if (!keybinds) {
            continue;
        }
        for (const auto& [keys, action] : *keybinds) {
            std::string_view rest = keys;
            while (!rest.empty()) {
                const auto space = rest.find(' ');
                const std::string_view key = rest.substr(0, space);
                // Advanced before the key is examined, so that the `continue` below moves on to
                // the next key instead of repeating this one.
                rest =
                    space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
                const auto accelerator = parseOpenboxKey(key);
                if (!accelerator) {
                    continue;
                }
                // A keysym for which the resolver gives no combination is left out.
                if (auto combo = comboFor(*accelerator, resolver_)) {
                    out.push_back(Binding{action, std::string(key), std::move(*combo)});
                }
            }
        }
        // The first file that parses decides, even if it holds no keybinds; later files are never
        // merged in.
        break;
    }
    return out;
}

}  // namespace kadorina
