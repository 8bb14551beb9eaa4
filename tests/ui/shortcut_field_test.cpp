/*
 * Drives a shortcut recorder widget against a simulated UiWorld and checks its title, colour,
 * beeps, hot key registrations and reports. Before a test, init() builds a new world and a Host
 * window around one recorder, and watch() stores what the recorder reports in reports, together
 * with the state at that moment. Tests feed keys straight into handle(), or send Qt key events
 * after telling world->keyboard which press to answer with. The text field and the two actions of
 * the Host then show whether a press got past the recorder. The world has to outlive the recorders
 * built on it, which sets the order in cleanup().
 */
#include "shortcut_field.h"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accent.h"
#include "ui_world.h"

using namespace kadorina;
using namespace kadorina::testing;

namespace {

// Only the pointer is passed, so fromUtf8() reads up to the first null byte and the constant has
// to end with one.
const QString kIdleTip = QString::fromUtf8(ShortcutField::kIdleToolTip.data());
const QString kRecording = QStringLiteral("キーを押す");

// What a recorder reported, and how things stood when it did.
struct Report {
    // Empty when the recorder reported "no shortcut", which is a result of its own and not the
    // same as no report.
    std::optional<KeyCombo> combo;
    // The defaults here and in keysReachWidgets are the opposite of what
    // recordingEndsBeforeTheReport() expects, so a Report that was never filled in cannot pass.
    bool recording = true;
    QString title;
    std::size_t registered = 0;
    bool keysReachWidgets = false;
};

// A window with a text field and two menu-style shortcuts beside the
// recorder, to see whether key presses leak past it.
class Host {
  public:
    // The layout and the child widgets get the window as parent, so the window owns them and
    // deletes them with itself.
    Host(UiWorld& world, Side side = Side::left) {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        edit = new QLineEdit(window.get());
        field = new ShortcutField(side, world.shortcuts, world.hotKeys, world.keyboard,
                                  world.alerts, window.get());
        layout->addWidget(edit);
        layout->addWidget(field);
        for (QAction** action : {&shiftReturn, &ctrlAltK}) {
            *action = new QAction(window.get());
            (*action)->setShortcutContext(Qt::WindowShortcut);
            // A shortcut of window context works through the widgets that hold its action, so the
            // action has to be added to the window; having it as parent is not enough.
            window->addAction(*action);
            // The lambda keeps the address of this Host, so a Host must stay where it was built.
            // The fixture holds it through a pointer for its whole life.
            QObject::connect(*action, &QAction::triggered, [this] { ++triggered; });
        }
        // The recorder refuses the first combination and takes the second, so
        // keyPressesNeverLeak() can try both outcomes against a live shortcut.
        shiftReturn->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_Return));
        ctrlAltK->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K));
    }

    // Activation comes before the focus check because focusWidget() names a widget only once its
    // window is active.
    void showAndFocus() {
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        edit->setFocus();
        QCOMPARE(QApplication::focusWidget(), edit);
    }

    // Whether a plain key press sent to the text field arrives there.
    bool keysReachWidgets() {
        // Cleared before the probe so that old text cannot spoil the comparison, and again after
        // it so that the probe leaves no "x" for later checks to trip over.
        edit->clear();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        // sendEvent() delivers at once and passes application event filters first, so the answer
        // is known when it returns. During a recording the probe is also a key press for the
        // recorder.
        QApplication::sendEvent(edit, &press);
        const bool arrived = edit->text() == QStringLiteral("x");
        edit->clear();
        return arrived;
    }

    // The sole owner. The pointers below refer to children of this window and dangle once it is
    // gone.
    std::unique_ptr<QWidget> window;
    QLineEdit* edit = nullptr;
    ShortcutField* field = nullptr;
    QAction* shiftReturn = nullptr;
    QAction* ctrlAltK = nullptr;
    // Counts both actions together, so a test that expects no leak needs only this one number.
    int triggered = 0;
};

}  // namespace

class ShortcutFieldTest : public QObject {
    Q_OBJECT

    std::unique_ptr<UiWorld> world;
    // Declared after world, so it is also destroyed before it when the test object itself goes.
    std::unique_ptr<Host> host;
    std::vector<Report> reports;

