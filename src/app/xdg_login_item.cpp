/*
 * Turns opening at login on and off by writing, reading and removing desktop entry files. status,
 * registerItem and unregisterItem keep no record of their own of whether the program starts: they
 * look at the disk on each call, so a change made by the desktop's settings shows at the next one.
 * Reading goes through startsAtLogin, which parses the text with entryValue, and writing through
 * write, which replaces the user's entry as a whole. An empty configHome_ means there is nowhere
 * to write, and the operations then fail or do nothing.
 */
#include "xdg_login_item.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <system_error>
#include <utility>

#include "entry/desktop_entry.h"
#include "system/atomic_file.h"
#include "system/home_directory.h"
#include "system/small_file.h"

namespace kadorina {

namespace {

namespace fs = std::filesystem;

// The result points into the caller's text, which must outlive it. A carriage return is dropped at
// the end only, so that lines ending in CRLF still compare equal.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The value of `key` in the [Desktop Entry] group, absent when it is not there.
std::optional<std::string> entryValue(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        const std::string_view l = trimmed(line);
        if (l.empty() || l.front() == '#') {
            continue;
        }
        if (l.front() == '[') {
            // Any other group header ends the group, so a Hidden key in a later action group is
            // not taken for the entry's own.
            inGroup = l == "[Desktop Entry]";
            continue;
        }
        const auto eq = l.find('=');
        if (!inGroup || eq == std::string_view::npos) {
            continue;
        }
        if (trimmed(l.substr(0, eq)) == key) {
            // The first match wins, and spaces around the equals sign do not count: "Hidden =
            // true" gives "true".
            return std::string(trimmed(l.substr(eq + 1)));
        }
    }
    return std::nullopt;
}

// The fallback replaces only a null or empty list; a list of nothing but relative paths gives no
// directories. For example, "/a::b:/c" gives /a and /c, since an empty piece is not absolute
// either.
std::vector<fs::path> absoluteDirs(const char* list, const char* fallback) {
    std::vector<fs::path> out;
    std::string all = (list != nullptr && *list != '\0') ? list : fallback;
    std::size_t start = 0;
    while (start <= all.size()) {
        const auto end = std::min(all.find(':', start), all.size());
        const fs::path dir = all.substr(start, end - start);
        if (dir.is_absolute()) {
            out.push_back(dir);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

XdgLoginItem::XdgLoginItem(fs::path configHome, std::vector<fs::path> configDirs,
                           fs::path executable, std::function<void(const fs::path&)> openFolder,
                           Say say)
    : configHome_(std::move(configHome)),
      configDirs_(std::move(configDirs)),
      executable_(std::move(executable)),
      openFolder_(std::move(openFolder)),
      say_(std::move(say)) {
    if (!say_) {
        say_ = [](const std::string& line) {
            std::fprintf(stderr, "kadorina: %s\n", line.c_str());
        };
    }
}

XdgLoginItem XdgLoginItem::fromEnvironment(std::function<void(const fs::path&)> openFolder,
                                           Say say) {
    fs::path configHome;
    if (const char* c = ::getenv("XDG_CONFIG_HOME"); c != nullptr && fs::path(c).is_absolute()) {
        configHome = c;
    } else if (const fs::path home = homeDirectory(); !home.empty()) {
        configHome = home / ".config";  // none without a home: nothing is written then
    }
    return XdgLoginItem(configHome, absoluteDirs(::getenv("XDG_CONFIG_DIRS"), "/etc/xdg"),
                        runningExecutable(), std::move(openFolder), std::move(say));
}

fs::path XdgLoginItem::runningExecutable() {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
        return {};
    }
    // A binary replaced on disk (an update) still names its old path.
    constexpr std::string_view kDeleted = " (deleted)";
    // "/opt/k (deleted)" has 16 characters and the suffix 10, which leaves "/opt/k".
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
        exe.resize(exe.size() - kDeleted.size());
    }
    return exe;
}

fs::path XdgLoginItem::entryPath() const {
    return configHome_ / "autostart" / kDesktopFileName;
}

std::optional<fs::path> XdgLoginItem::systemEntry() const {
    // Order matters: the first directory that has the entry decides, even when that entry is
    // disabled and a later one is not.
    for (const auto& dir : configDirs_) {
        const fs::path entry = dir / "autostart" / kDesktopFileName;
        std::error_code ec;
        if (fs::exists(entry, ec)) {
            return entry;
        }
    }
    return std::nullopt;
}

// Hidden=true means "deleted" (freedesktop.org desktop entry standard);
// GNOME's own switch for an entry is X-GNOME-Autostart-enabled, which its
// settings write instead.
bool XdgLoginItem::startsAtLogin(const fs::path& entry) {
    std::string why;
    const auto text = readSmallRegularFile(entry, kMaxEntrySize, &why);
    if (!text) {
        // try_emplace leaves a reason already stored as it was, so the same failure stays silent
        // while a different one is told.
        auto [it, added] = told_.try_emplace(entry, why);
        if (added || it->second != why) {
            it->second = why;
            say_("cannot read the autostart entry " + entry.string() + " (" + why +
                 "); it counts as not opening at login");
        }
        return false;
    }
    told_.erase(entry);
    // An absent key compares unequal to both strings, so an entry with neither key counts as
    // starting the program.
    return entryValue(*text, "Hidden") != "true" &&
           entryValue(*text, "X-GNOME-Autostart-enabled") != "false";
}

LoginItem::Status XdgLoginItem::status() {
    if (configHome_.empty()) {
        return Status::notFound;
    }
    std::error_code ec;
    const fs::path mine = entryPath();
    if (fs::exists(mine, ec)) {
        // An unreadable entry of the user's gives notRegistered here, without a look at the
        // system's.
        return startsAtLogin(mine) ? Status::enabled : Status::notRegistered;
    }
    const auto system = systemEntry();
    return system && startsAtLogin(*system) ? Status::enabled : Status::notRegistered;
}

bool XdgLoginItem::write(bool hidden) {
    auto text = desktopEntry(executable_.string());
    // An executable path that could not be found out is empty, hence not absolute, and is refused
    // here.
    if (configHome_.empty() || !executable_.is_absolute() || !text) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(entryPath().parent_path(), ec);
    if (ec) {
        return false;
    }
    // The key is appended last, so it takes effect only while the text ends with a newline and
    // [Desktop Entry] is its last group.
    if (hidden) {
        *text += "Hidden=true\n";
    }
    return replaceFileAtomically(entryPath(), *text, 0644).has_value();
}

bool XdgLoginItem::registerItem() {
    return write(false);
}

bool XdgLoginItem::unregisterItem() {
    if (configHome_.empty()) {
        return false;
    }
    const auto system = systemEntry();
    if (system && startsAtLogin(*system)) {
        return write(true);  // only an entry of the user's can override it
    }
    std::error_code ec;
    fs::remove(entryPath(), ec);
    // Removing a file that is not there sets no error, so unregistering twice succeeds.
    return !ec;
}

void XdgLoginItem::openLoginItemsSettings() {
    if (openFolder_ && !configHome_.empty()) {
        openFolder_(entryPath().parent_path());
    }
}

}  // namespace kadorina
