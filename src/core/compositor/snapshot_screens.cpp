#include "compositor/snapshot_screens.h"

#include <cmath>

#include "compositor/snapshot_accessibility.h"
#include "compositor/snapshot_space.h"

namespace kadorina {

std::vector<Screen> SnapshotScreens::screens() {
    const CompositorSnapshot* s = link_.snapshot(SnapshotAccessibility::kDefaultTimeout);
    const auto space = s ? SnapshotSpace::of(*s) : std::nullopt;
    std::vector<Screen> out;
    if (!space) {
        return out;
    }
    out.reserve(s->screens.size());
    for (const auto& screen : s->screens) {
        out.push_back({space->screenRect(screen.frame), space->screenRect(screen.area)});
    }
    return out;
}

std::optional<Point> SnapshotScreens::mouseLocation() {
    const CompositorSnapshot* s = link_.snapshot(SnapshotAccessibility::kDefaultTimeout);
    const auto space = s ? SnapshotSpace::of(*s) : std::nullopt;
    if (!space || !s->pointer) {
        return std::nullopt;
    }
    // The pointer names the pixel under it. That pixel's lower-left corner
    // lies inside the screen the pixel belongs to, also on a screen's top
    // row, whose top edge is the bottom edge of the screen above.
    const Point pixel = space->screenPoint({std::floor(s->pointer->x), std::floor(s->pointer->y)});
    return Point{pixel.x, pixel.y - 1};
}

}  // namespace kadorina
