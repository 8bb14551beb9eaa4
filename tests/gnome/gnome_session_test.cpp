// The GNOME Shell harness against real gnome-shell: the session comes up
// ready (extensions enabled, overview gone, the top bar out of the work
// area), windows of both kinds are listed and read back and move when asked,
// key presses through mutter's remote desktop reach the focused window, and
// monitors and extensions are seen as the shell has them.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "gnome_session.h"
#include "temp_dir.h"

namespace kadorina::testing {
namespace {

using namespace std::chrono_literals;

// XKB key codes, as the test window reports them, are evdev codes + 8.
std::string keyLine(const char* kind, int evdev) {
    return std::string("key ") + kind + " " + std::to_string(evdev + 8);
}

bool inside(const GnomeRect& inner, const GnomeRect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// A legacy-format extension of one line of code, in a directory of its own.
void writeExtension(const std::filesystem::path& dir, const std::string& uuid,
                    const std::string& enableBody) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "metadata.json")
        << R"({"uuid": ")" << uuid << R"(", "name": ")" << uuid
        << R"(", "description": "A test extension.", "shell-version": ["43", "44"]})";
    std::ofstream(dir / "extension.js") << "function init() {\n"
                                           "    return {enable() { "
                                        << enableBody << " }, disable() {}};\n}\n";
}

class GnomeSessionTest : public ::testing::Test {
  protected:
    void start(const GnomeShellSession::Options& options = {}) {
        if (const auto why = GnomeShellSession::unavailable()) {
            GTEST_SKIP() << *why;
        }
        std::string error;
        session_ = GnomeShellSession::start(options, &error);
        ASSERT_NE(session_, nullptr) << error;
    }

    void TearDown() override {
        if (HasFailure() && session_) {
            std::cerr << session_->logs();
        }
    }

    TempDir dir_;
    std::unique_ptr<GnomeShellSession> session_;
};

// Ready means ready: the extensions given are enabled, the overview the
// shell opens at start is hidden, no window is there yet, and the work area
// of the one monitor is the monitor less the top bar. An extension can be
// switched off and on again over org.gnome.Shell.Extensions. The shell
// survives all that and ends cleanly when stopped.
TEST_F(GnomeSessionTest, StartsReadyWithTheTopBarOutOfTheWorkArea) {
    writeExtension(dir_.path() / "sample", "sample@tests", "");
    start({.extensions = {dir_.path() / "sample"}});
    std::string error;
    const auto now = session_->snapshot(&error);
    ASSERT_TRUE(now) << error;
    EXPECT_FALSE(now->overview);
    EXPECT_TRUE(now->windows.empty());
    ASSERT_EQ(now->monitors.size(), 1u);
    EXPECT_EQ(now->primaryMonitor, 0);
    EXPECT_EQ(now->monitors[0].geometry, (GnomeRect{0, 0, 1920, 1080}));
    EXPECT_GT(now->topBar.height, 0);
    EXPECT_EQ(now->topBar, (GnomeRect{0, 0, 1920, now->topBar.height}));
    EXPECT_EQ(now->monitors[0].workArea,
              (GnomeRect{0, now->topBar.height, 1920, 1080 - now->topBar.height}));

    EXPECT_EQ(session_->extensionState("sample@tests"), GnomeExtensionState::Enabled);
    EXPECT_EQ(session_->extensionState("kadorina-probe@tests"), GnomeExtensionState::Enabled);
    EXPECT_FALSE(session_->extensionState("nobody@tests"));
    ASSERT_TRUE(session_->disableExtension("sample@tests", &error)) << error;
    EXPECT_EQ(session_->waitForExtensionState("sample@tests", GnomeExtensionState::Disabled, 3s),
              GnomeExtensionState::Disabled);
    ASSERT_TRUE(session_->enableExtension("sample@tests", &error)) << error;
    EXPECT_EQ(session_->waitForExtensionState("sample@tests", GnomeExtensionState::Enabled, 3s),
              GnomeExtensionState::Enabled);

    // Asked to stop, the shell ends as asked; the session is then of no more
    // use, but answers.
    const auto status = session_->stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(session_->snapshot());
    EXPECT_FALSE(session_->pressKey({KEY_A}));
    EXPECT_FALSE(session_->stop());
}

// An extension that fails in enable() fails the start at once, with what the
// shell says went wrong.
TEST_F(GnomeSessionTest, BrokenExtensionFailsTheStart) {
    if (const auto why = GnomeShellSession::unavailable()) {
        GTEST_SKIP() << *why;
    }
    writeExtension(dir_.path() / "broken", "broken@tests", "throw new Error('broken on purpose');");
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    const GnomeShellSession::Options options{.extensions = {dir_.path() / "broken"}};
    EXPECT_EQ(GnomeShellSession::start(options, &error), nullptr);
    EXPECT_NE(error.find("extension broken@tests failed to load"), std::string::npos) << error;
    EXPECT_NE(error.find("broken on purpose"), std::string::npos) << error;
    // Well within the start's own timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, options.timeout / 2);
}

