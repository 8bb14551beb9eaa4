// The recorder against a real window manager: run inside a private X session
// whose openbox keeps its stock bindings, among them C-A-Right and C-A-Left
// (go to the desktop on the right or left, without wrapping), on Qt's xcb
// platform. Keys are typed with xdotool,
// through XTEST, as a user's would arrive.
#include <QApplication>
#include <QTest>
#include <QWidget>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "shortcut_field.h"
#include "ui_world.h"

using namespace kadorina;
using namespace kadorina::testing;

namespace {

constexpr std::uint32_t kCtrlOpt = carbon::controlKey | carbon::optionKey;

// Standard output of a shell command, run once the event loop has had its
// turn (as it always has between two things a user does), so that what Qt
// has queued for the server is sent.
std::string run(const char* command) {
    QCoreApplication::processEvents();
    std::string out;
    if (FILE* p = ::popen(command, "r")) {
        std::array<char, 256> buffer{};
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0;) {
            out.append(buffer.data(), n);
        }
        ::pclose(p);
    }
    return out;
}

std::string currentDesktop() {
    return run("xprop -root -notype _NET_CURRENT_DESKTOP");
}

}  // namespace

class RecorderGrabTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        world = std::make_unique<UiWorld>();
        // X keycodes of the server's evdev keymap: Right, Left, Escape.
        world->keyboard.define(114, {124, event_flags::control | event_flags::option, {}});
        world->keyboard.define(113, {123, event_flags::control | event_flags::option, {}});
        world->keyboard.define(9, {53, 0, {}});
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("設定"));
        field = new ShortcutField(Side::left, world->shortcuts, world->hotKeys, world->keyboard,
                                  world->alerts, window.get());
        field->setOnChange([this](const std::optional<KeyCombo>& c) { reported = c; });
        reported.reset();
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }
    void cleanup() {
        window.reset();
        world.reset();
    }

    // While recording, the key openbox holds reaches the recorder: openbox
    // does not switch desktops. Once recording is over, openbox has it again.
    void aKeyTheWindowManagerHoldsIsRecordedAndThenItsAgain() {
        const std::string desktop = currentDesktop();
        field->start();
        run("xdotool key --clearmodifiers ctrl+alt+Right");
        QTRY_VERIFY_WITH_TIMEOUT(reported.has_value(), 5000);
        QCOMPARE(reported->code, 124u);
        QCOMPARE(reported->mods, kCtrlOpt);
        QVERIFY(!field->recording());
        QCOMPARE(currentDesktop(), desktop);

        run("xdotool key --clearmodifiers ctrl+alt+Right");
        QTRY_VERIFY_WITH_TIMEOUT(currentDesktop() != desktop, 5000);
        run("xdotool key --clearmodifiers ctrl+alt+Left");
        QTRY_COMPARE_WITH_TIMEOUT(currentDesktop(), desktop, 5000);
    }

    // Escape and a window that goes away end the grab as well.
    void everyWayOutOfRecordingLetsTheKeyboardGo() {
        const std::string desktop = currentDesktop();
        field->start();
        run("xdotool key Escape");
        QTRY_VERIFY_WITH_TIMEOUT(!field->recording(), 5000);
        QVERIFY(!reported.has_value());
        run("xdotool key --clearmodifiers ctrl+alt+Right");
        QTRY_VERIFY_WITH_TIMEOUT(currentDesktop() != desktop, 5000);

        field->start();
        window.reset();  // the recorder goes with it, mid-recording
        run("xdotool key --clearmodifiers ctrl+alt+Left");
        QTRY_COMPARE_WITH_TIMEOUT(currentDesktop(), desktop, 5000);
    }

    // A grab held while another window is active would take the keys typed
    // there: it goes with activation, recording goes on, and it comes back.
    void theGrabFollowsTheWindowsActivation() {
        field->start();
        QWidget other;
        other.setWindowTitle(QStringLiteral("other"));
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        const std::string desktop = currentDesktop();
        run("xdotool key --clearmodifiers ctrl+alt+Right");
        QTRY_VERIFY_WITH_TIMEOUT(currentDesktop() != desktop, 5000);
        QVERIFY(field->recording());
        QVERIFY(!reported.has_value());

        // Back to our desktop and our window: the key is the recorder's again.
        run("xdotool key --clearmodifiers ctrl+alt+Left");
        QTRY_COMPARE_WITH_TIMEOUT(currentDesktop(), desktop, 5000);
        other.hide();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        run("xdotool key --clearmodifiers ctrl+alt+Right");
        QTRY_VERIFY_WITH_TIMEOUT(reported.has_value(), 5000);
        QCOMPARE(currentDesktop(), desktop);
    }

  private:
    std::unique_ptr<UiWorld> world;
    std::unique_ptr<QWidget> window;
    ShortcutField* field = nullptr;
    std::optional<KeyCombo> reported;
};

QTEST_MAIN(RecorderGrabTest)
#include "recorder_grab_test.moc"
