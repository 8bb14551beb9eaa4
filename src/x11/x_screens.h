#pragma once

#include <optional>
#include <vector>

#include "ports/screens.h"
#include "x_desktop.h"

namespace kadorina {

// The monitors of the X screen and the pointer, in the desktop's
// bottom-left-origin space around the primary monitor (XDesktop::monitors:
// RandR 1.5 monitors, the primary one first).
//
// A monitor's visible frame is what the window manager leaves to windows
// (XDesktop::workAreas): the monitor less the struts that docks and panels
// reserve (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT, of the windows in
// _NET_CLIENT_LIST on the current desktop), or the monitor's work area where
// the window manager publishes one per monitor (_GTK_WORKAREAS_D<desktop>).
// _NET_WORKAREA is of no use here: it is one rectangle for all monitors.
//
// The screens are kept by XDesktop and read again when an event says the
// monitors or the reserved space changed, so they are current as of the
// last event the main loop routed; the pointer is asked for on every call.
//
// Main thread only; must not outlive the desktop it reads.
class XScreens final : public Screens {
  public:
    explicit XScreens(XDesktop& desktop);

    std::vector<Screen> screens() override;
    std::optional<Point> mouseLocation() override;

  private:
    XDesktop& desktop_;
};

}  // namespace kadorina
