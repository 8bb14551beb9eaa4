/*
 * Reads fluxbox's keys file line by line and reports the plain key grabs in it as bindings. The
 * path is settled once, when the store is made; the content is read afresh by each query, so
 * nothing goes stale between calls. A line must first get through parseLine, which takes or drops
 * it whole, and then comboFor, which needs the resolver. An empty path stands for no known file
 * and yields no bindings.
 */
#include "fluxbox_keys_store.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "config_text.h"
#include "system/small_file.h"
#include "window_manager_keys.h"

namespace kadorina {

namespace {

using namespace config_text;

// Keys files are a few kilobytes.
constexpr std::size_t kFileLimit = 1024 * 1024;

struct Line {
    std::string accelerator;  // the words before the command, as written
    std::string command;
    GtkAccelerator key;
};

// "Control Mod1 Left :PrevWorkspace 1" becomes accelerator "Control Mod1 Left" and command
// "PrevWorkspace". Absent for blank lines, comments and whatever is not modifiers plus exactly one
// key.
std::optional<Line> parseLine(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') {
        return std::nullopt;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view words = line.substr(0, colon);
    std::string_view command = line.substr(colon + 1);
    // "mode: words… :Command": the first colon ends a key mode's name when
    // it closes a word instead of opening one.
    if (colon > 0 && !isSpace(line[colon - 1])) {
        // In "default: Mod4 r :Exec xterm" the first colon follows a "t", so it ends a mode name;
        // words and command are then cut again at the second colon. Any other mode drops the line.
        if (trimmed(words) != "default") {
            return std::nullopt;
        }
        const std::string_view rest = line.substr(colon + 1);
        const auto second = rest.find(':');
        if (second == std::string_view::npos) {
            return std::nullopt;
        }
        words = rest.substr(0, second);
        command = rest.substr(second + 1);
    }
    Line out;
    bool haveKey = false;
    // A copy is used up by the loop, since `words` is still needed whole for the accelerator text.
    std::string_view rest = words;
    for (std::string_view word = nextWord(rest); !word.empty(); word = nextWord(rest)) {
        if (const auto modifier = wmModifier(word)) {
            // Skipping only the refused modifier would report a different combination from the one
            // in the file, so the line goes as a whole.
            if (!addModifier(out.key, *modifier)) {
                return std::nullopt;
            }
            continue;
        }
        // A second key is a chain; a context or mouse word is no key.
        const auto keysym = wmKeysym(word);
        if (haveKey || !keysym) {
            return std::nullopt;
        }
        out.key.keysym = *keysym;
        haveKey = true;
    }
    // Only the first word is kept, which drops the command's arguments. Modifiers without a key,
    // or a colon with nothing after it, end here.
    const std::string_view name = nextWord(command);
    if (!haveKey || name.empty()) {
        return std::nullopt;
    }
    out.accelerator = std::string(trimmed(words));
    out.command = std::string(name);
    return out;
}

// The value of `resource` in an X resource file ("name: value").
std::optional<std::string> resourceValue(std::string_view file, std::string_view resource) {
    // The first matching line wins. Splitting at the first colon leaves later colons in the value,
    // and trimming also removes the "\r" of CRLF files.
    while (!file.empty()) {
        const auto newline = file.find('\n');
        std::string_view line = trimmed(file.substr(0, newline));
        file = newline == std::string_view::npos ? std::string_view{} : file.substr(newline + 1);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && trimmed(line.substr(0, colon)) == resource) {
            return std::string(trimmed(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

}  // namespace

FluxboxKeysStore::FluxboxKeysStore(std::filesystem::path keysFile, KeysymResolver resolver)
    : keysFile_(std::move(keysFile)), resolver_(std::move(resolver)) {}

FluxboxKeysStore FluxboxKeysStore::forUser(KeysymResolver resolver) {
    const char* homeText = std::getenv("HOME");
    // A relative HOME would make the path depend on the working directory, so the store gets an
    // empty path instead.
    if (homeText == nullptr || homeText[0] != '/') {
        return FluxboxKeysStore({}, std::move(resolver));
    }
    const std::filesystem::path home(homeText);
    std::filesystem::path keys = home / ".fluxbox" / "keys";
    if (const auto init = readSmallRegularFile(home / ".fluxbox" / "init", kFileLimit)) {
        if (auto named = resourceValue(*init, "session.keyFile"); named && !named->empty()) {
            // The slash goes along with the "~": appending an absolute path with operator/ would
            // discard `home`. A value that starts neither with "~/" nor with "/" leaves the
            // default path in place.
            if (named->starts_with("~/")) {
                keys = home / named->substr(2);
            } else if (named->starts_with('/')) {
                keys = *named;
            }
        }
    }
    return FluxboxKeysStore(std::move(keys), std::move(resolver));
}

bool FluxboxKeysStore::reachable() {
    return !keysFile_.empty() && readSmallRegularFile(keysFile_, kFileLimit).has_value();
}

std::vector<DesktopShortcutStore::Binding> FluxboxKeysStore::bindings() {
    std::vector<Binding> out;
    if (keysFile_.empty()) {
        return out;
    }
    const auto content = readSmallRegularFile(keysFile_, kFileLimit);
    if (!content) {
        return out;
    }
    // The views below point into `content`, which must outlive the loop.
    std::string_view rest = *content;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        auto parsed = parseLine(line);
        if (!parsed) {
            continue;
        }
        // Lines with the same command share one action, so only the accelerator tells their
        // bindings apart.
        if (auto combo = comboFor(parsed->key, resolver_)) {
            out.push_back(Binding{"fluxbox/" + parsed->command, std::move(parsed->accelerator),
                                  std::move(*combo)});
        }
    }
    return out;
}

}  // namespace kadorina
