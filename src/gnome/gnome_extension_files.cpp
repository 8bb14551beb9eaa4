/*
 * Finds, installs and enables a GNOME Shell extension for the current user. ExtensionPlaces
 * supplies the data folders, installedExtension() searches them, and extensionToInstall() decides
 * whether the program's own copy is wanted for the running shell's major version.
 * UserExtensionInstall ties these together: needed() tells where a copy would go, and install()
 * puts it there and then edits the shell's settings. Files are copied beside their destination and
 * renamed into place, so the extension's folder does not appear half filled.
 */
#include "gnome_extension_files.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "bus_connection.h"

namespace kadorina {

namespace fs = std::filesystem;

namespace {

fs::path extensionsOf(const fs::path& dataDir) {
    return dataDir / "gnome-shell" / "extensions";
}

// Copies the tree at `from` into `to` (which must not exist), regular files
// and folders only.
bool copyTree(const fs::path& from, const fs::path& to, std::string* error) {
    std::error_code ec;
    // Also false, without an error code, when the folder already exists; that counts as a failure
    // too, so trees are not merged.
    if (!fs::create_directory(to, ec)) {
        *error = "cannot create " + to.string() + ": " + ec.message();
        return false;
    }
    for (const auto& entry : fs::directory_iterator(from, ec)) {
        const fs::path target = to / entry.path().filename();
        // Links are not followed, so a link to a folder counts as neither file nor folder and
        // stops the copy. The recursion therefore stays inside the source tree.
        const auto status = entry.symlink_status(ec);
        if (fs::is_directory(status)) {
            if (!copyTree(entry.path(), target, error)) {
                return false;
            }
        } else if (fs::is_regular_file(status)) {
            if (!fs::copy_file(entry.path(), target, ec)) {
                *error = "cannot copy " + entry.path().string() + ": " + ec.message();
                return false;
            }
        } else {
            *error = entry.path().string() + " is neither a file nor a folder";
            return false;
        }
    }
    // A folder that cannot be opened yields no entries at all; the error code is what tells it
    // from an empty one.
    if (ec) {
        *error = "cannot read " + from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

ExtensionPlaces ExtensionPlaces::fromEnvironment() {
    ExtensionPlaces places;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is passed over in favour of HOME. If neither is absolute, dataHome
    // is not set, and userFolder() then returns an empty path.
    if (dataHome != nullptr && fs::path(dataHome).is_absolute()) {
        places.dataHome = dataHome;
    } else if (home != nullptr && fs::path(home).is_absolute()) {
        places.dataHome = fs::path(home) / ".local" / "share";
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list =
        dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share/:/usr/share/";
    std::size_t start = 0;
    // For "/a:/b" (size 5) the pieces are 0 to 2 and 3 to 5, after which start is 6 and the loop
    // ends. std::min turns "no further colon" into the end of the list. Empty pieces, as from a
    // trailing colon, are not absolute and drop out below.
    while (start <= list.size()) {
        const auto end = std::min(list.find(':', start), list.size());
        const fs::path dir = list.substr(start, end - start);
        if (dir.is_absolute()) {
            places.dataDirs.push_back(dir);
        }
        start = end + 1;
    }
    return places;
}

fs::path ExtensionPlaces::userFolder() const {
    return dataHome.empty() ? fs::path() : extensionsOf(dataHome);
}

std::optional<fs::path> installedExtension(const ExtensionPlaces& places, std::string_view uuid) {
    std::vector<fs::path> dirs;
    // The user's folder is searched first, so a copy there wins over a system-wide one with the
    // same uuid.
    if (!places.dataHome.empty()) {
        dirs.push_back(places.dataHome);
    }
    dirs.insert(dirs.end(), places.dataDirs.begin(), places.dataDirs.end());
    for (const auto& dir : dirs) {
        const fs::path candidate = extensionsOf(dir) / uuid;
        std::error_code ec;
        // A folder without metadata.json does not count as installed, and a folder that cannot be
        // read is passed over without an exception.
        if (fs::is_regular_file(candidate / "metadata.json", ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool extensionSupportsShell(const fs::path& dir, int major) {
    std::ifstream in(dir / "metadata.json");
    if (!in) {
        return false;
    }
    // Exceptions are turned off: broken JSON gives a discarded value, which is no object and so
    // ends in false below.
    const auto metadata = nlohmann::json::parse(in, nullptr, false);
    if (!metadata.is_object() || !metadata.contains("shell-version") ||
        !metadata["shell-version"].is_array()) {
        return false;
    }
    for (const auto& entry : metadata["shell-version"]) {
        // Only major versions are compared, so an entry "45.2" matches 45. An entry that is no
        // version gives an absent result, which equals no number.
        if (entry.is_string() && shellMajorVersion(entry.get<std::string>()) == major) {
            return true;
        }
    }
    return false;
}

std::optional<int> shellMajorVersion(std::string_view version) {
    int major = 0;
    std::size_t digits = 0;
    // At most four digits are read, which keeps `major` far from overflowing.
    for (;
         digits < version.size() && digits < 4 && version[digits] >= '0' && version[digits] <= '9';
         ++digits) {
        major = major * 10 + (version[digits] - '0');
    }
    // The digits must end the text or be followed by a dot: "45" and "45.2" give 45, while
    // "45beta", "" and "12345" give nothing.
    if (digits == 0 || (digits < version.size() && version[digits] != '.')) {
        return std::nullopt;
    }
    return major;
}

std::optional<int> runningShellMajorVersion() {
    auto bus = BusConnection::open({});
    if (!bus) {
        return std::nullopt;
    }
    // The last argument keeps the bus from starting a shell just to answer; without a running one
    // the result is absent.
    const VariantPtr reply =
        bus->call({"org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties"}, "Get",
                  g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), "(v)", false);
    if (!reply) {
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    std::optional<int> major;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        major = shellMajorVersion(g_variant_get_string(value, nullptr));
    }
    g_variant_unref(value);
    return major;
}

std::optional<fs::path> extensionToInstall(const ExtensionPlaces& places, const fs::path& share,
                                           int major, std::string_view uuid) {
    // Only the first copy found is judged. If it does not support this shell, the program's own
    // copy may still be installed for the user.
    if (const auto installed = installedExtension(places, uuid);
        installed && extensionSupportsShell(*installed, major)) {
        return std::nullopt;
    }
    // GNOME Shell 45 moved extensions to ES modules, so older shells need a differently written
    // copy: 44 takes "legacy", 45 takes "module".
    const fs::path own =
        share / "kadorina" / "gnome-shell" / (major < 45 ? "legacy" : "module") / std::string(uuid);
    if (places.dataHome.empty() || !extensionSupportsShell(own, major)) {
        return std::nullopt;
    }
    return own;
}

bool installExtensionForUser(const fs::path& from, const ExtensionPlaces& places,
                             std::string_view uuid, std::string* error) {
    const fs::path folder = places.userFolder();
    if (folder.empty()) {
        *error = "there is no data folder for this user";
        return false;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        *error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    const fs::path target = folder / uuid;
    // The process id keeps two running programs from using the same working folders. Both lie next
    // to the target, so the renames below stay within one folder and need no copying.
    const std::string stem = "." + std::string(uuid) + "." + std::to_string(::getpid());
    const fs::path fresh = folder / (stem + ".new");
    const fs::path old = folder / (stem + ".old");
    // Leftovers under the same names have to go first, because copyTree() refuses an existing
    // folder.
    fs::remove_all(fresh, ec);
    fs::remove_all(old, ec);
    if (!copyTree(from, fresh, error)) {
        fs::remove_all(fresh, ec);
        return false;
    }
    // A copy already there is set aside first and removed only once the new
    // one stands in its place.
    const bool replacing = fs::exists(fs::symlink_status(target, ec));
    if (replacing) {
        fs::rename(target, old, ec);
        if (ec) {
            *error = "cannot replace " + target.string() + ": " + ec.message();
            fs::remove_all(fresh, ec);
            return false;
        }
    }
    fs::rename(fresh, target, ec);
    if (ec) {
        *error = "cannot put " + target.string() + " in place: " + ec.message();
        std::error_code ignored;
        if (replacing) {
            // Puts the former copy back under its name, so a failed replacement leaves the user
            // with what was there before.
            fs::rename(old, target, ignored);
        }
        fs::remove_all(fresh, ignored);
        return false;
    }
    // The new copy already stands by now, so the outcome of this cleanup does not change the
    // result.
    fs::remove_all(old, ec);
    return true;
}

UserExtensionInstall::UserExtensionInstall(ExtensionPlaces places, fs::path share, std::string uuid,
                                           ShellMajor shellMajor)
    : places_(std::move(places)),
      share_(std::move(share)),
      uuid_(std::move(uuid)),
      shellMajor_(std::move(shellMajor)) {}

std::optional<fs::path> UserExtensionInstall::source() {
    // `major_` is an optional within an optional: the outer one says whether the shell was asked,
    // the inner one what it answered. An absent answer is kept too, so shellMajor_ is called once
    // per object.
    if (!major_) {
        major_ = shellMajor_();
    }
    return *major_ ? extensionToInstall(places_, share_, **major_, uuid_) : std::nullopt;
}

std::optional<fs::path> UserExtensionInstall::needed() {
    // The result is the folder that would be written to, not the copy's source; absent means there
    // is nothing to install.
    return source() ? std::optional(places_.userFolder()) : std::nullopt;
}

bool UserExtensionInstall::install(std::string* error) {
    // Worked out anew, so install() belongs after a needed() that returned a folder; in every
    // other case it ends with an error.
    const auto from = source();
    if (!from) {
        *error = "the program has no copy of it for this shell";
        return false;
    }
    // The extension is enabled only once its files are in place.
    return installExtensionForUser(*from, places_, uuid_, error) &&
           enableExtensionForUser(uuid_, error);
}

bool enableExtensionForUser(std::string_view uuid, std::string* error) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // The lookup has to come before g_settings_new(), which aborts the whole program when the
    // schema is not installed.
    GSettingsSchema* schema = source != nullptr
                                  ? g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE)
                                  : nullptr;
    if (schema == nullptr) {
        *error = "GNOME Shell's settings (org.gnome.shell) are not installed";
        return false;
    }
    // GSettings also aborts on a key the schema lacks, so this one is looked up before it is used.
    const bool hasDisabled = g_settings_schema_has_key(schema, "disabled-extensions");
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.shell");
    const std::string id(uuid);
    // Makes the list under `key` contain the uuid or not, as `present` says. The other entries
    // keep their order, and a list that is already right is not written at all.
    const auto edit = [&](const char* key, bool present) {
        gchar** raw = g_settings_get_strv(settings, key);
        std::vector<std::string> list;
        for (gchar** p = raw; *p != nullptr; ++p) {
            list.emplace_back(*p);
        }
        g_strfreev(raw);
        const bool there = std::find(list.begin(), list.end(), id) != list.end();
        if (there == present) {
            return true;
        }
        if (present) {
            list.push_back(id);
        } else {
            list.erase(std::remove(list.begin(), list.end(), id), list.end());
        }
        std::vector<const gchar*> strv;
        // These pointers borrow from `list`, which must stay unchanged until the call below has
        // returned.
        for (const auto& s : list) {
            strv.push_back(s.c_str());
        }
        strv.push_back(nullptr);
        return g_settings_set_strv(settings, key, strv.data()) != FALSE;
    };
    // Listing the uuid as enabled is not enough while it also stands among the disabled ones, so
    // it is taken out there as well.
    const bool ok =
        edit("enabled-extensions", true) && (!hasDisabled || edit("disabled-extensions", false));
    // Writes to GSettings are asynchronous; this waits for them, so that they are not lost if the
    // program exits soon afterwards.
    g_settings_sync();
    g_object_unref(settings);
    if (!ok) {
        *error = "GNOME Shell's settings cannot be written";
    }
    return ok;
}

}  // namespace kadorina
