#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ports/preference_domain.h"

namespace kadorina::testing {

// In-memory preference domains that record every write and synchronisation.
class FakePreferenceDomain final : public PreferenceDomain {
  public:
    struct Write {
        std::string domain;
        std::string key;
        std::optional<PlistValue> value;  // nothing for a removal
    };

    // Inspection.
    const std::vector<Write>& writes() const { return writes_; }
    const std::vector<std::string>& synchronized() const { return synchronized_; }
    void clearWrites() {
        writes_.clear();
        synchronized_.clear();
    }
    // What `domain` holds under `key` now, without going through the port.
    std::optional<PlistValue> stored(const std::string& domain, const std::string& key) const {
        const auto d = domains_.find(domain);
        if (d == domains_.end()) {
            return std::nullopt;
        }
        const auto v = d->second.find(key);
        return v == d->second.end() ? std::nullopt : std::optional<PlistValue>(v->second);
    }
    // Seeds a value without recording a write.
    void seed(const std::string& domain, const std::string& key, PlistValue value) {
        domains_[domain].insert_or_assign(key, std::move(value));
    }
    // Called at the start of every `setValue`, before the value is stored.
    std::function<void(const Write&)> onWrite;

    std::optional<PlistValue> copyValue(std::string_view key, std::string_view domain) override {
        return stored(std::string(domain), std::string(key));
    }
    void setValue(std::string_view key, const std::optional<PlistValue>& value,
                  std::string_view domain) override {
        Write w{std::string(domain), std::string(key), value};
        if (onWrite) {
            onWrite(w);
        }
        auto& d = domains_[w.domain];
        if (value) {
            d.insert_or_assign(w.key, *value);
        } else {
            d.erase(w.key);
        }
        writes_.push_back(std::move(w));
    }
    bool synchronize(std::string_view domain) override {
        synchronized_.emplace_back(domain);
        return true;
    }

  private:
    std::map<std::string, std::map<std::string, PlistValue>> domains_;
    std::vector<Write> writes_;
    std::vector<std::string> synchronized_;
};

}  // namespace kadorina::testing
