// The window mover over the X11 backends, with real windows of another
// client under openbox. Frames are read back through that other client
// (the window manager's frame window as the server has it), never through
// the code under test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "mover_fixture.h"
#include "x_session.h"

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
using testing::WindowClient;
using testing::WindowSetup;
using namespace std::chrono_literals;

// Forwards to the real backend and runs `hook` after the n-th call, for
// something to happen in the middle of a snap.
class InterruptedAccessibility final : public Accessibility {
  public:
    InterruptedAccessibility(std::shared_ptr<Accessibility> inner, int after,
                             std::function<void()> hook)
        : inner_(std::move(inner)), after_(after), hook_(std::move(hook)) {}

    int calls() const { return calls_; }

    bool isProcessTrusted() override { return done(inner_->isProcessTrusted()); }
    bool isProcessTrustedWithPrompt(bool prompt) override {
        return done(inner_->isProcessTrustedWithPrompt(prompt));
    }
    AXElement createApplication(std::int32_t pid) override {
        return done(inner_->createApplication(pid));
    }
    AXError setMessagingTimeout(const AXElement& e, float seconds) override {
        return done(inner_->setMessagingTimeout(e, seconds));
    }
    AXResult<AXValue> copyAttributeValue(const AXElement& e, std::string_view a) override {
        return done(inner_->copyAttributeValue(e, a));
    }
    AXError setAttributeValue(const AXElement& e, std::string_view a, const AXValue& v) override {
        return done(inner_->setAttributeValue(e, a, v));
    }
    AXResult<bool> isAttributeSettable(const AXElement& e, std::string_view a) override {
        return done(inner_->isAttributeSettable(e, a));
    }

  private:
    template <class T>
    T done(T result) {
        if (++calls_ == after_) {
            hook_();
        }
        return result;
    }

    std::shared_ptr<Accessibility> inner_;
    int after_;
    std::function<void()> hook_;
    int calls_ = 0;
};

class WindowMoverTest : public testing::MoverFixture {};

TEST_F(WindowMoverTest, EveryTargetLandsExactlyOnItsFrame) {
    const xcb_window_t w = window();
    // Each target from where the one before left the window, then once more
    // where it already stands.
    for (const Side side :
         {Side::left, Side::top, Side::right, Side::maximize, Side::center, Side::topLeft,
          Side::topRight, Side::bottomLeft, Side::bottomRight, Side::center}) {
        for (const char* round : {"moved", "already there"}) {
            SCOPED_TRACE(std::string(side.name()) + ", " + round);
            const Box before = frame(w);
            const Box expected = expectedFrame(side, kVisible, before);
            EXPECT_TRUE(snap(side));
            EXPECT_EQ(frame(w), expected);
        }
    }
    settle();
    EXPECT_EQ(xErrors, 0);
}

TEST_F(WindowMoverTest, ClientSideShadowsStayOutsideTheTarget) {
    // A client-side decorated window draws its shadow inside its own window;
    // the frame the user sees is inset by _GTK_FRAME_EXTENTS.
    WindowSetup setup;
    setup.gtkExtents = {{10, 12, 6, 14}};
    const xcb_window_t w = window(setup);
    for (const Side side : {Side::bottomRight, Side::left}) {
        SCOPED_TRACE(side.name());
        ASSERT_TRUE(snap(side));
        const Box f = frame(w);
        const Box seen{f.x + 10, f.y + 6, f.width - 22, f.height - 20};
        EXPECT_EQ(seen, expectedFrame(side, kVisible, seen));
    }
}

TEST_F(WindowMoverTest, WindowWiderThanHalfTheScreenIsFlushRight) {
    WindowSetup setup;
    setup.minSize = {{1200, 100}};
    const xcb_window_t w = window(setup);
    for (const Side side : {Side::right, Side::bottomRight, Side::topRight}) {
        SCOPED_TRACE(side.name());
        EXPECT_TRUE(snap(side));
        const Box f = frame(w);
        EXPECT_GT(f.width, 1200);
        EXPECT_EQ(f.right(), kVisible.right());
        const Box t = expectedFrame(side, kVisible, f);
        if (side.anchorsBottom()) {
            EXPECT_EQ(f.bottom(), kVisible.bottom());
        } else {
            EXPECT_EQ(f.y, t.y);
        }
        EXPECT_EQ(f.height, t.height);
    }
}

