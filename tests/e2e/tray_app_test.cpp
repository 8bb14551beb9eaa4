// The tray application as a user runs it: the built executable in a private
// X session (Xvfb, openbox without key bindings, trayer as the tray), a
// sample window of another process, real key presses through XTEST, and the
// preference files in a home of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_in_session.h"
#include "app_process.h"
#include "key_table.h"
#include "keys/modifiers.h"
#include "poll_loop.h"
#include "temp_dir.h"
#include "user_preferences.h"
#include "x_connection.h"
#include "x_keymap.h"
#include "x_probe.h"
#include "x_session.h"
#include "xtest_key_poster.h"

namespace kadorina {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using testing::eventually;
using testing::executable;
using testing::Preferences;
using testing::XFrame;
using testing::XProbe;
using testing::XSession;

// The fixture's session: openbox without key bindings, and trayer when a
// test asks for a tray.
class TrayApp : public testing::AppInSession {
  protected:
    void startSession(bool tray) {
        XSession::Options options;
        options.tray = tray;
        AppInSession::startSession(options);
    }
};

TEST_F(TrayApp, ShowsItsIconAndSnapsAnotherProcesssWindowWithEveryDefaultShortcut) {
    startSession(true);
    startSample();
    startApp();
    ASSERT_TRUE(eventually([&] { return probe_->trayIconOf(app_->pid()) != XCB_WINDOW_NONE; }))
        << "no tray icon" << report();
    const auto area = probe_->workArea();
    ASSERT_TRUE(area);
    const XFrame left = testing::expectedFrame(Side::left, *area, frame());
    ASSERT_TRUE(pressUntilSnapped(def(Side::left), left))
        << "expected " << describe(left) << ", got " << describe(frame()) << report();

    // The centre keeps the half's size.
    for (const Side side : {Side::center, Side::top, Side::right, Side::maximize, Side::topLeft,
                            Side::topRight, Side::bottomLeft, Side::bottomRight}) {
        const XFrame before = frame();
        const XFrame expected = testing::expectedFrame(side, *area, before);
        press(def(side));
        EXPECT_TRUE(eventually([&] { return frame() == expected; }, 3s))
            << side.title() << ": expected " << describe(expected) << ", got " << describe(frame())
            << report();
    }
    EXPECT_TRUE(app_->running()) << report();
    EXPECT_EQ(app_->errors(), "");
}

TEST_F(TrayApp, PausedPressesDoNothing) {
    Preferences(home_.path()).shortcuts->setPaused(true);
    startSession(true);
    startSample();
    startApp();
    ASSERT_TRUE(eventually([&] { return probe_->trayIconOf(app_->pid()) != XCB_WINDOW_NONE; }))
        << report();
    // Launched and idle: nothing registered, so another client may take the keys.
    std::this_thread::sleep_for(500ms);
    for (const Side side : Shortcuts::sides()) {
        EXPECT_FALSE(heldByAnother(def(side))) << side.title();
    }
    const XFrame before = frame();
    press(def(Side::left));
    press(def(Side::maximize));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(frame(), before);
}

TEST_F(TrayApp, AShortcutHeldByAnotherClientIsReportedAtLaunch) {
    startSession(true);
    // Another client holds ⌃⌥C before the program starts.
    xcb_connection_t* other = xcb_connect(session_->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    const auto root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    const KeyCombo center = def(Side::center);
    const auto keycode = KeyTable::xKeycode(center.code);
    const auto mods = keymap_->modifiers().fromCarbon(center.mods);
    ASSERT_TRUE(keycode && mods);
    xcb_generic_error_t* e =
        xcb_request_check(other, xcb_grab_key_checked(other, 0, root, *mods, *keycode,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(e, nullptr);

    startApp();
    // The alert: a window of the program titled with its name.
    xcb_window_t alert = XCB_WINDOW_NONE;
    EXPECT_TRUE(eventually([&] {
        for (const auto w : probe_->clientsOf(app_->pid())) {
            if (probe_->title(w) == "カドリナ") {
                alert = w;
            }
        }
        return alert != XCB_WINDOW_NONE;
    })) << report();
    // Answered with Return, it goes away and the program runs on.
    EXPECT_TRUE(eventually([&] { return probe_->activeWindow() == alert; }, 3s));
    press(KeyCombo{36, 0, "↩"});
    EXPECT_TRUE(eventually([&] {
        const auto clients = probe_->clientsOf(app_->pid());
        return std::find(clients.begin(), clients.end(), alert) == clients.end();
    })) << report();
    EXPECT_TRUE(app_->running());
    xcb_disconnect(other);
}

TEST_F(TrayApp, InAWaylandSessionSaysThatOnlyX11WindowsCanBeSnapped) {
    startSession(true);
    std::string error;
    app_ = AppProcess::start({executable("KADORINA", KADORINA_EXECUTABLE)},
                             {session_->display(), home_.path(), {{"XDG_SESSION_TYPE", "wayland"}}},
                             &error);
    ASSERT_TRUE(app_) << error;
    ASSERT_TRUE(eventually([&] { return probe_->trayIconOf(app_->pid()) != XCB_WINDOW_NONE; }))
        << report();
    EXPECT_NE(app_->errors().find("Wayland session: only windows of X11 programs"),
              std::string::npos)
        << report();
}

TEST_F(TrayApp, WithoutAnyDisplayItSaysSoAndEnds) {
    std::string error;
    app_ = AppProcess::start({executable("KADORINA", KADORINA_EXECUTABLE)}, {"", home_.path(), {}},
                             &error);
    ASSERT_TRUE(app_) << error;
    const auto status = app_->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(app_->errors().find("kadorina: no X display"), std::string::npos) << app_->errors();
}

TEST_F(TrayApp, WithADisplayThatCannotBeReachedItSaysSoAndEnds) {
    // No server, a refused TCP connection, a name that is no display name.
    for (const std::string display : {":987", "127.0.0.1:987", "no-such-display"}) {
        std::string error;
        app_ = AppProcess::start({executable("KADORINA", KADORINA_EXECUTABLE)},
                                 {display, home_.path(), {}}, &error);
        ASSERT_TRUE(app_) << error;
        const auto status = app_->wait(10s);
        ASSERT_TRUE(status) << display;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
            << display << ": status " << *status << "\n"
            << app_->errors();
        EXPECT_NE(app_->errors().find("kadorina: cannot connect to the X server"),
                  std::string::npos)
            << display << ": " << app_->errors();
    }
}

class EndingTheProgram : public TrayApp, public ::testing::WithParamInterface<int> {};

TEST_P(EndingTheProgram, GivesBackTheSystemShortcutsItSwitchedOff) {
    Preferences prefs(home_.path());
    prefs.clashWithTheSystem();
    startSession(true);
    startApp();
    ASSERT_TRUE(eventually([&] { return prefs.stopped79(); })) << report();

    ASSERT_TRUE(app_->signal(GetParam()));
    const auto status = app_->wait(10s);
    ASSERT_TRUE(status) << "still running" << report();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "ended through the orderly path, status " << *status << report();
    EXPECT_TRUE(prefs.restored79()) << "79 is on again and the record is empty";
    EXPECT_TRUE(prefs.systemKeys->wantStop()) << "the option stays on";
}

// Every signal whose default action would end it (a fault aside) ends it
// through the same orderly quit: a user's kill -QUIT or -USR1, a stray
// alarm of a library.
INSTANTIATE_TEST_SUITE_P(Signals, EndingTheProgram,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM),
                         [](const auto& info) {
                             return std::string("SIG") + ::sigabbrev_np(info.param);
                         });

// Standard error read by something that has gone (a terminal closed, a
// session's log reader ended): the writes fail, the program runs on and
// still ends through its orderly quit.
TEST_F(TrayApp, AClosedStandardErrorPipeNeitherEndsItNorStopsItsOrderlyQuit) {
    Preferences prefs(home_.path());
    prefs.clashWithTheSystem();
    // Without a tray it says so on standard error once launched.
    startSession(false);
    std::string error;
    AppProcess::Options options{session_->display(), home_.path(), {}};
    options.brokenStderr = true;
    app_ = AppProcess::start({executable("KADORINA", KADORINA_EXECUTABLE)}, options, &error);
    ASSERT_TRUE(app_) << error;
    ASSERT_TRUE(eventually([&] { return prefs.stopped79(); })) << report();
    // The settings window opens right after the line was written.
    EXPECT_TRUE(eventually([&] {
        const auto clients = probe_->clientsOf(app_->pid());
        return std::any_of(clients.begin(), clients.end(),
                           [&](xcb_window_t w) { return probe_->title(w) == "設定"; });
    })) << "no settings window";
    // A SIGPIPE on its own as well.
    ASSERT_TRUE(app_->signal(SIGPIPE));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(app_->running()) << "ended by the broken pipe";
    EXPECT_TRUE(prefs.stopped79());

    ASSERT_TRUE(app_->signal(SIGTERM));
    const auto status = app_->wait(10s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "ended through the orderly path, status " << *status;
    EXPECT_TRUE(prefs.restored79());
}

// A FIFO where the autostart entry belongs (or a link to a device): the
// program starts all the same, counts the entry as not opening at login and
// says so once.
TEST_F(TrayApp, AFifoAsTheAutostartEntryNeitherHangsTheStartNorCountsAsOpeningAtLogin) {
    const fs::path entry = home_.path() / ".config" / "autostart" / "kadorina.desktop";
    fs::create_directories(entry.parent_path());
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    startSession(true);
    startApp();
    ASSERT_TRUE(eventually([&] { return probe_->trayIconOf(app_->pid()) != XCB_WINDOW_NONE; }))
        << "start-up did not finish" << report();
    const std::string said = "kadorina: cannot read the autostart entry " + entry.string() +
                             " (not a regular file (a FIFO)); it counts as not opening at login\n";
    const std::string errors = app_->errors();
    const auto at = errors.find(said);
    EXPECT_NE(at, std::string::npos) << report();
    EXPECT_EQ(errors.find(said, at + 1), std::string::npos) << "said once" << report();
    EXPECT_TRUE(fs::is_fifo(entry)) << "left as it is";

    ASSERT_TRUE(app_->signal(SIGTERM));
    const auto status = app_->wait(10s);
    ASSERT_TRUE(status) << "still running" << report();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << report();
}

TEST_F(TrayApp, LosingTheDisplayEndsItAfterGivingBackTheSystemShortcuts) {
    Preferences prefs(home_.path());
    prefs.clashWithTheSystem();
    startSession(true);
    startApp();
    ASSERT_TRUE(eventually([&] { return prefs.stopped79(); })) << report();
    poster_.reset();
    keymap_.reset();
    conn_.reset();
    probe_.reset();
    session_->stopServer();

    const auto status = app_->wait(10s);
    ASSERT_TRUE(status) << "still running" << report();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << report();
    EXPECT_NE(app_->errors().find("kadorina: lost the connection to the X server"),
              std::string::npos)
        << report();
    EXPECT_TRUE(prefs.restored79());
}

TEST_F(TrayApp, WithoutATrayItRunsOpensItsSettingsAndShowsTheIconWhenATrayStarts) {
    startSession(false);
    startSample();
    startApp();
    // The settings window stands in for the menu, in front.
    xcb_window_t settings = XCB_WINDOW_NONE;
    EXPECT_TRUE(eventually([&] {
        for (const auto w : probe_->clientsOf(app_->pid())) {
            if (probe_->title(w) == "設定") {
                settings = w;
            }
        }
        return settings != XCB_WINDOW_NONE && probe_->activeWindow() == settings;
    })) << report();
    const std::string errors = app_->errors();
    const auto said = errors.find("no system tray");
    EXPECT_NE(said, std::string::npos) << errors;
    EXPECT_EQ(errors.find("no system tray", said + 1), std::string::npos) << "said once";

    // The shortcuts work: the window of the application that was in front
    // at launch is snapped from the keyboard, while the settings are in front.
    const auto area = probe_->workArea();
    ASSERT_TRUE(area);
    const XFrame left = testing::expectedFrame(Side::left, *area, frame());
    EXPECT_TRUE(pressUntilSnapped(def(Side::left), left))
        << describe(frame()) << " active " << probe_->title(probe_->activeWindow()) << report();

    // A tray started later gets the icon.
    std::string error;
    auto tray = AppProcess::start({"/usr/bin/trayer", "--edge", "top", "--align", "right",
                                   "--widthtype", "request", "--height", "24"},
                                  {session_->display(), home_.path() / "trayer", {}}, &error);
    ASSERT_TRUE(tray) << error;
    EXPECT_TRUE(eventually([&] { return probe_->trayIconOf(app_->pid()) != XCB_WINDOW_NONE; }))
        << report();
    EXPECT_EQ(app_->errors().find("no system tray", said + 1), std::string::npos);
}

}  // namespace
}  // namespace kadorina
