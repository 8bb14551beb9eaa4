/*
 * Drives the application delegate through a whole run, from launch to termination, against a world
 * of fakes. Each test builds its own AppWorld, sets what the fakes shall answer, launches, then
 * acts through menu items, hot key presses or the callbacks handed to the settings window. Results
 * are read back from what the fakes recorded: alerts, beeps, registrations, terminated processes,
 * opened pages. What is set before the launch shapes the launch itself; what is set after it must
 * be noticed by a later reading. Delays are checked by advancing time to just before and exactly
 * onto the moment something is due.
 */
#include "app_delegate.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app_world.h"
#include "keys/modifiers.h"

namespace kadorina {
namespace {

using testing::AppWorld;
using testing::FakeLoginItem;
using namespace std::chrono_literals;

// The titles hold Japanese text and key symbols, so the bytes are decoded as UTF-8 and then
// compared as QString, the type Qt's getters return.
QString q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The modifier mask in Carbon's terms, which is what a KeyCombo carries as its second value.
constexpr std::uint32_t kCtrl = carbon::controlKey;

// The most opaque pixel of the tray icon as the tray would draw it.
int iconOpacity(const QSystemTrayIcon& item) {
    // An icon without pixels never enters the loops and gives 0, which would also pass for a
    // dimmed one. The pause test therefore asks for 255 before and after the pause, and for less
    // than 128 only in between.
    const QImage image = item.icon().pixmap(QSize(44, 44)).toImage();
    int most = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            most = std::max(most, image.pixelColor(x, y).alpha());
        }
    }
    return most;
}
// Control with the left arrow. Given to the left target while the option to stop system shortcuts
// is on, it clashes with the system shortcut the tests know as "79".
const KeyCombo kCtrlLeft{123, kCtrl, "←"};

// --- launch -------------------------------------------------------------------

TEST(Launch, BuildsTheEighteenItemMenuInItsOrder) {
    AppWorld w;
    w.launch();
    const QMenu& menu = *w.delegate->menu();
    // Fatal on purpose: the loop below indexes the actions and the titles up to 17, so a shorter
    // menu must end the test here.
    ASSERT_EQ(menu.actions().size(), 18);

    // What follows a tab is the key column, in the settings window's words.
    const std::vector<QString> titles = {
        q("左に寄せる\t⌥⌘←"),
        q("上に寄せる\t⌥⌘↑"),
        q("右に寄せる\t⌥⌘→"),
        q("最大化\t⌃⌥↩"),
        q("中央\t⌃⌥C"),
        q("左上\t⌃⌥U"),
        q("右上\t⌃⌥I"),
        q("左下\t⌃⌥J"),
        q("右下\t⌃⌥K"),
        q("-"),
        q("一時停止"),
        q(""),  // the busy line, hidden
        q("設定…\t⌘,"),
        q("-"),
        q("許可：オン"),
        q("ログイン時に開く"),
        q("-"),
        q("カドリナを終了\t⌘Q"),
    };
    // A separator has no title worth comparing and stands as "-" in the list. Index 11 is checked
    // for being hidden and disabled only; its empty entry in the list just keeps the later titles
    // at their own index.
    for (int i = 0; i < 18; ++i) {
        const QAction* a = menu.actions()[i];
        const QString shown = a->isSeparator() ? QStringLiteral("-") : a->text();
        if (i == 11) {
            EXPECT_FALSE(a->isVisible()) << "the busy line is hidden while nothing failed";
            EXPECT_FALSE(a->isEnabled());
            continue;
        }
        EXPECT_EQ(shown, titles[i]) << "item " << i + 1;
        EXPECT_TRUE(a->shortcut().isEmpty()) << "Qt would show it in words of its own";
    }
    // The tag is what the click handler is given to find the target again, so a wrong one would
    // snap the window to another side.
    for (const Side side : Shortcuts::sides()) {
        EXPECT_EQ(w.delegate->sideItem(side)->data().toInt(), static_cast<int>(side.rawValue()))
            << "a target's item is tagged with its raw value";
    }
    EXPECT_TRUE(w.delegate->pauseItem()->isCheckable());
    EXPECT_TRUE(w.delegate->loginItem()->isCheckable());
}

TEST(Launch, ShowsTheIconRegistersTheHotKeysAndReportsNothingWhenAllIsWell) {
    AppWorld w;
    w.launch();
    // Fatal, since the lines after it read through the pointer.
    ASSERT_NE(w.delegate->item(), nullptr);
    EXPECT_TRUE(w.delegate->item()->isVisible());
    EXPECT_FALSE(w.delegate->item()->icon().isNull());
    EXPECT_EQ(w.delegate->item()->toolTip(), q("カドリナ"));
    EXPECT_EQ(w.delegate->item()->contextMenu(), w.delegate->menu());
    EXPECT_EQ(w.delegate->shownTrusted(), true);
    EXPECT_EQ(w.delegate->shownPaused(), false);
    // One registration for each of the nine targets.
    EXPECT_EQ(w.hotKeyService.active().size(), 9u);
    EXPECT_TRUE(w.alerts.shown().empty());
    EXPECT_TRUE(w.said.isEmpty());
    EXPECT_TRUE(w.settingsMade.empty()) << "no window until settings are opened";
}

TEST(Launch, ReportsShortcutsHeldElsewhereOnceInSidesOrder) {
    AppWorld w;
    const KeyCombo center = def(Side::center);
    const KeyCombo left = def(Side::left);
    // The center is refused first, yet the report names left before center: the list follows the
    // order of the sides, not that of the refusals. Two refused keys still make one alert.
    w.hotKeyService.refuse(center.code, center.mods);
    w.hotKeyService.refuse(left.code, left.mods);
    w.launch();
    ASSERT_EQ(w.alerts.shown().size(), 1u);
    EXPECT_EQ(w.alerts.shown()[0].message, q("ほかのアプリが同じショートカットを使っています"));
    EXPECT_EQ(w.alerts.shown()[0].informative,
              q("使えないもの：左に寄せる・中央\n設定でキーを変えるか、そのアプリを終了してから、"
                "カドリナを開き直してください。"));
    EXPECT_TRUE(w.alerts.shown()[0].buttons.isEmpty()) << "the single default button";
}

TEST(Launch, WithoutThePermissionAsksForItAndReportsNoFailedShortcut) {
    AppWorld w;
    w.ax->trusted = false;
    const KeyCombo center = def(Side::center);
    // Without a refused key the missing alert would prove nothing. With one, the silence shows
    // that the missing permission keeps the failure from being reported.
    w.hotKeyService.refuse(center.code, center.mods);
    w.launch();
    EXPECT_TRUE(w.alerts.shown().empty());
    const auto prompts = w.ax->calls(testing::FakeAccessibility::Op::isProcessTrustedWithPrompt);
    ASSERT_FALSE(prompts.empty());
    // Only the latest request is looked at; the launch may ask more than once.
    EXPECT_TRUE(prompts.back().prompt);
    EXPECT_EQ(w.delegate->shownTrusted(), false);
}