TEST_F(WindowMoverTest, TerminalSizeStepsAreCorrectedAndVerified) {
    // Like a terminal: a base size for its padding and one character cell
    // per step.
    constexpr int kBase = 4;
    constexpr int kCellWidth = 9;
    constexpr int kCellHeight = 17;
    WindowSetup setup;
    setup.geometry = {300, 200, kBase + 80 * kCellWidth, kBase + 24 * kCellHeight};
    setup.baseSize = {{kBase, kBase}};
    setup.minSize = {{kBase + kCellWidth, kBase + kCellHeight}};
    setup.increments = {{kCellWidth, kCellHeight}};
    const xcb_window_t w = window(setup);
    for (const Side side : {Side::right, Side::bottomRight, Side::center, Side::bottomLeft,
                            Side::maximize, Side::left, Side::top}) {
        SCOPED_TRACE(side.name());
        const Box before = frame(w);
        const Box asked = expectedFrame(side, kVisible, before);
        ASSERT_TRUE(snap(side));
        const Box f = frame(w);
        const auto client = other.geometry(w);
        ASSERT_TRUE(client);
        // Whole cells, as large as fits in what was asked for.
        EXPECT_EQ((client->width - kBase) % kCellWidth, 0) << client->width;
        EXPECT_EQ((client->height - kBase) % kCellHeight, 0) << client->height;
        EXPECT_LE(f.width, asked.width);
        EXPECT_GT(f.width, asked.width - kCellWidth);
        EXPECT_LE(f.height, asked.height);
        EXPECT_GT(f.height, asked.height - kCellHeight);
        // Against the edges the target clings to; centred otherwise. A size
        // kept within a pixel of the one asked for counts as taken and is
        // not placed again, so a far edge may stay that pixel short.
        if (side == Side::center) {
            const Box centred = expectedFrame(Side::center, kVisible, f);
            EXPECT_EQ(f.x, centred.x);
            EXPECT_EQ(f.y, centred.y);
            continue;
        }
        if (side.anchorsRight()) {
            EXPECT_NEAR(f.right(), kVisible.right(), 1);
        } else {
            EXPECT_EQ(f.x, kVisible.x);
        }
        if (side.anchorsBottom()) {
            EXPECT_NEAR(f.bottom(), kVisible.bottom(), 1);
        } else {
            EXPECT_EQ(f.y, asked.y);
        }
    }
}

TEST_F(WindowMoverTest, FixedSizeWindowIsMovedOnly) {
    WindowSetup setup;
    setup.minSize = {{300, 200}};
    setup.maxSize = {{300, 200}};
    const xcb_window_t w = window(setup);
    settle();
    const AXElement e = AXElement::window(static_cast<std::int32_t>(::getpid()), w);
    EXPECT_EQ(accessibility->isAttributeSettable(e, ax::kSize).value, false);
    EXPECT_EQ(accessibility->isAttributeSettable(e, ax::kPosition).value, true);
    const Box before = frame(w);
    EXPECT_TRUE(snap(Side::bottomRight));
    const Box f = frame(w);
    EXPECT_EQ(f.width, before.width);
    EXPECT_EQ(f.height, before.height);
    EXPECT_EQ(f.right(), kVisible.right());
    EXPECT_EQ(f.bottom(), kVisible.bottom());
}

TEST_F(WindowMoverTest, WritesWithNoReadAfterThemStillReachTheWindow) {
    const xcb_window_t w = window();
    settle();
    const AXElement element = AXElement::window(::getpid(), w);
    // The visible frame, in the primary monitor's top-left space.
    ASSERT_EQ(accessibility->setAttributeValue(element, ax::kSize, Size{500, 400}),
              AXError::success);
    ASSERT_EQ(accessibility->setAttributeValue(element, ax::kPosition, Point{300, 200}),
              AXError::success);
    const Box expected{300, 200, 500, 400};
    EXPECT_TRUE(loop.runUntil([&] { return other.frame(w) == expected; }, 5s))
        << "frame " << frame(w).x << "," << frame(w).y << " " << frame(w).width << "x"
        << frame(w).height;
}

