#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ports/preference_domain.h"
#include "prefs/domain_file.h"

namespace kadorina {

// Preference domains kept as `<directory>/<domain>.plist` (see DomainFile).
// `setValue` writes through at once, changing only its key of the file as it
// is then; `synchronize` retries the changes whose write failed, in order, and
// reports whether every change of the domain is on disk.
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
        // Changes not yet on disk, oldest first: a key and its new value
        // (nothing for a removal).
        std::vector<std::pair<std::string, std::optional<PlistValue>>> unsaved;
    };
    Entry& entry(std::string_view domain);

    std::filesystem::path directory_;
    std::map<std::string, Entry, std::less<>> domains_;
};

}  // namespace kadorina