TEST(Launch, LooksForTheEarlierVersionBeforeReportingFailedShortcuts) {
    AppWorld w;
    w.workspace->launch("porume", 7001);
    const KeyCombo top = def(Side::top);
    w.hotKeyService.refuse(top.code, top.mods);
    // The answers are used up in the order the alerts appear: the second button declines to quit
    // the earlier version, the first then closes the report about the shortcut. With the two
    // alerts swapped, the messages below would not match.
    w.alerts.answers = {AppAlerts::kFirstButton + 1, AppAlerts::kFirstButton};
    w.launch();
    ASSERT_EQ(w.alerts.shown().size(), 2u);
    EXPECT_EQ(w.alerts.shown()[0].message, q("前の名前の「ぽるめ」が動いています"));
    EXPECT_EQ(w.alerts.shown()[1].message, q("ほかのアプリが同じショートカットを使っています"));
}

TEST(Launch, TheFirstSyncSwitchesClashesOffAndRegistersAgainWhenItCompletes) {
    AppWorld w;
    w.systemKeys.setWantStop(true);
    w.shortcuts.set(Side::left, kCtrlLeft);
    // Called on the delegate itself, so that the registrations can be counted before the test
    // joins the background run and drains the queue. The clash is already switched off when this
    // call returns.
    w.delegate->applicationDidFinishLaunching();
    EXPECT_EQ(w.systemKeys.stopped(), std::vector<std::string>{"79"});
    // The activation run is in the background; registrations happened once so far.
    const auto registrationsBefore = w.hotKeyService.calls().size();
    w.dispatch.joinBackground();
    w.dispatch.drain();
    EXPECT_GT(w.hotKeyService.calls().size(), registrationsBefore)
        << "the completion registers the hot keys again";
    EXPECT_EQ(w.runner->launches().size(), 1u);
    // Still nine after the second round: registering again replaces the first registrations
    // instead of adding to them.
    EXPECT_EQ(w.hotKeyService.active().size(), 9u);
}

// With the option on, a desktop lets go of a key it was told to switch off
// a moment after the launch's first try: the key is reported only if it is
// still held once the retries are over.
TEST(Launch, WithTheOptionOnAKeyIsReportedOnlyIfItStaysHeldPastTheRetries) {
    // Both rounds start alike, with the left key refused at launch, and part only in whether the
    // key becomes free before the delay is over.
    for (const bool letGo : {true, false}) {
        SCOPED_TRACE(letGo ? "the holder lets go" : "the holder keeps it");
        AppWorld w;
        w.systemKeys.setWantStop(true);
        const KeyCombo left = def(Side::left);
        w.hotKeyService.refuse(left.code, left.mods);
        w.launch();
        EXPECT_TRUE(w.alerts.shown().empty()) << "reported before the retries";
        if (letGo) {
            // This only makes the key free. One of the delegate's own retries has to register it
            // within the delay, which the empty list of failures shows afterwards.
            w.hotKeyService.allow(left.code, left.mods);
        }
        // The report is due at the end of this delay, so one step covers the retries and the
        // decision whether to report.
        w.dispatch.advance(AppDelegate::kFailedReportDelay);
        if (letGo) {
            EXPECT_TRUE(w.alerts.shown().empty());
            EXPECT_TRUE(w.hotKeys.failed().empty());
        } else {
            ASSERT_EQ(w.alerts.shown().size(), 1u);
            EXPECT_EQ(w.alerts.shown()[0].message,
                      q("ほかのアプリが同じショートカットを使っています"));
        }
    }
}

TEST(Launch, RemembersTheLastOtherApplicationThatWasActivated) {
    AppWorld w;
    w.launch();
    EXPECT_EQ(w.snapper.lastOtherPID(), AppWorld::kOtherPid) << "the one in front at launch";
    w.workspace->activate(77);
    EXPECT_EQ(w.snapper.lastOtherPID(), 77);
    // The program comes to the front when its own window is used. Were its pid remembered, a snap
    // chosen from the menu would have no other application's window to act on.
    w.workspace->activate(AppWorld::kOwnPid);
    EXPECT_EQ(w.snapper.lastOtherPID(), 77) << "the program's own activation is not remembered";
}

TEST(Launch, RunsOnce) {
    AppWorld w;
    w.launch();
    QMenu* menu = w.delegate->menu();
    w.launch();
    // The same pointer shows that the second launch built no new menu; items fetched earlier stay
    // valid.
    EXPECT_EQ(w.delegate->menu(), menu);
}

// --- the menu on opening --------------------------------------------------------

