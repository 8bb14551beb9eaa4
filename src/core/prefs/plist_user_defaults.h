#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ports/user_defaults.h"
#include "prefs/domain_file.h"

namespace kadorina {

// The program's own domain.
inline constexpr std::string_view kApplicationDomain = "com.larkfen-apps.kadorina";

// Where the program keeps its preference files: `$XDG_CONFIG_HOME/kadorina`
// when that is an absolute path (the XDG Base Directory rules ignore a
// relative one), else `.config/kadorina` in the home directory (see
// homeDirectory); empty when no home is known, which DomainFile takes as no
// place to keep files.
std::filesystem::path defaultPreferencesDirectory();

// Where earlier versions kept them, as on macOS: `Library/Preferences` in
// the home directory; empty when no home is known.
std::filesystem::path legacyPreferencesDirectory();

// Moves the files of `domains` from `from` to `to`, once: a file is moved
// when `to` has none of that name or an older one (by modification time),
// atomically where both are on one file system; a newer file in `to` is
// never replaced, and then the old one stays where it is. Afterwards `from`
// and its parent are removed when they are left empty. Returns one line for
// the user per file moved or kept back; nothing when there was nothing to do.
std::vector<std::string> migratePreferences(const std::filesystem::path& from,
                                            const std::filesystem::path& to,
                                            const std::vector<std::string>& domains);

// User defaults kept in `<directory>/<domain>.plist` (see DomainFile).
class PlistUserDefaults final : public UserDefaults {
  public:
    PlistUserDefaults(std::filesystem::path directory, std::string domain);

    // The program's standard store.
    static PlistUserDefaults standard(const std::filesystem::path& directory) {
        return PlistUserDefaults(directory, std::string(kApplicationDomain));
    }

    const std::string& domain() const { return file_.domain(); }
    const std::filesystem::path& path() const { return file_.path(); }

    std::optional<PlistDict> dictionaryForKey(std::string_view key) override;
    std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) override;
    bool boolForKey(std::string_view key) override;
    bool setObject(const PlistValue& value, std::string_view key) override;
    bool setBool(bool value, std::string_view key) override;
    bool removeObject(std::string_view key) override;
    bool removePersistentDomain(std::string_view name) override;

  private:
    std::optional<PlistValue> value(std::string_view key);

    std::filesystem::path directory_;
    DomainFile file_;
};

}  // namespace kadorina
