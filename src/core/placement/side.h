#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "placement/geometry.h"

namespace kadorina {

// One of the nine places a window can be snapped to. The raw value (1...9) is
// a target's external identity: the decimal key of its stored shortcut, the id
// of its hot key and the tag of its menu item and settings controls.
class Side {
  public:
    enum Value : std::uint32_t {
        left = 1,
        top,
        right,
        maximize,
        center,
        topLeft,
        topRight,
        bottomLeft,
        bottomRight,
    };

    constexpr Side(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)

    // Absent for anything outside 1...9.
    static constexpr std::optional<Side> fromRaw(std::uint32_t raw) {
        if (raw < left || raw > bottomRight) {
            return std::nullopt;
        }
        return Side(static_cast<Value>(raw));
    }

    constexpr std::uint32_t rawValue() const { return value_; }
    constexpr operator Value() const { return value_; }  // NOLINT: allows switch (side)

    // Status-menu label.
    std::string_view title() const;
    // Short label: one character for left, top and right, else the title.
    std::string_view name() const;
    // System symbol image that illustrates the target.
    std::string_view symbol() const;

    // Edges the target clings to when the window keeps a size of its own.
    bool anchorsLeft() const;
    bool anchorsRight() const;
    bool anchorsBottom() const;

    // The frame the window should take inside `in` (a visible frame,
    // bottom-left origin). Halves are floored; only `center` reads `size`.
    Rect target(Rect in, Size size = {}) const;

  private:
    Value value_;
};

// Every target in declaration order: the order of every pass over all targets.
inline constexpr std::array<Side, 9> kAllSides = {
    Side::left,    Side::top,      Side::right,      Side::maximize,    Side::center,
    Side::topLeft, Side::topRight, Side::bottomLeft, Side::bottomRight,
};

}  // namespace kadorina

template <>
struct std::hash<kadorina::Side> {
    std::size_t operator()(kadorina::Side s) const noexcept {
        return std::hash<std::uint32_t>{}(s.rawValue());
    }
};
