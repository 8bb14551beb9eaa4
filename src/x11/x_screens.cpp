#include "x_screens.h"

#include <xcb/xcb.h>

namespace kadorina {

XScreens::XScreens(XDesktop& desktop) : desktop_(desktop) {}

std::vector<Screen> XScreens::screens() {
    XConnection& conn = desktop_.conn();
    if (conn.lost()) {
        return {};
    }
    const std::vector<XRect>& monitors = desktop_.monitors();
    const std::vector<XRect>& areas = desktop_.workAreas();
    if (monitors.empty() || areas.size() != monitors.size()) {
        return {};
    }
    // Root pixels (top-left origin, y down) to the desktop's space (origin
    // at the primary monitor's bottom-left corner, y up).
    const XRect& primary = monitors.front();
    const auto convert = [&](const XRect& r) {
        return Rect{static_cast<double>(r.x - primary.x),
                    static_cast<double>(primary.height - (r.bottom() - primary.y)),
                    static_cast<double>(r.width), static_cast<double>(r.height)};
    };
    std::vector<Screen> out;
    out.reserve(monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        out.push_back({convert(monitors[i]), convert(areas[i])});
    }
    return out;
}

std::optional<Point> XScreens::mouseLocation() {
    XConnection& conn = desktop_.conn();
    if (conn.lost()) {
        return std::nullopt;
    }
    const auto pointer =
        conn.reply(xcb_query_pointer(conn.raw(), conn.root()), xcb_query_pointer_reply);
    const std::vector<XRect>& monitors = desktop_.monitors();
    if (!pointer || !pointer.reply->same_screen || monitors.empty()) {
        return std::nullopt;
    }
    const XRect& primary = monitors.front();
    // The pixel under the pointer spans one unit each way; its lower-left
    // corner lies inside the monitor the pixel belongs to, also on a
    // monitor's top row.
    return Point{static_cast<double>(pointer.reply->root_x - primary.x),
                 static_cast<double>(primary.height - (pointer.reply->root_y - primary.y) - 1)};
}

}  // namespace kadorina