// Per window kind: the shell lists the test window at its requested size
// (mutter decorates an X11 window, so its frame is taller), with the PID
// that started it, in the work area, focused; a key pressed through the
// remote desktop (a plain key, then one with a modifier) arrives at the
// window in order; a frame asked for is the frame the window gets.
struct WindowKind {
    const char* name;
    bool x11;
};

void PrintTo(const WindowKind& kind, std::ostream* out) {
    *out << kind.name;
}

class GnomeWindowKindTest : public GnomeSessionTest,
                            public ::testing::WithParamInterface<WindowKind> {};

TEST_P(GnomeWindowKindTest, FrameIsReadBackAndKeysArrive) {
    const bool x11 = GetParam().x11;
    start({.x11 = x11});
    EXPECT_EQ(session_->x11Display().empty(), !x11);
    std::string error;
    auto opened = session_->openTestWindow(
        {.x11 = x11, .title = std::string("smoke-") + GetParam().name}, &error);
    ASSERT_TRUE(opened) << error;
    const GnomeWindow& window = opened->window;
    EXPECT_EQ(window.pid, opened->process->pid());
    EXPECT_EQ(window.x11, x11);
    EXPECT_EQ(window.title, std::string("smoke-") + GetParam().name);
    EXPECT_TRUE(window.normal);
    EXPECT_EQ(window.frame.width, 640) << window.frame;
    if (x11) {
        EXPECT_GT(window.frame.height, 480) << window.frame;
    } else {
        EXPECT_EQ(window.frame.height, 480) << window.frame;
        EXPECT_EQ(window.buffer, window.frame);
    }
    const auto now = session_->waitUntil(
        [&](const GnomeSnapshot& s) {
            const auto* focused = s.focused();
            return focused != nullptr && focused->id == window.id;
        },
        3s, &error);
    ASSERT_TRUE(now) << "never focused: " << error;
    EXPECT_TRUE(inside(now->find(window.id)->frame, now->monitors[0].workArea))
        << now->find(window.id)->frame;

    const auto frame = session_->windowFrame(window.id, &error);
    ASSERT_TRUE(frame) << error;
    EXPECT_EQ(*frame, now->find(window.id)->frame);
    EXPECT_FALSE(session_->windowFrame(window.id + 1000));

    ASSERT_TRUE(session_->pressKeys({{KEY_A}, {KEY_LEFTCTRL, KEY_C}}, &error)) << error;
    auto& out = *opened->process;
    for (const auto& line :
         {keyLine("press", KEY_A), keyLine("release", KEY_A), keyLine("press", KEY_LEFTCTRL),
          keyLine("press", KEY_C), keyLine("release", KEY_C), keyLine("release", KEY_LEFTCTRL)}) {
        const auto got =
            out.waitForLine([](const std::string& l) { return l.starts_with("key "); }, 3s);
        EXPECT_TRUE(got && got->starts_with(line + " "))
            << "expected " << line << ", got " << got.value_or("nothing");
    }

    const GnomeRect moved{100, 200, 800, 600};
    ASSERT_TRUE(session_->moveResize(window.id, moved, &error)) << error;
    const auto after = session_->waitForFrame(window.id, moved, 3s, &error);
    ASSERT_TRUE(after) << error;
    EXPECT_EQ(*after, moved);
    EXPECT_FALSE(session_->moveResize(window.id + 1000, moved));
}

INSTANTIATE_TEST_SUITE_P(Kinds, GnomeWindowKindTest,
                         ::testing::Values(WindowKind{"wayland", false}, WindowKind{"x11", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two monitors of different sizes side by side: only the primary one has the
// top bar. A terminal that draws its own decorations is listed under the
// title its shell set, its buffer 32 pixels of shadow larger than its frame
// on every side, and moves to the other monitor when asked.
TEST_F(GnomeSessionTest, TerminalMovesToTheSecondMonitor) {
    start({.moreMonitors = {{1280, 720}}});
    std::string error;
    const auto now = session_->snapshot(&error);
    ASSERT_TRUE(now) << error;
    ASSERT_EQ(now->monitors.size(), 2u);
    EXPECT_EQ(now->monitors[1].geometry, (GnomeRect{1920, 0, 1280, 720}));
    EXPECT_EQ(now->monitors[1].workArea, now->monitors[1].geometry);

    const auto terminal = session_->openTerminal("smoke-terminal", &error);
    ASSERT_TRUE(terminal) << error;
    const GnomeWindow& window = terminal->window;
    EXPECT_FALSE(window.x11);
    EXPECT_EQ(window.monitor, 0);
    EXPECT_EQ(window.buffer, (GnomeRect{window.frame.x - 32, window.frame.y - 32,
                                        window.frame.width + 64, window.frame.height + 64}));

    ASSERT_TRUE(session_->moveToMonitor(window.id, 1, &error)) << error;
    const auto moved = session_->waitUntil(
        [&](const GnomeSnapshot& s) {
            const auto* w = s.find(window.id);
            return w != nullptr && w->monitor == 1;
        },
        3s, &error);
    ASSERT_TRUE(moved) << error;
    EXPECT_TRUE(inside(moved->find(window.id)->frame, moved->monitors[1].workArea))
        << moved->find(window.id)->frame;
    EXPECT_FALSE(session_->moveToMonitor(window.id, 2));
}

}  // namespace
}  // namespace kadorina::testing