struct MenuCase {
    // Also the last part of the test's name, so it must be unique among the cases and hold nothing
    // but letters, digits and underscores, as GoogleTest demands.
    const char* name;
    bool trusted;
    bool paused;
    // The targets whose default keys the hot key service refuses. Being a set, it says nothing
    // about the order in which they should be shown.
    std::set<Side::Value> refused;
    // Put in place after the launch, so the menu has to ask for the status when it opens.
    LoginItem::Status login;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name when a test
// fails, instead of dumping the bytes of the struct.
void PrintTo(const MenuCase& c, std::ostream* os) {
    *os << c.name;
}

// The cases run under the suite name "Cases/MenuOnOpening", so the plain tests further down can
// use the bare name with another fixture without the two colliding.
class MenuOnOpening : public ::testing::TestWithParam<MenuCase> {};

TEST_P(MenuOnOpening, FollowsPermissionPauseFailuresAndLoginItem) {
    const MenuCase& c = GetParam();
    AppWorld w;
    for (const auto side : c.refused) {
        const KeyCombo k = def(side);
        w.hotKeyService.refuse(k.code, k.mods);
    }
    // Refusals and the pause have to be there before the launch, as that is when the hot keys are
    // registered or left alone.
    w.shortcuts.setPaused(c.paused);
    w.launch();
    // Permission and login status change only after the launch. The values the launch saw are then
    // out of date, and the checks below pass only if opening the menu reads them afresh.
    w.ax->trusted = c.trusted;
    w.loginItem.current = c.login;
    // Emits the signal Qt sends before showing a menu, so the update runs without a popup on the
    // screen.
    w.delegate->menu()->aboutToShow();

    const AppDelegate& d = *w.delegate;
    for (const Side side : Shortcuts::sides()) {
        const QAction* item = d.sideItem(side);
        EXPECT_EQ(item->isEnabled(), c.trusted) << side.title();
        const QString title = QString::fromUtf8(side.title().data());
        // The key column belongs to working shortcuts: a pause leaves the bare title, without the
        // tab. The tab is part of the text, since a real QAction shortcut would be drawn in Qt's
        // own words.
        EXPECT_EQ(item->text(),
                  c.paused ? title : title + q("\t") + QString::fromStdString(def(side).display()));
        EXPECT_TRUE(item->shortcut().isEmpty()) << side.title();
    }
    EXPECT_EQ(d.trustItem()->text(),
              c.trusted ? q("許可：オン") : q("許可：オフ（押して説明を開く）"));
    // The item can be pressed only while the permission is missing, when there is something to
    // explain.
    EXPECT_EQ(d.trustItem()->isEnabled(), !c.trusted);
    EXPECT_EQ(d.pauseItem()->isChecked(), c.paused);

    // Paused, nothing is registered, so nothing can have failed.
    const bool busy = !c.paused && !c.refused.empty();
    EXPECT_EQ(d.busyItem()->isVisible(), busy);
    EXPECT_FALSE(d.busyItem()->isEnabled());
    if (busy) {
        QString titles;
        // The expected text is built by walking the sides, not the set. For the case that refuses
        // center and left it reads left, then center, joined by one middle dot.
        for (const Side side : Shortcuts::sides()) {
            if (c.refused.count(side) != 0) {
                titles += (titles.isEmpty() ? QString() : q("・")) +
                          QString::fromUtf8(side.title().data());
            }
        }
        EXPECT_EQ(d.busyItem()->text(), q("ほかのアプリと重なって使えない：") + titles);
    }

    const auto mark = d.loginMark();
    // A QAction is either checked or not, so the third state is an unchecked item with an icon of
    // its own. The default branch takes both notRegistered and notFound, and there the icon must
    // be gone.
    switch (c.login) {
        case LoginItem::Status::enabled:
            EXPECT_EQ(mark, AppDelegate::Mark::on);
            EXPECT_TRUE(d.loginItem()->isChecked());
            break;
        case LoginItem::Status::requiresApproval:
            EXPECT_EQ(mark, AppDelegate::Mark::mixed);
            EXPECT_FALSE(d.loginItem()->isChecked());
            EXPECT_FALSE(d.loginItem()->icon().isNull()) << "a partly checked mark";
            break;
        default:
            EXPECT_EQ(mark, AppDelegate::Mark::off);
            EXPECT_FALSE(d.loginItem()->isChecked());
            EXPECT_TRUE(d.loginItem()->icon().isNull());
    }
}

// Six of the cases differ from the first in a single field, so a failure points at its cause. The
// exception is pausedWithRefusedKeys, which changes three: the pause has to win over the refused
// key and hide the busy line, while the login mark stays independent of both.
INSTANTIATE_TEST_SUITE_P(
    Cases, MenuOnOpening,
    ::testing::Values(
        MenuCase{"trusted", true, false, {}, LoginItem::Status::notRegistered},
        MenuCase{"withoutPermission", false, false, {}, LoginItem::Status::notRegistered},
        MenuCase{"paused", true, true, {}, LoginItem::Status::notRegistered},
        MenuCase{"leftAndCenterFailed",
                 true,
                 false,
                 {Side::center, Side::left},
                 LoginItem::Status::notRegistered},
        MenuCase{"pausedWithRefusedKeys", true, true, {Side::top}, LoginItem::Status::enabled},
        MenuCase{"loginEnabled", true, false, {}, LoginItem::Status::enabled},
        MenuCase{"loginRequiresApproval", true, false, {}, LoginItem::Status::requiresApproval},
        MenuCase{"loginNotFound", true, false, {}, LoginItem::Status::notFound}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MenuOnOpening, ShowsAChangedShortcutAndNoneForATargetWithout) {
    AppWorld w;
    w.launch();
    w.shortcuts.set(Side::left, kCtrlLeft);
    // A target may have no shortcut at all; its item then loses the tab along with the keys.
    w.shortcuts.set(Side::top, std::nullopt);
    w.delegate->menu()->aboutToShow();
    EXPECT_EQ(w.delegate->sideItem(Side::left)->text(), q("左に寄せる\t⌃←"));
    EXPECT_EQ(w.delegate->sideItem(Side::top)->text(), q("上に寄せる"));
}

// The menu's key equivalents, ⌘, and ⌘Q (Super on a PC keyboard), answered
// by the open menu as a click would: it closes, then the item acts. Keys
// without Super are the menu's own.
TEST(MenuOnOpening, AnswersItsKeyEquivalentsWhileOpen) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        // How many settings windows the key should have made; a fresh world starts with none.
        std::size_t settings;
        int quits;
    };
    // Qt reports the Super key as MetaModifier on Linux. The last two cases use the right letter
    // without Super, so they show that the letter alone is not enough and that Control does not
    // stand in for Super.
    for (const Case& c : {Case{"⌘,", Qt::Key_Comma, Qt::MetaModifier, 1, 0},
                          Case{"⌘Q", Qt::Key_Q, Qt::MetaModifier, 0, 1},
                          Case{"Q alone", Qt::Key_Q, Qt::NoModifier, 0, 0},
                          Case{"⌃Q", Qt::Key_Q, Qt::ControlModifier, 0, 0}}) {
        SCOPED_TRACE(c.name);
        AppWorld w;
        w.launch();
        QMenu* menu = w.delegate->menu();
        menu->popup(QPoint(20, 20));
        // The click is of use only once the menu is really on the screen, so a menu that never
        // appears ends the test.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        QTest::keyClick(menu, c.key, c.mods);
        EXPECT_EQ(w.settingsMade.size(), c.settings);
        EXPECT_EQ(w.quits, c.quits);
        // For the comma this is 1 + 0 and for the Q with Super 0 + 1, so both must have closed the
        // menu. The other two add up to 0 and must leave it open.
        const bool acted = c.settings + static_cast<std::size_t>(c.quits) > 0;
        EXPECT_EQ(menu->isVisible(), !acted);
        // Closes the menu in the cases where the key did nothing, before its world goes away at
        // the end of the round.
        menu->hide();
    }
}

// --- snapping -------------------------------------------------------------------