TEST_F(WindowMoverTest, MaximizedWindowIsRestoredAndSnapped) {
    for (const Side side : {Side::left, Side::maximize, Side::bottomRight}) {
        SCOPED_TRACE(side.name());
        const xcb_window_t w = window();
        ASSERT_TRUE(other.maximize(w));
        EXPECT_TRUE(snap(side));
        EXPECT_FALSE(other.hasState(w, "MAXIMIZED_VERT"));
        EXPECT_FALSE(other.hasState(w, "MAXIMIZED_HORZ"));
        const Box f = frame(w);
        EXPECT_EQ(f, expectedFrame(side, kVisible, f));
        other.destroy(w);
    }
}

TEST_F(WindowMoverTest, FullScreenAndMinimisedWindowsAreLeftAlone) {
    const struct {
        const char* name;
        bool (WindowClient::*apply)(xcb_window_t);
        std::string_view attribute;
    } cases[] = {
        {"full screen", &WindowClient::fullscreen, ax::kFullScreen},
        {"minimised", &WindowClient::iconify, ax::kMinimized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const xcb_window_t w = window();
        // Snapped once first: what is known of the window must follow the
        // change.
        EXPECT_TRUE(snap(Side::right));
        ASSERT_TRUE((other.*c.apply)(w));
        settle();
        const auto state =
            accessibility->copyAttributeValue(AXElement::window(::getpid(), w), c.attribute);
        ASSERT_EQ(state.error, AXError::success);
        EXPECT_EQ(std::get<bool>(*state.value), true);
        const Box before = frame(w);
        const auto statesBefore = other.states(w);
        EXPECT_FALSE(snap(Side::left));
        EXPECT_EQ(frame(w), before);
        EXPECT_EQ(other.states(w), statesBefore);
        other.destroy(w);
    }
}

TEST_F(WindowMoverTest, FocusedDialogLeavesTheMainWindowToBeSnapped) {
    const xcb_window_t main = window();
    WindowSetup dialogSetup;
    dialogSetup.geometry = {700, 500, 200, 100};
    dialogSetup.types = {"DIALOG"};
    dialogSetup.transientFor = main;
    const xcb_window_t dialog = window(dialogSetup);
    const Box dialogBefore = frame(dialog);
    EXPECT_TRUE(snap(Side::right));
    EXPECT_EQ(frame(main), expectedFrame(Side::right, kVisible, frame(main)));
    EXPECT_EQ(frame(dialog), dialogBefore);
}

TEST_F(WindowMoverTest, SubrolesFollowTypeAndTransience) {
    const xcb_window_t owner = window();
    const struct {
        const char* name;
        std::vector<std::string> types;
        bool transient;
        std::vector<std::string> states;
        std::string_view subrole;
    } cases[] = {
        {"no type", {}, false, {}, ax::kStandardWindowSubrole},
        {"normal", {"NORMAL"}, false, {}, ax::kStandardWindowSubrole},
        {"no type, transient", {}, true, {}, ax::kDialogSubrole},
        {"normal, transient", {"NORMAL"}, true, {}, ax::kDialogSubrole},
        {"dialog", {"DIALOG"}, false, {}, ax::kDialogSubrole},
        {"modal", {"NORMAL"}, false, {"MODAL"}, ax::kDialogSubrole},
        {"utility", {"UTILITY"}, false, {}, ax::kFloatingWindowSubrole},
        {"toolbar", {"TOOLBAR"}, false, {}, ax::kFloatingWindowSubrole},
        {"splash", {"SPLASH"}, false, {}, ax::kUnknownSubrole},
        {"unknown type first", {"NO_SUCH_TYPE", "UTILITY"}, false, {}, ax::kFloatingWindowSubrole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowSetup setup;
        setup.types = c.types;
        setup.states = c.states;
        setup.transientFor = c.transient ? owner : xcb_window_t{XCB_WINDOW_NONE};
        const xcb_window_t w = other.create(setup);
        ASSERT_NE(w, 0U);
        const auto r =
            accessibility->copyAttributeValue(AXElement::window(::getpid(), w), ax::kSubrole);
        ASSERT_EQ(r.error, AXError::success);
        EXPECT_EQ(std::get<std::string>(*r.value), c.subrole);
        other.destroy(w);
    }
}

TEST_F(WindowMoverTest, StaleActiveWindowIsPassedOver) {
    const xcb_window_t w = window();
    const xcb_window_t gone = window();
    other.destroy(gone);
    // openbox gives the focus back to the other window ...
    ASSERT_TRUE(other.waitUntil([&] { return other.activeWindow() == w; }));
    // ... and the property is made to name the destroyed one, as a window
    // manager leaves it that has not caught up (openbox itself does when no
    // other window takes the focus).
    other.setRootProperty("_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {gone});
    ASSERT_TRUE(other.syncWithWindowManager());
    ASSERT_EQ(other.activeWindow(), gone);
    settle();
    EXPECT_EQ(workspace->frontmostApplicationPid(), std::nullopt);
    const auto app = accessibility->createApplication(::getpid());
    EXPECT_NE(accessibility->copyAttributeValue(app, ax::kFocusedWindow).error, AXError::success);
    // The main window stands in.
    EXPECT_TRUE(snap(Side::topLeft));
    EXPECT_EQ(frame(w), expectedFrame(Side::topLeft, kVisible, frame(w)));
    settle();
    EXPECT_EQ(xErrors, 0);
}

TEST_F(WindowMoverTest, WindowDestroyedDuringASnapFailsQuietly) {
    // How many calls an undisturbed snap makes.
    int calls = 0;
    {
        const xcb_window_t w = window();
        auto counting = std::make_shared<InterruptedAccessibility>(accessibility, -1, [] {});
        Snapper s(counting, screens, workspace);
        settle();
        ASSERT_TRUE(s.snap(Side::right, ::getpid()));
        calls = counting->calls();
        other.destroy(w);
    }
    ASSERT_GT(calls, 5);
    // Then the window goes away after each of them up to the final frame
    // read, whose position and size come from one answer of the server.
    for (int after = 1; after < calls - 1; ++after) {
        SCOPED_TRACE("destroyed after call " + std::to_string(after));
        const xcb_window_t w = window();
        auto interrupted = std::make_shared<InterruptedAccessibility>(accessibility, after,
                                                                      [&] { other.destroy(w); });
        Snapper s(interrupted, screens, workspace);
        settle();
        EXPECT_FALSE(s.snap(Side::right, ::getpid()));
        settle();
    }
    EXPECT_EQ(xErrors, 0);
}

TEST_F(WindowMoverTest, ScreensAreTheMonitorLessTheStruts) {
    const auto list = screens->screens();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].frame, (Rect{0, 0, kScreenWidth, kScreenHeight}));
    EXPECT_EQ(list[0].visibleFrame, desktopRect(kVisible));

    // The older strut form reserves along a whole edge.
    WindowSetup bottom;
    bottom.geometry = {0, kScreenHeight - 20, kScreenWidth, 20};
    bottom.types = {"DOCK"};
    const xcb_window_t bar = other.create(bottom);
    ASSERT_NE(bar, 0U);
    const std::uint32_t strut[] = {0, 0, 0, 20};
    xcb_change_property(other.conn(), XCB_PROP_MODE_REPLACE, bar, other.atom("_NET_WM_STRUT"),
                        XCB_ATOM_CARDINAL, 32, 4, strut);
    other.sync();
    settle();
    EXPECT_EQ(screens->screens()[0].visibleFrame,
              desktopRect({kDockWidth, kPanelHeight, kVisible.width, kVisible.height - 20}));

    // A work area per monitor, where the window manager publishes one, wins.
    other.setRootProperty("_GTK_WORKAREAS_D0", XCB_ATOM_CARDINAL, {100, 40, 1700, 1000});
    settle();
    EXPECT_EQ(screens->screens()[0].visibleFrame, desktopRect({100, 40, 1700, 1000}));
}

// The root window's size in the connection's setup is the one it had when
// the program connected; RandR changes it while the program runs.
TEST_F(WindowMoverTest, StrutsFollowTheRootWindowWhenItIsResized) {
    WindowSetup dock;
    dock.geometry = {kScreenWidth - 100, kPanelHeight, 100, 400};
    dock.types = {"DOCK"};
    dock.strut = {{0, 100, 0, 0, 0, 0, 0, kScreenHeight - 1, 0, 0, 0, 0}};
    ASSERT_NE(other.create(dock), 0U);
    settle();
    ASSERT_EQ(screens->screens().front().visibleFrame.maxX(), kScreenWidth - 100);

    // Xvfb can only shrink; xrandr may report a failure to fit its output
    // even though the size changed, so the outcome is read from the server.
    (void)runProcess({"xrandr", "--fb", "1600x900"});
    ASSERT_TRUE(loop.runUntil(
        [&] {
            const auto list = screens->screens();
            return !list.empty() && list.front().frame.width == 1600;
        },
        5s));
    EXPECT_EQ(screens->screens().front().visibleFrame.maxX(), 1500);
}

TEST_F(WindowMoverTest, PointerIsInTheDesktopsSpace) {
    const struct {
        int x, y;
        Point expected;
    } cases[] = {
        {0, 0, {0, kScreenHeight - 1}},
        {kScreenWidth - 1, kScreenHeight - 1, {kScreenWidth - 1, 0}},
        {500, 300, {500, kScreenHeight - 301}},
    };
    for (const auto& c : cases) {
        other.warpPointer(c.x, c.y);
        const auto p = screens->mouseLocation();
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, c.expected);
        EXPECT_TRUE(screens->screens()[0].frame.contains(*p));
    }
}

