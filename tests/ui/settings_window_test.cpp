/*
 * Drives the settings window through its recorders, switches and reset buttons, on fakes of the
 * key store, hot key service, system shortcuts, keyboard and dispatch queue. A fresh world and
 * window are built for each test; a test changes the store directly or acts as a user would, then
 * compares the stored keys, the registered hot keys, the note and the warnings. Changes made
 * behind the window's back show after refresh() or show(). With setApplyNow(true) a sync runs in
 * the background, and its completion waits until the test calls joinBackground() and then drain().
 * Otherwise the sync completes within the call that began it.
 */
#include "settings_window.h"

#include <QtTest/qtestspontaneevent.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accent.h"
#include "app_icon.h"
#include "platform_texts.h"
#include "shortcut_field.h"
#include "toggle_switch.h"
#include "ui_world.h"

using namespace kadorina;
using namespace kadorina::testing;

namespace {

// These hold Carbon modifiers, as the store does, while the recorder is fed event flags. The first
// two clash with system shortcuts known to the fake.
const KeyCombo kCtrlLeft{123, carbon::controlKey, "←"};
const KeyCombo kCtrlRight{124, carbon::controlKey, "→"};
const KeyCombo kCtrlUp{126, carbon::controlKey, "↑"};

// The texts are spelled out here rather than taken from the program, so that a change of wording
// in the window shows up as a failure.
const QString kNoClash = QStringLiteral("いまは重なっていません");
const QString kTaken = QStringLiteral("ほかのアプリが使っているキー＝別のキーにしてください");
const QString kLeftSpace = QStringLiteral("左の操作スペースに移動");

// One call of the confirmation callback, kept so that tests can check both how often the window
// asked and what it said.
struct Question {
    QString title;
    QString message;
};

// Records a key press in the recorder of `side` the way its key filter would.
void record(ShortcutField* field, std::uint16_t code, std::uint64_t flags,
            std::optional<std::string_view> chars = std::nullopt) {
    // The recorder has to be recording before it is handed a press. handle() is called directly,
    // with no Qt event, so the window need not be shown or active.
    field->start();
    field->handle(code, flags, chars);
}

// The press carries the arrow flag beside control, as event flags do. What gets stored is
// kCtrlLeft, with the control modifier alone.
void recordCtrlLeft(ShortcutField* field) {
    record(field, 123, kControl | kArrow);
}

// Turns a combination into text, so that a failing QCOMPARE prints readable keys. No key gives
// "-", which differs from the "なし" a recorder shows.
QString display(const std::optional<KeyCombo>& combo) {
    return combo ? QString::fromStdString(combo->display()) : QStringLiteral("-");
}

}  // namespace

