#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <QImage>
#include <optional>
#include <string>
#include <vector>

#include "expected_frame.h"
#include "x_client.h"

namespace kadorina::testing {

using XFrame = RootRect;

std::string describe(const XFrame& f);

// Looks at the X server the way a user's eyes would: frames as drawn (the
// window manager's decorations included), the work area, which window is
// active, which windows a process owns, and a picture of the screen. A plain
// xcb connection of its own, independent of the program under test.
class XProbe : public PlainXClient {
  public:
    using PlainXClient::PlainXClient;

    // The window's outer frame: its geometry on the root plus
    // _NET_FRAME_EXTENTS. Absent when the window is gone.
    std::optional<XFrame> outerFrame(xcb_window_t window);
    // _NET_WORKAREA of the current desktop.
    std::optional<XFrame> workArea();
    // Asks the window manager to activate `window` (as a pager would).
    void activate(xcb_window_t window);
    // The top-level windows in _NET_CLIENT_LIST whose _NET_WM_PID is `pid`.
    std::vector<xcb_window_t> clientsOf(pid_t pid);
    // Every window in the tree below `under` whose _NET_WM_PID is `pid`,
    // mapped (viewable) or not as asked.
    std::vector<xcb_window_t> windowsOf(pid_t pid, xcb_window_t under, bool viewableOnly);
    // The tray's manager window (owner of _NET_SYSTEM_TRAY_S0), or none.
    xcb_window_t trayWindow();
    // The icon `pid` has embedded in the tray, or none.
    xcb_window_t trayIconOf(pid_t pid);
    // WM_NAME / _NET_WM_NAME.
    std::string title(xcb_window_t window);

    // What the screen shows, all of it or `area` of it (which must lie on
    // the screen).
    QImage screenshot();
    QImage screenshot(const XFrame& area);
};

}  // namespace kadorina::testing