// The window manager and then the server going away, in a session of the
// test's own.
TEST(WindowMoverSessionTest, TrustFollowsTheWindowManagerAndALostServerFailsQuietly) {
    std::string error;
    auto session = testing::XSession::start(&error);
    ASSERT_NE(session, nullptr) << error;
    testing::PollLoop loop;
    auto conn = testing::openOnLoop(loop, session->display().c_str(), &error);
    ASSERT_TRUE(conn) << error;
    bool lost = false;
    conn->setOnLost([&] { lost = true; });
    XDesktop desktop(*conn);
    const auto accessibility = std::make_shared<XAccessibility>(desktop);
    const auto screens = std::make_shared<XScreens>(desktop);
    const auto workspace = std::make_shared<XWorkspace>(desktop);
    Snapper snapper(accessibility, screens, workspace);
    WindowClient other(session->display().c_str());
    const xcb_window_t w = other.create({});
    ASSERT_NE(w, 0U);
    ASSERT_TRUE(other.activate(w));
    ASSERT_TRUE(
        loop.runUntil([&] { return workspace->frontmostApplicationPid() == ::getpid(); }, 5s));
    EXPECT_TRUE(snapper.trusted());
    EXPECT_TRUE(snapper.snap(Side::left, ::getpid()));

    // openbox leaves _NET_SUPPORTING_WM_CHECK on the root window behind.
    ASSERT_EQ(::kill(session->windowManagerPid(), SIGTERM), 0);
    EXPECT_TRUE(loop.runUntil([&] { return !snapper.trusted(); }, 5s));
    EXPECT_FALSE(snapper.snap(Side::left, ::getpid()));

    session->stopServer();
    ASSERT_TRUE(loop.runUntil([&] { return lost; }, 5s));
    EXPECT_FALSE(snapper.trusted());
    EXPECT_FALSE(snapper.snap(Side::left, ::getpid()));
    const AXElement e = AXElement::window(::getpid(), w);
    EXPECT_EQ(accessibility->copyAttributeValue(e, ax::kSize).error, AXError::cannotComplete);
    EXPECT_EQ(accessibility->setAttributeValue(e, ax::kSize, Size{100, 100}),
              AXError::cannotComplete);
    EXPECT_TRUE(screens->screens().empty());
    EXPECT_EQ(screens->mouseLocation(), std::nullopt);
    EXPECT_EQ(workspace->frontmostApplicationPid(), std::nullopt);
}

