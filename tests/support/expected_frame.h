#pragma once

#include <algorithm>

#include "placement/side.h"
#include "x_client.h"

namespace kadorina::testing {

// Where a window should end up in `area` (a work area, root pixels) for
// `side`, worked out here on its own from the rules of the targets rather
// than with the program's arithmetic: halves are floored, so with an odd size
// the middle line belongs to neither half; the centre keeps the window's size
// (at most the area's).
inline RootRect expectedFrame(Side side, const RootRect& area, const RootRect& window) {
    const int halfW = area.width / 2;
    const int halfH = area.height / 2;
    const int right = area.x + area.width - halfW;
    const int bottom = area.y + area.height - halfH;
    switch (side) {
        case Side::left:
            return {area.x, area.y, halfW, area.height};
        case Side::top:
            return {area.x, area.y, area.width, halfH};
        case Side::right:
            return {right, area.y, halfW, area.height};
        case Side::maximize:
            return area;
        case Side::center: {
            const int w = std::min(area.width, window.width);
            const int h = std::min(area.height, window.height);
            // Floored from the bottom-left origin the targets are defined in.
            const int x = area.x + (area.width - w) / 2;
            const int yFromBottom = (area.height - h) / 2;
            return {x, area.y + area.height - yFromBottom - h, w, h};
        }
        case Side::topLeft:
            return {area.x, area.y, halfW, halfH};
        case Side::topRight:
            return {right, area.y, halfW, halfH};
        case Side::bottomLeft:
            return {area.x, bottom, halfW, halfH};
        case Side::bottomRight:
            return {right, bottom, halfW, halfH};
    }
    return area;
}

}  // namespace kadorina::testing
