// How the program's windows and menu behave on an X11 desktop, seen from
// outside: the built executable in a private session, its settings window
// read back from the X server (what the window manager allows, the icon,
// the title), real key presses and clicks through XTEST, and what happens
// when the settings window is closed on a desktop without a tray.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_icon.h"
#include "app_in_session.h"
#include "keys/modifiers.h"

extern char** environ;

namespace kadorina {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using testing::eventually;
using testing::executable;
using testing::XcbReply;
using testing::XSession;

const KeyCombo kEscape{53, 0, "⎋"};
const KeyCombo kReturn{36, 0, "↩"};
const KeyCombo kCtrlW{13, carbon::controlKey, "W"};
const KeyCombo kSuperComma{43, carbon::cmdKey, ","};
const KeyCombo kSuperQ{12, carbon::cmdKey, "Q"};

constexpr std::uint32_t kMwmFuncMinimize = 1U << 3;
constexpr std::uint32_t kMwmFuncMaximize = 1U << 4;
constexpr std::uint32_t kMwmDecorMinimize = 1U << 5;
constexpr std::uint32_t kMwmDecorMaximize = 1U << 6;

bool exitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class WindowManners : public testing::AppInSession {
  protected:
    void startSession(bool tray, XSession::WindowManager wm = XSession::WindowManager::openbox) {
        XSession::Options options;
        options.tray = tray;
        options.windowManager = wm;
        AppInSession::startSession(options);
    }

    // The program with the session's environment (its bus, where it has one).
    void startApp() { AppInSession::startApp(session_->clientEnvironment()); }

    // A top-level window of the program titled `title`, or none.
    xcb_window_t windowTitled(const std::string& title) {
        if (!app_) {
            return XCB_WINDOW_NONE;
        }
        for (const auto w : probe_->clientsOf(app_->pid())) {
            if (probe_->title(w) == title) {
                return w;
            }
        }
        return XCB_WINDOW_NONE;
    }
    xcb_window_t settingsWindow() { return windowTitled("設定"); }
    // An alert of the program: a message box titled with its name.
    xcb_window_t alert() { return windowTitled("カドリナ"); }

    // Waits until the window titled `title` is there and active.
    xcb_window_t waitActive(const std::string& title) {
        xcb_window_t found = XCB_WINDOW_NONE;
        const bool active = eventually([&] {
            found = windowTitled(title);
            return found != XCB_WINDOW_NONE && probe_->activeWindow() == found;
        });
        return active ? found : xcb_window_t{XCB_WINDOW_NONE};
    }

    // A launch while the program runs: hands over and ends at once.
    void launchAgain() {
        std::string error;
        auto later = AppProcess::start(
            {executable("KADORINA", KADORINA_EXECUTABLE)},
            {session_->display(), home_.path(), session_->clientEnvironment()}, &error);
        ASSERT_TRUE(later) << error;
        EXPECT_TRUE(exitedWith(later->wait(10s), 0)) << later->errors();
    }

    std::set<std::string> atomNames(const std::vector<std::uint32_t>& atoms) {
        std::set<std::string> names;
        for (const std::uint32_t a : atoms) {
            XcbReply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(
                probe_->conn(), xcb_get_atom_name(probe_->conn(), a), nullptr));
            if (r) {
                names.emplace(xcb_get_atom_name_name(r.get()),
                              static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
            }
        }
        return names;
    }

    // The image of one size in _NET_WM_ICON (width, height, then ARGB
    // pixels, for each size), as a QImage; null when that size is missing.
    QImage iconOfSize(xcb_window_t window, int size) {
        const auto data =
            probe_->property32(window, probe_->atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 1 << 20);
        std::size_t i = 0;
        while (i + 2 <= data.size()) {
            const std::size_t w = data[i];
            const std::size_t h = data[i + 1];
            i += 2;
            if (w * h > data.size() - i) {
                break;
            }
            if (static_cast<int>(w) == size && static_cast<int>(h) == size) {
                QImage image(size, size, QImage::Format_ARGB32);
                for (int y = 0; y < size; ++y) {
                    for (int x = 0; x < size; ++x) {
                        image.setPixel(x, y, data[i + static_cast<std::size_t>(y * size + x)]);
                    }
                }
                return image;
            }
            i += w * h;
        }
        return {};
    }

    // A mouse click (button 3, the context menu's) at the middle of
    // `window`, through XTEST.
    void clickOn(xcb_window_t window) {
        xcb_connection_t* c = probe_->conn();
        XcbReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, probe_->root(), 0, 0), nullptr));
        const auto size = probe_->geometry(window);
        ASSERT_TRUE(at && size);
        const auto x = static_cast<std::int16_t>(at->dst_x + size->width / 2);
        const auto y = static_cast<std::int16_t>(at->dst_y + size->height / 2);
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, probe_->root(), x, y, 0);
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, 3, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 3, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
        xcb_flush(c);
    }

    // A viewable override-redirect window of the program on the root: its
    // open menu.
    bool menuOpen() {
        xcb_connection_t* c = probe_->conn();
        for (const auto w : probe_->windowsOf(app_->pid(), probe_->root(), true)) {
            XcbReply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
            XcbReply<xcb_query_tree_reply_t> up(
                xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
            if (a && a->override_redirect && up && up->parent == probe_->root()) {
                return true;
            }
        }
        return false;
    }

    void openMenu() {
        xcb_window_t icon = XCB_WINDOW_NONE;
        ASSERT_TRUE(eventually([&] {
            icon = probe_->trayIconOf(app_->pid());
            return icon != XCB_WINDOW_NONE;
        })) << "no tray icon"
            << report();
        clickOn(icon);
        ASSERT_TRUE(eventually([&] { return menuOpen(); }, 5s)) << "no menu" << report();
    }

    void endsWith(int code) {
        const auto status = app_->wait(10s);
        EXPECT_TRUE(exitedWith(status, code))
            << (status ? "status " + std::to_string(*status) : "still running") << report();
    }
};