// QtTest calls init() before and cleanup() after every test function, and around each row of a
// test that has a _data function, so no row sees the changes of another.
class SettingsWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<UiWorld> world;
    // Built on parts of `world`, hence declared after it: members are destroyed in reverse order,
    // so the window goes first.
    std::unique_ptr<SettingsWindow> settings;
    // Filled by the callback makeWindow() installs. A window built without makeWindow(), or given
    // another callback later, adds nothing here.
    std::vector<Question> questions;
    // What that callback returns. The question is asked while a key is being recorded, so a test
    // must set this before it records.
    bool answer = true;
    // Counts the runs of the window's keys-changed callback. A change usually adds two: one at
    // once and one when its sync completes.
    int keysChanged = 0;

    // Also used in the middle of a test to replace the window. The new window is complete before
    // the assignment destroys the old one, so for a moment both may exist.
    void makeWindow() {
        settings = std::make_unique<SettingsWindow>(
            world->shortcuts, world->hotKeys, world->systemKeys, world->keyboard, world->alerts);
        // Without this the window would answer yes by itself, and no question would be recorded.
        settings->setConfirm([this](const QString& title, const QString& message) {
            questions.push_back({title, message});
            return answer;
        });
        settings->setOnKeysChanged([this] { ++keysChanged; });
    }

    ShortcutField* field(Side side) const { return settings->field(side); }
    // isHidden() tells whether the warning itself was hidden. isVisible() would be false for every
    // row as long as the window is not on screen, which is the case in most tests.
    bool warns(Side side) const { return !settings->warning(side)->isHidden(); }

  private slots:
    void init() {
        // The world comes first, since makeWindow() hands its parts to the window.
        world = std::make_unique<UiWorld>();
        questions.clear();
        answer = true;
        keysChanged = 0;
        makeWindow();
    }
    void cleanup() {
        // The window goes before the world whose parts it was given. A test may have destroyed it
        // already; resetting an empty pointer does nothing.
        settings.reset();
        world.reset();
    }

    // Every text that names macOS names the desktop on Linux, in the same
    // sentence: "Mac 標準" becomes "デスクトップ標準" and "Mac 本体"
    // "デスクトップ", the space that set the Latin word apart going with it.
    void platformTextsNameTheDesktopWhereMacosWouldBeNamed() {
        // Derives the expected Linux sentence from the macOS one, so the two sets of texts cannot
        // drift apart in anything but the names.
        const auto linuxFrom = [](std::string_view mac) {
            QString text = QString::fromUtf8(mac.data(), static_cast<qsizetype>(mac.size()));
            for (const auto& [from, to] :
                 {std::pair{QStringLiteral("Mac 標準"), QStringLiteral("デスクトップ標準")},
                  std::pair{QStringLiteral("Mac 本体"), QStringLiteral("デスクトップ")}}) {
                // The form with a leading space has to be replaced first: "は Mac 標準の" becomes
                // "はデスクトップ標準の". The other order would leave the space behind. The second
                // replacement catches names with no space before them.
                text.replace(QLatin1Char(' ') + from, to);
                text.replace(from, to);
            }
            return text;
        };
        // Lists the texts that differ by the names alone. Both platforms go through this one list,
        // so equal indexes mean the same text.
        const auto fields = [](const PlatformTexts& t) {
            return std::vector<std::string_view>{
                t.pauseToolTip, t.stopSwitchTitle, t.stopSwitchToolTip, t.notePaused,
                t.clashTitle,   t.clashMessage,    t.clashToolTip};
        };
        // What names a macOS place has a Linux sentence of its own; none of
        // them names macOS or one of its places.
        for (const std::string_view text :
             {kLinuxTexts.trustOff, kLinuxTexts.trustMessage, kLinuxTexts.trustInformative,
              kLinuxTexts.trustOpen, kLinuxTexts.loginFailedInformative,
              kLinuxTexts.oldAppInformative}) {
            const QString t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
            // An empty text would pass the search for place names below without having been
            // checked at all.
            QVERIFY2(!t.isEmpty(), "every text is there");
            for (const char* place : {"Mac", "システム設定", "「アプリケーション」", "ゴミ箱",
                                      "ログイン項目", "アクセシビリティ"}) {
                QVERIFY2(!t.contains(QString::fromUtf8(place)), qPrintable(t));
            }
        }
        QVERIFY(kLinuxTexts.trustLink.empty());
        const auto mac = fields(kMacTexts);
        const auto desktop = fields(kLinuxTexts);
        QCOMPARE(mac.size(), desktop.size());
        for (std::size_t i = 0; i < mac.size(); ++i) {
            const QString got =
                QString::fromUtf8(desktop[i].data(), static_cast<qsizetype>(desktop[i].size()));
            QCOMPARE(got, linuxFrom(mac[i]));
            // linuxFrom() knows two phrases. A "Mac" in any other phrase would stand unchanged on
            // both sides and pass the comparison above, so it is looked for separately.
            QVERIFY(!got.contains(QStringLiteral("Mac")));
        }
        // Compares addresses: the texts in use must be the Linux set itself. This ties the test to
        // a build for Linux.
        QCOMPARE(&platformTexts(), &kLinuxTexts);
        const QString title = QString::fromUtf8(kLinuxTexts.stopSwitchTitle.data());
        QCOMPARE(settings->sysKeysSwitch()->accessibleName(), title);
        // Set when the loop meets the switch's title. Without it the tooltip check would pass if
        // no label carried that title.
        bool labelled = false;
        for (const QLabel* label : settings->window()->findChildren<QLabel*>()) {
            if (label->text() == title) {
                labelled = true;
                QCOMPARE(label->toolTip(), QString::fromUtf8(kLinuxTexts.stopSwitchToolTip.data()));
            }
        }
        QVERIFY(labelled);
    }

    void freshStoreShowsDefaultsAndNoWarnings() {
        QWidget* w = settings->window();
        QVERIFY(!w->isVisible());  // not on screen until show()
        QCOMPARE(w->windowTitle(), QStringLiteral("設定"));
        const Qt::WindowFlags flags = w->windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QCOMPARE(w->minimumSize(), w->maximumSize());  // not resizable

        // In the order of Shortcuts::sides(), which the loop walks with `i` in step. A side added
        // there needs its text here at the same position.
        const char* defaults[] = {"⌥⌘←", "⌥⌘↑", "⌥⌘→", "⌃⌥↩", "⌃⌥C", "⌃⌥U", "⌃⌥I", "⌃⌥J", "⌃⌥K"};
        int i = 0;
        for (const Side side : Shortcuts::sides()) {
            QCOMPARE(field(side)->text(), QString::fromUtf8(defaults[i++]));
            QVERIFY(!warns(side));
            // The tag is the side's raw value, the same number resetOne() takes.
            QCOMPARE(settings->resetButton(side)->property("tag").toInt(),
                     static_cast<int>(side.rawValue()));
            QCOMPARE(settings->resetButton(side)->accessibleName(), QStringLiteral("既定に戻す"));
            QCOMPARE(settings->warning(side)->accessibleName(), QStringLiteral("使用中"));
        }
        QVERIFY(!settings->pauseSwitch()->isChecked());
        QVERIFY(!settings->sysKeysSwitch()->isChecked());
        QVERIFY(settings->sysKeysSwitch()->isEnabled());
        QCOMPARE(settings->note(), kNoClash);
        QCOMPARE(settings->resetButton(Side::left)->toolTip(), QStringLiteral("既定（⌥⌘←）に戻す"));
        QCOMPARE(settings->resetButton(Side::center)->toolTip(),
                 QStringLiteral("既定（⌃⌥C）に戻す"));
        QCOMPARE(settings->resetAllButton()->text(), QStringLiteral("すべて既定に戻す"));
        QVERIFY(questions.empty());
    }

    // ⌃← against macOS's "左の操作スペースに移動" with the option off: the
    // question, then either answer.
    void clashingKeyAsksFirst_data() {
        // Both rows record the same key and differ in the answer alone.
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes: switch macOS's off") << true;
        QTest::newRow("no: keep both") << false;
    }
    void clashingKeyAsksFirst() {
        QFETCH(bool, yes);
        answer = yes;
        recordCtrlLeft(field(Side::left));

        QCOMPARE(questions.size(), std::size_t{1});
        QCOMPARE(questions[0].title, QStringLiteral("デスクトップ標準のキーと重なっています"));
        QVERIFY(questions[0].message.startsWith(
            QStringLiteral("⌃← はデスクトップ標準の「左の操作スペースに移動」が使っています。")));
        QCOMPARE(questions[0].message,
                 QStringLiteral("⌃← はデスクトップ標準の「左の操作スペースに移動」が使っています。"
                                "デスクトップ標準のほうを止めますか？\n設定の「重なるデスクトップ標"
                                "準のキーを止める」"
                                "をオフにすれば、いつでも元に戻せます。"));
        // The key is stored whichever answer is given. The answer decides whether the option goes
        // on, and with it whether the row warns.
        QCOMPARE(*world->shortcuts.combo(Side::left), kCtrlLeft);
        QCOMPARE(field(Side::left)->text(), QStringLiteral("⌃←"));
        QCOMPARE(world->systemKeys.wantStop(), yes);
        QCOMPARE(settings->sysKeysSwitch()->isChecked(), yes);
        if (yes) {
            QCOMPARE(settings->note(), QStringLiteral("止めているもの：") + kLeftSpace);
            QVERIFY(!warns(Side::left));
        } else {
            QCOMPARE(settings->note(), QStringLiteral("重なっているもの：") + kLeftSpace);
            QVERIFY(warns(Side::left));
            QCOMPARE(settings->warning(Side::left)->toolTip(),
                     QStringLiteral("デスクトップ標準の「左の操作スペースに移動」と同じキー"));
        }
        // Deliberately loose, as this test is about the question. The exact count, before and
        // after a sync, is checked in noteFollowsTheSyncsCompletion.
        QVERIFY(keysChanged >= 1);
    }

    // With an activation run the note follows once the sync has finished.
    void noteFollowsTheSyncsCompletion() {
        // Makes the sync start its activation in the background, so that the state before its
        // completion can be observed.
        world->systemKeys.setApplyNow(true);
        recordCtrlLeft(field(Side::left));
        QCOMPARE(keysChanged, 1);  // the immediate redraw
        // Waiting for the background work is not enough: its completion is queued, and runs when
        // drain() is called. drain() returns how many it ran.
        world->dispatch.joinBackground();
        QCOMPARE(world->dispatch.drain(), 1);
        QCOMPARE(keysChanged, 2);  // and the one after the sync
        // One recorded key leads to one activation, although the window redraws twice.
        QCOMPARE(world->runner->launches().size(), std::size_t{1});
        QCOMPARE(settings->note(), QStringLiteral("止めているもの：") + kLeftSpace);
        QVERIFY(settings->sysKeysSwitch()->isChecked());
    }

    void noQuestionWhenTheOptionIsOnOrTheKeyIsNone() {
        // With the option on the system's key is going to be stopped anyway, so there is nothing
        // to ask.
        world->systemKeys.setWantStop(true);
        recordCtrlLeft(field(Side::left));
        QVERIFY(questions.empty());
        QCOMPARE(*world->shortcuts.combo(Side::left), kCtrlLeft);

        // Off again, or the option alone would explain the missing question. The left row now
        // clashes once more, which also shows that the question concerns the key just recorded and
        // not the other rows.
        world->systemKeys.setWantStop(false);
        record(field(Side::top), 51, 0, "\x7f");  // Delete
        QVERIFY(questions.empty());
        QVERIFY(!world->shortcuts.combo(Side::top));
        QCOMPARE(field(Side::top)->text(), QStringLiteral("なし"));
        QVERIFY(!warns(Side::top));
    }

    // The whole way: a click on a recorder, a key press from the keyboard,
    // the question, the store and the redrawn row.
    void recordingThroughTheKeyboard() {
        settings->show();
        QVERIFY(QTest::qWaitForWindowActive(settings->window()));
        // Events made by QTest carry no native key code, so the fake keyboard answers with this
        // fallback. It decides what is recorded; the Qt key given to keyClick() merely sets things
        // going.
        world->keyboard.setFallback(KeyPress{123, kControl | kArrow, std::nullopt});
        QTest::mouseClick(field(Side::left), Qt::LeftButton);
        QVERIFY(field(Side::left)->recording());
        QTest::keyClick(field(Side::left), Qt::Key_Left, Qt::ControlModifier);
        QVERIFY(!field(Side::left)->recording());
        QCOMPARE(questions.size(), std::size_t{1});
        QCOMPARE(*world->shortcuts.combo(Side::left), kCtrlLeft);
        QCOMPARE(field(Side::left)->text(), QStringLiteral("⌃←"));
        // An accepted key is silent.
        QCOMPARE(world->alerts.beeps(), 0);
    }

    void theConfirmationAnswersYesUntilReplaced() {
        // Built without makeWindow(), so the window's own confirmation stays in place.
        settings = std::make_unique<SettingsWindow>(
            world->shortcuts, world->hotKeys, world->systemKeys, world->keyboard, world->alerts);
        QVERIFY(settings->confirm());
        QVERIFY(settings->confirm()(QStringLiteral("t"), QStringLiteral("m")));
        recordCtrlLeft(field(Side::left));
        // The option went on, so the built-in answer was really used for the clashing key.
        QVERIFY(world->systemKeys.wantStop());
    }

    void takingTheKeyOfAnotherRow() {
        // ⌥⌘←, the key of left, recorded for top.
        record(field(Side::top), 123, kOption | kCommand | kArrow);
        QCOMPARE(field(Side::top)->text(), QStringLiteral("⌥⌘←"));
        QCOMPARE(field(Side::left)->text(), QStringLiteral("なし"));
        // A combination belongs to one row at a time: giving it to top takes it from left, which
        // is left with none rather than with its default.
        QVERIFY(!world->shortcuts.combo(Side::left));
        // The hot keys follow: eight registered, ⌥⌘← now snapping top.
        QCOMPARE(world->registered(), std::size_t{8});
        // The recorder was given event flags, the service is asked with Carbon modifiers. The id
        // of a registered hot key is the raw value of the side it serves.
        const auto id = world->service.idOf(123, carbon::optionKey | carbon::cmdKey);
        QVERIFY(id);
        QCOMPARE(id->id, Side(Side::top).rawValue());
    }

    void resetButtons() {
        // These go straight to the store, so neither the recorders nor keysChanged notice them
        // until refresh().
        world->shortcuts.set(Side::left, kCtrlRight);
        world->shortcuts.set(Side::top, std::nullopt);
        world->shortcuts.set(Side::maximize, kCtrlUp);
        settings->refresh();
        QCOMPARE(field(Side::left)->text(), QStringLiteral("⌃→"));

        settings->resetButton(Side::left)->click();
        // Left goes back to its default while top stays empty and maximize keeps ⌃↑, which gives
        // the reset of all rows further down something to restore.
        QCOMPARE(*world->shortcuts.combo(Side::left), def(Side::left));
        QCOMPARE(field(Side::left)->text(), QStringLiteral("⌥⌘←"));
        QVERIFY(!world->shortcuts.combo(Side::top));  // the others stay
        // Once for the change itself and once for its sync, which completes at once here. The
        // three direct changes and the refresh() did not count.
        QCOMPARE(keysChanged, 2);

        // Tags that name no target do nothing at all.
        world->store->clearWrites();
        // Back to zero, so that a callback run by one of these calls would show.
        keysChanged = 0;
        for (const int tag : {0, 10, -1, 1000}) {
            settings->resetOne(tag);
        }
        QVERIFY(world->store->writes().empty());
        QCOMPARE(keysChanged, 0);

        settings->resetAllButton()->click();
        for (const Side side : Shortcuts::sides()) {
            QCOMPARE(display(world->shortcuts.combo(side)), display(def(side)));
            QCOMPARE(field(side)->text(), display(def(side)));
        }
        // Putting defaults back never raised the question, neither for one row nor for all.
        QVERIFY(questions.empty());
    }

    // Every change stops every recorder, and registers the hot keys again.
    void aChangeStopsEveryRecorder() {
        // Recordings begun on other rows, which the change made on left has to end as well.
        field(Side::top)->start();
        field(Side::right)->start();
        recordCtrlLeft(field(Side::left));
        for (const Side side : Shortcuts::sides()) {
            QVERIFY(!field(side)->recording());
        }
        // Hot keys are unregistered while a recorder records. Nine again means that the recordings
        // ended and that registration followed.
        QCOMPARE(world->registered(), std::size_t{9});

        field(Side::top)->start();
        // A reset changes the keys without going through a recorder, and must end a recording all
        // the same.
        settings->resetAllKeys();
        QVERIFY(!field(Side::top)->recording());
    }

    // The note: the first matching row of its table.
    void noteTable() {
        // Distinct bits, so that a row can combine conditions: `paused | option` is 2 + 4 = 6. A
        // row that combines several tests which of them decides the note.
        enum Setup { clashLeft = 1, paused = 2, option = 4, failed = 8, unsaved = 16 };
        // Each row gives the conditions, the ids recorded as stopped and the note expected for
        // them.
        const struct {
            const char* rule;
            int setup;
            std::vector<std::string> stopped;
            QString note;
        } cases[] = {
            {"nothing overlaps", 0, {}, kNoClash},
            {"an overlap is named",
             clashLeft,
             {},
             QStringLiteral("重なっているもの：") + kLeftSpace},
            {"paused with the option on",
             paused | option,
             {"79"},
             QStringLiteral("一時停止中はデスクトップ標準に戻しています")},
            {"paused with the option off follows the other rows",
             paused | clashLeft,
             {},
             QStringLiteral("重なっているもの：") + kLeftSpace},
            {"a failed activation wins, even while paused",
             failed | paused | option,
             {"79"},
             QStringLiteral("反映できませんでした。ログインし直すと効きます")},
            {"a failed activation wins over overlaps",
             failed | clashLeft,
             {},
             QStringLiteral("反映できませんでした。ログインし直すと効きます")},
            {"a record that could not be saved, so nothing was stopped",
             unsaved | clashLeft | option,
             {},
             QStringLiteral("記録を保存できないので、止めていません。"
                            "設定フォルダーの空きと権限を確かめてください")},
            {"stopped names sorted by code point, joined by ・",
             option,
             {"79", "81"},
             QStringLiteral("止めているもの：右の操作スペースに移動・左の操作スペースに移動")},
            {"a name given by two ids is shown once",
             option,
             {"80", "79", "80"},
             QStringLiteral("止めているもの：左の操作スペースに移動")},
            {"an unknown id has the generic name",
             option,
             {"79", "999"},
             QStringLiteral(
                 "止めているもの：デスクトップ標準のショートカット・左の操作スペースに移動")},
        };
        for (const auto& c : cases) {
            const QByteArray rule(c.rule);
            // Called by hand, since QtTest calls it once for the whole function and not for each
            // row of this table. Every row thus starts from the defaults.
            init();
            if (c.setup & clashLeft) {
                world->shortcuts.set(Side::left, kCtrlLeft);
            }
            world->shortcuts.setPaused((c.setup & paused) != 0);
            world->systemKeys.setWantStop((c.setup & option) != 0);
            // Sets the outcome of an activation directly; no activation has to run and fail for
            // it.
            world->systemKeys.setApplyFailed((c.setup & failed) != 0);
            // Puts the ids into the record of stopped keys directly, which allows unknown and
            // repeated ids.
            world->seedStopped(c.stopped);
            if (c.setup & unsaved) {
                // Writes fail just during the sync, so that the record cannot be saved. They work
                // again before the window redraws, which shows that the note reports the outcome
                // of that sync.
                world->store->failWrites(true);
                world->systemKeys.sync();
                world->store->failWrites(false);
            }
            settings->refresh();
            // The rule is part of the message, as the line number of a failure is the same for all
            // rows.
            QVERIFY2(settings->note() == c.note,
                     qPrintable(QString::fromUtf8(rule) + QStringLiteral(": ") + settings->note()));
            // Ends this row's world. After a failed check the function has already returned, and
            // QtTest's own call of cleanup() does this instead.
            cleanup();
        }
    }

    // A key a window manager's configuration file holds is named, and the
    // note says it is not switched off even with the option on.
    void aKeyInAConfigurationFileIsNamedAndNeverStopped() {
        world->configFile->addEntry("openbox/GoToDesktopLeft", {"C-A-Left"});
        // The same key as the entry's C-A-Left, in the store's terms: A is Alt, which stands for
        // option here.
        const KeyCombo ctrlOptLeft{123, carbon::controlKey | carbon::optionKey, "←"};
        world->shortcuts.set(Side::left, ctrlOptLeft);
        for (const bool option : {false, true}) {
            world->systemKeys.setWantStop(option);
            // With the option on, this gives the program its chance to stop the key. That it left
            // the file alone is checked after the loop.
            world->systemKeys.sync();
            settings->refresh();
            QCOMPARE(settings->note(),
                     QStringLiteral("重なっているもの：左のワークスペースに移動") +
                         (option ? QStringLiteral("（設定ファイルで決まっているキーは止めません）")
                                 : QString()));
            QVERIFY(warns(Side::left));
            QCOMPARE(settings->warning(Side::left)->toolTip(),
                     QStringLiteral("デスクトップ標準の「左のワークスペースに移動」と同じキー"));
        }
        QVERIFY(world->configFile->writes().empty());
    }

    void twoOverlapsAreBothNamedOnce() {
        // Three rows clash with two shortcuts: ⌃← and ⌃⇧← share one name, so the note has two
        // names while three rows warn. 右 (U+53F3) sorts before 左 (U+5DE6), hence the order in the
        // note.
        world->shortcuts.set(Side::left, kCtrlLeft);
        world->shortcuts.set(Side::top, kCtrlRight);
        world->shortcuts.set(Side::right,
                             KeyCombo{123, carbon::controlKey | carbon::shiftKey, "←"});
        settings->refresh();
        QCOMPARE(
            settings->note(),
            QStringLiteral("重なっているもの：右の操作スペースに移動・左の操作スペースに移動"));
        QVERIFY(warns(Side::left));
        QVERIFY(warns(Side::top));
        QVERIFY(warns(Side::right));
        QCOMPARE(settings->warning(Side::top)->toolTip(),
                 QStringLiteral("デスクトップ標準の「右の操作スペースに移動」と同じキー"));
    }

    void warningForATakenKey() {
        const KeyCombo up = def(Side::top);
        // The service now turns this key down, as if another program held it. That takes effect
        // when apply() registers again, and shows when refresh() redraws.
        world->service.refuse(up.code, up.mods);
        world->hotKeys.apply();
        settings->refresh();
        QVERIFY(warns(Side::top));
        QCOMPARE(settings->warning(Side::top)->toolTip(), kTaken);
        // Hidden rows carry the same tooltip.
        QVERIFY(!warns(Side::left));
        QCOMPARE(settings->warning(Side::left)->toolTip(), kTaken);

        // Taken and clashing: the clash is named.
        world->service.refuse(kCtrlLeft.code, kCtrlLeft.mods);
        // The key is now both refused by the service and used by the desktop, to see which reason
        // the tooltip gives.
        world->shortcuts.set(Side::left, kCtrlLeft);
        world->hotKeys.apply();
        settings->refresh();
        QVERIFY(warns(Side::left));
        QCOMPARE(settings->warning(Side::left)->toolTip(),
                 QStringLiteral("デスクトップ標準の「左の操作スペースに移動」と同じキー"));

        // Given another key, the warning goes.
        world->service.allow(up.code, up.mods);
        // Top already has its default, so the combination stays the same. The warning goes because
        // the reset registers the hot keys again, and the service now accepts this one.
        settings->resetOne(static_cast<int>(Side(Side::top).rawValue()));
        QVERIFY(!warns(Side::top));
    }

    // The switch is off limits from the flip until its sync has finished.
    void sysKeysSwitchWaitsForItsSync() {
        world->systemKeys.setApplyNow(true);
        world->shortcuts.set(Side::left, kCtrlLeft);
        settings->refresh();
        // Kept to show that the click alone leaves the note untouched.
        const QString before = settings->note();
        QCOMPARE(before, QStringLiteral("重なっているもの：") + kLeftSpace);

        ToggleSwitch* sw = settings->sysKeysSwitch();
        sw->click();
        QVERIFY(world->systemKeys.wantStop());
        QVERIFY(!sw->isEnabled());
        QCOMPARE(settings->note(), before);  // nothing else moves yet
        QCOMPARE(keysChanged, 0);

        // The background work is over but its completion has not run, so the switch must still be
        // disabled. It is drain() that enables it.
        world->dispatch.joinBackground();
        QVERIFY(!sw->isEnabled());
        QCOMPARE(world->dispatch.drain(), 1);
        QVERIFY(sw->isEnabled());
        QVERIFY(sw->isChecked());
        QCOMPARE(settings->note(), QStringLiteral("止めているもの：") + kLeftSpace);
        QCOMPARE(keysChanged, 1);

        // Off again; with nothing for macOS to take, the sync ends at once.
        world->systemKeys.setApplyNow(false);
        sw->click();
        QVERIFY(!world->systemKeys.wantStop());
        // This sync completed inside click(), so the switch is usable again by the time the call
        // returns.
        QVERIFY(sw->isEnabled());
        QCOMPARE(settings->note(), QStringLiteral("重なっているもの：") + kLeftSpace);
        QCOMPARE(keysChanged, 2);
    }

    void pauseSwitch() {
        ShortcutField* recording = field(Side::center);
        recording->start();
        settings->pauseSwitch()->click();
        QVERIFY(world->shortcuts.paused());
        // The recording alone would give zero here too. The check after stop() is the telling one:
        // ending a recording normally registers the hot keys again, and the pause must prevent
        // that.
        QCOMPARE(world->registered(), std::size_t{0});
        QCOMPARE(keysChanged, 2);         // at once, and by the sync's completion
        QVERIFY(recording->recording());  // a pause does not end a recording
        recording->stop();
        QCOMPARE(world->registered(), std::size_t{0});  // still paused

        settings->pauseSwitch()->click();
        QVERIFY(!world->shortcuts.paused());
        QCOMPARE(world->registered(), std::size_t{9});
    }

    // A pause toggled elsewhere shows once the owner refreshes the window.
    void refreshFollowsThePauseFromTheMenu() {
        settings->show();
        // Changes the store alone. The window is not told, so the switch follows at refresh().
        world->shortcuts.setPaused(true);
        settings->refresh();
        QVERIFY(settings->pauseSwitch()->isChecked());
        world->shortcuts.setPaused(false);
        settings->refresh();
        QVERIFY(!settings->pauseSwitch()->isChecked());
    }

    void closingCancelsARecordingAndShowRecentres() {
        settings->show();
        QWidget* w = settings->window();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QScreen* screen = w->screen();
        const QPoint centre = screen->availableGeometry().center();
        // Under a window manager the frame is not known before the first
        // showing, so that one may be off by the frame's decoration.
        const QPoint first = w->frameGeometry().center() - centre;
        // If the client area alone was centred, a title bar of 24 pixels with no border below
        // moves the frame's centre up by 12. Hence the wider tolerance for the height.
        QVERIFY2(std::abs(first.x()) <= 4 && std::abs(first.y()) <= 32,
                 qPrintable(QStringLiteral("%1,%2").arg(first.x()).arg(first.y())));

        field(Side::left)->start();
        // No hot key is registered while recording. Closing must both end the recording and bring
        // all nine back, or they would stay dead behind a hidden window.
        QCOMPARE(world->registered(), std::size_t{0});
        QVERIFY(w->close());
        QVERIFY(!w->isVisible());
        QVERIFY(!field(Side::left)->recording());
        QCOMPARE(world->registered(), std::size_t{9});
        QVERIFY(keysChanged == 0);  // nothing is saved or changed on closing

        world->shortcuts.set(Side::left, kCtrlRight);  // stored while hidden
        // Moved away on purpose, so that the position checked below can only come from show().
        w->move(0, 0);
        settings->show();
        QVERIFY(w->isVisible());
        // show() reads the store again by itself; no refresh() was called.
        QCOMPARE(field(Side::left)->text(), QStringLiteral("⌃→"));
        // By now the frame's size is known. One pixel is left for the rounding of a centre to
        // whole pixels.
        QVERIFY((w->frameGeometry().center() - centre).manhattanLength() <= 1);
    }

    // Titled and closable only: no minimise or maximise button and a fixed
    // size, from which window managers leave out resizing and maximising. Its
    // icon is the program's artwork, not Qt's stand-in.
    void windowManners() {
        settings->show();
        QWidget* w = settings->window();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QCOMPARE(w->windowTitle(), QStringLiteral("設定"));
        const Qt::WindowFlags flags = w->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));  // only the buttons asked for
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QCOMPARE(w->minimumSize(), w->size());
        QCOMPARE(w->maximumSize(), w->size());
        const QIcon icon = w->windowIcon();
        for (const int n : {16, 32, 48}) {
            // Both images are brought to one format, so that the pixels are compared and not the
            // way each image happens to be stored.
            QCOMPARE(icon.pixmap(QSize(n, n)).toImage().convertToFormat(QImage::Format_ARGB32),
                     AppIcon::image(n).convertToFormat(QImage::Format_ARGB32));
        }
    }

    // The user's ways to close the window run `onClose` once, after the
    // recording was cancelled; the program's own close as it quits (Qt
    // closes every window then) asks nothing. During a recording Escape and
    // Ctrl+W are the recorder's: Escape ends it, ⌃W is a shortcut like any.
    void closing_data() {
        // `how` picks the way of closing and `recording` whether left records at that moment.
        // `closes` and `told` are the expected outcome: whether the window goes, and how often the
        // callback runs.
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<int>("told");
        QTest::addColumn<QString>("left");  // the shortcut of `left` afterwards
        QTest::newRow("the window manager's close") << "wm" << true << true << 1 << "⌥⌘←";
        QTest::newRow("Escape") << "escape" << false << true << 1 << "⌥⌘←";
        QTest::newRow("Ctrl+W") << "ctrl+w" << false << true << 1 << "⌥⌘←";
        QTest::newRow("Escape while recording") << "escape" << true << false << 0 << "⌥⌘←";
        QTest::newRow("Ctrl+W while recording") << "ctrl+w" << true << false << 0 << "⌃W";
        QTest::newRow("the program, quitting") << "program" << true << true << 0 << "⌥⌘←";
    }
    void closing() {
        QFETCH(QString, how);
        QFETCH(bool, recording);
        QFETCH(bool, closes);
        QFETCH(int, told);
        QFETCH(QString, left);
        int calls = 0;
        // Starts as true, so that the check at the end passes only if the callback ran and found
        // the recording over.
        bool recordingWhenTold = true;
        settings->setOnClose([&] {
            ++calls;
            recordingWhenTold = field(Side::left)->recording();
        });
        settings->show();
        QWidget* w = settings->window();
        QVERIFY(QTest::qWaitForWindowActive(w));
        if (recording) {
            field(Side::left)->start();
        }
        if (how == "wm") {
            // What the window manager's close (WM_DELETE_WINDOW) becomes: a
            // spontaneous close event. Hiding then is Qt's part.
            QCloseEvent event;
            // The window tells a user's close from the program's by this flag. notify() is called
            // directly because sendEvent() would clear the flag again.
            QSpontaneKeyEvent::setSpontaneous(&event);
            qApp->notify(w, &event);  // as QTest delivers its own spontaneous events
            QVERIFY(event.isAccepted());
            w->hide();
        } else if (how == "escape") {
            // The key is sent to the window, not to the field. While recording, the recorder has
            // to catch it there before the window takes it as a request to close.
            world->keyboard.setFallback(KeyPress{53, 0, std::nullopt});
            QTest::keyClick(w, Qt::Key_Escape);
        } else if (how == "ctrl+w") {
            world->keyboard.setFallback(KeyPress{13, kControl, std::string("W")});
            QTest::keyClick(w, Qt::Key_W, Qt::ControlModifier);
        } else {
            // A close() made by the program is not spontaneous: the window goes, but the callback
            // is not run.
            QVERIFY(w->close());
        }
        QCOMPARE(!w->isVisible(), closes);
        QCOMPARE(calls, told);
        // Holds in every row: the recording was cancelled by the close, ended by Escape or
        // completed by ⌃W.
        QVERIFY(!field(Side::left)->recording());
        if (told > 0) {
            QVERIFY(!recordingWhenTold);
        }
        // Tells a cancelled recording from a completed one: Escape leaves the default in place, ⌃W
        // replaces it.
        QCOMPARE(display(world->shortcuts.combo(Side::left)), left);
    }

    // Keys the window answers for the status menu: in front they run; while
    // a recorder records, the recorder takes them; a new set replaces the old.
    void keyEquivalents() {
        int settingsKey = 0;
        int quitKey = 0;
        // Qt's Meta modifier plays the part of ⌘ here.
        settings->setKeyEquivalents(
            {{QKeySequence(Qt::META | Qt::Key_Comma), [&] { ++settingsKey; }},
             {QKeySequence(Qt::META | Qt::Key_Q), [&] { ++quitKey; }}});
        settings->show();
        QWidget* w = settings->window();
        QVERIFY(QTest::qWaitForWindowActive(w));
        QTest::keyClick(w, Qt::Key_Q, Qt::MetaModifier);
        QTest::keyClick(w, Qt::Key_Comma, Qt::MetaModifier);
        QCOMPARE(quitKey, 1);
        QCOMPARE(settingsKey, 1);
        // Without the modifier the key is no equivalent, so the count stays.
        QTest::keyClick(w, Qt::Key_Q);
        QCOMPARE(quitKey, 1);

        // What the recorder will be told for the next press. The same ⌘Q that ran an action above
        // must now be stored as a shortcut.
        world->keyboard.setFallback(KeyPress{12, kCommand, std::string("Q")});
        field(Side::top)->start();
        QTest::keyClick(field(Side::top), Qt::Key_Q, Qt::MetaModifier);
        QCOMPARE(quitKey, 1);
        QCOMPARE(*world->shortcuts.combo(Side::top), (KeyCombo{12, carbon::cmdKey, "Q"}));

        // The new action adds 10, so the total tells which ones ran: 1 + 10 = 11 is the new one
        // alone, while 12 would mean that the old one ran too. The comma is missing from the new
        // set and must do nothing.
        settings->setKeyEquivalents({{QKeySequence(Qt::META | Qt::Key_Q), [&] { quitKey += 10; }}});
        QTest::keyClick(w, Qt::Key_Comma, Qt::MetaModifier);
        QTest::keyClick(w, Qt::Key_Q, Qt::MetaModifier);
        QCOMPARE(settingsKey, 1);
        QCOMPARE(quitKey, 11);
    }

    // Completions that arrive after the window is gone register the hot
    // keys and touch nothing else.
    void aSyncThatOutlivesTheWindow() {
        world->systemKeys.setApplyNow(true);
        world->shortcuts.set(Side::left, kCtrlLeft);
        settings->refresh();
        // Starts a sync whose completion is still outstanding when the window is destroyed on the
        // next line.
        settings->sysKeysSwitch()->click();
        settings.reset();
        // Takes the hot keys away, so that the nine counted at the end can only have been
        // registered by the completion.
        world->hotKeys.suspend();
        world->dispatch.joinBackground();
        QCOMPARE(world->dispatch.drain(), 1);
        QCOMPARE(world->registered(), std::size_t{9});
        // The callback belonged to the window, so the completion must not reach it any more.
        QCOMPARE(keysChanged, 0);
    }

    // A callback that lets go of the window mid-change ends the change there.
    void callbacksMayDestroyTheWindow() {
        // The window is destroyed from within its own handling of the recorded key. After a
        // callback returns it must find out whether it still exists before it touches a member.
        settings->setOnKeysChanged([this] { settings.reset(); });
        recordCtrlLeft(field(Side::left));
        QVERIFY(!settings);
        QCOMPARE(world->registered(), std::size_t{9});

        makeWindow();
        // With the option on no question would be asked, and the callback below would not run.
        world->systemKeys.setWantStop(false);
        // Destroys the window while it waits for the answer, an earlier point of the same change.
        // Even a yes must then lead nowhere.
        settings->setConfirm([this](const QString&, const QString&) {
            settings.reset();
            return true;
        });
        record(field(Side::top), 124, kControl | kArrow);  // ⌃→, still on in macOS
        QVERIFY(!settings);
    }

    // The layout: rows and note span the inner width, so the switches sit at
    // the right edge; the grid's columns line up; nothing is clipped.
    void layout() {
        settings->show();
        QWidget* w = settings->window();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QVERIFY(w->width() >= 340);
        // The inset is 22 pixels on either side. QRect::right() is the last column inside, hence
        // the + 1 below: in a window 340 wide the edge is 318, and a switch ends at column 317.
        const int right = w->width() - 22;
        for (ToggleSwitch* sw : {settings->pauseSwitch(), settings->sysKeysSwitch()}) {
            const QRect r(sw->mapTo(w, QPoint()), sw->size());
            QCOMPARE(r.right() + 1, right);
        }
        const QRect note(settings->noteView()->mapTo(w, QPoint()), settings->noteView()->size());
        QCOMPARE(note.left(), 22);
        QCOMPARE(note.right() + 1, right);
        // A height that is no whole number of lines would cut through a line of text.
        QCOMPARE(settings->noteView()->height() % settings->noteView()->fontMetrics().lineSpacing(),
                 0);

        // -1 stands for "no row seen yet". The first row sets the column, and each later one must
        // match the row before it.
        int fieldX = -1;
        int resetX = -1;
        for (const Side side : Shortcuts::sides()) {
            ShortcutField* f = field(side);
            QCOMPARE(f->width(), 120);
            const int x = f->mapTo(w, QPoint()).x();
            const int rx = settings->resetButton(side)->mapTo(w, QPoint()).x();
            QVERIFY(fieldX < 0 || x == fieldX);
            QVERIFY(resetX < 0 || rx == resetX);
            fieldX = x;
            resetX = rx;
        }
        // The header, grid and reset-all button start at the left inset.
        QCOMPARE(settings->resetAllButton()->mapTo(w, QPoint()).x(), 22);
        QVERIFY(settings->resetAllButton()->mapTo(w, QPoint()).y() +
                    settings->resetAllButton()->height() ==
                w->height() - 20);

        // Every widget lies inside the window and is at least as large as it
        // asks to be.
        for (QWidget* child : w->findChildren<QWidget*>()) {
            // A hidden widget that retains its size still has its place in the layout, so it is
            // checked like a visible one. The other hidden ones take up no space.
            if (child->isHidden() && !child->sizePolicy().retainSizeWhenHidden()) {
                continue;
            }
            const QRect r(child->mapTo(w, QPoint()), child->size());
            QVERIFY2(w->rect().contains(r), child->metaObject()->className());
            const QSize hint = child->minimumSizeHint();
            // A widget without a minimum of its own returns an invalid size, which is nothing to
            // compare with.
            if (hint.isValid()) {
                QVERIFY2(child->width() >= hint.width() && child->height() >= hint.height(),
                         qPrintable(QStringLiteral("%1 %2x%3 < %4x%5")
                                        .arg(child->accessibleName())
                                        .arg(child->width())
                                        .arg(child->height())
                                        .arg(hint.width())
                                        .arg(hint.height())));
            }
        }
    }

    // A long note wraps onto at most three lines and the window grows with it.
    void noteWrapsUpToThreeLines() {
        // Recorded as stopped without a sync, with the option on so that the note names it. show()
        // then draws that note.
        world->seedStopped({"79"});
        world->systemKeys.setWantStop(true);
        settings->show();
        const int oneLine = settings->noteView()->fontMetrics().lineSpacing();
        QCOMPARE(settings->noteView()->height(), oneLine);
        // The height with a note of one line, against which the growth and the way back are
        // measured.
        const int height = settings->window()->height();

        // Every known name: more than three lines' worth at this width.
        std::vector<std::string> all;
        for (const auto& [id, known] : SystemKeys::known()) {
            all.push_back(id);
        }
        world->seedStopped(all);
        settings->refresh();
        // The layout answers a changed note through posted events, so the new heights are there
        // only after these have run.
        QApplication::processEvents();
        QCOMPARE(settings->noteView()->height(), 3 * oneLine);
        // Three lines instead of one: the window gains exactly the two added lines, and no other
        // part gives way.
        QCOMPARE(settings->window()->height(), height + 2 * oneLine);
        // note() returns the whole text even though the view stops at three lines, so its last
        // names can still be checked.
        QVERIFY(settings->note().endsWith(
            QStringLiteral("左の操作スペースに移動・次の入力ソースを選択")));

        world->seedStopped({"79"});
        settings->refresh();
        QApplication::processEvents();
        QCOMPARE(settings->window()->height(), height);
    }

    void snapshotIsLightWhateverThePalette() {
        const QPalette saved = QApplication::palette();
        QPalette dark = saved;
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        dark.setColor(QPalette::WindowText, Qt::white);
        QApplication::setPalette(dark);
        // Made after the palette was set, so that this window is a dark one from the start.
        makeWindow();
        const QColor before = settings->window()->palette().color(QPalette::Window);
        const QImage image = settings->snapshot();
        const QColor after = settings->window()->palette().color(QPalette::Window);
        // Put back before the first check: a failing check returns from the function, and the
        // tests after it would otherwise run with the dark palette.
        QApplication::setPalette(saved);

        QCOMPARE(image.size(), settings->window()->size());
        // Close to the corner there is nothing but background. Its lightness runs from 0 to 255.
        const QColor corner = image.pixelColor(2, 2);
        QVERIFY2(corner.lightness() > 200, qPrintable(corner.name()));
        // Shows that the window really was dark when its picture was taken, or a light picture
        // would prove nothing.
        QCOMPARE(before, QColor(30, 30, 30));
        QCOMPARE(after, before);  // the window itself keeps the application's colours

        // At scale 2 the image has twice the pixels each way and a device pixel ratio of 2, so it
        // stands for the same size on screen.
        const QImage twice = settings->snapshot(2);
        QCOMPARE(twice.size(), settings->window()->size() * 2);
        QCOMPARE(twice.devicePixelRatio(), 2.0);
    }

    // Pictures of the window in its main states. None of them moves the
    // layout. Written to KADORINA_SETTINGS_PNG_DIR when that is set, for a
    // person to look at.
    void pictures() {
        const QString dir = qEnvironmentVariable("KADORINA_SETTINGS_PNG_DIR");
        std::vector<QImage> taken;
        // The picture is kept for the comparison at the end whether or not it is saved. A failed
        // save marks the test as failed but returns from this lambda alone, so the remaining
        // pictures are still taken.
        const auto take = [&](const char* name) {
            taken.push_back(settings->snapshot());
            if (!dir.isEmpty()) {
                QDir().mkpath(dir);
                QVERIFY(taken.back().save(dir + QStringLiteral("/%1.png").arg(name)));
                QVERIFY(settings->snapshot(2).save(dir + QStringLiteral("/%1@2x.png").arg(name)));
            }
        };
        world->shortcuts.set(Side::left, kCtrlLeft);  // one changed shortcut
        world->systemKeys.setWantStop(true);
        world->systemKeys.sync();
        settings->refresh();
        take("default");

        field(Side::top)->start();
        take("recording");
        // Ends the recording, or it would show in the pictures that follow.
        field(Side::top)->stop();

        // With the option off, ⌃← on left clashes again, and center's key is refused below. This
        // one picture thus holds both kinds of warning.
        world->systemKeys.setWantStop(false);
        world->systemKeys.sync();
        const KeyCombo c = def(Side::center);
        world->service.refuse(c.code, c.mods);
        world->hotKeys.apply();
        settings->refresh();
        take("clash");

        world->shortcuts.setPaused(true);
        // A pause with the option on has a note of its own, so the picture differs by more than
        // the switch.
        world->systemKeys.setWantStop(true);
        world->systemKeys.sync();
        world->hotKeys.apply();
        settings->refresh();
        take("paused");

        // Equal sizes mean that no state moves the layout. Each picture must also differ from the
        // one before it, or a state would not be visible at all.
        for (std::size_t i = 1; i < taken.size(); ++i) {
            QCOMPARE(taken[i].size(), taken[0].size());
            QVERIFY(taken[i] != taken[i - 1]);
        }
    }
};

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
