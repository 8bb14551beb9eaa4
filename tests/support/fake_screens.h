#pragma once

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "ports/screens.h"

namespace kadorina::testing {

// A fixed list of screens and a pointer the test places, counting reads.
class FakeScreens final : public Screens {
  public:
    FakeScreens() = default;
    explicit FakeScreens(std::vector<Screen> screens, std::optional<Point> mouse = Point{})
        : screens_(std::move(screens)), mouse_(mouse) {}

    // Scripting.
    void setScreens(std::vector<Screen> screens) { screens_ = std::move(screens); }
    void setMouse(std::optional<Point> mouse) { mouse_ = mouse; }
    // The list the n-th read and every later one give from now on, for a
    // display that changes in the middle of an operation (index 0 = the next
    // read).
    void scriptReads(std::vector<std::vector<Screen>> lists) {
        script_ = std::move(lists);
        scriptStart_ = screenReads_;
    }

    // Inspection.
    int screenReads() const { return screenReads_; }
    int mouseReads() const { return mouseReads_; }

    std::vector<Screen> screens() override {
        const int n = screenReads_++ - scriptStart_;
        if (!script_.empty()) {
            return script_[std::min(static_cast<std::size_t>(n), script_.size() - 1)];
        }
        return screens_;
    }
    std::optional<Point> mouseLocation() override {
        ++mouseReads_;
        return mouse_;
    }

  private:
    std::vector<Screen> screens_;
    std::optional<Point> mouse_;
    std::vector<std::vector<Screen>> script_;
    int scriptStart_ = 0;
    int screenReads_ = 0;
    int mouseReads_ = 0;
};

}  // namespace kadorina::testing
