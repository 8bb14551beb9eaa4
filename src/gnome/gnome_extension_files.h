#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kadorina {

// Where GNOME Shell looks for extensions, `<dir>/gnome-shell/extensions/
// <uuid>/`: the user's data directory first (a copy there wins over the
// system's), then the system's in order (the XDG base directories).
struct ExtensionPlaces {
    std::filesystem::path dataHome;
    std::vector<std::filesystem::path> dataDirs;

    // From XDG_DATA_HOME and XDG_DATA_DIRS, with their defaults; relative
    // entries are ignored (XDG Base Directory).
    static ExtensionPlaces fromEnvironment();

    // The folder the user's own extensions are in.
    std::filesystem::path userFolder() const;
};

// The copy of extension `uuid` the shell would load: the first folder of
// `places` that holds its metadata.json.
std::optional<std::filesystem::path> installedExtension(const ExtensionPlaces& places,
                                                        std::string_view uuid);

// Whether the metadata.json in `dir` names GNOME Shell `major` among its
// "shell-version" entries (a major version, or major.minor of it).
bool extensionSupportsShell(const std::filesystem::path& dir, int major);

// The major version of a "ShellVersion" text such as "43.9" or "45.rc".
std::optional<int> shellMajorVersion(std::string_view version);

// The major version of the GNOME Shell on the session bus, when one
// answers.
std::optional<int> runningShellMajorVersion();

// The program's own copy of its extension that a shell of `major` loads,
// under `share/kadorina/gnome-shell/<form>/<uuid>` (the legacy form before
// GNOME 45, the ES module form from 45 on); none when the program was not
// installed with one. Only when the shell has no copy of its own that it
// loads: putting one in the user's folder is then the way to switch it on.
std::optional<std::filesystem::path> extensionToInstall(const ExtensionPlaces& places,
                                                        const std::filesystem::path& share,
                                                        int major, std::string_view uuid);

// Copies the extension at `from` (regular files and folders only; anything
// else is refused) to the user's folder as `uuid`, replacing a copy there
// whole: the new copy is written beside it and renamed into place, so the
// shell never finds half of one. False with `error` on failure, leaving what
// was there.
bool installExtensionForUser(const std::filesystem::path& from, const ExtensionPlaces& places,
                             std::string_view uuid, std::string* error);

// The program's own copy of extension `uuid`, for the user's folder where
// the running shell has none it loads. The shell's major version is asked
// for the first time it is needed, not before, and kept.
class UserExtensionInstall {
  public:
    using ShellMajor = std::function<std::optional<int>()>;
    UserExtensionInstall(ExtensionPlaces places, std::filesystem::path share, std::string uuid,
                         ShellMajor shellMajor = runningShellMajorVersion);

    // The user's folder, while the program's copy is to go there.
    std::optional<std::filesystem::path> needed();
    // Puts the copy there and switches it on; false with `error` on failure.
    bool install(std::string* error);

  private:
    std::optional<std::filesystem::path> source();

    ExtensionPlaces places_;
    std::filesystem::path share_;
    std::string uuid_;
    ShellMajor shellMajor_;
    std::optional<std::optional<int>> major_;
};

// Lists `uuid` among the extensions GNOME Shell switches on
// (org.gnome.shell "enabled-extensions") and takes it out of those switched
// off ("disabled-extensions"); the shell reads the lists at its next start.
// False with `error` where GNOME Shell's settings are not installed.
bool enableExtensionForUser(std::string_view uuid, std::string* error);

}  // namespace kadorina