    // Records every report with the state the recorder was in at the time.
    void watch(ShortcutField* field) {
        // The state is sampled inside the callback, because a look after handle() returns could
        // not tell whether recording ended before or after the report. The braced list is
        // evaluated from left to right, so the recorder is read before the probe key is sent.
        field->setOnChange([this, field](const std::optional<KeyCombo>& combo) {
            reports.push_back({combo, field->recording(), field->text(), world->registered(),
                               host->keysReachWidgets()});
        });
    }

  private slots:
    void init() {
        world = std::make_unique<UiWorld>();
        host = std::make_unique<Host>(*world);
        // The test object is shared by all its tests, so reports of the previous one would still
        // be here.
        reports.clear();
        watch(host->field);
    }
    // The host goes first. A recorder that is destroyed while recording registers the hot keys
    // again, and recordersRecordOnTheirOwn() leaves one in that state, so the world must still
    // exist then.
    void cleanup() {
        host.reset();
        world.reset();
    }

    void idleShowsTheShortcutOrNone() {
        ShortcutField* f = host->field;
        QCOMPARE(f->text(), QStringLiteral("⌥⌘←"));
        QCOMPARE(f->toolTip(), kIdleTip);
        // Changing the stored shortcut does not touch the widget. The owner has to call refresh()
        // for the title to follow.
        world->shortcuts.set(Side::left, std::nullopt);
        QCOMPARE(f->text(), QStringLiteral("⌥⌘←"));  // nothing is cached, but nothing pushed
        f->refresh();
        QCOMPARE(f->text(), QStringLiteral("なし"));
        QCOMPARE(f->toolTip(), kIdleTip);
    }

    // A key whose text is "&" shows it, and gives the button no mnemonic.
    void ampersandIsShownNotAMnemonic() {
        // In the text of a Qt button a single & marks the next character as mnemonic and && draws
        // one &. The key text "&" therefore has to come back doubled, after the signs for control
        // and option.
        world->shortcuts.set(Side::left, KeyCombo{18, carbon::controlKey | carbon::optionKey, "&"});
        host->field->refresh();
        QCOMPARE(host->field->text(), QStringLiteral("⌃⌥&&"));
        QVERIFY(QKeySequence::mnemonic(host->field->text()).isEmpty());
    }