TEST(SnapFromMenu, SnapsTheOtherApplicationsWindowAHundredAndFiftyMillisecondsLater) {
    AppWorld w;
    w.launch();
    // The settings window is in front: the last other application counts.
    w.workspace->activate(AppWorld::kOtherPid);
    // Sets the front process without announcing an activation, so the delegate still remembers the
    // other application from the line above.
    w.workspace->frontmost = AppWorld::kOwnPid;
    w.delegate->sideItem(Side::left)->trigger();
    // 149 ms and then 1 ms more: the window must not move before the full 150 ms and must have
    // moved once they are over.
    w.advance(149ms);
    EXPECT_EQ(w.windowFrame(), AppWorld::kWindowStart) << "not before 0.15 s";
    w.advance(1ms);
    // The left half of the usable area: 720 wide from x 0, and 801 high from y 29 down to 830.
    EXPECT_EQ(w.windowFrame(), (Rect{0, 29, 720, 801}));
    EXPECT_EQ(w.alerts.beeps(), 0);
}

TEST(SnapFromMenu, IgnoresTagsThatAreNoTarget) {
    AppWorld w;
    w.launch();
    // Compared with the count after the launch, because the launch itself may leave work waiting.
    // An unknown tag must add nothing to it, neither a snap nor a beep to come.
    const auto pending = w.dispatch.pending();
    for (const int tag : {0, 10, -1, 1000}) {
        w.delegate->snapFromMenu(tag);
    }
    EXPECT_EQ(w.dispatch.pending(), pending);
}

TEST(SnapFromMenu, BeepsWhenTheSnapFailsAndNeverExplainsThePermission) {
    AppWorld w;
    w.launch();
    w.ax->trusted = false;
    // Ten seconds are well past the time after launch in which a hot key would hold back the
    // explanation. The missing alert is therefore due to the snap coming from the menu.
    w.advance(10s);
    w.delegate->snapFromMenu(static_cast<int>(Side::right));
    w.advance(150ms);
    EXPECT_EQ(w.alerts.beeps(), 1);
    EXPECT_TRUE(w.alerts.shown().empty());
    EXPECT_FALSE(w.delegate->explained());
}

TEST(HotKey, APressSnapsTheFrontWindow) {
    AppWorld w;
    w.launch();
    w.press(Side::bottomRight);
    // The lower right quarter ends where the left half does, 430 + 400 = 830. The height of 801 is
    // odd, so the quarter begins 401 below the top edge at 29 and is 400 high itself.
    EXPECT_EQ(w.windowFrame(), (Rect{720, 430, 720, 400}));
    EXPECT_EQ(w.alerts.beeps(), 0);
}

TEST(HotKey, AFailedSnapWithThePermissionBeeps) {
    AppWorld w;
    w.launch();
    // The permission stays in place and only the window has vanished, so the failure calls for a
    // beep and not for the explanation.
    w.ax->window(AppWorld::kWindow).gone = true;
    w.press(Side::left);
    EXPECT_EQ(w.alerts.beeps(), 1);
    EXPECT_TRUE(w.alerts.shown().empty());
}

TEST(HotKey, WithoutThePermissionExplainsOnceAndNotDuringTheGracePeriod) {
    AppWorld w;
    w.launch();
    w.ax->trusted = false;
    w.advance(3s);
    w.press(Side::left);
    EXPECT_EQ(w.alerts.beeps(), 1) << "3 s after launch: a beep, no alert";
    EXPECT_TRUE(w.alerts.shown().empty());
    EXPECT_FALSE(w.delegate->explained());

    // 3 s and 7 s make 10 s since the launch. The press within the grace period must not have used
    // up the one explanation.
    w.advance(7s);
    w.press(Side::left);
    ASSERT_EQ(w.alerts.shown().size(), 1u);
    const AlertText& alert = w.alerts.shown()[0];
    EXPECT_EQ(alert.message, q("ウインドウを動かせません"));
    EXPECT_EQ(alert.informative,
              q("カドリナは、EWMH に対応したウインドウマネージャーを通してウインドウを動かします。"
                "いまは見つかりません。ウインドウマネージャーが動き出したら、すぐ使えます。"));
    EXPECT_EQ(alert.buttons, (QStringList{q("説明を開く"), q("あとで")}));
    EXPECT_TRUE(w.delegate->explained());
    EXPECT_EQ(w.workspace->opened(),
              std::vector<std::string>{"file:///usr/share/kadorina/window-manager.html"})
        << "the first button opens the installed help page";

    w.press(Side::left);
    EXPECT_EQ(w.alerts.shown().size(), 1u) << "at most once per run";
    // One beep from the first press and one from the third. The press that brought up the
    // explanation did not beep as well.
    EXPECT_EQ(w.alerts.beeps(), 2);
}

TEST(HotKey, LaterInTheExplanationOpensNothing) {
    AppWorld w;
    w.launch();
    w.ax->trusted = false;
    // Past the grace period, so the press does explain; the answer set next is the second button,
    // which opens nothing.
    w.advance(6s);
    w.alerts.answers = {AppAlerts::kFirstButton + 1};
    w.press(Side::top);
    EXPECT_EQ(w.alerts.shown().size(), 1u);
    EXPECT_TRUE(w.workspace->opened().empty());
}

TEST(TrustSettings, ALinkNothingOpensIsIgnored) {
    AppWorld w;
    w.launch();
    w.workspace->openSucceeds = false;
    w.delegate->openTrustSettings();
    // The attempt is recorded even though opening failed, which shows the link was tried once and
    // not again.
    EXPECT_EQ(w.workspace->opened().size(), 1u);
    EXPECT_TRUE(w.alerts.shown().empty());
    EXPECT_EQ(w.alerts.beeps(), 0);
}

// The trust item while windows cannot be moved: asking again comes first, and
// where that puts the permission in place nothing is opened; else the
// platform's program, else the link or help page.
TEST(TrustSettings, AskingAgainComesFirstThenTheProgramOrThePage) {
    struct Case {
        const char* name;
        // Whether asking again puts the permission in place, as the fake then does.
        bool trustOnPrompt;
        bool opensAProgram;
        std::size_t pagesOpened;
        int programsOpened;
    };
    for (const Case c : {Case{"asking again mends it", true, true, 0, 0},
                         Case{"GNOME's Extensions app", false, true, 0, 1},
                         Case{"the help page", false, false, 1, 0}}) {
        SCOPED_TRACE(c.name);
        AppWorld w;
        w.trustOpensAProgram = c.opensAProgram;
        // Made again after the flag is set, so that the delegate under test is built with it.
        w.delegate = w.makeDelegate();
        w.launch();
        // Taken away only after the launch, so that the launch has nothing to ask about and the
        // trust item alone is tested.
        w.ax->trusted = false;
        w.ax->trustOnPrompt = c.trustOnPrompt;
        w.delegate->openTrustSettings();
        // In the first case a program could have been opened too. That neither it nor a page was
        // shows that the request comes before both.
        EXPECT_EQ(w.ax->trusted, c.trustOnPrompt);
        EXPECT_EQ(w.workspace->opened().size(), c.pagesOpened);
        EXPECT_EQ(w.trustProgramsOpened, c.programsOpened);
    }
}

