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

#include <QColor>
#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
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

// --- the icon on the panel -------------------------------------------------------

// What the screen shows of the program's tray icon: the panel's colour (the
// commonest just outside the icon's window, the panel being taller than the
// icon) and the icon's pixels that differ from it, each lighter or darker.
struct IconOnScreen {
    QColor panel;
    int lighter = 0;
    int darker = 0;
    double contrast = 0;  // the largest difference of luminance, 0...1
};

double luminance(const QColor& c) {
    return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
}

std::ostream& operator<<(std::ostream& out, const IconOnScreen& s) {
    return out << "panel " << s.panel.name().toStdString() << ", " << s.lighter << " lighter, "
               << s.darker << " darker, contrast " << s.contrast;
}

std::optional<IconOnScreen> iconOnScreen(XProbe& probe, xcb_window_t icon) {
    const auto f = probe.geometry(icon);
    if (!f || f->x < 1 || f->y < 1) {
        return std::nullopt;
    }
    const QImage shot = probe.screenshot({f->x - 1, f->y - 1, f->width + 2, f->height + 2});
    if (shot.isNull()) {
        return std::nullopt;
    }
    std::map<QRgb, int> ring;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if (x == 0 || y == 0 || x == shot.width() - 1 || y == shot.height() - 1) {
                ++ring[shot.pixel(x, y)];
            }
        }
    }
    IconOnScreen out;
    out.panel = QColor(std::max_element(ring.begin(), ring.end(), [](const auto& a, const auto& b) {
                           return a.second < b.second;
                       })->first);
    for (int y = 1; y < shot.height() - 1; ++y) {
        for (int x = 1; x < shot.width() - 1; ++x) {
            const QColor c = shot.pixelColor(x, y);
            const int apart = std::max({std::abs(c.red() - out.panel.red()),
                                        std::abs(c.green() - out.panel.green()),
                                        std::abs(c.blue() - out.panel.blue())});
            if (apart <= 8) {
                continue;  // the panel, seen through the icon
            }
            const double d = luminance(c) - luminance(out.panel);
            ++(d > 0 ? out.lighter : out.darker);
            out.contrast = std::max(out.contrast, std::abs(d));
        }
    }
    return out;
}

// trayer painted in one colour: its transparency with no transparency left.
std::vector<std::string> trayerIn(QRgb colour) {
    std::vector<std::string> argv{"/usr/bin/trayer",
                                  "--edge",
                                  "top",
                                  "--align",
                                  "right",
                                  "--widthtype",
                                  "request",
                                  "--height",
                                  "24",
                                  "--transparent",
                                  "true",
                                  "--alpha",
                                  "0",
                                  "--tint"};
    argv.push_back("0x" +
                   QString::number(colour & 0xFFFFFF, 16).rightJustified(6, u'0').toStdString());
    return argv;
}

struct Panel {
    const char* name;
    QRgb colour;
    bool lightIcon;  // the icon must be drawn lighter than the panel
};

// Whether `pid`'s tray icon shows as `panel` needs it within `limit`: drawn
// in pixels on the right side of the panel's luminance only, at least one of
// them half the scale away from it. `seen` tells what it showed last.
bool standsOut(XProbe& probe, pid_t pid, const Panel& panel, IconOnScreen& seen,
               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const xcb_window_t icon = probe.trayIconOf(pid);
        if (const auto s = icon != XCB_WINDOW_NONE ? iconOnScreen(probe, icon) : std::nullopt) {
            seen = *s;
            const int right = panel.lightIcon ? s->lighter : s->darker;
            const int wrong = panel.lightIcon ? s->darker : s->lighter;
            // trayer's tint comes out a step darker: 0xf0 as 0xef.
            const QColor want(panel.colour);
            const bool onPanel = std::abs(s->panel.red() - want.red()) <= 2 &&
                                 std::abs(s->panel.green() - want.green()) <= 2 &&
                                 std::abs(s->panel.blue() - want.blue()) <= 2;
            if (onPanel && right >= 20 && wrong == 0 && s->contrast >= 0.5) {
                return true;
            }
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void PrintTo(const Panel& panel, std::ostream* out) {
    *out << panel.name;
}

const Panel kDark{"Dark", 0x202020, true};
const Panel kLight{"Light", 0xF0F0F0, false};

class IconOnPanel : public TrayApp, public ::testing::WithParamInterface<Panel> {};

// Dark panel, light icon and the other way round: the icon's pixels as a
// screenshot shows them, against the panel right around it. trayer keeps its
// manager window off-screen, so only what is behind the icon tells.
TEST_P(IconOnPanel, TheIconStandsOutFromThePanel) {
    XSession::Options options;
    options.tray = true;
    options.trayColour = GetParam().colour;
    AppInSession::startSession(options);
    startApp();
    ASSERT_TRUE(eventually([&] { return probe_->trayIconOf(app_->pid()) != XCB_WINDOW_NONE; }))
        << "no tray icon" << report();
    IconOnScreen seen;
    // A drawing made before the tray embedded the icon is corrected at the
    // next look at the panel (every 2 s).
    EXPECT_TRUE(standsOut(*probe_, app_->pid(), GetParam(), seen, 6s)) << seen << report();
}

INSTANTIATE_TEST_SUITE_P(Panels, IconOnPanel, ::testing::Values(kDark, kLight),
                         [](const auto& info) { return std::string(info.param.name); });

// The tray ends and one of another colour takes the icon over: it is
// redrawn for that panel.
TEST_F(TrayApp, TheIconFollowsANewTrayOfAnotherColour) {
    startSession(false);
    startApp();
    std::string error;
    auto light = AppProcess::start(
        trayerIn(kLight.colour), {session_->display(), home_.path() / "trayer-light", {}}, &error);
    ASSERT_TRUE(light) << error;
    IconOnScreen seen;
    ASSERT_TRUE(standsOut(*probe_, app_->pid(), kLight, seen, 15s)) << seen << report();

    ASSERT_TRUE(light->signal(SIGTERM));
    ASSERT_TRUE(light->wait(5s));
    auto dark = AppProcess::start(trayerIn(kDark.colour),
                                  {session_->display(), home_.path() / "trayer-dark", {}}, &error);
    ASSERT_TRUE(dark) << error;
    EXPECT_TRUE(standsOut(*probe_, app_->pid(), kDark, seen, 15s)) << seen << report();
}

}  // namespace
}  // namespace kadorina
