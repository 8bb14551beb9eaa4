#include "prefs/plist_preference_domain.h"

#include <utility>

namespace kadorina {

PlistPreferenceDomain::PlistPreferenceDomain(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

PlistPreferenceDomain::Entry& PlistPreferenceDomain::entry(std::string_view domain) {
    auto it = domains_.find(domain);
    if (it == domains_.end()) {
        it = domains_
                 .emplace(std::string(domain), Entry{DomainFile(directory_, std::string(domain))})
                 .first;
    }
    return it->second;
}

std::optional<PlistValue> PlistPreferenceDomain::copyValue(std::string_view key,
                                                           std::string_view domain) {
    const auto dict = entry(domain).file.read();
    const auto it = dict.find(std::string(key));
    if (it == dict.end()) {
        return std::nullopt;
    }
    return it->second;
}

void PlistPreferenceDomain::setValue(std::string_view key, const std::optional<PlistValue>& value,
                                     std::string_view domain) {
    auto& e = entry(domain);
    auto dict = e.file.read();
    if (value) {
        dict.insert_or_assign(std::string(key), *value);
    } else if (dict.erase(std::string(key)) == 0 && !e.unsaved) {
        return;
    }
    e.unsaved = !e.file.write(std::move(dict));
}

bool PlistPreferenceDomain::synchronize(std::string_view domain) {
    auto& e = entry(domain);
    if (e.unsaved) {
        e.unsaved = !e.file.write(e.file.read());
    }
    return !e.unsaved;
}

}  // namespace kadorina