// --- the program's own part, put in place for the user (GNOME's extension) ---------

// At the first launch without the permission, where the program can put its
// extension in place, it asks once, with the folder shown under the home
// directory; yes puts it there and says that a new login is needed. A later
// launch does not ask again.
TEST(PartInstall, TheFirstLaunchAsksOnceAndYesPutsItInPlace) {
    AppWorld w;
    w.trustOpensAProgram = true;
    // A folder below the home directory, so the question should show it shortened with a tilde.
    w.partFolder = QDir::homePath().toStdString() + "/.local/share/gnome-shell/extensions";
    w.delegate = w.makeDelegate();
    // Missing already at launch, which is what makes the launch offer the extension.
    w.ax->trusted = false;
    w.launch();
    // The question and the notice that it is done. No answer was set, so the question is taken as
    // answered with its first button, the yes.
    ASSERT_EQ(w.alerts.shown().size(), 2u);
    const AlertText& question = w.alerts.shown()[0];
    EXPECT_EQ(question.message, q("GNOME の拡張機能「カドリナ」を入れますか？"));
    EXPECT_EQ(question.informative,
              q("カドリナは、GNOME の拡張機能を通してウインドウを動かします。"
                "このユーザーの拡張機能のフォルダー（~/.local/share/gnome-shell/extensions）"
                "に入れて、オンにします。"
                "使えるようになるのは、一度ログアウトしてから入り直したあとです。"));
    EXPECT_EQ(question.buttons, (QStringList{q("入れる"), q("あとで")}));
    EXPECT_EQ(w.partInstalls, 1);
    const AlertText& done = w.alerts.shown()[1];
    EXPECT_EQ(done.message, q("拡張機能「カドリナ」を入れました"));
    EXPECT_EQ(
        done.informative,
        q("一度ログアウトしてから入り直すと、カドリナでウインドウを動かせるようになります。"));
    EXPECT_TRUE(done.buttons.isEmpty());
    EXPECT_EQ(w.trustProgramsOpened, 0);

    // Still not loaded (the shell reads it at the next login): the trust
    // item now opens the Extensions app.
    w.delegate->openTrustSettings();
    EXPECT_EQ(w.trustProgramsOpened, 1);
    EXPECT_EQ(w.alerts.shown().size(), 2u);

    // The part counts as missing again and a new delegate takes over, so nothing the old one held
    // in memory can keep the question back. Only a note stored outside the delegate can.
    w.partInPlace = false;
    w.delegate = w.makeDelegate();
    w.launch();
    EXPECT_EQ(w.alerts.shown().size(), 2u) << "asked at one launch only";
    EXPECT_EQ(w.partInstalls, 1);
}

// Later puts nothing in place; the trust item asks again, and a failure says
// so with the folder, nothing else opening.
TEST(PartInstall, LaterThenTheTrustItemAsksAgainAndAFailureSaysWhere) {
    AppWorld w;
    w.trustOpensAProgram = true;
    // Not below the home directory, so the texts must name the folder in full.
    w.partFolder = "/srv/data/gnome-shell/extensions";
    w.partInstallWorks = false;
    w.delegate = w.makeDelegate();
    w.ax->trusted = false;
    // A single answer, for the question at launch. The question asked through the trust item finds
    // none left and gets the first button.
    w.alerts.answers = {AppAlerts::kFirstButton + 1};
    w.launch();
    ASSERT_EQ(w.alerts.shown().size(), 1u);
    EXPECT_EQ(w.partInstalls, 0);

    w.delegate->openTrustSettings();
    // One alert from the launch and two from the trust item: the question again, then the failure.
    ASSERT_EQ(w.alerts.shown().size(), 3u);
    EXPECT_EQ(w.alerts.shown()[1].message, q("GNOME の拡張機能「カドリナ」を入れますか？"));
    EXPECT_TRUE(
        w.alerts.shown()[1].informative.contains(q("（/srv/data/gnome-shell/extensions）")));
    // Attempts are counted, so the failed one counts too.
    EXPECT_EQ(w.partInstalls, 1);
    const AlertText& failed = w.alerts.shown()[2];
    EXPECT_EQ(failed.message, q("拡張機能「カドリナ」を入れられませんでした"));
    EXPECT_EQ(failed.informative,
              q("拡張機能のフォルダー（/srv/data/gnome-shell/extensions）に書けませんでした。"
                "フォルダーの権限を確かめてから、もう一度試してください。"));
    EXPECT_EQ(w.trustProgramsOpened, 0);
}

// Nothing is offered while windows can be moved, nor where there is nothing
// to put in place.
TEST(PartInstall, NothingIsOfferedWithThePermissionOrWithoutAPart) {
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "permission held" : "nothing to put in place");
        AppWorld w;
        w.partFolder = "/home/u/.local/share/gnome-shell/extensions";
        // Each round leaves one reason not to ask. With the permission the part is missing but not
        // needed; without the permission the part is already in place.
        w.partInPlace = !trusted;
        w.delegate = w.makeDelegate();
        w.ax->trusted = trusted;
        w.launch();
        EXPECT_TRUE(w.alerts.shown().empty());
        // The note that the user was asked must stay unset when no question was shown, or a later
        // launch that has reason to ask would keep silent.
        EXPECT_FALSE(w.defaults->boolForKey(AppDelegate::kPartOfferedKey));
    }
}

// --- pause and the icon -----------------------------------------------------------

TEST(Pause, DimsTheIconAndReleasesTheHotKeysAtOnce) {
    AppWorld w;
    w.launch();
    EXPECT_EQ(iconOpacity(*w.delegate->item()), 255);
    w.delegate->pauseItem()->trigger();
    EXPECT_TRUE(w.shortcuts.paused());
    EXPECT_EQ(w.delegate->item()->toolTip(), q("カドリナ（一時停止中）"));
    EXPECT_EQ(w.delegate->shownPaused(), true);
    // Read without any time passing since the click: the two-second check of the icon must not be
    // what dims it.
    EXPECT_LT(iconOpacity(*w.delegate->item()), 128) << "dimmed at once";
    EXPECT_TRUE(w.hotKeyService.active().empty());
    EXPECT_TRUE(w.settingsMade.empty()) << "pausing creates no settings window";

    // The item and this method are two ways to the same switch, so the pause set by one is lifted
    // by the other.
    w.delegate->togglePause();
    EXPECT_FALSE(w.shortcuts.paused());
    EXPECT_EQ(w.delegate->item()->toolTip(), q("カドリナ"));
    EXPECT_EQ(iconOpacity(*w.delegate->item()), 255);
    EXPECT_EQ(w.hotKeyService.active().size(), 9u);
}

