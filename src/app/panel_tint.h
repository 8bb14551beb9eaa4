#pragma once

#include <xcb/xcb.h>

#include <QColor>
#include <QRect>
#include <cstdint>
#include <optional>

namespace kadorina {

class XConnection;

// The colour in which the tray image reads on the panel that holds the
// system tray, chosen from the first of these that answers:
//  1. the tray's own foreground colour (_NET_SYSTEM_TRAY_COLORS on the tray's
//     manager window, System Tray Protocol 0.3);
//  2. black or white, whichever stands out more against what the screen
//     shows right around the process's own tray icon (the XEmbed window the
//     tray has reparented, carrying _XEMBED_INFO and the process's
//     _NET_WM_PID): the panel behind the icon;
//  3. the same against what the screen shows at the manager window's
//     top-left corner (some trays keep that window off-screen: trayer at
//     -100,-100).
//
// The icon window is looked for (one walk of the window tree, a round trip
// per level) only while none is known; once found it is checked on each call
// (one round trip) and looked for afresh when it is gone, hidden or moved to
// another parent. A call otherwise costs four round trips.
//
// Main thread only; must not outlive its connection.
class PanelTint {
  public:
    // `pid`: the process whose tray icon is looked at, normally this one.
    PanelTint(XConnection& conn, std::uint32_t pid);

    // Absent when no tray runs or the server does not answer.
    std::optional<QColor> tint();

    // The tray's manager window, XCB_WINDOW_NONE when there is none.
    xcb_window_t trayWindow();

    // The process's icon as the tray shows it, and its frame on the root;
    // absent when it is not embedded.
    struct Icon {
        xcb_window_t window = XCB_WINDOW_NONE;
        QRect frame;
    };
    std::optional<Icon> icon();

  private:
    struct Known {
        xcb_window_t window = XCB_WINDOW_NONE;
        xcb_window_t parent = XCB_WINDOW_NONE;
        // Its ancestor that is a child of the root: the panel (or the
        // window manager's frame of it), beyond which the screen shows
        // something else.
        xcb_window_t top = XCB_WINDOW_NONE;
    };
    struct Placed {
        QRect frame;
        QRect panel;
    };

    // The known icon's place, or the place of one found afresh.
    std::optional<Placed> locate();
    std::optional<Placed> place(const Known& known);
    std::optional<Known> findIcon();
    std::optional<QColor> aroundIcon();
    std::optional<QColor> atTrayCorner(xcb_window_t tray);

    XConnection& conn_;
    std::uint32_t pid_;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t colors_ = XCB_ATOM_NONE;
    xcb_atom_t wmPid_ = XCB_ATOM_NONE;
    xcb_atom_t xembedInfo_ = XCB_ATOM_NONE;
    std::optional<Known> known_;
};

}  // namespace kadorina
