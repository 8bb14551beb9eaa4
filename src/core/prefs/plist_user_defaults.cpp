/*
 * Finds the preference directories, moves files from an older directory to the current one, and
 * gives typed access to the file of one domain. The typed getters go through `value`, which asks
 * the file for its dictionary on each call and copies out one entry; the setters change the file
 * through `DomainFile::update` and hand its result on. Migration works on the files themselves,
 * without a store.
 */
#include "prefs/plist_user_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "system/atomic_file.h"
#include "system/home_directory.h"

namespace kadorina {

std::filesystem::path defaultPreferencesDirectory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An empty variable makes an empty path, which is not absolute, so it counts as unset.
    if (config != nullptr && std::filesystem::path(config).is_absolute()) {
        return std::filesystem::path(config) / "kadorina";
    }
    const std::filesystem::path home = homeDirectory();
    // Appending to an empty home would give a path relative to the working directory.
    return home.empty() ? home : home / ".config" / "kadorina";
}

std::filesystem::path legacyPreferencesDirectory() {
    const std::filesystem::path home = homeDirectory();
    return home.empty() ? home : home / "Library" / "Preferences";
}

namespace {

std::int64_t modified(const struct stat& st) {
    // One number in nanoseconds, so files written within the same second still compare: 5 s and 20
    // ns give 5000000020.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// `from` moved onto `to` (which is older or absent) in one step where one
// file system holds both; across two, a whole copy replaces `to` first.
bool moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    // Only a move across file systems is worth a copy; for the rest errno stays as rename set it,
    // for the caller's message.
    if (errno != EXDEV) {
        return false;
    }
    std::ifstream in(from, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The order matters: `from` is unlinked only once `to` has been replaced, so a failed write
    // leaves the old file in place.
    return !in.bad() && replaceFileAtomically(to, bytes, 0600) && ::unlink(from.c_str()) == 0;
}

}  // namespace

std::vector<std::string> migratePreferences(const std::filesystem::path& from,
                                            const std::filesystem::path& to,
                                            const std::vector<std::string>& domains) {
    std::vector<std::string> said;
    if (from.empty() || to.empty() || from == to) {
        return said;
    }
    bool movedAny = false;
    for (const auto& domain : domains) {
        // The name becomes part of a path below.
        if (!DomainFile::isValidDomainName(domain)) {
            continue;
        }
        const auto old = from / (domain + ".plist");
        const auto now = to / (domain + ".plist");
        struct stat oldStat {};
        // lstat does not follow links, so a symbolic link is passed over like a missing file.
        if (::lstat(old.c_str(), &oldStat) != 0 || !S_ISREG(oldStat.st_mode)) {
            continue;
        }
        struct stat nowStat {};
        // The file in `to` also wins a tie; only a strictly newer old file replaces it.
        if (::lstat(now.c_str(), &nowStat) == 0 && modified(nowStat) >= modified(oldStat)) {
            said.push_back(now.string() + " is newer than " + old.string() +
                           ", which is left where it is");
            continue;
        }
        // The target directory must exist before the rename, and is made only when there is a file
        // to move.
        if (!makePrivateDirectories(to) || !moveFile(old, now)) {
            said.push_back("cannot move " + old.string() + " to " + now.string() + ": " +
                           std::strerror(errno));
            continue;
        }
        movedAny = true;
        said.push_back("moved " + old.string() + " to " + now.string());
    }
    // The folders earlier versions made go too, once nothing is left in them.
    if (movedAny && ::rmdir(from.c_str()) == 0) {
        (void)::rmdir(from.parent_path().c_str());
    }
    return said;
}

// `file_` is built from the member `directory_`, as the parameter has been moved from by then;
// this relies on `directory_` being declared first.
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
            // One item of another kind voids the whole list, while an empty array gives an empty
            // list.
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
            // Only the first character past the blanks decides: "  yes" is true, "no", "05" and
            // "-1" are false.
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
    }
    // Blank text and kinds without a truth value, such as data or a dictionary, read like a
    // missing key.
    return false;
}

bool PlistUserDefaults::setObject(const PlistValue& value, std::string_view key) {
    return file_.update([&](PlistDict& dict) { dict.insert_or_assign(std::string(key), value); });
}

bool PlistUserDefaults::setBool(bool value, std::string_view key) {
    return setObject(PlistValue(value), key);
}

bool PlistUserDefaults::removeObject(std::string_view key) {
    // An absent key counts as removed, without a write.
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
