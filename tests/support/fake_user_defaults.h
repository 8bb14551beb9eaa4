/*
 * Keeps preferences in one dictionary in memory and logs the changes made through the port, so a
 * test can compare the stored values with the writes that led to them. Reads look a key up and
 * convert the value, giving nothing or false when the type does not fit. Setting and removing a
 * key add to the log before they change the dictionary, while seeding changes the dictionary
 * alone. The failure switch alters only what the changing methods return.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ports/user_defaults.h"

namespace kadorina::testing {

// In-memory user defaults that record every write, for tests that check what
// was written and how often.
class FakeUserDefaults final : public UserDefaults {
  public:
    // Holds a copy of the value as written, so later changes to the same key leave earlier records
    // as they were.
    struct Write {
        std::string key;
        std::optional<PlistValue> value;  // nothing for a removal
    };

    // Inspection.
    const std::vector<Write>& writes() const { return writes_; }
    void clearWrites() { writes_.clear(); }
    const PlistDict& values() const { return values_; }
    // Seeds a value without recording a write.
    void seed(const std::string& key, PlistValue value) {
        values_.insert_or_assign(key, std::move(value));
    }
    // Makes every later write report failure (the value is still kept).
    void failWrites(bool fail) { failWrites_ = fail; }
    // Removals of a whole domain are noted here and not in writes(), and clearWrites() leaves them
    // in place.
    std::vector<std::string> removedDomains;

    std::optional<PlistDict> dictionaryForKey(std::string_view key) override {
        const auto* v = find(key);
        return v && v->asDict() ? std::optional<PlistDict>(*v->asDict()) : std::nullopt;
    }
    // One item that is not a string makes the whole answer nothing, with no partial list. A stored
    // empty array gives an empty list, which differs from the nothing of a missing key.
    std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) override {
        const auto* v = find(key);
        if (!v || !v->asArray()) {
            return std::nullopt;
        }
        std::vector<std::string> out;
        for (const auto& item : *v->asArray()) {
            if (!item.asString()) {
                return std::nullopt;
            }
            out.push_back(*item.asString());
        }
        return out;
    }
    // A missing key and a value that is no boolean both read as false, so a caller cannot tell
    // them from a stored false.
    bool boolForKey(std::string_view key) override {
        const auto* v = find(key);
        return v && v->asBool().value_or(false);
    }
    // The write is recorded even when the value equals the stored one, so redundant writes show up
    // in the count.
    bool setObject(const PlistValue& value, std::string_view key) override {
        writes_.push_back({std::string(key), value});
        values_.insert_or_assign(std::string(key), value);
        return !failWrites_;
    }
    bool setBool(bool value, std::string_view key) override {
        // Goes through setObject, so a boolean is logged once and obeys failWrites like other
        // values.
        return setObject(PlistValue(value), key);
    }
    // Removing a key that is not there is recorded as well, with nothing as its value.
    bool removeObject(std::string_view key) override {
        writes_.push_back({std::string(key), std::nullopt});
        values_.erase(std::string(key));
        return !failWrites_;
    }
    bool removePersistentDomain(std::string_view name) override {
        removedDomains.emplace_back(name);
        // There is a single dictionary here, so the values go whatever name is given.
        values_.clear();
        return !failWrites_;
    }

  private:
    // The pointer leads into values_ and is good only until that entry is removed, so the readers
    // copy what they need before they return.
    const PlistValue* find(std::string_view key) const {
        const auto it = values_.find(std::string(key));
        return it == values_.end() ? nullptr : &it->second;
    }

    PlistDict values_;
    std::vector<Write> writes_;
    bool failWrites_ = false;
};

}  // namespace kadorina::testing