// What the window manager offers for the settings window, among the actions
// that change a window's shape or state. The window asks for move and close
// only (Motif hints without minimise and maximise, and a fixed size); a
// window manager that honours that offers exactly those. Openbox adds
// minimise and full screen to every normal window whatever it asks (its
// client.c: Motif hints "dont kill any buttons"), and leaves out only what
// the fixed size rules out.
struct MannersCase {
    const char* name;
    XSession::WindowManager wm;
    std::set<std::string> offered;
};

void PrintTo(const MannersCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsWindowUnder : public WindowManners,
                            public ::testing::WithParamInterface<MannersCase> {};

TEST_P(SettingsWindowUnder, OffersOnlyMoveAndCloseAndCarriesTheProgramsIconAndTitle) {
    const MannersCase& c = GetParam();
    startSession(false, c.wm);
    startApp();  // without a tray the settings window opens at launch
    xcb_window_t w = XCB_WINDOW_NONE;
    ASSERT_TRUE(eventually([&] {
        w = settingsWindow();
        return w != XCB_WINDOW_NONE &&
               !probe_->property32(w, probe_->atom("_NET_WM_ALLOWED_ACTIONS"), XCB_ATOM_ATOM)
                    .empty();
    })) << report();

    const std::set<std::string> shaping = {
        "_NET_WM_ACTION_MOVE",          "_NET_WM_ACTION_RESIZE",        "_NET_WM_ACTION_MINIMIZE",
        "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_FULLSCREEN",
        "_NET_WM_ACTION_CLOSE"};
    std::set<std::string> offered;
    for (const auto& name :
         atomNames(probe_->property32(w, probe_->atom("_NET_WM_ALLOWED_ACTIONS"), XCB_ATOM_ATOM))) {
        if (shaping.contains(name)) {
            offered.insert(name);
        }
    }
    EXPECT_EQ(offered, c.offered);

    // What the window asks for itself.
    const auto motif =
        probe_->property32(w, probe_->atom("_MOTIF_WM_HINTS"), probe_->atom("_MOTIF_WM_HINTS"), 5);
    ASSERT_GE(motif.size(), 3u);
    EXPECT_EQ(motif[0] & 3U, 3U) << "functions and decorations given";
    EXPECT_EQ(motif[1] & (kMwmFuncMinimize | kMwmFuncMaximize), 0U);
    EXPECT_EQ(motif[2] & (kMwmDecorMinimize | kMwmDecorMaximize), 0U) << "no such buttons";
    const auto hints = probe_->property32(w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 18);
    ASSERT_GE(hints.size(), 9u);
    EXPECT_EQ(hints[0] & 48U, 48U) << "minimum and maximum size given";
    EXPECT_EQ(hints[5], hints[7]);
    EXPECT_EQ(hints[6], hints[8]);

    EXPECT_EQ(probe_->title(w), "設定");
    // The artwork, not Qt's stand-in or the window manager's default.
    for (const int size : {16, 32, 48}) {
        const QImage shown = iconOfSize(w, size);
        ASSERT_FALSE(shown.isNull()) << size;
        const QImage drawn = AppIcon::image(size).convertToFormat(QImage::Format_ARGB32);
        int worst = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QColor a = shown.pixelColor(x, y);
                const QColor b = drawn.pixelColor(x, y);
                worst =
                    std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                              std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
            }
        }
        EXPECT_EQ(worst, 0) << size;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, SettingsWindowUnder,
    ::testing::Values(MannersCase{"openbox",
                                  XSession::WindowManager::openbox,
                                  {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_CLOSE",
                                   "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_FULLSCREEN"}},
                      MannersCase{"marco",
                                  XSession::WindowManager::marco,
                                  {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_CLOSE"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a tray nothing is asked: Escape and Ctrl+W close the window as its
// close button does, and the program runs on.
TEST_F(WindowManners, EscapeAndCtrlWCloseTheSettingsWindow) {
    startSession(true);
    startApp();
    ASSERT_TRUE(eventually([&] { return probe_->trayIconOf(app_->pid()) != XCB_WINDOW_NONE; }))
        << report();
    for (const KeyCombo& key : {kEscape, kCtrlW}) {
        SCOPED_TRACE(key.display());
        launchAgain();
        ASSERT_NE(waitActive("設定"), XCB_WINDOW_NONE) << report();
        press(key);
        EXPECT_TRUE(eventually([&] { return settingsWindow() == XCB_WINDOW_NONE; }, 3s))
            << report();
        EXPECT_EQ(alert(), XCB_WINDOW_NONE);
        EXPECT_TRUE(app_->running());
    }
}

// The menu's key equivalents, ⌘, and ⌘Q with the Super key: in the open
// menu and in the settings window.
TEST_F(WindowManners, TheMenusKeyEquivalentsWorkInTheOpenMenuAndInTheSettingsWindow) {
    startSession(true);
    startApp();
    openMenu();
    press(kSuperComma);
    EXPECT_NE(waitActive("設定"), XCB_WINDOW_NONE) << "⌘, in the menu" << report();
    EXPECT_FALSE(menuOpen());

    press(kSuperQ);  // the settings window is in front
    endsWith(0);

    startApp();
    openMenu();
    press(kSuperQ);
    endsWith(0);
}

// Without a tray the settings window is the only way in. Closing it asks:
// "カドリナを終了" (the first button, Return) ends the program; "動かしておく"
// (the last, also Escape) leaves it running unseen, and the next launch
// opens the window again.
TEST_F(WindowManners, WithoutATrayClosingTheSettingsAsksWhetherToQuit) {
    startSession(false);
    startApp();
    xcb_window_t settings = waitActive("設定");
    ASSERT_NE(settings, XCB_WINDOW_NONE) << report();

    // The window manager's close button: EWMH _NET_CLOSE_WINDOW, as a pager.
    probe_->sendToRoot(settings, "_NET_CLOSE_WINDOW", {XCB_CURRENT_TIME, 2, 0, 0, 0});
    ASSERT_NE(waitActive("カドリナ"), XCB_WINDOW_NONE) << "no question" << report();
    press(kEscape);
    EXPECT_TRUE(eventually([&] {
        return alert() == XCB_WINDOW_NONE && settingsWindow() == XCB_WINDOW_NONE;
    })) << report();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(app_->running()) << "runs on" << report();

    launchAgain();
    ASSERT_NE(waitActive("設定"), XCB_WINDOW_NONE) << "opened by the next launch" << report();
    press(kCtrlW);
    ASSERT_NE(waitActive("カドリナ"), XCB_WINDOW_NONE) << "no question" << report();
    press(kReturn);
    endsWith(0);
    EXPECT_EQ(app_->errors().find("QStandardPaths"), std::string::npos);
}

// The program ending while the window is open (a signal here) asks nothing.
TEST_F(WindowManners, WithoutATrayQuittingWithTheSettingsOpenAsksNothing) {
    startSession(false);
    startApp();
    ASSERT_NE(waitActive("設定"), XCB_WINDOW_NONE) << report();
    ASSERT_TRUE(app_->signal(SIGTERM));
    endsWith(0);
}

// The picture modes, run where no session gave a runtime directory (a build,
// a package check): they write their files and say nothing, and leave
// nothing behind in the temporary directory.
TEST(PictureModes, SayNothingAndLeaveNothingWithoutARuntimeDirectory) {
    testing::TempDir work;
    const fs::path tmp = work.path() / "tmp";
    fs::create_directories(tmp);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("DISPLAY=") &&
            !entry.starts_with("WAYLAND_DISPLAY=") && !entry.starts_with("QT_QPA_PLATFORM=") &&
            !entry.starts_with("TMPDIR=") && !entry.starts_with("HOME=")) {
            env.emplace_back(entry);
        }
    }
    env.push_back("TMPDIR=" + tmp.string());
    env.push_back("HOME=" + (work.path() / "home").string());
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const std::string program = executable("KADORINA", KADORINA_EXECUTABLE);
    const std::vector<std::vector<std::string>> modes = {
        {"--icons", (work.path() / "set").string()},
        {"--icon-preview", (work.path() / "preview.png").string()},
        {"--settings-png", (work.path() / "settings.png").string()},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.front());
        const fs::path errors = work.path() / "errors";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : mode) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::ifstream in(errors);
        std::stringstream said;
        said << in.rdbuf();
        EXPECT_EQ(said.str(), "");
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_TRUE(fs::exists(mode.back()));
    }
}

}  // namespace
}  // namespace kadorina
