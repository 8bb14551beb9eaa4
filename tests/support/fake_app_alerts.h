#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "app_alerts.h"

namespace kadorina::testing {

// Alerts that the test answers: each alert takes the next scripted answer
// (the first button when none is left) and is recorded with its texts; beeps
// are counted.
class FakeAppAlerts final : public AppAlerts {
  public:
    // Scripting: answers for the coming alerts, in order (1000 = first button).
    std::deque<int> answers;
    // Runs while an alert is shown, before it is answered.
    std::function<void(const AlertText&)> whileShown;

    // Inspection.
    const std::vector<AlertText>& shown() const { return shown_; }
    int beeps() const { return beeps_; }

    void beep() override { ++beeps_; }
    int runModal(const AlertText& alert) override {
        shown_.push_back(alert);
        if (whileShown) {
            whileShown(alert);
        }
        if (answers.empty()) {
            return kFirstButton;
        }
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }

  private:
    std::vector<AlertText> shown_;
    int beeps_ = 0;
};

}  // namespace kadorina::testing
