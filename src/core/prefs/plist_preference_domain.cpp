/*
 * Keeps one entry per domain, made on first use, that pairs the domain's file with the changes not
 * yet written to it. Reads go to the file alone, while a change is first queued in the entry and
 * then written by `synchronize`, which empties the queue only when the write succeeded. A failed
 * change thus waits for the next `setValue` or `synchronize` of its domain.
 */
#include "prefs/plist_preference_domain.h"

#include <utility>

namespace kadorina {

PlistPreferenceDomain::PlistPreferenceDomain(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

PlistPreferenceDomain::Entry& PlistPreferenceDomain::entry(std::string_view domain) {
    // Map nodes stay in place, so the returned reference survives later insertions.
    auto it = domains_.find(domain);
    if (it == domains_.end()) {
        it = domains_
                 .emplace(std::string(domain),
                          Entry{DomainFile(directory_, std::string(domain)), {}})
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

namespace {

void apply(PlistDict& dict, const std::string& key, const std::optional<PlistValue>& value) {
    if (value) {
        dict.insert_or_assign(key, *value);
    } else {
        dict.erase(key);
    }
}

}  // namespace

void PlistPreferenceDomain::setValue(std::string_view key, const std::optional<PlistValue>& value,
                                     std::string_view domain) {
    auto& e = entry(domain);
    // Removing an absent key needs no write, but only while nothing is queued: a queued change
    // could still set that key, and the removal must then follow it.
    if (!value && e.unsaved.empty() && !e.file.read().contains(std::string(key))) {
        return;
    }
    e.unsaved.emplace_back(std::string(key), value);
    (void)synchronize(domain);
}

bool PlistPreferenceDomain::synchronize(std::string_view domain) {
    auto& e = entry(domain);
    if (e.unsaved.empty()) {
        return true;
    }
    const auto pending = e.unsaved;
    if (e.file.update([&pending](PlistDict& dict) {
            for (const auto& [key, value] : pending) {
                apply(dict, key, value);
            }
        })) {
        e.unsaved.clear();
    }
    return e.unsaved.empty();
}

}  // namespace kadorina
