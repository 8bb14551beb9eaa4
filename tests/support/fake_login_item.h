#pragma once

#include <vector>

#include "ports/login_item.h"

namespace kadorina::testing {

// A login item whose status the test sets; registering and unregistering
// change it the way the system would (or fail when told to), and every call
// is recorded.
class FakeLoginItem final : public LoginItem {
  public:
    enum class Call { registerItem, unregisterItem, openSettings };

    // Scripting.
    Status current = Status::notRegistered;
    // What a successful registration leaves (the system may want approval).
    Status afterRegister = Status::enabled;
    bool failChanges = false;

    // Inspection.
    const std::vector<Call>& calls() const { return calls_; }

    Status status() override { return current; }
    bool registerItem() override {
        calls_.push_back(Call::registerItem);
        if (failChanges) {
            return false;
        }
        current = afterRegister;
        return true;
    }
    bool unregisterItem() override {
        calls_.push_back(Call::unregisterItem);
        if (failChanges) {
            return false;
        }
        current = Status::notRegistered;
        return true;
    }
    void openLoginItemsSettings() override { calls_.push_back(Call::openSettings); }

  private:
    std::vector<Call> calls_;
};

}  // namespace kadorina::testing
