#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/login_item.h"

namespace kadorina {

// The login item as an XDG autostart entry (the freedesktop.org autostart
// standard): `<configHome>/autostart/kadorina.desktop`,
// the program's desktop entry (desktopEntry) with Exec running this
// executable by its absolute path.
//
// The user's entry decides when there is one; otherwise an entry of the same
// name in one of the system's configuration directories (installed by a
// package) does. An entry counts as enabled unless it says Hidden=true. So
// registering writes the user's entry, and unregistering removes it, or, when
// a system entry would start the program anyway, overrides that with a
// Hidden=true entry of the user's.
//
// Entries are written to a temporary file beside the entry and renamed over
// it, so a failed write leaves what was there. XDG has no approval step:
// `requiresApproval` is never reported.
//
// An entry is read only when it is a regular file (or a link to one) of at
// most kMaxEntrySize bytes: a FIFO, a device or a directory at its path
// would otherwise block or never end the read. Such an entry counts as not
// starting the program, and `say` is told so once (again only after the
// entry has read well in between).
class XdgLoginItem final : public LoginItem {
  public:
    // One line for the user, without the program's name in front.
    using Say = std::function<void(const std::string&)>;

    // Larger than any desktop entry the program or a desktop writes.
    static constexpr std::size_t kMaxEntrySize = 64 * 1024;

    // `configHome` and `configDirs` as the XDG base directory standard names
    // them; `executable` is what the entry runs (an absolute path).
    // `openFolder` shows a folder to the user (may be empty). `say` defaults
    // to standard error.
    XdgLoginItem(std::filesystem::path configHome, std::vector<std::filesystem::path> configDirs,
                 std::filesystem::path executable,
                 std::function<void(const std::filesystem::path&)> openFolder = {}, Say say = {});

    // The directories from $XDG_CONFIG_HOME (else ~/.config) and
    // $XDG_CONFIG_DIRS (else /etc/xdg), relative entries ignored as the XDG
    // base directory standard requires; the executable from /proc/self/exe.
    static XdgLoginItem fromEnvironment(
        std::function<void(const std::filesystem::path&)> openFolder = {}, Say say = {});

    // The user's entry.
    std::filesystem::path entryPath() const;

    Status status() override;
    bool registerItem() override;
    bool unregisterItem() override;
    // Opens the user's autostart folder, where entries are managed.
    void openLoginItemsSettings() override;

    // The path of the running executable, or empty when it cannot be told.
    static std::filesystem::path runningExecutable();

  private:
    std::optional<std::filesystem::path> systemEntry() const;
    // Whether the desktop's autostart would run `entry`.
    bool startsAtLogin(const std::filesystem::path& entry);
    bool write(bool hidden);

    std::filesystem::path configHome_;
    std::vector<std::filesystem::path> configDirs_;
    std::filesystem::path executable_;
    std::function<void(const std::filesystem::path&)> openFolder_;
    Say say_;
    // The entries told about as unreadable, with the reason told.
    std::map<std::filesystem::path, std::string> told_;
};

}  // namespace kadorina
