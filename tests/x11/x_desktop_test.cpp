// What the desktop backend reads of the screen beyond what the window
// manager lists: struts of windows it keeps out of its client list, its
// single work area on monitors of different sizes, and frames it publishes
// no extents for. Under openbox, with the mover fixture's top panel and left
// dock; what lands where is read back through another client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "mover_fixture.h"

namespace kadorina {
namespace {

using testing::Box;
using testing::desktopRect;
using testing::expectedFrame;
using testing::kDockWidth;
using testing::kPanelHeight;
using testing::kScreenHeight;
using testing::kScreenWidth;
using testing::kVisible;
using testing::runProcess;

class XDesktopTest : public testing::MoverFixture {
  protected:
    // A window of the other client that the window manager never sees:
    // override-redirect when `parent` is the root, else inside `parent`.
    xcb_window_t unmanaged(xcb_window_t parent, const Box& where) {
        const xcb_window_t w = xcb_generate_id(other.conn());
        const std::uint32_t overrideRedirect[] = {1};
        xcb_create_window(
            other.conn(), XCB_COPY_FROM_PARENT, w, parent, static_cast<std::int16_t>(where.x),
            static_cast<std::int16_t>(where.y), static_cast<std::uint16_t>(where.width),
            static_cast<std::uint16_t>(where.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            XCB_COPY_FROM_PARENT, parent == other.root() ? XCB_CW_OVERRIDE_REDIRECT : 0,
            parent == other.root() ? overrideRedirect : nullptr);
        return w;
    }

    void setStrut(xcb_window_t w, const std::array<std::uint32_t, 12>& strut) {
        xcb_change_property(other.conn(), XCB_PROP_MODE_REPLACE, w,
                            other.atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32, 12,
                            strut.data());
    }

    // ICCCM 4.1.3.1: what a window manager puts on the clients it manages.
    void markClient(xcb_window_t w) {
        const std::uint32_t normal[] = {1, XCB_WINDOW_NONE};
        const xcb_atom_t wmState = other.atom("WM_STATE");
        xcb_change_property(other.conn(), XCB_PROP_MODE_REPLACE, w, wmState, wmState, 32, 2,
                            normal);
    }

    // The visible frame of the only monitor, once the other client's
    // requests are done and what they caused is routed.
    Rect visibleFrame() {
        other.sync();
        settle();
        const auto list = screens->screens();
        return list.empty() ? Rect{} : list.front().visibleFrame;
    }
};

// Window managers keep their own panels out of _NET_CLIENT_LIST: icewm's
// taskbar sits two windows deep in a frame of icewm's, i3bar in one of
// i3's, and a panel may be override-redirect and never managed at all.
TEST_F(XDesktopTest, StrutsOfShownWindowsOutsideTheClientListCount) {
    constexpr std::uint32_t kBar = 25;
    const std::array<std::uint32_t, 12> bottom{0, 0, 0, kBar, 0, 0,
                                               0, 0, 0, 0,    0, kScreenWidth - 1};
    const Box band{0, kScreenHeight - static_cast<int>(kBar), kScreenWidth, static_cast<int>(kBar)};
    const Box less{kVisible.x, kVisible.y, kVisible.width,
                   kVisible.height - static_cast<int>(kBar)};
    const struct {
        const char* name;
        int depth;  // of the window with the strut below the root's child
    } cases[] = {
        {"override-redirect, on the root", 0},
        {"a client in a frame", 1},
        {"a client two windows deep in a frame", 2},
    };
    ASSERT_EQ(visibleFrame(), desktopRect(kVisible));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const xcb_window_t top = unmanaged(other.root(), band);
        xcb_window_t holder = top;
        for (int d = 0; d < c.depth; ++d) {
            holder = unmanaged(holder, {0, 0, band.width, band.height});
            xcb_map_window(other.conn(), holder);
        }
        if (c.depth > 0) {
            markClient(holder);
        }
        setStrut(holder, bottom);
        xcb_map_window(other.conn(), top);
        EXPECT_EQ(visibleFrame(), desktopRect(less)) << "a new window's strut";

        const std::array<std::uint32_t, 12> deeper{0, 0, 0, 2 * kBar, 0, 0,
                                                   0, 0, 0, 0,        0, kScreenWidth - 1};
        setStrut(holder, deeper);
        EXPECT_EQ(visibleFrame(), desktopRect({kVisible.x, kVisible.y, kVisible.width,
                                               kVisible.height - 2 * static_cast<int>(kBar)}))
            << "a strut changed while shown";

        xcb_unmap_window(other.conn(), top);
        EXPECT_EQ(visibleFrame(), desktopRect(kVisible)) << "hidden";
        xcb_map_window(other.conn(), top);
        EXPECT_EQ(visibleFrame(), desktopRect({kVisible.x, kVisible.y, kVisible.width,
                                               kVisible.height - 2 * static_cast<int>(kBar)}))
            << "shown again";
        xcb_destroy_window(other.conn(), top);
        EXPECT_EQ(visibleFrame(), desktopRect(kVisible)) << "gone";
    }
    settle();
    EXPECT_EQ(xErrors, 0);
}

// openbox publishes _NET_WORKAREA as one rectangle: the root less every
// strut, each measured from the root's edge. A panel at the bottom of a
// monitor shorter than the root reserves from far above the taller
// monitor's bottom edge, which that rectangle then cuts off too.
TEST_F(XDesktopTest, MonitorsOfDifferentSizesKeepTheirOwnHeights) {
    constexpr int kSplit = 1200;
    constexpr int kShortHeight = 800;
    constexpr int kPanel = 40;
    ASSERT_EQ(runProcess({"xrandr", "--setmonitor", "TALL", "1200/317x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(runProcess({"xrandr", "--setmonitor", "SHORT", "720/190x800/211+1200+0", "none"}), 0);
    testing::WindowSetup panel;
    panel.geometry = {kSplit, kShortHeight - kPanel, kScreenWidth - kSplit, kPanel};
    panel.types = {"DOCK"};
    panel.strut = {{0, 0, 0, kScreenHeight - (kShortHeight - kPanel), 0, 0, 0, 0, 0, 0, kSplit,
                    kScreenWidth - 1}};
    ASSERT_NE(other.create(panel), 0U);
    other.sync();
    settle();
    const auto workArea = other.property32(other.root(), other.atom("_NET_WORKAREA"));
    ASSERT_GE(workArea.size(), 4U);
    EXPECT_EQ(static_cast<int>(workArea[1] + workArea[3]), kShortHeight - kPanel)
        << "openbox's work area is no longer the trap this test is about";

    const Box tall{kDockWidth, kPanelHeight, kSplit - kDockWidth, kScreenHeight - kPanelHeight};
    const Box short_{kSplit, kPanelHeight, kScreenWidth - kSplit,
                     kShortHeight - kPanel - kPanelHeight};
    const auto list = screens->screens();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].visibleFrame, desktopRect(tall));
    EXPECT_EQ(list[1].visibleFrame, desktopRect(short_));

    const xcb_window_t w = window();
    other.warpPointer(100, 100);
    for (const Side side : {Side::bottomLeft, Side::left}) {
        SCOPED_TRACE(side.name());
        const Box before = frame(w);
        EXPECT_TRUE(snap(side));
        EXPECT_EQ(frame(w), expectedFrame(side, tall, before));
    }
}

// i3 publishes no frame extents; a window manager that does may not have
// yet, or leaves them off a window. The frame the server has is measured
// instead, and the window placed so that the frame lands on the target.
TEST_F(XDesktopTest, AFrameWithoutPublishedExtentsIsMeasured) {
    const xcb_window_t w = window();
    const auto published = other.frameExtents(w);
    ASSERT_TRUE(published);
    const auto measured = desktop->measureFrame(w);
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->extents.left, published->left);
    EXPECT_EQ(measured->extents.right, published->right);
    EXPECT_EQ(measured->extents.top, published->top);
    EXPECT_EQ(measured->extents.bottom, published->bottom);
    EXPECT_EQ(measured->border, 0);
    // A window that is no frame's child has none.
    const xcb_window_t bare = unmanaged(other.root(), {10, 10, 50, 50});
    other.sync();
    const auto none = desktop->measureFrame(bare);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->extents.left + none->extents.right + none->extents.top + none->extents.bottom,
              0);
    xcb_destroy_window(other.conn(), bare);
    other.sync();
    EXPECT_FALSE(desktop->measureFrame(bare));

    // Taken off; openbox puts them back only when the decorations change.
    xcb_delete_property(other.conn(), w, other.atom("_NET_FRAME_EXTENTS"));
    other.sync();
    settle();
    const AXElement e = AXElement::window(::getpid(), w);
    const auto size = accessibility->copyAttributeValue(e, ax::kSize);
    ASSERT_EQ(size.error, AXError::success);
    const Box f = frame(w);
    EXPECT_EQ(std::get<Size>(*size.value),
              (Size{static_cast<double>(f.width), static_cast<double>(f.height)}));
    for (const Side side : {Side::bottomRight, Side::topLeft, Side::center}) {
        SCOPED_TRACE(side.name());
        const Box before = frame(w);
        EXPECT_TRUE(snap(side));
        EXPECT_EQ(frame(w), expectedFrame(side, kVisible, before));
        EXPECT_FALSE(other.frameExtents(w)) << "openbox published them again";
    }
    settle();
    EXPECT_EQ(xErrors, 0);
}

}  // namespace
}  // namespace kadorina
