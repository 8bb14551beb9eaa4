/*
 * Holds shortcut entries in memory and lets a test take them through being switched off and put
 * back. bindings() lists the accelerators in force, planSwitchOff() works out a change without
 * writing, apply() writes it and restore() undoes it. A change carries the user's value before and
 * after, and both writing steps compare it with the entry first, so an edit made in between is not
 * overwritten. The set-up methods work on the same state under the same mutex.
 */
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ports/desktop_shortcut_store.h"

namespace kadorina::testing {

// A store whose entries are lists of accelerators with a default, shaped like
// GSettings' `as` keybindings: an entry holds a value of the user's or none
// (its default is in force). Accelerators are the test's own words, mapped to
// keys by `keys`. Safe to call from two threads, as the port demands.
class FakeDesktopStore final : public DesktopShortcutStore {
  public:
    using List = std::vector<std::string>;

    FakeDesktopStore(std::string name, std::map<std::string, KeyCombo> keys)
        : name_(std::move(name)), keys_(std::move(keys)) {}

    // Set-up.
    void addEntry(const std::string& action, List defaults, std::optional<List> user = {}) {
        // Add an action once only: a second call replaces the entry but appends to order_ again,
        // so bindings() would list it twice.
        const std::lock_guard lock(mutex_);
        order_.push_back(action);
        entries_[action] = {std::move(defaults), std::move(user)};
    }
    // The user changes an entry behind the program's back (nothing: resets it).
    void setUserValue(const std::string& action, std::optional<List> user) {
        const std::lock_guard lock(mutex_);
        entries_.at(action).user = std::move(user);
    }
    // Affects the port's calls only; userValue() and effective() still read an unreachable store.
    void setReachable(bool on) {
        const std::lock_guard lock(mutex_);
        reachable_ = on;
    }
    // Changes only what canSwitchOff() answers; planning and applying do not look at it.
    void setReadOnly(bool on) {
        const std::lock_guard lock(mutex_);
        readOnly_ = on;
    }
    void lock(const std::string& action) {
        const std::lock_guard lock(mutex_);
        // The entry still appears in bindings(), but no change can be planned for it. A plan made
        // earlier can still be applied.
        locked_.insert(action);
    }
    // Every later write fails (nothing is written).
    void failWrites(bool on) {
        const std::lock_guard lock(mutex_);
        failWrites_ = on;
    }

    // Inspection.
    std::optional<List> userValue(const std::string& action) const {
        const std::lock_guard lock(mutex_);
        return entries_.at(action).user;
    }
    List effective(const std::string& action) const {
        const std::lock_guard lock(mutex_);
        const auto& e = entries_.at(action);
        return e.user.value_or(e.defaults);
    }
    // "apply <action>", "restore <action>", "reset <action>", in order.
    std::vector<std::string> writes() const {
        // Holds successful writes only; refused ones leave no trace.
        const std::lock_guard lock(mutex_);
        return writes_;
    }

    std::string name() const override { return name_; }
    bool canSwitchOff() const override {
        const std::lock_guard lock(mutex_);
        return !readOnly_;
    }
    bool reachable() override {
        const std::lock_guard lock(mutex_);
        return reachable_;
    }
    std::vector<Binding> bindings() override {
        const std::lock_guard lock(mutex_);
        std::vector<Binding> out;
        if (!reachable_) {
            return out;
        }
        for (const auto& action : order_) {
            const auto& e = entries_.at(action);
            for (const auto& accel : e.user.value_or(e.defaults)) {
                // Accelerators without a known key are left out here but stay in the entry.
                if (const auto k = keys_.find(accel); k != keys_.end()) {
                    out.push_back({action, accel, k->second});
                }
            }
        }
        return out;
    }
    std::optional<Change> planSwitchOff(const Binding& binding) override {
        const std::lock_guard lock(mutex_);
        const auto e = entries_.find(binding.action);
        if (!reachable_ || e == entries_.end() || locked_.contains(binding.action)) {
            return std::nullopt;
        }
        // With defaults {a, b} and no user value, switching off a plans a null before and {b} as
        // written. Repeats of the accelerator all go.
        List after = e->second.user.value_or(e->second.defaults);
        std::erase(after, binding.accelerator);
        return Change{binding.action, binding.accelerator, toJson(e->second.user), after};
    }
    bool apply(const Change& change) override {
        const std::lock_guard lock(mutex_);
        auto& e = entries_.at(change.action);
        // Two plans made from the same state cannot both be applied: the first alters the user
        // value, so the second no longer matches and must be planned again.
        if (!reachable_ || failWrites_ || toJson(e.user) != change.before) {
            return false;
        }
        e.user = change.written.get<List>();
        writes_.push_back("apply " + change.action);
        return true;
    }
    Restore restore(const Change& change) override {
        const std::lock_guard lock(mutex_);
        auto& e = entries_.at(change.action);
        if (!reachable_ || failWrites_) {
            return Restore::failed;
        }
        if (toJson(e.user) != change.written) {
            return Restore::changedMeanwhile;
        }
        // Null means the user had no value, so the entry goes back to its default instead of
        // getting a copy of it.
        if (change.before.is_null()) {
            e.user.reset();
            writes_.push_back("reset " + change.action);
        } else {
            e.user = change.before.get<List>();
            writes_.push_back("restore " + change.action);
        }
        return Restore::restored;
    }

  private:
    struct Entry {
        List defaults;
        std::optional<List> user;
    };
    // No value becomes null and an empty list an empty array, which keeps "default in force"
    // distinct from "everything switched off".
    static nlohmann::json toJson(const std::optional<List>& user) {
        return user ? nlohmann::json(*user) : nlohmann::json();
    }

    // Not recursive, so a method holding it must not call another that locks.
    mutable std::mutex mutex_;
    std::string name_;
    std::map<std::string, KeyCombo> keys_;
    std::vector<std::string> order_;
    std::map<std::string, Entry> entries_;
    std::set<std::string> locked_;
    std::vector<std::string> writes_;
    bool reachable_ = true;
    bool readOnly_ = false;
    bool failWrites_ = false;
};

}  // namespace kadorina::testing
