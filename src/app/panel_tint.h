#pragma once

#include <xcb/xcb.h>

#include <QColor>
#include <optional>

namespace kadorina {

class XConnection;

// The colour in which the tray image reads on the panel that holds the
// system tray: the tray's own foreground colour when it publishes one
// (_NET_SYSTEM_TRAY_COLORS on the tray's manager window, System Tray
// Protocol 0.3), else black or white, whichever stands out more against
// what the screen shows at the tray's top-left corner (the panel's
// background: icons are embedded further in).
//
// Main thread only; must not outlive its connection. Every call asks the
// server afresh (a few round trips).
class PanelTint {
  public:
    explicit PanelTint(XConnection& conn);

    // Absent when no tray runs or the server does not answer.
    std::optional<QColor> tint();

    // The tray's manager window, XCB_WINDOW_NONE when there is none.
    xcb_window_t trayWindow();

  private:
    std::optional<QColor> sampledBackground(xcb_window_t tray);

    XConnection& conn_;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t colors_ = XCB_ATOM_NONE;
};

}  // namespace kadorina
