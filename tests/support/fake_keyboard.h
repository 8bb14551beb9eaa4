#pragma once

#include <map>
#include <optional>
#include <vector>

#include "ports/keyboard.h"

namespace kadorina::testing {

// A keyboard whose keys the test defines: each native keycode answers with
// the press it was given, or with nothing. Records what it was asked.
class FakeKeyboard final : public Keyboard {
  public:
    // Control.
    void define(std::uint32_t keycode, KeyPress press) { keys_.insert_or_assign(keycode, press); }
    // What a keycode without a definition answers.
    void setFallback(std::optional<KeyPress> press) { fallback_ = std::move(press); }

    // Inspection.
    const std::vector<NativeKeyPress>& asked() const { return asked_; }

    std::optional<KeyPress> translate(NativeKeyPress press) override {
        asked_.push_back(press);
        const auto it = keys_.find(press.keycode);
        return it != keys_.end() ? std::optional<KeyPress>(it->second) : fallback_;
    }

  private:
    std::map<std::uint32_t, KeyPress> keys_;
    std::optional<KeyPress> fallback_;
    std::vector<NativeKeyPress> asked_;
};

}  // namespace kadorina::testing