class TwoMonitorTest : public WindowMoverTest {
  protected:
    void SetUp() override {
        WindowMoverTest::SetUp();
        ASSERT_EQ(runProcess({"xrandr", "--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}),
                  0);
        ASSERT_EQ(runProcess({"xrandr", "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}),
                  0);
        // A dock along the bottom of the right monitor only.
        WindowSetup dock;
        dock.geometry = {960, kScreenHeight - kRightDockHeight, 960, kRightDockHeight};
        dock.types = {"DOCK"};
        dock.strut = {{0, 0, 0, kRightDockHeight, 0, 0, 0, 0, 0, 0, 960, kScreenWidth - 1}};
        ASSERT_NE(other.create(dock), 0U);
        settle();
    }

    static constexpr int kRightDockHeight = 40;
    // The visible frames: the left dock is on the left monitor only, the
    // bottom dock on the right one only, the top panel spans both.
    static constexpr Box kLeft{kDockWidth, kPanelHeight, 960 - kDockWidth,
                               kScreenHeight - kPanelHeight};
    static constexpr Box kRight{960, kPanelHeight, 960,
                                kScreenHeight - kPanelHeight - kRightDockHeight};
};

TEST_F(TwoMonitorTest, EachMonitorKeepsItsOwnStruts) {
    const auto list = screens->screens();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].frame, (Rect{0, 0, 960, kScreenHeight}));
    EXPECT_EQ(list[1].frame, (Rect{960, 0, 960, kScreenHeight}));
    EXPECT_EQ(list[0].visibleFrame, desktopRect(kLeft));
    EXPECT_EQ(list[1].visibleFrame, desktopRect(kRight));
}

TEST_F(TwoMonitorTest, TheWindowsCentreChoosesTheMonitor) {
    const Box left = kLeft;
    const Box right = kRight;
    const struct {
        const char* name;
        int centreX;   // where the window's centre is
        int pointerX;  // where the pointer is
        Side side;
        Box monitor;  // the visible frame it must land in
    } cases[] = {
        {"on the right, pointer on the left", 1300, 100, Side::left, right},
        {"on the left, pointer on the right", 400, 1500, Side::right, left},
        // The seam's column belongs to the right monitor.
        {"centre on the seam", 960, 100, Side::topLeft, right},
        {"centre just left of the seam", 959, 1500, Side::bottomRight, left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowSetup setup;
        setup.geometry = {c.centreX - 200, 300, 400, 300};
        const xcb_window_t w = window(setup);
        const int width = frame(w).width;
        ASSERT_EQ(width % 2, 0);
        ASSERT_TRUE(other.moveTo(w, c.centreX - width / 2, 300));
        other.warpPointer(c.pointerX, 500);
        const Box before = frame(w);
        EXPECT_TRUE(snap(c.side));
        EXPECT_EQ(frame(w), expectedFrame(c.side, c.monitor, before));
        other.destroy(w);
    }
}

// A window manager that restarts puts every window into a frame of its own
// making anew: what was watched of the old frames must not be relied on.
TEST_F(TwoMonitorTest, AWindowManagerRestartIsFollowed) {
    const xcb_window_t w = window();
    other.warpPointer(100, 500);
    ASSERT_TRUE(snap(Side::left));
    const auto parent = [&] {
        auto* r = xcb_query_tree_reply(other.conn(), xcb_query_tree(other.conn(), w), nullptr);
        xcb_window_t p = XCB_WINDOW_NONE;
        if (r != nullptr) {
            p = r->parent;
            std::free(r);
        }
        return p;
    };
    const xcb_window_t oldFrame = parent();
    ASSERT_EQ(runProcess({"openbox", "--restart"}), 0);
    ASSERT_TRUE(other.waitUntil([&] {
        const xcb_window_t p = parent();
        return p != oldFrame && p != other.root() && p != XCB_WINDOW_NONE;
    }));
    ASSERT_TRUE(other.syncWithWindowManager());
    settle();
    ASSERT_TRUE(snap(Side::left));  // read through the new frame

    ASSERT_TRUE(other.moveTo(w, 1200, 300));
    const Box before = frame(w);
    EXPECT_TRUE(snapper->snap(Side::left, static_cast<std::int32_t>(::getpid())));
    EXPECT_EQ(frame(w), expectedFrame(Side::left, kRight, before));
    settle();
    EXPECT_EQ(xErrors, 0);
}

// What is known of a window from one snap must not outlive a move by its
// application, whether the news of it has been routed or is still queued.
TEST_F(TwoMonitorTest, AWindowMovedSinceTheLastSnapIsReadAnew) {
    for (const bool routed : {true, false}) {
        SCOPED_TRACE(routed ? "the move routed first" : "the move still queued");
        const xcb_window_t w = window();
        other.warpPointer(100, 500);
        ASSERT_TRUE(snap(Side::left));
        ASSERT_EQ(frame(w).x, kLeft.x);
        settle();

        ASSERT_TRUE(other.moveTo(w, 1200, 300));
        const Box before = frame(w);
        if (routed) {
            settle();
        }
        EXPECT_TRUE(snapper->snap(Side::left, static_cast<std::int32_t>(::getpid())));
        EXPECT_EQ(frame(w), expectedFrame(Side::left, kRight, before));
        other.destroy(w);
        settle();
    }
}

}  // namespace
}  // namespace kadorina