    void fixedAppearance() {
        // The layout settles the real width only when the window is shown. Equal minimum and
        // maximum widths then keep it at 120 however wide the window is.
        host->showAndFocus();
        ShortcutField* f = host->field;
        QCOMPARE(f->width(), 120);
        QCOMPARE(f->minimumWidth(), 120);
        QCOMPARE(f->maximumWidth(), 120);
        QCOMPARE(f->font().pixelSize(), 13);
        QCOMPARE(f->font().weight(), QFont::Medium);
        // A narrow and a wide letter with the same advance mean a fixed-pitch font.
        const QFontMetrics metrics(f->font());
        QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')),
                 metrics.horizontalAdvance(QLatin1Char('M')));
    }

    void recordingChangesTitleTintAndHotKeys() {
        ShortcutField* f = host->field;
        // Read before start() and checked against the accent colour, since the tint check below
        // would prove nothing if the two were equal.
        const QColor normal = f->palette().color(QPalette::ButtonText);
        QVERIFY(normal != accent());
        // A marker text: it must survive start(), and stop() must replace it with the idle tip.
        f->setToolTip(QStringLiteral("before"));
        QCOMPARE(world->registered(), std::size_t{9});

        f->start();
        QVERIFY(f->recording());
        QCOMPARE(f->text(), kRecording);
        QCOMPARE(f->palette().color(QPalette::ButtonText), accent());
        QCOMPARE(f->toolTip(), QStringLiteral("before"));  // left as it was
        QCOMPARE(world->registered(), std::size_t{0});

        // The calls are checked and not just the count, because releasing and registering all nine
        // again would leave the count unchanged.
        world->service.clearCalls();
        f->start();  // already recording: nothing
        QVERIFY(world->service.calls().empty());

        f->stop();
        QVERIFY(!f->recording());
        QCOMPARE(f->text(), QStringLiteral("⌥⌘←"));
        QCOMPARE(f->palette().color(QPalette::ButtonText), normal);
        QCOMPARE(f->toolTip(), kIdleTip);
        QCOMPARE(world->registered(), std::size_t{9});

        world->service.clearCalls();
        f->stop();  // idle: nothing
        QVERIFY(world->service.calls().empty());
        QVERIFY(reports.empty());
    }

    // One row per rule of what a key press means while recording.
    void keysWhileRecording() {
        // The first two outcomes end the recording with a report, empty for none and filled for
        // combo. Cancelled ends it without a report, and refused beeps and goes on recording.
        enum Outcome { none, combo, cancelled, refused };
        const struct {
            const char* rule;
            std::uint16_t code;
            std::uint64_t flags;
            std::optional<std::string> chars;
            Outcome outcome;
            // Given in the stored form, not the event's. Key 40 with control and option and the
            // text "k" becomes {40, 0x1800, "K"}: 0x1000 for control plus 0x0800 for option, and a
            // capital letter. Function and arrow flags are dropped, so F5 ends with modifiers 0.
            KeyCombo expected;
        } cases[] = {
            {"Delete alone: no shortcut", 51, 0, "\x7f", none, {}},
            {"Forward Delete alone: no shortcut", 117, event_flags::function, "\x7f", none, {}},
            {"Delete with caps lock, fn and keypad bits is still alone",
             51,
             event_flags::capsLock | event_flags::function | event_flags::numericPad |
                 event_flags::help,
             "\x7f",
             none,
             {}},
            {"Escape alone: cancel", 53, 0, "\x1b", cancelled, {}},
            {"Escape with caps lock: cancel", 53, event_flags::capsLock, "\x1b", cancelled, {}},
            {"shift+Delete: shift alone is no shortcut", 51, kShift, "\x7f", refused, {}},
            {"command+Delete types a control character", 51, kCommand, "\x7f", refused, {}},
            {"command+Forward Delete types a control character",
             117,
             kCommand,
             "\x7f",
             refused,
             {}},
            {"command+Escape types a control character", 53, kCommand, "\x1b", refused, {}},
            {"control+Escape types a control character", 53, kControl, "\x1b", refused, {}},
            {"a plain letter", 40, 0, "k", refused, {}},
            {"shift+letter", 40, kShift, "k", refused, {}},
            {"a key that types nothing", 40, kCommand, std::nullopt, refused, {}},
            {"control+option+K", 40, kControl | kOption, "k", combo, {40, 0x1800, "K"}},
            {"F5 needs no modifier", 96, event_flags::function, std::nullopt, combo, {96, 0, "F5"}},
            {"control+left arrow", 123, kControl | kArrow, std::nullopt, combo, {123, 0x1000, "←"}},
            {"option+command+Delete is an ordinary key",
             51,
             kOption | kCommand,
             "\x7f",
             refused,
             {}},
        };
        for (const auto& c : cases) {
            // All rows run in one test function, so the rule is passed as the message that tells
            // which row failed.
            const QByteArray rule(c.rule);
            // Each row gets its own world and recorder, so beeps, reports and registrations count
            // from the start.
            init();
            ShortcutField* f = host->field;
            f->start();
            // The view points into the string held by the table, which lives longer than the call.
            // An empty optional stands for a key that gives no text.
            const std::optional<std::string_view> chars =
                c.chars ? std::optional<std::string_view>(*c.chars) : std::nullopt;
            f->handle(c.code, c.flags, chars);
            switch (c.outcome) {
                case none:
                case combo:
                    QVERIFY2(reports.size() == 1, rule);
                    QVERIFY2(reports[0].combo == (c.outcome == none ? std::optional<KeyCombo>()
                                                                    : std::optional(c.expected)),
                             rule);
                    QVERIFY2(!f->recording(), rule);
                    QCOMPARE(world->alerts.beeps(), 0);
                    break;
                case cancelled:
                    QVERIFY2(reports.empty(), rule);
                    QVERIFY2(!f->recording(), rule);
                    QVERIFY2(f->text() == QStringLiteral("⌥⌘←"), rule);
                    // Back to nine, unlike a refused key, after which the hot keys stay released
                    // because the recording goes on.
                    QVERIFY2(world->registered() == 9, rule);
                    QCOMPARE(world->alerts.beeps(), 0);
                    break;
                case refused:
                    QVERIFY2(reports.empty(), rule);
                    QVERIFY2(f->recording(), rule);
                    QVERIFY2(world->alerts.beeps() == 1, rule);
                    QVERIFY2(f->text() == kRecording, rule);
                    QVERIFY2(world->registered() == 0, rule);
                    break;
            }
            cleanup();
        }
    }

    void refusedKeyKeepsRecordingForTheNextKey() {
        ShortcutField* f = host->field;
        f->start();
        f->handle(40, 0, "k");
        f->handle(40, kShift, "k");
        QCOMPARE(world->alerts.beeps(), 2);
        QVERIFY(f->recording());
        // Each press is judged by itself: two refusals, without a modifier and with shift alone,
        // leave nothing behind that changes the third.
        f->handle(40, kControl | kOption, "k");
        QCOMPARE(reports.size(), std::size_t{1});
        QCOMPARE(*reports[0].combo, (KeyCombo{40, 0x1800, "K"}));
    }

    // When the owner hears of the result, recording is over: the old
    // shortcut is shown, the hot keys are registered and keys go to widgets.
    void recordingEndsBeforeTheReport() {
        host->showAndFocus();
        ShortcutField* f = host->field;
        for (const auto& [code, flags] :
             {std::pair<std::uint16_t, std::uint64_t>{51, 0}, {40, kControl | kOption}}) {
            // Each round expects exactly one report, so the one from the round before has to go.
            reports.clear();
            f->start();
            // The recorder swallows the probe key without ending the recording; otherwise handle()
            // below would find it idle.
            QVERIFY(!host->keysReachWidgets());
            // Both rounds pass the text "k". Key 51 without modifiers still gives a report where a
            // plain letter would be refused, so the key code decides there and not the text.
            f->handle(code, flags, "k");
            QCOMPARE(reports.size(), std::size_t{1});
            QVERIFY(!reports[0].recording);
            // The old title appears in the second round too, so the first report did not change
            // the stored shortcut. Storing a result is left to the owner.
            QCOMPARE(reports[0].title, QStringLiteral("⌥⌘←"));
            QCOMPARE(reports[0].registered, std::size_t{9});
            QVERIFY(reports[0].keysReachWidgets);
        }
    }

    void clickingTwiceEndsWithNoReport() {
        host->showAndFocus();
        ShortcutField* f = host->field;
        QTest::mouseClick(f, Qt::LeftButton);
        QVERIFY(f->recording());
        QCOMPARE(world->registered(), std::size_t{0});
        // Only keys are held back during a recording. The mouse still gets through, so a second
        // click can stop it.
        QTest::mouseClick(f, Qt::LeftButton);
        QVERIFY(!f->recording());
        QCOMPARE(f->text(), QStringLiteral("⌥⌘←"));
        QCOMPARE(world->registered(), std::size_t{9});
        QVERIFY(reports.empty());
    }

    // The combination of another target reaches the recorder and snaps
    // nothing, because every hot key is released while it records.
    void anotherTargetsKeyIsRecordedNotPressed() {
        int snaps = 0;
        world->hotKeys.setOnPress([&](Side) { ++snaps; });
        const KeyCombo topKey = def(Side::top);
        // press() returns whether a registered hot key matched, and the queue is drained before
        // the snaps are counted.
        QVERIFY(world->service.press(topKey.code, topKey.mods));
        world->dispatch.drain();
        QCOMPARE(snaps, 1);

        host->field->start();
        QVERIFY(!world->service.press(topKey.code, topKey.mods));
        // The same key as topKey, but with event flags in place of Carbon modifiers. The last
        // check shows that the recorder turns one form into the other.
        host->field->handle(static_cast<std::uint16_t>(topKey.code), kOption | kCommand | kArrow,
                            std::nullopt);
        // Drained again so that a snap still waiting in the queue would be counted.
        world->dispatch.drain();
        QCOMPARE(snaps, 1);
        QCOMPARE(reports.size(), std::size_t{1});
        QCOMPARE(*reports[0].combo, topKey);
    }

    // While recording, no key press reaches a text field or a shortcut of
    // the application, whether the recorder takes it or refuses it.
    void keyPressesNeverLeak() {
        host->showAndFocus();
        // Without a recording the harness sees all of them.
        QTest::keyClick(host->edit, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClick(host->edit, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(host->triggered, 2);
        QTest::keyClick(host->edit, Qt::Key_A);
        QCOMPARE(host->edit->text(), QStringLiteral("a"));
        host->edit->clear();
        // Set back to zero so that the checks at the end cover only the time from start() on.
        host->triggered = 0;

        ShortcutField* f = host->field;
        // Events made by QTest carry no native key number to look up, so each step below sets the
        // press that the keyboard port answers with.
        f->start();
        // Refused: shift+Return, a shortcut of the window.
        world->keyboard.setFallback(KeyPress{36, kShift, "\r"});
        QTest::keyClick(host->edit, Qt::Key_Return, Qt::ShiftModifier);
        // Qt announces a press with a ShortcutOverride event, and keyClick() adds a release, yet
        // the whole click gives one beep.
        QCOMPARE(world->alerts.beeps(), 1);
        QVERIFY(f->recording());
        // Refused: a letter.
        world->keyboard.setFallback(KeyPress{0, 0, "a"});
        QTest::keyClick(host->edit, Qt::Key_A);
        QCOMPARE(world->alerts.beeps(), 2);
        // A modifier alone is neither judged nor passed on.
        world->keyboard.setFallback(KeyPress{59, kControl, std::nullopt});
        QTest::keyPress(host->edit, Qt::Key_Control, Qt::ControlModifier);
        QCOMPARE(world->alerts.beeps(), 2);
        // A key no shortcut can name.
        world->keyboard.setFallback(std::nullopt);
        // With no answer from the keyboard port the key counts as refused and beeps, while the
        // modifier before it was passed over in silence.
        QTest::keyClick(host->edit, Qt::Key_Print);
        QCOMPARE(world->alerts.beeps(), 3);
        QVERIFY(f->recording());
        // Taken: control+option+K, which is also a shortcut of the window.
        world->keyboard.setFallback(KeyPress{40, kControl | kOption, "k"});
        // The recording ends during this very press, and even then the window's own shortcut must
        // not fire.
        QTest::keyClick(host->edit, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(!f->recording());
        QCOMPARE(reports.size(), std::size_t{1});
        QCOMPARE(*reports[0].combo, (KeyCombo{40, 0x1800, "K"}));

        QCOMPARE(host->triggered, 0);
        // The report sent a probe key through this field as well, but keysReachWidgets() cleared
        // it, so text found here would be a leak.
        QCOMPARE(host->edit->text(), QString());
        // One beep each for shift+Return, A and Print; the lone modifier and the accepted key add
        // none.
        QCOMPARE(world->alerts.beeps(), 3);
    }

    // The press is read through the keyboard port from the event's native
    // key number and state (the X keycode and state on X11).
    void pressIsTranslatedFromNativeFields() {
        host->showAndFocus();
        world->keyboard.define(45, KeyPress{40, kControl | kOption, "k"});
        host->field->start();
        // The arguments after the modifiers are the native scan code 45, a virtual key of 0 and
        // the native state 0x0c. The event's text is empty, so the recorded "K" does not come from
        // it.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, 45, 0,
                        0x0c, QString());
        QApplication::sendEvent(host->edit, &press);
        QVERIFY(!world->keyboard.asked().empty());
        QCOMPARE(world->keyboard.asked().back().keycode, 45u);
        QCOMPARE(world->keyboard.asked().back().state, 0x0cu);
        QCOMPARE(reports.size(), std::size_t{1});
        QCOMPARE(*reports[0].combo, (KeyCombo{40, 0x1800, "K"}));
    }

    void recordersRecordOnTheirOwn() {
        // A local without a parent, so it is destroyed before cleanup() takes the world away.
        ShortcutField other(Side::top, world->shortcuts, world->hotKeys, world->keyboard,
                            world->alerts);
        host->field->start();
        other.start();
        QVERIFY(host->field->recording());
        other.stop();
        QVERIFY(host->field->recording());
        QVERIFY(!other.recording());
    }

    void destroyedWhileRecordingRegistersAgain() {
        host->showAndFocus();
        auto* doomed = new ShortcutField(Side::top, world->shortcuts, world->hotKeys,
                                         world->keyboard, world->alerts, host->window.get());
        doomed->start();
        QCOMPARE(world->registered(), std::size_t{0});
        QVERIFY(!host->keysReachWidgets());
        // Deleting a child also removes it from its parent, so the window will not delete it a
        // second time.
        delete doomed;
        QCOMPARE(world->registered(), std::size_t{9});
        // The destructor also has to stop the swallowing of key presses, or the text field would
        // stay deaf after the recorder is gone.
        QVERIFY(host->keysReachWidgets());
    }
};

// The Q_OBJECT class is defined in a source file, so its moc output has to be included here, after
// the class.
QTEST_MAIN(ShortcutFieldTest)
#include "shortcut_field_test.moc"
