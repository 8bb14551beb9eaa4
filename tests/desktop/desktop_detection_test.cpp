/*
 * Feeds hand-made desktop facts to storesFor and compares the whole vector it returns, so the
 * order of the stores counts as much as their presence. Ownership of a bus name comes in as a
 * callback, which lets the table decide what is running without a bus. A second test calls the
 * real bus query.
 */
#include "desktop_detection.h"

#include <gtest/gtest.h>

#include <set>

namespace kadorina {
namespace {

using K = StoreKind;

TEST(DesktopDetection, TheRunningWindowManagerFirstThenServicesThenTheDesktopsNamed) {
    const struct {
        const char* rule;
        std::string windowManager;
        // Bus names the callback reports as owned; a name not listed here has no owner.
        std::set<std::string> owned;
        std::string currentDesktop;
        // A store reached by two routes is expected once: window manager "GNOME Shell" and desktop
        // "GNOME" give a single gnomeSettings.
        std::vector<StoreKind> expected;
    } cases[] = {
        {"GNOME Shell on X11", "GNOME Shell", {}, "GNOME", {K::gnomeSettings}},
        {"mutter alone", "Mutter", {}, "", {K::gnomeSettings}},
        {"Budgie", "Mutter(Budgie)", {"org.gnome.Shell"}, "Budgie:GNOME", {K::gnomeSettings}},
        {"Cinnamon", "Mutter (Muffin)", {}, "X-Cinnamon", {K::cinnamonSettings}},
        {"MATE", "Metacity (Marco)", {}, "MATE", {K::mateSettings}},
        {"Xfce", "Xfwm4", {"org.xfce.Xfconf"}, "XFCE", {K::xfconf}},
        {"KDE on X11", "KWin", {"org.kde.kglobalaccel"}, "KDE", {K::kglobalaccel}},
        {"KDE on Wayland: no EWMH name", "", {"org.kde.kglobalaccel"}, "KDE", {K::kglobalaccel}},
        {"GNOME on Wayland", "", {}, "ubuntu:GNOME", {K::gnomeSettings}},
        {"openbox inside LXDE with xfconf running",
         "Openbox",
         {"org.xfce.Xfconf"},
         "LXDE",
         {K::openboxConfig, K::xfconf}},
        {"i3", "i3", {}, "i3", {K::i3Config}},
        {"fluxbox", "Fluxbox", {}, "", {K::fluxboxKeys}},
        {"xfwm4 under a GNOME session: the window manager first",
         "Xfwm4",
         {},
         "GNOME",
         {K::xfconf, K::gnomeSettings}},
        {"nothing known", "twm", {}, "", {}},
        {"a name that only looks alike", "KWin 6", {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // The callback borrows the row, so the facts must not outlive this iteration.
        const DesktopFacts facts{
            c.windowManager,
            [&c](std::string_view name) { return c.owned.contains(std::string(name)); },
            c.currentDesktop};
        EXPECT_EQ(storesFor(facts), c.expected);
    }
}

// A bus owns this name itself, so a reachable one would answer true.
TEST(DesktopDetection, WithoutASessionBusNoNameHasAnOwner) {
    // The test main leaves no session bus in reach.
    EXPECT_FALSE(sessionBusNameHasOwner("org.freedesktop.DBus"));
}

}  // namespace
}  // namespace kadorina
