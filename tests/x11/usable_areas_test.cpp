// The part of each monitor left to windows, from struts and the window
// manager's single _NET_WORKAREA rectangle.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "x_desktop.h"

namespace kadorina {

std::ostream& operator<<(std::ostream& out, const XRect& r) {
    return out << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

namespace {

// A strut along one edge, covering [start, end] of it (_NET_WM_STRUT_PARTIAL).
enum class Edge { left, right, top, bottom };
XStrut strut(Edge edge, std::uint32_t width, std::uint32_t start, std::uint32_t end) {
    XStrut s{};
    const auto i = static_cast<std::size_t>(edge);
    s[i] = width;
    s[4 + 2 * i] = start;
    s[5 + 2 * i] = end;
    return s;
}

// One monitor filling a 1920 x 1080 root; two of different sizes on a
// 3200 x 1080 root, the smaller one right of the larger and short of the
// root's bottom edge.
const std::vector<XRect> kOne{{0, 0, 1920, 1080}};
const std::vector<XRect> kTwo{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};

TEST(UsableAreasTest, StrutsAndTheWorkAreaTakeWhatTheyReserveFromTheMonitorsTheyReach) {
    const struct {
        const char* name;
        const std::vector<XRect>& monitors;
        std::int32_t rootWidth;
        std::vector<XStrut> struts;
        std::optional<XRect> workArea;
        std::vector<XRect> expected;
    } cases[] = {
        {"nothing reserved", kOne, 1920, {}, std::nullopt, kOne},
        {"a strut",
         kOne,
         1920,
         {strut(Edge::top, 31, 0, 1919)},
         std::nullopt,
         {{0, 31, 1920, 1049}}},
        {"a work area the struts explain takes nothing more",
         kOne,
         1920,
         {strut(Edge::top, 31, 0, 1919)},
         XRect{0, 31, 1920, 1049},
         {{0, 31, 1920, 1049}}},
        // fluxbox's toolbar: no strut, only the work area tells of it.
        {"a panel only the work area tells of",
         kOne,
         1920,
         {},
         XRect{0, 0, 1920, 1060},
         {{0, 0, 1920, 1060}}},
        {"a panel the work area tells of beside a strut",
         kOne,
         1920,
         {strut(Edge::top, 31, 0, 1919)},
         XRect{0, 31, 1920, 1029},
         {{0, 31, 1920, 1029}}},
        {"a work area larger than the struts leave widens nothing",
         kOne,
         1920,
         {strut(Edge::top, 31, 0, 1919), strut(Edge::left, 51, 0, 1079)},
         XRect{0, 0, 1920, 1080},
         {{51, 31, 1869, 1049}}},
        {"an empty work area is no work area", kOne, 1920, {}, XRect{0, 0, 0, 0}, kOne},
        // The window manager takes the panel's reservation, measured from the
        // root's bottom edge, off its one rectangle for all monitors: the
        // larger monitor must keep its full height.
        {"a panel on the smaller monitor cuts no other",
         kTwo,
         3200,
         {strut(Edge::bottom, 96, 1920, 3199)},
         XRect{0, 0, 3200, 984},
         {{0, 0, 1920, 1080}, {1920, 0, 1280, 984}}},
        {"a dock down the left edge stays on the left monitor",
         kTwo,
         3200,
         {strut(Edge::left, 51, 0, 1079)},
         XRect{51, 0, 3149, 1080},
         {{51, 0, 1869, 1080}, {1920, 0, 1280, 1024}}},
        {"a panel only the work area tells of, below the smaller monitor",
         kTwo,
         3200,
         {},
         XRect{0, 0, 3200, 1060},
         {{0, 0, 1920, 1060}, {1920, 0, 1280, 1024}}},
        {"a panel only the work area tells of, above both",
         kTwo,
         3200,
         {},
         XRect{0, 24, 3200, 1056},
         {{0, 24, 1920, 1056}, {1920, 24, 1280, 1000}}},
        // A window manager that publishes one monitor's work area as the
        // whole: what it would take off the other monitor is all of it, and
        // a reservation that leaves nothing is not honoured.
        {"a work area of the first monitor alone leaves the second whole",
         kTwo,
         3200,
         {},
         XRect{0, 0, 1920, 1080},
         kTwo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(usableAreas(c.monitors, c.rootWidth, 1080, c.struts, c.workArea), c.expected);
    }
}

}  // namespace
}  // namespace kadorina