TEST(Pause, GivesBackSwitchedOffSystemShortcutsAndRefreshesTheOpenSettingsTwice) {
    AppWorld w;
    w.systemKeys.setWantStop(true);
    w.systemKeys.setApplyNow(false);
    w.shortcuts.set(Side::left, kCtrlLeft);
    w.launch();
    ASSERT_EQ(w.systemKeys.stopped(), std::vector<std::string>{"79"});
    w.delegate->openSettings();
    ASSERT_EQ(w.settingsMade.size(), 1u);
    const auto& record = *w.settingsMade[0];
    // Opening the window may have refreshed it already, so only the difference counts.
    const int before = record.refreshes;

    w.delegate->togglePause();
    // Without the activation run the sync completes inside the call: both
    // refreshes have happened.
    EXPECT_EQ(record.refreshes, before + 2);
    // The option to stop system shortcuts is still on. While paused no hot key is registered that
    // could clash, so the desktop gets its own shortcut back.
    EXPECT_TRUE(w.systemKeys.stopped().empty());
}

TEST(Icon, FollowsThePermissionWithinTwoSecondsAndRedrawsOnlyOnChange) {
    AppWorld w;
    w.ax->trusted = false;
    w.launch();
    EXPECT_EQ(w.delegate->shownTrusted(), false);
    // The cache key identifies an icon's contents. An equal key means no new icon was set, not
    // merely one that looks the same.
    const qint64 untrusted = w.delegate->item()->icon().cacheKey();
    w.advance(2s);
    EXPECT_EQ(w.delegate->item()->icon().cacheKey(), untrusted) << "nothing changed: not redrawn";

    w.ax->trusted = true;
    // The checks come every two seconds after launch. The first was used up above, so the next
    // falls at 4 s: at 3.999 s the old state must still show, and 1 ms later the new one.
    w.advance(1999ms);
    EXPECT_EQ(w.delegate->shownTrusted(), false);
    w.advance(1ms);
    EXPECT_EQ(w.delegate->shownTrusted(), true);
    EXPECT_NE(w.delegate->item()->icon().cacheKey(), untrusted);
}

TEST(Icon, FollowsThePanelsColourWithinTwoSecondsAndRedrawsOnlyOnChange) {
    AppWorld w;
    w.tint = Qt::black;
    w.launch();
    const qint64 black = w.delegate->item()->icon().cacheKey();
    w.advance(2s);
    EXPECT_EQ(w.delegate->item()->icon().cacheKey(), black) << "nothing changed: not redrawn";

    // Another tray, a dark panel.
    w.tint = Qt::white;
    // The colour is asked for on the same beat as the permission, so the change shows after 2 s
    // and not before.
    w.advance(1999ms);
    EXPECT_EQ(w.delegate->shownTint(), QColor(Qt::black));
    w.advance(1ms);
    EXPECT_EQ(w.delegate->shownTint(), QColor(Qt::white));
    EXPECT_NE(w.delegate->item()->icon().cacheKey(), black);
}

TEST(Icon, IsDrawnInThePanelsColour) {
    AppWorld w;
    w.tint = QColor(0xF0, 0xF0, 0xF0);
    w.launch();
    EXPECT_EQ(w.delegate->shownTint(), w.tint);
    const QImage image = w.delegate->item()->icon().pixmap(QSize(44, 44)).toImage();
    bool inTint = false;
    for (int y = 0; y < image.height() && !inTint; ++y) {
        for (int x = 0; x < image.width() && !inTint; ++x) {
            // Pixels at the edge of a shape are partly transparent and may be rounded, so only a
            // fully opaque one is compared. One match is enough, and both loops stop at it.
            const QColor c = image.pixelColor(x, y);
            inTint = c.alpha() == 255 && c.red() == 0xF0 && c.green() == 0xF0;
        }
    }
    EXPECT_TRUE(inTint);
}

// --- desktops without a tray ------------------------------------------------------

TEST(NoTray, SaysWhyOnceOpensTheSettingsAndShowsTheIconWhenATrayAppears) {
    AppWorld w;
    w.trayAvailable = false;
    w.launch();
    ASSERT_EQ(w.said.size(), 1);
    EXPECT_TRUE(w.said[0].contains(QStringLiteral("system tray")));
    // The window opens by itself here, as there is no icon whose menu could be used to reach it.
    ASSERT_EQ(w.settingsMade.size(), 1u) << "every function stays reachable";
    EXPECT_EQ(w.settingsMade[0]->shows, 1);
    EXPECT_EQ(w.hotKeyService.active().size(), 9u) << "the shortcuts work without a tray";

    // One check passes with the tray still missing, to show that the message is not repeated on
    // every beat.
    w.advance(2s);
    EXPECT_EQ(w.said.size(), 1);
    const qint64 before = w.delegate->item()->icon().cacheKey();
    w.trayAvailable = true;
    w.advance(2s);
    EXPECT_TRUE(w.delegate->item()->isVisible());
    EXPECT_NE(w.delegate->item()->icon().cacheKey(), before) << "drawn anew for the new tray";
    EXPECT_EQ(w.said.size(), 1) << "said once";
}

// --- login item -------------------------------------------------------------------

struct LoginCase {
    const char* name;
    LoginItem::Status status;
    // The status the fake reports once a registration has gone through. It matters only where the
    // item is registered without failing.
    LoginItem::Status afterRegister;
    bool fail;
    // The calls expected, in order, counted from the start of the world, so one made by the launch
    // would show up here as well.
    std::vector<FakeLoginItem::Call> calls;
    bool alert;
};

void PrintTo(const LoginCase& c, std::ostream* os) {
    *os << c.name;
}

class ToggleLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(ToggleLogin, ActsOnTheStatus) {
    const LoginCase& c = GetParam();
    AppWorld w;
    w.launch();
    // Changed after the launch: the click has to act on the status of the moment, not on the one
    // the menu was built with.
    w.loginItem.current = c.status;
    w.loginItem.afterRegister = c.afterRegister;
    w.loginItem.failChanges = c.fail;
    w.delegate->loginItem()->trigger();
    EXPECT_EQ(w.loginItem.calls(), c.calls);
    ASSERT_EQ(w.alerts.shown().size(), c.alert ? 1u : 0u);
    if (c.alert) {
        EXPECT_EQ(w.alerts.shown()[0].message, q("ログイン時に開く設定を変えられませんでした"));
        EXPECT_EQ(w.alerts.shown()[0].informative,
                  q("自動起動の設定（~/.config/autostart/kadorina.desktop）を書けませんでした。"
                    "フォルダーの権限を確かめてから、もう一度試してください。"));
    }
}

