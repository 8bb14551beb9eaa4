#pragma once

#include <optional>
#include <vector>

#include "placement/geometry.h"

namespace kadorina {

// One display area (a monitor), in the desktop's bottom-left-origin space:
// the origin is the bottom-left corner of the primary screen and y grows
// upward, so screens left of or below the primary one have negative
// coordinates.
struct Screen {
    // The whole area.
    Rect frame;
    // The part of `frame` that windows may use: less what docks, panels and
    // menu bars reserve for themselves. Never larger than `frame`.
    Rect visibleFrame;

    friend bool operator==(const Screen&, const Screen&) = default;
};

// The screens of the desktop and the pointer.
//
// Contract: main thread only. Every call answers with the latest state this
// program has been told of: the screens as of the last change announced to
// it (an implementation may keep them between announcements), the pointer
// as it is now. A caller that needs an answer twice asks twice. Failure is
// an empty list or an absent pointer, never an exception.
class Screens {
  public:
    virtual ~Screens() = default;

    // Every screen, the primary one first; its frame has its origin at
    // (0, 0). Empty when no screen is known.
    virtual std::vector<Screen> screens() = 0;
    // The pointer's position in the same space; absent when it cannot be
    // read.
    virtual std::optional<Point> mouseLocation() = 0;
};

}  // namespace kadorina
