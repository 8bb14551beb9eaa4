#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prefs/plist_value.h"

namespace kadorina {

// A user-defaults store: one persistent domain of property-list values.
//
// Contract: a value written is returned by the next read of the same key at
// once; values survive a restart of the program. Reads of a key holding
// nothing, or something of another kind, give the documented empty answer;
// nothing throws. Writes return whether the value reached persistent storage;
// callers that cannot act on a failure may ignore it (the value is still read
// back in this process). Used on the main thread only.
class UserDefaults {
  public:
    virtual ~UserDefaults() = default;

    // The dictionary under `key`, or nothing when absent or another kind.
    virtual std::optional<PlistDict> dictionaryForKey(std::string_view key) = 0;
    // The list under `key` when every element is text, else nothing.
    virtual std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) = 0;
    // The boolean under `key`; numbers count as true when non-zero and text
    // like "YES"/"true"/"1" as true; false when absent.
    virtual bool boolForKey(std::string_view key) = 0;

    virtual bool setObject(const PlistValue& value, std::string_view key) = 0;
    virtual bool setBool(bool value, std::string_view key) = 0;
    virtual bool removeObject(std::string_view key) = 0;

    // Removes every value of the persistent domain `name`.
    virtual bool removePersistentDomain(std::string_view name) = 0;
};

}  // namespace kadorina
