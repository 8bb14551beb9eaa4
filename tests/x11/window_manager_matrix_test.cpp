// The nine targets under each common X11 window manager, each in a private
// session of its own: a window of exact sizes, a terminal with size steps
// and a GTK 3 window with client-side decorations, beside a panel of ours
// that reserves a strut and whatever panel the window manager shows itself.
// Where a window should land is worked out from what the server shows (the
// panels' frames) and the targets' rules (expected_frame.h), never from the
// program's own reading of struts, work areas and frame extents.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_frame.h"
#include "fake_user_defaults.h"
#include "keys/hot_keys.h"
#include "keys/modifiers.h"
#include "keys/shortcuts.h"
#include "placement/side.h"
#include "placement/snapper.h"
#include "poll_loop.h"
#include "window_client.h"
#include "x_accessibility.h"
#include "x_connection.h"
#include "x_desktop.h"
#include "x_hot_key_service.h"
#include "x_keymap.h"
#include "x_loop.h"
#include "x_screens.h"
#include "x_session.h"
#include "x_workspace.h"
#include "xtest_key_poster.h"

namespace kadorina {
namespace {

using testing::Box;
using testing::ChildProcess;
using testing::expectedFrame;
using testing::WindowClient;
using testing::XcbReply;
using testing::XSession;
using Manager = XSession::WindowManager;
using namespace std::chrono_literals;

// XSession's default screen, and the panel the test puts across its top.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kPanelHeight = 31;
// Taller than any panel, shorter than any window the test snaps.
constexpr int kPanelLimit = 100;

// ICCCM 4.1.2.3 WM_SIZE_HINTS flags.
constexpr std::uint32_t kUSPosition = 1U << 0;
constexpr std::uint32_t kUSSize = 1U << 1;
constexpr std::uint32_t kPResizeInc = 1U << 6;
constexpr std::uint32_t kPBaseSize = 1U << 8;

struct Case {
    const char* name;
    Manager manager;
    const char* program;
    // Shows a panel of its own along the bottom edge.
    bool ownPanel;
};

const Case kCases[] = {
    {"openbox", Manager::openbox, "openbox", false},
    {"xfwm4", Manager::xfwm4, "xfwm4", false},
    {"marco", Manager::marco, "marco", false},
    {"metacity", Manager::metacity, "metacity", false},
    {"mutter", Manager::mutter, "mutter", false},
    {"kwin", Manager::kwin, "kwin_x11", false},
    {"fluxbox", Manager::fluxbox, "fluxbox", true},
    {"icewm", Manager::icewm, "icewm", true},
    {"i3", Manager::i3, "i3", true},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

bool installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

Rect desktopRect(const Box& b) {
    return {static_cast<double>(b.x), static_cast<double>(kScreenHeight - b.bottom()),
            static_cast<double>(b.width), static_cast<double>(b.height)};
}

std::string text(const Box& b) {
    std::ostringstream out;
    out << b;
    return out.str();
}

// The screen less the panels, as the server shows them: a mapped child of
// the root as wide as the screen and no taller than a panel, along the top
// or the bottom edge, is one (ours, or the window manager's own: fluxbox's
// toolbar, icewm's taskbar, i3bar, or the frames they sit in).
Box freeArea(WindowClient& c) {
    int top = 0;
    int bottom = kScreenHeight;
    const XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c.conn(), xcb_query_tree(c.conn(), c.root()), nullptr));
    if (!tree) {
        return {};
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const XcbReply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
            c.conn(), xcb_get_window_attributes(c.conn(), children[i]), nullptr));
        const XcbReply<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(c.conn(), xcb_get_geometry(c.conn(), children[i]), nullptr));
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE) {
            continue;
        }
        const Box outer{g->x, g->y, g->width + 2 * g->border_width,
                        g->height + 2 * g->border_width};
        if (outer.x > 0 || outer.right() < kScreenWidth || outer.height >= kPanelLimit) {
            continue;
        }
        if (outer.y <= 0) {
            top = std::max(top, outer.bottom());
        } else if (outer.bottom() >= kScreenHeight) {
            bottom = std::min(bottom, outer.y);
        }
    }
    return {0, top, kScreenWidth, bottom - top};
}

