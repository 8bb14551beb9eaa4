// The KWin harness against real kwin_wayland: windows of both kinds are
// listed and read back, key presses through fake input reach the focused
// window, a script loaded over D-Bus acts on windows, and outputs are seen.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "kwin_session.h"

namespace kadorina::testing {
namespace {

using namespace std::chrono_literals;

// XKB key codes, as the test window reports them, are evdev codes + 8.
std::string keyLine(const char* kind, int evdev) {
    return std::string("key ") + kind + " " + std::to_string(evdev + 8);
}

class KWinSessionTest : public ::testing::Test {
  protected:
    void start(const KWinSession::Options& options = {}) {
        if (const auto why = KWinSession::unavailable()) {
            GTEST_SKIP() << *why;
        }
        std::string error;
        session_ = KWinSession::start(options, &error);
        ASSERT_NE(session_, nullptr) << error;
    }

    void TearDown() override {
        if (HasFailure() && session_) {
            std::cerr << session_->logs();
        }
    }

    // Opens a window and waits until KWin has made it the active one (a new
    // window is activated at KWin's default focus stealing prevention).
    KWinSession::OpenedWindow open(const KWinSession::TestWindow& options) {
        std::string error;
        auto opened = session_->openTestWindow(options, &error);
        EXPECT_TRUE(opened) << error;
        if (!opened) {
            return {};
        }
        const auto active = session_->waitUntil(
            [&](const KWinSnapshot& s) { return s.activeUuid == opened->window.uuid; }, 5s, &error);
        EXPECT_TRUE(active) << "never active: " << error;
        return std::move(*opened);
    }

