#include "prefs/plist_user_defaults.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "system/home_directory.h"

namespace kadorina {

std::filesystem::path defaultPreferencesDirectory() {
    const std::filesystem::path home = homeDirectory();
    return home.empty() ? home : home / "Library" / "Preferences";
}

PlistUserDefaults::PlistUserDefaults(std::filesystem::path directory, std::string domain)
    : directory_(std::move(directory)), file_(directory_, std::move(domain)) {}

std::optional<PlistValue> PlistUserDefaults::value(std::string_view key) {
    const auto dict = file_.read();
    const auto it = dict.find(std::string(key));
    if (it == dict.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<PlistDict> PlistUserDefaults::dictionaryForKey(std::string_view key) {
    const auto v = value(key);
    if (!v || !v->asDict()) {
        return std::nullopt;
    }
    return *v->asDict();
}

std::optional<std::vector<std::string>> PlistUserDefaults::stringArrayForKey(std::string_view key) {
    const auto v = value(key);
    if (!v || !v->asArray()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& item : *v->asArray()) {
        const auto* text = item.asString();
        if (text == nullptr) {
            return std::nullopt;
        }
        out.push_back(*text);
    }
    return out;
}

bool PlistUserDefaults::boolForKey(std::string_view key) {
    const auto v = value(key);
    if (!v) {
        return false;
    }
    if (const auto b = v->asBool()) {
        return *b;
    }
    if (const auto n = v->asInteger()) {
        return *n != 0;
    }
    if (const auto d = v->asReal()) {
        return *d != 0;
    }
    if (const auto* text = v->asString()) {
        // As text is read as a boolean elsewhere on the desktop: leading
        // blanks skipped, then Y, y, T, t or a non-zero digit means true.
        for (const char c : *text) {
            if (c == ' ' || c == '\t') {
                continue;
            }
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
    }
    return false;
}

bool PlistUserDefaults::setObject(const PlistValue& value, std::string_view key) {
    return file_.update([&](PlistDict& dict) { dict.insert_or_assign(std::string(key), value); });
}

bool PlistUserDefaults::setBool(bool value, std::string_view key) {
    return setObject(PlistValue(value), key);
}

bool PlistUserDefaults::removeObject(std::string_view key) {
    if (!file_.read().contains(std::string(key))) {
        return true;
    }
    return file_.update([&](PlistDict& dict) { dict.erase(std::string(key)); });
}

bool PlistUserDefaults::removePersistentDomain(std::string_view name) {
    if (name == file_.domain()) {
        return file_.remove();
    }
    DomainFile other(directory_, std::string(name));
    return other.remove();
}

}  // namespace kadorina
