#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kadorina {

// The desktop's shortcut stores, by what keeps them.
enum class StoreKind {
    gnomeSettings,     // GSettings: GNOME, GNOME Flashback, Budgie, Metacity
    cinnamonSettings,  // GSettings: Cinnamon (Muffin)
    mateSettings,      // GSettings: MATE (Marco)
    kglobalaccel,      // KDE, on X11 and Wayland
    xfconf,            // Xfce
    openboxConfig,     // read only
    i3Config,          // read only
    fluxboxKeys,       // read only
};

// What tells which stores apply.
struct DesktopFacts {
    // The EWMH window manager's _NET_WM_NAME; empty when none is known.
    std::string windowManager;
    // Whether a D-Bus name has an owner on the session bus now (asked
    // without starting anything).
    std::function<bool(std::string_view)> busNameOwned;
    // $XDG_CURRENT_DESKTOP, as set.
    std::string currentDesktop;
};

// The stores that apply, most important first, each once: the running
// window manager's first (it decides what holds the window keys), then the
// services that run, then the desktops XDG_CURRENT_DESKTOP names (most
// specific first), which bring their shell and media keys. A D-Bus name
// alone is no proof of GNOME Shell: budgie-wm owns org.gnome.Shell too, so
// that name is not asked.
std::vector<StoreKind> storesFor(const DesktopFacts& facts);

// Whether `name` has an owner on the session bus; false when there is no
// session bus to ask. Never starts a bus or a service.
bool sessionBusNameHasOwner(std::string_view name);

}  // namespace kadorina
