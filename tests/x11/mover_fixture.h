#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "expected_frame.h"
#include "placement/side.h"
#include "placement/snapper.h"
#include "poll_loop.h"
#include "window_client.h"
#include "x_accessibility.h"
#include "x_connection.h"
#include "x_desktop.h"
#include "x_loop.h"
#include "x_screens.h"
#include "x_workspace.h"

namespace kadorina::testing {

// The session's screen (XSession's default) and what the fixture's panels
// reserve: a top panel 31 high over the whole width and a dock 51 wide down
// the left edge, so that the visible frame is odd both ways and halves of it
// are floored.
inline constexpr int kScreenWidth = 1920;
inline constexpr int kScreenHeight = 1080;
inline constexpr int kPanelHeight = 31;
inline constexpr int kDockWidth = 51;
// The visible frame in root pixels, and in the desktop's bottom-left space.
inline constexpr Box kVisible{kDockWidth, kPanelHeight, kScreenWidth - kDockWidth,
                              kScreenHeight - kPanelHeight};

inline Rect desktopRect(const Box& b) {
    return {static_cast<double>(b.x), static_cast<double>(kScreenHeight - b.bottom()),
            static_cast<double>(b.width), static_cast<double>(b.height)};
}

// The backends on a connection of their own, run by a poll loop as the
// application's main loop runs them, a Snapper over them, and another
// client with a top panel and a left dock that reserve struts.
class MoverFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        conn = openOnLoop(loop, nullptr, &error);
        ASSERT_TRUE(conn) << error;
        // Errors of unchecked requests come as events of type 0: none may.
        errorSub = conn->subscribe(0, [this](const xcb_generic_event_t& e) {
            const auto& err = reinterpret_cast<const xcb_generic_error_t&>(e);
            ADD_FAILURE() << "X error " << int(err.error_code) << " of request "
                          << int(err.major_code);
            ++xErrors;
        });
        desktop = std::make_unique<XDesktop>(*conn);
        accessibility = std::make_shared<XAccessibility>(*desktop);
        screens = std::make_shared<XScreens>(*desktop);
        workspace = std::make_shared<XWorkspace>(*desktop);
        snapper = std::make_unique<Snapper>(accessibility, screens, workspace);

        ASSERT_TRUE(other.ok());
        WindowSetup panel;
        panel.geometry = {0, 0, kScreenWidth, kPanelHeight};
        panel.types = {"DOCK"};
        panel.strut = {{0, 0, kPanelHeight, 0, 0, 0, 0, 0, 0, kScreenWidth - 1, 0, 0}};
        ASSERT_NE(other.create(panel), 0U);
        WindowSetup dock;
        dock.geometry = {0, kPanelHeight, kDockWidth, kScreenHeight - kPanelHeight};
        dock.types = {"DOCK"};
        dock.strut = {{kDockWidth, 0, 0, 0, 0, kScreenHeight - 1, 0, 0, 0, 0, 0, 0}};
        ASSERT_NE(other.create(dock), 0U);
        settle();
    }

    // A window of the other client, made active.
    xcb_window_t window(const WindowSetup& setup = {}) {
        const xcb_window_t w = other.create(setup);
        EXPECT_NE(w, 0U) << "the window manager did not manage the window";
        EXPECT_TRUE(other.activate(w));
        return w;
    }

    Box frame(xcb_window_t w) {
        const auto f = other.frame(w);
        EXPECT_TRUE(f) << "window " << w << " has no frame";
        return f.value_or(Box{});
    }

    // The other client lives in this process. What the other client changed
    // is heard of first, as the main loop would before a hot key.
    bool snap(Side side) {
        settle();
        return snapper->snap(side, static_cast<std::int32_t>(::getpid()));
    }

    // Routes everything the server sent so far, errors included: what
    // another client changed is known after this. Routing posts work of its
    // own (the workspace looks at a new active window once the events read
    // with it are routed), which the second turn runs.
    void settle() {
        conn->reply(xcb_get_input_focus(conn->raw()), xcb_get_input_focus_reply);
        loop.runOnce();
        loop.runOnce();
    }

    PollLoop loop;
    std::unique_ptr<XConnection> conn;
    Subscription errorSub;
    int xErrors = 0;
    std::unique_ptr<XDesktop> desktop;
    std::shared_ptr<XAccessibility> accessibility;
    std::shared_ptr<XScreens> screens;
    std::shared_ptr<XWorkspace> workspace;
    std::unique_ptr<Snapper> snapper;
    WindowClient other;
};

}  // namespace kadorina::testing
