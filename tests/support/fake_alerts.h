#pragma once

#include <functional>

#include "alerts.h"

namespace kadorina::testing {

// Counts beeps instead of making them.
class FakeAlerts final : public Alerts {
  public:
    int beeps() const { return beeps_; }
    // Called on every beep, after it was counted.
    std::function<void()> onBeep;

    void beep() override {
        ++beeps_;
        if (onBeep) {
            onBeep();
        }
    }

  private:
    int beeps_ = 0;
};

}  // namespace kadorina::testing
