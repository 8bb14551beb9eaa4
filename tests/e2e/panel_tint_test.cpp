// PanelTint against a real X server: a stand-in tray (a selection owner, a
// panel window painted in one colour, an icon window embedded in it, marked
// as XEmbed clients are) made by a plain client of the test's own, so each
// source of the colour can be offered or withheld.
#include "panel_tint.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QColor>
#include <QRect>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "poll_loop.h"
#include "x_client.h"
#include "x_connection.h"
#include "x_session.h"

namespace kadorina {
namespace {

using testing::PlainXClient;
using testing::XSession;

constexpr std::uint32_t kPid = 4242;  // the process whose icon is looked for
constexpr std::uint32_t kDark = 0x202020;
constexpr std::uint32_t kLight = 0xF0F0F0;

class PanelTintTest : public ::testing::Test {
  protected:
    void SetUp() override {
        XSession::Options options;
        options.windowManager = XSession::WindowManager::none;
        std::string error;
        session_ = XSession::start(options, &error);
        ASSERT_TRUE(session_) << error;
        x_ = std::make_unique<PlainXClient>(session_->display().c_str());
        ASSERT_TRUE(x_->ok());
        conn_ = XConnection::open(loop_, session_->display().c_str(), &error);
        ASSERT_TRUE(conn_) << error;
        tint_ = std::make_unique<PanelTint>(*conn_, kPid);
    }

    xcb_window_t window(xcb_window_t parent, int x, int y, int w, int h, std::uint32_t colour,
                        bool mapped = true) {
        xcb_connection_t* c = x_->conn();
        const xcb_window_t id = xcb_generate_id(c);
        const std::uint32_t values[] = {colour, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, parent, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        if (mapped) {
            xcb_map_window(c, id);
        }
        return id;
    }

    void set32(xcb_window_t w, const char* property, xcb_atom_t type,
               std::initializer_list<std::uint32_t> values) {
        const std::vector<std::uint32_t> v(values);
        xcb_change_property(x_->conn(), XCB_PROP_MODE_REPLACE, w, x_->atom(property), type, 32,
                            static_cast<std::uint32_t>(v.size()), v.data());
    }

    // The tray's manager window at (x, y), owning the selection.
    xcb_window_t manager(int x, int y) {
        const xcb_window_t m = window(x_->root(), x, y, 10, 10, kLight, false);
        xcb_set_selection_owner(x_->conn(), m, x_->atom("_NET_SYSTEM_TRAY_S0"), XCB_CURRENT_TIME);
        return m;
    }

    // A panel of `colour` along the top, with an icon of `pid` in it. The
    // icon paints itself red: its own pixels must not count.
    xcb_window_t panelWithIcon(std::uint32_t colour, std::uint32_t pid = kPid) {
        const xcb_window_t panel = window(x_->root(), 600, 0, 40, 24, colour);
        const xcb_window_t socket = window(panel, 9, 1, 22, 22, colour);
        const xcb_window_t icon = window(socket, 0, 0, 22, 22, 0xFF0000);
        set32(icon, "_NET_WM_PID", XCB_ATOM_CARDINAL, {pid});
        set32(icon, "_XEMBED_INFO", x_->atom("_XEMBED_INFO"), {0, 1});
        return icon;
    }

    // What PanelTint says once the server has carried out every request
    // made so far.
    std::optional<QColor> tint() {
        xcb_connection_t* c = x_->conn();
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return tint_->tint();
    }

    std::unique_ptr<XSession> session_;
    std::unique_ptr<PlainXClient> x_;
    testing::PollLoop loop_;
    std::unique_ptr<XConnection> conn_;
    std::unique_ptr<PanelTint> tint_;
};

// The sources in order: the tray's own colours, then what surrounds the
// icon, then what is at the manager window's corner; a panel of either
// brightness gets the other.
TEST_F(PanelTintTest, TakesTheFirstSourceThatAnswers) {
    EXPECT_EQ(tint(), std::nullopt) << "no tray";

    const xcb_window_t m = manager(-100, -100);
    EXPECT_EQ(tint(), std::nullopt) << "the manager off-screen, no icon";

    const xcb_window_t icon = panelWithIcon(kDark);
    EXPECT_EQ(tint(), QColor(Qt::white)) << "dark panel around the icon";
    const auto shown = tint_->icon();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->window, icon);
    EXPECT_EQ(shown->frame, QRect(609, 1, 22, 22));

    set32(m, "_NET_SYSTEM_TRAY_COLORS", XCB_ATOM_CARDINAL,
          {0x1200, 0x3400, 0x5600, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(tint(), QColor(0x12, 0x34, 0x56)) << "the tray's own foreground first";
    xcb_delete_property(x_->conn(), m, x_->atom("_NET_SYSTEM_TRAY_COLORS"));

    // The icon gone: the manager's corner, once it is on the screen.
    xcb_destroy_window(x_->conn(), icon);
    EXPECT_EQ(tint(), std::nullopt);
    window(x_->root(), 0, 500, 50, 50, kLight);
    const std::uint32_t at[] = {10, 510};
    xcb_configure_window(x_->conn(), m, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    EXPECT_EQ(tint(), QColor(Qt::black)) << "light under the manager's corner";
}

// Another process's icon is not ours; an icon embedded afresh in another
// panel is found again.
TEST_F(PanelTintTest, FollowsOnlyItsOwnIconWhereverItIsEmbedded) {
    manager(-100, -100);
    panelWithIcon(kDark, kPid + 1);
    EXPECT_EQ(tint(), std::nullopt) << "another process's icon";

    const xcb_window_t first = panelWithIcon(kLight);
    EXPECT_EQ(tint(), QColor(Qt::black));
    xcb_destroy_window(x_->conn(), first);
    panelWithIcon(kDark);
    EXPECT_EQ(tint(), QColor(Qt::white));

    // Hidden: not on the panel.
    const auto shown = tint_->icon();
    ASSERT_TRUE(shown);
    xcb_unmap_window(x_->conn(), shown->window);
    EXPECT_EQ(tint(), std::nullopt);
}

}  // namespace
}  // namespace kadorina