using Call = FakeLoginItem::Call;
using Status = LoginItem::Status;
// A status of notFound is treated like one that is off and registers. An item awaiting approval is
// not registered again; the system's settings are opened instead. The same happens when a
// registration that succeeded turns out to need approval, which gives two calls in that case. Only
// a failed change brings up the alert.
INSTANTIATE_TEST_SUITE_P(Cases, ToggleLogin,
                         ::testing::Values(LoginCase{"offRegisters",
                                                     Status::notRegistered,
                                                     Status::enabled,
                                                     false,
                                                     {Call::registerItem},
                                                     false},
                                           LoginCase{"onUnregisters",
                                                     Status::enabled,
                                                     Status::enabled,
                                                     false,
                                                     {Call::unregisterItem},
                                                     false},
                                           LoginCase{"notFoundRegisters",
                                                     Status::notFound,
                                                     Status::enabled,
                                                     false,
                                                     {Call::registerItem},
                                                     false},
                                           LoginCase{"approvalOpensSettingsOnly",
                                                     Status::requiresApproval,
                                                     Status::enabled,
                                                     false,
                                                     {Call::openSettings},
                                                     false},
                                           LoginCase{"registeredButAwaitingApproval",
                                                     Status::notRegistered,
                                                     Status::requiresApproval,
                                                     false,
                                                     {Call::registerItem, Call::openSettings},
                                                     false},
                                           LoginCase{"failedRegistration",
                                                     Status::notRegistered,
                                                     Status::enabled,
                                                     true,
                                                     {Call::registerItem},
                                                     true},
                                           LoginCase{"failedUnregistration",
                                                     Status::enabled,
                                                     Status::enabled,
                                                     true,
                                                     {Call::unregisterItem},
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the earlier version ----------------------------------------------------------

TEST(OldApp, NoneRunningNoAlert) {
    AppWorld w;
    w.launch();
    EXPECT_TRUE(w.alerts.shown().empty());
    EXPECT_TRUE(w.workspace->terminated().empty());
}

TEST(OldApp, QuitsEveryInstanceAndRegistersAgainOneAndAHalfSecondsLater) {
    AppWorld w;
    w.workspace->launch("porume", 7001);
    w.workspace->launch("porume", 7002);
    w.launch();
    // Two processes, but one question for both.
    ASSERT_EQ(w.alerts.shown().size(), 1u);
    const AlertText& alert = w.alerts.shown()[0];
    EXPECT_EQ(
        alert.informative,
        q("同じキーを取り合うので、ぽるめを終了します。ぽるめはアンインストールしてかまいません"
          "（ログイン時に開く設定も、自動起動の設定から外してください）。"));
    EXPECT_EQ(alert.buttons, (QStringList{q("ぽるめを終了"), q("あとで")}));
    EXPECT_EQ(w.workspace->terminated(), (std::vector<std::int32_t>{7001, 7002}));

    // Drops what the launch registered, so that any call seen later comes from the delayed round
    // at 1499 + 1 = 1500 ms.
    w.hotKeyService.clearCalls();
    w.advance(1499ms);
    EXPECT_TRUE(w.hotKeyService.calls().empty());
    w.advance(1ms);
    EXPECT_FALSE(w.hotKeyService.calls().empty()) << "the hot keys are applied again";
    EXPECT_EQ(w.hotKeyService.active().size(), 9u);
}

TEST(OldApp, LaterLeavesItRunning) {
    AppWorld w;
    w.workspace->launch("porume", 7001);
    w.alerts.answers = {AppAlerts::kFirstButton + 1};
    w.launch();
    EXPECT_EQ(w.alerts.shown().size(), 1u);
    EXPECT_TRUE(w.workspace->terminated().empty());
    EXPECT_EQ(w.workspace->terminateCalls(), 0);
    EXPECT_EQ(w.workspace->liveHandles(), 0) << "nothing stays held for later";
    w.hotKeyService.clearCalls();
    // Longer than the 1.5 s after which the hot keys would be registered again, so the empty list
    // shows that no such round was planned.
    w.advance(2s);
    EXPECT_TRUE(w.hotKeyService.calls().empty());
}

// Installed under the earlier name, this program is one of the processes
// found: it never asks itself to quit, nor warns about itself alone.
TEST(OldApp, NeverAsksItselfToQuit) {
    const struct {
        const char* name;
        // The processes running under the earlier name; the program's own pid is among them in
        // both cases.
        std::vector<std::int32_t> found;
        std::size_t alerts;
        std::vector<std::int32_t> asked;
    } cases[] = {
        {"itself alone", {AppWorld::kOwnPid}, 0, {}},
        {"itself and the earlier version", {7001, AppWorld::kOwnPid}, 1, {7001}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppWorld w;
        for (const std::int32_t pid : c.found) {
            w.workspace->launch("porume", pid);
        }
        w.launch();
        EXPECT_EQ(w.alerts.shown().size(), c.alerts);
        EXPECT_EQ(w.workspace->terminated(), c.asked);
        // Counts requests and not just successes, so a request to itself that came to nothing
        // would be noticed too.
        EXPECT_EQ(w.workspace->terminateCalls(), static_cast<int>(c.asked.size()));
    }
}

// The alert may stay up for minutes. A process found before it that has
// quit since may have left its id to another program, or to another copy of
// the earlier version: only the processes found that still run are asked.
TEST(OldApp, AsksOnlyTheProcessesFoundThatStillRun) {
    AppWorld w;
    for (const std::int32_t pid : {7001, 7002, 7003}) {
        w.workspace->launch("porume", pid);
    }
    // Runs while the alert is up, after the processes were found. The id 7001 passes to an editor,
    // 7002 to a new copy of the earlier version, and 7004 starts only now. Of those found, 7003
    // alone still runs.
    w.alerts.whileShown = [&w](const AlertText&) {
        w.workspace->end(7001);
        w.workspace->launch("editor", 7001);
        w.workspace->end(7002);
        w.workspace->launch("porume", 7002);
        w.workspace->launch("porume", 7004);
    };
    w.launch();
    ASSERT_EQ(w.alerts.shown().size(), 1u);
    // Going by the id alone would have ended the editor, and searching by name again would have
    // ended 7002 and 7004. Only a handle taken before the alert tells them apart.
    EXPECT_EQ(w.workspace->terminated(), std::vector<std::int32_t>{7003});
    EXPECT_EQ(w.workspace->terminateCalls(), 3) << "each process found was asked for once";
    EXPECT_EQ(w.workspace->liveHandles(), 0);
    w.hotKeyService.clearCalls();
    w.advance(1500ms);
    EXPECT_FALSE(w.hotKeyService.calls().empty()) << "the hot keys are applied again all the same";
}

// --- settings ---------------------------------------------------------------------

TEST(Settings, IsCreatedOnceAndShownOnEveryChoice) {
    AppWorld w;
    w.launch();
    w.delegate->settingsItem()->trigger();
    w.delegate->settingsItem()->trigger();
    ASSERT_EQ(w.settingsMade.size(), 1u);
    // One window, shown twice: the second choice brings back the first window instead of making
    // another.
    EXPECT_EQ(w.settingsMade[0]->shows, 2);
    EXPECT_EQ(w.delegate->settings() != nullptr, true);
}

TEST(Settings, AKeyChangeRedrawsTheIconAtOnce) {
    AppWorld w;
    w.launch();
    w.delegate->openSettings();
    const qint64 before = w.delegate->item()->icon().cacheKey();
    ASSERT_TRUE(w.settingsMade[0]->onKeysChanged);
    w.settingsMade[0]->onKeysChanged();
    // No time has passed since the callback, so the new icon cannot come from the two-second
    // check.
    EXPECT_NE(w.delegate->item()->icon().cacheKey(), before);
}

TEST(Settings, TheConfirmationAnswersYesOnlyForStop) {
    AppWorld w;
    w.launch();
    w.delegate->openSettings();
    const auto& confirm = w.settingsMade[0]->confirm;
    ASSERT_TRUE(confirm);
    // The first answer stops and the second leaves things as they are, one for each of the two
    // calls below.
    w.alerts.answers = {AppAlerts::kFirstButton, AppAlerts::kFirstButton + 1};
    EXPECT_TRUE(confirm(q("題"), q("本文")));
    EXPECT_FALSE(confirm(q("題"), q("本文")));
    ASSERT_EQ(w.alerts.shown().size(), 2u);
    EXPECT_EQ(w.alerts.shown()[0].message, q("題"));
    EXPECT_EQ(w.alerts.shown()[0].informative, q("本文"));
    EXPECT_EQ(w.alerts.shown()[0].buttons, (QStringList{q("止める"), q("そのまま")}));
}

// The window answers the menu's key equivalents too: ⌘, shows it again,
// ⌘Q quits.
TEST(Settings, AnswersTheMenusKeyEquivalents) {
    AppWorld w;
    w.launch();
    w.delegate->openSettings();
    const auto& keys = w.settingsMade[0]->keys;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].first.display(), "⌘,");
    EXPECT_EQ(keys[1].first.display(), "⌘Q");
    keys[0].second();
    EXPECT_EQ(w.settingsMade.size(), 1u);
    // Opening it above counts as the first time, the key as the second, still with a single window
    // made.
    EXPECT_EQ(w.settingsMade[0]->shows, 2);
    EXPECT_EQ(w.quits, 0);
    keys[1].second();
    EXPECT_EQ(w.quits, 1);
}

// Closing the window while no tray shows the icon would leave the program
// running unseen: the user is asked. With a tray nothing is asked.
TEST(Settings, ClosedWithoutATrayAsksWhetherToQuit) {
    struct Case {
        const char* name;
        bool tray;
        int answer;
        bool asked;
        int quits;
    };
    for (const Case& c : {Case{"tray", true, AppAlerts::kFirstButton, false, 0},
                          Case{"no tray, quit", false, AppAlerts::kFirstButton, true, 1},
                          Case{"no tray, run on", false, AppAlerts::kFirstButton + 1, true, 0}}) {
        SCOPED_TRACE(c.name);
        AppWorld w;
        w.launch();
        w.delegate->openSettings();
        // Set after the launch, which had a tray and so raised no alert of its own. The callback
        // must therefore look for the tray at the moment of closing.
        w.trayAvailable = c.tray;
        // In the case with a tray nobody asks, so this answer stays unused.
        w.alerts.answers = {c.answer};
        ASSERT_TRUE(w.settingsMade[0]->onClose);
        w.settingsMade[0]->onClose();
        EXPECT_EQ(w.quits, c.quits);
        ASSERT_EQ(w.alerts.shown().size(), c.asked ? 1u : 0u);
        if (c.asked) {
            const AlertText& alert = w.alerts.shown()[0];
            EXPECT_EQ(alert.message, q("カドリナを終了しますか？"));
            EXPECT_EQ(
                alert.informative,
                q("このデスクトップにはシステムトレイがないので、ウインドウを閉じるとカドリナは"
                  "見えなくなります。動かしておけば、ショートカットはそのまま効きます。"
                  "設定は、カドリナをもう一度開くと出ます。"));
            EXPECT_EQ(alert.buttons, (QStringList{q("カドリナを終了"), q("動かしておく")}));
        }
    }
}

TEST(Settings, CallbacksOutlivingTheDelegateDoNothing) {
    AppWorld w;
    w.launch();
    w.delegate->openSettings();
    // A copy of the handle, not a reference, so the record and its callbacks stay usable once the
    // delegate is gone.
    const auto record = w.settingsMade[0];
    w.delegate.reset();
    record->onKeysChanged();
    // With nobody left to ask, the answer has to be no, the one that changes nothing.
    EXPECT_FALSE(record->confirm(q("題"), q("本文")));
    w.trayAvailable = false;  // a close would ask
    record->onClose();
    for (const auto& [key, run] : record->keys) {
        run();
    }
    EXPECT_EQ(w.quits, 0);
    EXPECT_TRUE(w.alerts.shown().empty());
    w.advance(5s);  // the icon timer holds the delegate weakly
}

// --- quitting ---------------------------------------------------------------------

TEST(Quit, TheQuitItemEndsTheLoopAndTerminationGivesBackTheSystemShortcuts) {
    AppWorld w;
    w.systemKeys.setWantStop(true);
    w.systemKeys.setApplyNow(false);
    w.shortcuts.set(Side::left, kCtrlLeft);
    w.launch();
    ASSERT_EQ(w.systemKeys.stopped(), std::vector<std::string>{"79"});
    ASSERT_FALSE(SystemKeys::isEnabled("79", w.systemKeys.table()));

    // The item only asks for the loop to end. Giving the shortcuts back belongs to the termination
    // call, which the test has to make itself.
    w.delegate->quitItem()->trigger();
    EXPECT_EQ(w.quits, 1);
    w.delegate->applicationWillTerminate();
    EXPECT_TRUE(w.systemKeys.stopped().empty());
    EXPECT_TRUE(SystemKeys::isEnabled("79", w.systemKeys.table()));
    EXPECT_TRUE(w.systemKeys.wantStop()) << "the option stays on for the next launch";

    // Forgets the writes of the first termination, so that any write seen now would come from the
    // second, which has nothing left to give back.
    w.preferences->clearWrites();
    w.delegate->applicationWillTerminate();
    EXPECT_TRUE(w.preferences->writes().empty()) << "given back once";
}

}  // namespace
}  // namespace kadorina
