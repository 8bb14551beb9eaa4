#pragma once

#include <optional>

#include "compositor/compositor_snapshot.h"
#include "placement/geometry.h"

namespace kadorina {

// Between the compositor's global space (top-left origin, y downward) and
// the ports' spaces: window positions with their origin at the primary
// screen's top-left corner, screens with theirs at its bottom-left corner
// and y upward. The primary screen is the snapshot's first.
class SnapshotSpace {
  public:
    // Absent when the snapshot has no screen.
    static std::optional<SnapshotSpace> of(const CompositorSnapshot& snapshot);

    Point windowPosition(Point global) const { return {global.x - x0_, global.y - y0_}; }
    Point globalPosition(Point window) const { return {window.x + x0_, window.y + y0_}; }
    Rect screenRect(Rect global) const {
        return {global.x - x0_, height0_ - (global.y - y0_ + global.height), global.width,
                global.height};
    }
    Point screenPoint(Point global) const { return {global.x - x0_, height0_ - (global.y - y0_)}; }

  private:
    SnapshotSpace(double x0, double y0, double height0) : x0_(x0), y0_(y0), height0_(height0) {}

    double x0_;
    double y0_;
    double height0_;
};

inline std::optional<SnapshotSpace> SnapshotSpace::of(const CompositorSnapshot& snapshot) {
    if (snapshot.screens.empty()) {
        return std::nullopt;
    }
    const Rect& primary = snapshot.screens.front().frame;
    return SnapshotSpace(primary.x, primary.y, primary.height);
}

}  // namespace kadorina
