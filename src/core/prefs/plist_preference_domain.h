#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "ports/preference_domain.h"
#include "prefs/domain_file.h"

namespace kadorina {

// Preference domains kept as `<directory>/<domain>.plist` (see DomainFile).
// `setValue` writes through at once; `synchronize` retries a write that
// failed and reports whether the domain is on disk as this process sees it.
class PlistPreferenceDomain final : public PreferenceDomain {
  public:
    explicit PlistPreferenceDomain(std::filesystem::path directory);

    std::optional<PlistValue> copyValue(std::string_view key, std::string_view domain) override;
    void setValue(std::string_view key, const std::optional<PlistValue>& value,
                  std::string_view domain) override;
    bool synchronize(std::string_view domain) override;

  private:
    struct Entry {
        DomainFile file;
        bool unsaved = false;
    };
    Entry& entry(std::string_view domain);

    std::filesystem::path directory_;
    std::map<std::string, Entry, std::less<>> domains_;
};

}  // namespace kadorina