// A panel across the top edge that reserves its height, in both strut forms
// (fluxbox reads only the older one). Not every window manager lists docks
// among its clients (i3 does not): it is ready once it is shown. The strut
// comes once it stands where it asked to: fluxbox keeps a new window out of
// the strut that window reserves itself.
bool addPanel(WindowClient& c) {
    const xcb_window_t w = xcb_generate_id(c.conn());
    xcb_create_window(c.conn(), XCB_COPY_FROM_PARENT, w, c.root(), 0, 0, kScreenWidth, kPanelHeight,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::uint32_t dock = c.atom("_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(c.conn(), XCB_PROP_MODE_REPLACE, w, c.atom("_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &dock);
    // Where it stands is the user's word, which no window manager places anew.
    std::uint32_t hints[18] = {kUSPosition | kUSSize, 0, 0, kScreenWidth, kPanelHeight};
    xcb_change_property(c.conn(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(c.conn(), w);
    if (!c.waitUntil([&] { return freeArea(c).y == kPanelHeight; })) {
        return false;
    }
    const std::uint32_t partial[12] = {0, 0, kPanelHeight,     0, 0, 0, 0,
                                       0, 0, kScreenWidth - 1, 0, 0};
    xcb_change_property(c.conn(), XCB_PROP_MODE_REPLACE, w, c.atom("_NET_WM_STRUT_PARTIAL"),
                        XCB_ATOM_CARDINAL, 32, 12, partial);
    xcb_change_property(c.conn(), XCB_PROP_MODE_REPLACE, w, c.atom("_NET_WM_STRUT"),
                        XCB_ATOM_CARDINAL, 32, 4, partial);
    return c.syncWithWindowManager() && freeArea(c).y == kPanelHeight;
}

// The client window of a program, by its WM_CLASS instance name, once the
// window manager manages it. (Not every window manager that publishes frame
// extents does so for a window it does not decorate: marco does not.)
xcb_window_t clientOf(WindowClient& c, std::string_view instance) {
    xcb_window_t found = XCB_WINDOW_NONE;
    c.waitUntil(
        [&] {
            for (const xcb_window_t w : c.property32(c.root(), c.atom("_NET_CLIENT_LIST"))) {
                const XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
                    c.conn(),
                    xcb_get_property(c.conn(), 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                    nullptr));
                if (!r) {
                    continue;
                }
                const std::string_view cls(
                    static_cast<const char*>(xcb_get_property_value(r.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
                if (cls.substr(0, cls.find('\0')) == instance) {
                    found = w;
                    return true;
                }
            }
            return false;
        },
        10s);
    if (found != XCB_WINDOW_NONE && !c.syncWithWindowManager()) {
        return XCB_WINDOW_NONE;
    }
    return found;
}

// A window to snap, and how it takes a size.
struct Subject {
    std::string name;
    xcb_window_t window = XCB_WINDOW_NONE;
    pid_t pid = 0;
    // Takes sizes in whole steps from a base (a terminal's character cells).
    bool steps = false;
    int baseWidth = 0, baseHeight = 0, stepWidth = 1, stepHeight = 1;
};

// A private session under one window manager; the backends on a
// connection to it, run by a poll loop as the application runs them, with a
// Snapper over them; and another client for the test's own windows.
class ManagerSession : public ::testing::Test {
  protected:
    // Skips the test where the window manager is not installed.
    void start(const Case& c) {
        if (!installed(c.program)) {
            GTEST_SKIP() << c.program << " is not installed";
        }
        std::string error;
        XSession::Options options;
        options.windowManager = c.manager;
        session = XSession::start(options, &error);
        ASSERT_TRUE(session) << error;
        // The programs the test starts join the session.
        ::setenv("DISPLAY", session->display().c_str(), 1);
        for (const auto& [name, value] : session->clientEnvironment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        conn = testing::openOnLoop(loop, session->display().c_str(), &error);
        ASSERT_TRUE(conn) << error;
        errorSub = conn->subscribe(0, [](const xcb_generic_event_t& e) {
            const auto& err = reinterpret_cast<const xcb_generic_error_t&>(e);
            ADD_FAILURE() << "X error " << int(err.error_code) << " of request "
                          << int(err.major_code);
        });
        desktop = std::make_unique<XDesktop>(*conn);
        accessibility = std::make_shared<XAccessibility>(*desktop);
        screens = std::make_shared<XScreens>(*desktop);
        workspace = std::make_shared<XWorkspace>(*desktop);
        snapper = std::make_unique<Snapper>(accessibility, screens, workspace);
        other = std::make_unique<WindowClient>(session->display().c_str());
        ASSERT_TRUE(other->ok());
        // i3 starts i3bar as a program of its own, which may come later.
        if (c.ownPanel) {
            ASSERT_TRUE(
                other->waitUntil([&] { return freeArea(*other).bottom() < kScreenHeight; }, 10s))
                << "no panel of " << c.name << "'s own";
        }
    }

    void settle() {
        conn->reply(xcb_get_input_focus(conn->raw()), xcb_get_input_focus_reply);
        loop.runOnce();
        loop.runOnce();
    }

    // The frame the user sees: the client window with the decorations the
    // window manager says it adds (its frame window may be larger, with
    // borders for resizing that are not drawn: marco, metacity, mutter), or
    // its frame window where it says nothing (i3); less the shadows a
    // client-side decorated window draws around itself.
    Box visible(xcb_window_t w) {
        Box f = other->frame(w).value_or(Box{});
        const auto client = other->geometry(w);
        if (const auto e = other->frameExtents(w); e && client) {
            f = {client->x - e->left, client->y - e->top, client->width + e->left + e->right,
                 client->height + e->top + e->bottom};
        }
        const auto gtk = other->property32(w, other->atom("_GTK_FRAME_EXTENTS"));
        if (gtk.size() == 4) {
            const auto at = [&](int i) {
                return static_cast<int>(gtk[static_cast<std::size_t>(i)]);
            };
            f = {f.x + at(0), f.y + at(2), f.width - at(0) - at(1), f.height - at(2) - at(3)};
        }
        return f;
    }

    std::unique_ptr<XSession> session;
    testing::PollLoop loop;
    std::unique_ptr<XConnection> conn;
    Subscription errorSub;
    std::unique_ptr<XDesktop> desktop;
    std::shared_ptr<XAccessibility> accessibility;
    std::shared_ptr<XScreens> screens;
    std::shared_ptr<XWorkspace> workspace;
    std::unique_ptr<Snapper> snapper;
    std::unique_ptr<WindowClient> other;
};

class WindowManagerMatrixTest : public ManagerSession, public ::testing::WithParamInterface<Case> {
  protected:
    void SetUp() override {
        const Case& c = GetParam();
        start(c);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(addPanel(*other)) << "the panel was not shown";
        area = freeArea(*other);
    }

    // Snaps `s` to each target; the number of targets it landed on exactly
    // (a terminal: as near as its steps allow).
    int snapEveryTarget(const Subject& s) {
        int exact = 0;
        EXPECT_TRUE(other->activate(s.window)) << s.name;
        for (const Side side :
             {Side::center, Side::left, Side::top, Side::right, Side::maximize, Side::topLeft,
              Side::topRight, Side::bottomLeft, Side::bottomRight}) {
            SCOPED_TRACE(s.name + ", " + std::string(side.name()));
            settle();
            const Box before = visible(s.window);
            const Box asked = expectedFrame(side, area, before);
            const bool snapped = snapper->snap(side, s.pid);
            const Box after = visible(s.window);
            EXPECT_TRUE(snapped);
            // A window manager may leave the steps to the terminal.
            const bool ok = after == asked || (s.steps && withinSteps(s, side, asked, after));
            EXPECT_TRUE(ok) << "asked " << asked << ", got " << after;
            exact += snapped && ok ? 1 : 0;
        }
        return exact;
    }

    // As large as fits in what was asked for, in whole steps, against the
    // edges the target clings to or centred. A size within a pixel of the
    // one asked for counts as taken and is not placed again, so a far edge
    // may stay that pixel short.
    bool withinSteps(const Subject& s, Side side, const Box& asked, const Box& after) {
        const auto client = other->geometry(s.window);
        if (!client) {
            return false;
        }
        const bool whole = (client->width - s.baseWidth) % s.stepWidth == 0 &&
                           (client->height - s.baseHeight) % s.stepHeight == 0;
        const bool fits = after.width <= asked.width && after.width > asked.width - s.stepWidth &&
                          after.height <= asked.height &&
                          after.height > asked.height - s.stepHeight;
        bool placed = false;
        if (side == Side::center) {
            const Box centred = expectedFrame(Side::center, area, after);
            placed = after.x == centred.x && after.y == centred.y;
        } else {
            const bool x = side.anchorsRight() ? std::abs(after.right() - area.right()) <= 1
                                               : after.x == area.x;
            const bool y = side.anchorsBottom() ? std::abs(after.bottom() - area.bottom()) <= 1
                                                : after.y == asked.y;
            placed = x && y;
        }
        return whole && fits && placed;
    }

    // A subject from the WM_NORMAL_HINTS of its window.
    Subject subject(std::string name, xcb_window_t window, pid_t pid) {
        Subject s{std::move(name), window, pid};
        const auto hints = other->property32(window, XCB_ATOM_WM_NORMAL_HINTS);
        if (hints.size() >= 17 && (hints[0] & kPResizeInc) != 0 && hints[9] > 1 && hints[10] > 1) {
            s.steps = true;
            s.stepWidth = static_cast<int>(hints[9]);
            s.stepHeight = static_cast<int>(hints[10]);
            if ((hints[0] & kPBaseSize) != 0) {
                s.baseWidth = static_cast<int>(hints[15]);
                s.baseHeight = static_cast<int>(hints[16]);
            }
        }
        return s;
    }

    Box area;
};

TEST_P(WindowManagerMatrixTest, EveryTargetLandsWhereItBelongs) {
    const Case& c = GetParam();
    // Window managers take a new strut into their work areas when they get
    // round to it (mutter when idle).
    const auto seen = [&] {
        const auto list = screens->screens();
        return list.size() == 1 && list[0].visibleFrame == desktopRect(area);
    };
    ASSERT_TRUE(loop.runUntil(seen, 5s)) << "the panels leave " << area;

    std::vector<std::string> cells;
    // A window of exact sizes, of this process.
    const xcb_window_t own = other->create({});
    ASSERT_NE(own, 0U) << "the window manager did not manage the window";
    cells.push_back("window " +
                    std::to_string(snapEveryTarget(subject("window", own, ::getpid()))) + "/9");

    ChildProcess xterm({"xterm", "-geometry", "80x24+300+200"});
    const xcb_window_t terminal = clientOf(*other, "xterm");
    ASSERT_NE(terminal, 0U) << "no xterm window";
    cells.push_back(
        "xterm " + std::to_string(snapEveryTarget(subject("xterm", terminal, xterm.pid()))) + "/9");

    if (installed("gtk3-demo")) {
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ChildProcess demo({"gtk3-demo"});
        const xcb_window_t gtk = clientOf(*other, "gtk3-demo");
        ASSERT_NE(gtk, 0U) << "no gtk3-demo window";
        cells.push_back("gtk3-demo " +
                        std::to_string(snapEveryTarget(subject("gtk3-demo", gtk, demo.pid()))) +
                        "/9");
    } else {
        cells.push_back("gtk3-demo not installed");
    }
    std::string line = std::string("[ matrix ] ") + c.name + " (free area " + text(area) + "):";
    for (const auto& cell : cells) {
        line += " " + cell;
    }
    std::cout << line << std::endl;
}

// The program's nine default shortcuts under the window manager's own key
// bindings: each is either reported taken or arrives when pressed, never
// swallowed silently (mutter and metacity grab through XI2, icewm grabs the
// bare Super keys, kwin's keys are kglobalaccel's).
class ShortcutsUnderWindowManager : public ManagerSession,
                                    public ::testing::WithParamInterface<Case> {};

TEST_P(ShortcutsUnderWindowManager, EachIsTakenOrArrives) {
    const Case& c = GetParam();
    start(c);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const auto keymap = XKeymap::create(*conn, {});
    ASSERT_TRUE(keymap);
    XHotKeyService service(*conn, *keymap);
    XTestKeyPoster poster(*conn, *keymap);
    ASSERT_TRUE(poster.available());
    Shortcuts shortcuts{std::make_shared<testing::FakeUserDefaults>()};
    HotKeys hotKeys(service, loop, shortcuts);
    std::vector<Side> pressed;
    hotKeys.setOnPress([&](Side side) { pressed.push_back(side); });
    hotKeys.apply();

    std::string taken;
    for (const Side side : Shortcuts::sides()) {
        if (hotKeys.failed().count(side) != 0) {
            taken += " " + std::string(side.name());
            continue;
        }
        SCOPED_TRACE(side.name());
        const KeyCombo key = def(side);
        std::uint64_t flags = 0;
        for (const auto& [carbonBit, flag] : {std::pair{carbon::controlKey, event_flags::control},
                                              std::pair{carbon::optionKey, event_flags::option},
                                              std::pair{carbon::shiftKey, event_flags::shift},
                                              std::pair{carbon::cmdKey, event_flags::command}}) {
            flags |= (key.mods & carbonBit) != 0 ? flag : 0;
        }
        const auto before = pressed.size();
        ASSERT_TRUE(poster.press(key.code, flags));
        EXPECT_TRUE(loop.runUntil([&] { return pressed.size() > before; }, 3s))
            << "registered, yet the press went elsewhere";
    }
    std::cout << "[ shortcuts ] " << c.name << ": taken" << (taken.empty() ? " none" : taken)
              << std::endl;
}

// i3 keeps a tiled window where its layout puts it, whatever it is asked:
// a snap of it fails as one of a window that did not move, within the
// bounded waits for the window manager, and leaves it where it was.
class TiledWindowTest : public ManagerSession {};

TEST_F(TiledWindowTest, AWindowTheWindowManagerKeepsInPlaceFailsWithoutHanging) {
    if (!installed("i3-msg")) {
        GTEST_SKIP() << "i3-msg is not installed";
    }
    start({"i3", Manager::i3, "i3", true});
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const xcb_window_t w = other->create({});
    ASSERT_NE(w, 0U);
    ASSERT_TRUE(other->activate(w));
    const Box floating = visible(w);
    ASSERT_EQ(
        testing::runProcess({"i3-msg", "-q", "[id=" + std::to_string(w) + "] floating disable"}),
        0);
    ASSERT_TRUE(other->waitUntil([&] { return visible(w) != floating; })) << "not tiled";
    ASSERT_TRUE(other->syncWithWindowManager());
    settle();
    const Box tiled = visible(w);
    for (const Side side : {Side::left, Side::bottomRight}) {
        SCOPED_TRACE(side.name());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(snapper->snap(side, ::getpid()));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_TRUE(other->syncWithWindowManager());
        EXPECT_EQ(visible(w), tiled);
        settle();
    }
    const AXElement e = AXElement::window(::getpid(), w);
    EXPECT_EQ(accessibility->isAttributeSettable(e, ax::kSize).value, false);
    EXPECT_EQ(accessibility->isAttributeSettable(e, ax::kPosition).value, false);
    // Requests sent all the same are ignored: the read after them waits for
    // the window manager no longer than its bound, and finds the window
    // where it was.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(accessibility->setAttributeValue(e, ax::kSize, Size{500, 400}), AXError::success);
    EXPECT_EQ(accessibility->setAttributeValue(e, ax::kPosition, Point{300, 200}),
              AXError::success);
    const auto size = accessibility->copyAttributeValue(e, ax::kSize);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_EQ(size.error, AXError::success);
    EXPECT_EQ(std::get<Size>(*size.value),
              (Size{static_cast<double>(tiled.width), static_cast<double>(tiled.height)}));
    EXPECT_EQ(visible(w), tiled);
}

// Each case named after its window manager.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, WindowManagerMatrixTest, ::testing::ValuesIn(kCases),
                         caseName);
INSTANTIATE_TEST_SUITE_P(WindowManagers, ShortcutsUnderWindowManager, ::testing::ValuesIn(kCases),
                         caseName);

}  // namespace
}  // namespace kadorina
