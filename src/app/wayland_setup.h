#pragma once

#include "kwin_bridge.h"

namespace kadorina {

// Whether the program runs in a Wayland session (WAYLAND_DISPLAY set, or
// XDG_SESSION_TYPE=wayland).
bool waylandSession();

// Whether KWin runs on the session bus: in a Wayland session, windows are
// then moved through it.
bool kwinRuns();

// Whether GNOME Shell runs on the session bus, or the session says it is
// GNOME's (XDG_CURRENT_DESKTOP): in a Wayland session windows are then moved
// through the program's extension, or cannot be until it is switched on.
bool gnomeShellRuns();

// Opens GNOME's Extensions app; where it is not installed, switches the
// extension `uuid` on with the gnome-extensions tool instead.
void openExtensionsApp(const char* uuid);

// The program's KWin script as this session has it: its file in
// XDG_RUNTIME_DIR and its shortcuts, one per target. The restore guard
// needs the same names to take a crashed program's shortcuts out.
KWinBridge::Options kwinOptions();

}  // namespace kadorina
