#pragma once

#include <filesystem>
#include <string>

#include "ports/user_defaults.h"
#include "prefs/domain_file.h"

namespace kadorina {

// The program's own domain.
inline constexpr std::string_view kApplicationDomain = "com.larkfen-apps.kadorina";

// `Library/Preferences` in the home directory (see homeDirectory); empty when
// no home is known, which DomainFile takes as no place to keep files.
std::filesystem::path defaultPreferencesDirectory();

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