    std::unique_ptr<KWinSession> session_;
};

// Per window kind: KWin lists the window at its requested size, with the PID
// that started it; getWindowInfo gives the same frame as the scripting API;
// a key pressed through fake input (a plain key, then one with a modifier)
// arrives at the window in order.
struct WindowKind {
    const char* name;
    bool x11;
};

void PrintTo(const WindowKind& kind, std::ostream* out) {
    *out << kind.name;
}

class KWinWindowKindTest : public KWinSessionTest,
                           public ::testing::WithParamInterface<WindowKind> {};

TEST_P(KWinWindowKindTest, FrameIsReadBackAndFakeKeysArrive) {
    start();
    ASSERT_FALSE(session_->x11Display().empty());
    KWinSession::TestWindow options;
    options.x11 = GetParam().x11;
    options.title = std::string("smoke-") + GetParam().name;
    auto opened = open(options);
    ASSERT_TRUE(opened.process);
    const KWinWindow& window = opened.window;
    EXPECT_EQ(window.pid, opened.process->pid());
    EXPECT_EQ(window.x11, GetParam().x11);
    EXPECT_EQ(window.caption, options.title);
    EXPECT_TRUE(window.normalWindow);
    // No decoration plugin is installed with kwin-wayland alone, so the
    // frame is the contents.
    EXPECT_EQ(window.frame.width, 640) << window.frame;
    EXPECT_EQ(window.frame.height, 480) << window.frame;

    std::string error;
    const auto frame = session_->windowFrame(window.uuid, &error);
    ASSERT_TRUE(frame) << error;
    EXPECT_EQ(*frame, window.frame);
    EXPECT_FALSE(session_->windowFrame("{00000000-0000-0000-0000-000000000000}"));

    ASSERT_TRUE(session_->pressKeys({{KEY_A}, {KEY_LEFTCTRL, KEY_C}}, &error)) << error;
    auto& out = *opened.process;
    for (const auto& line :
         {keyLine("press", KEY_A), keyLine("release", KEY_A), keyLine("press", KEY_LEFTCTRL),
          keyLine("press", KEY_C), keyLine("release", KEY_C), keyLine("release", KEY_LEFTCTRL)}) {
        const auto got =
            out.waitForLine([](const std::string& l) { return l.starts_with("key "); }, 3s);
        EXPECT_TRUE(got && got->starts_with(line + " "))
            << "expected " << line << ", got " << got.value_or("nothing");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KWinWindowKindTest,
                         ::testing::Values(WindowKind{"wayland", false}, WindowKind{"x11", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A script loaded over D-Bus runs inside KWin and acts on windows: it gives
// the active window a new frame, which both getWindowInfo and the window
// itself see; unloaded, its name is free again.
TEST_F(KWinSessionTest, LoadedScriptMovesTheActiveWindow) {
    start({.xwayland = false});
    auto opened = open({});
    ASSERT_TRUE(opened.process);
    const auto script = session_->directory() / "move.js";
    std::ofstream(script) << "workspace.activeClient.frameGeometry = "
                             "{x: 100, y: 50, width: 800, height: 600};\n";
    std::string error;
    ASSERT_TRUE(session_->loadScript(script, "kadorina-test-move", &error)) << error;
    EXPECT_TRUE(session_->isScriptLoaded("kadorina-test-move"));
    EXPECT_FALSE(session_->loadScript(script, "kadorina-test-move"));

    EXPECT_TRUE(opened.process->waitForLine("resized 800 600", 3s));
    const KWinRect moved{100, 50, 800, 600};
    const auto frame = session_->waitForFrame(opened.window.uuid, moved, 3s, &error);
    ASSERT_TRUE(frame) << error;
    EXPECT_EQ(*frame, moved);

    EXPECT_TRUE(session_->unloadScript("kadorina-test-move", &error)) << error;
    EXPECT_FALSE(session_->isScriptLoaded("kadorina-test-move"));
    EXPECT_FALSE(session_->unloadScript("kadorina-test-move"));
}

// A shortcut a script registers (KWin's own kglobalaccel) fires on a key
// combination pressed through fake input. Meta+Alt+Left would not do: it is
// KWin's own "Switch to Window to the Left" by default.
TEST_F(KWinSessionTest, ScriptShortcutFiresOnFakeKeys) {
    start({.xwayland = false});
    auto opened = open({});
    ASSERT_TRUE(opened.process);
    const auto script = session_->directory() / "shortcut.js";
    std::ofstream(script) << "registerShortcut('kadorina-test-half', 'Left half', "
                             "'Meta+Ctrl+Shift+F9', function () {\n"
                             "    workspace.activeClient.frameGeometry =\n"
                             "        {x: 0, y: 0, width: 960, height: 1080};\n"
                             "});\n";
    std::string error;
    ASSERT_TRUE(session_->loadScript(script, "kadorina-test-shortcut", &error)) << error;
    ASSERT_TRUE(session_->pressKey({KEY_LEFTMETA, KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_F9}, &error))
        << error;
    const KWinRect half{0, 0, 960, 1080};
    const auto frame = session_->waitForFrame(opened.window.uuid, half, 3s, &error);
    ASSERT_TRUE(frame) << error;
    EXPECT_EQ(*frame, half);
}

// With two outputs KWin shows two screens side by side; without Xwayland
// there is no DISPLAY to hand out.
TEST_F(KWinSessionTest, TwoOutputsAreTwoScreens) {
    start({.width = 1280, .height = 720, .outputCount = 2, .xwayland = false});
    EXPECT_TRUE(session_->x11Display().empty());
    EXPECT_FALSE(session_->environment().contains("DISPLAY"));
    std::string error;
    const auto now = session_->snapshot(&error);
    ASSERT_TRUE(now) << error;
    ASSERT_EQ(now->screens.size(), 2u);
    EXPECT_EQ(now->screens[0].geometry, (KWinRect{0, 0, 1280, 720}));
    EXPECT_EQ(now->screens[1].geometry, (KWinRect{1280, 0, 1280, 720}));
    // No panel: a maximised window gets all of its screen.
    EXPECT_EQ(now->screens[1].maximizeArea, now->screens[1].geometry);
}

// A test window asked to start maximised fills its screen's maximise area.
TEST_F(KWinSessionTest, TestWindowStartsMaximized) {
    start({.xwayland = false});
    auto opened = open({.maximized = true});
    ASSERT_TRUE(opened.process);
    std::string error;
    const auto now = session_->snapshot(&error);
    ASSERT_TRUE(now) << error;
    ASSERT_EQ(now->screens.size(), 1u);
    const auto frame =
        session_->waitForFrame(opened.window.uuid, now->screens[0].maximizeArea, 3s, &error);
    ASSERT_TRUE(frame) << error;
    EXPECT_EQ(*frame, now->screens[0].maximizeArea);
}

// A terminal that draws its own decorations and keeps to whole character
// cells is listed under the title its shell set.
TEST_F(KWinSessionTest, TerminalIsListedWithItsTitle) {
    start({.xwayland = false});
    std::string error;
    const auto terminal = session_->openTerminal("smoke-terminal", &error);
    ASSERT_TRUE(terminal) << error;
    EXPECT_EQ(terminal->window.caption, "smoke-terminal");
    EXPECT_FALSE(terminal->window.x11);
    EXPECT_GT(terminal->window.frame.width, 0);
}

}  // namespace
}  // namespace kadorina::testing
