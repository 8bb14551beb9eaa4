#include "toggle_switch.h"

#include <QImage>
#include <QSignalSpy>
#include <QTest>

using kadorina::ToggleSwitch;

namespace {

QImage picture(ToggleSwitch& sw) {
    QImage image(sw.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    sw.render(&image);
    return image;
}

}  // namespace

class ToggleSwitchTest : public QObject {
    Q_OBJECT

  private slots:
    // A change from code is at its end at once, so a picture taken right
    // after shows it; `clicked` is kept for the user's changes.
    void setFromCodeJumpsAndStaysQuiet() {
        ToggleSwitch sw;
        QSignalSpy clicked(&sw, &QAbstractButton::clicked);
        QSignalSpy toggled(&sw, &QAbstractButton::toggled);
        QVERIFY(sw.isCheckable());
        QCOMPARE(sw.knobPosition(), 0.0);
        sw.setChecked(true);
        QCOMPARE(sw.knobPosition(), 1.0);
        sw.setChecked(false);
        QCOMPARE(sw.knobPosition(), 0.0);
        QCOMPARE(clicked.count(), 0);
        QCOMPARE(toggled.count(), 2);
    }

    // A click by the user flips it, reports it and slides the knob over.
    void clickFlipsAndSlides() {
        ToggleSwitch sw;
        sw.resize(sw.sizeHint());
        sw.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sw));
        QSignalSpy clicked(&sw, &QAbstractButton::clicked);
        QTest::mouseClick(&sw, Qt::LeftButton);
        QVERIFY(sw.isChecked());
        QCOMPARE(clicked.count(), 1);
        QVERIFY(sw.knobPosition() < 1.0);  // on its way
        QTRY_COMPARE(sw.knobPosition(), 1.0);
        QTest::keyClick(&sw, Qt::Key_Space);
        QVERIFY(!sw.isChecked());
        QCOMPARE(clicked.count(), 2);
        QTRY_COMPARE(sw.knobPosition(), 0.0);
    }

    void disabledIgnoresClicks() {
        ToggleSwitch sw;
        sw.resize(sw.sizeHint());
        sw.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sw));
        sw.setEnabled(false);
        QTest::mouseClick(&sw, Qt::LeftButton);
        QVERIFY(!sw.isChecked());
    }

    // Off, on and disabled look different from one another.
    void statesLookDifferent() {
        ToggleSwitch sw;
        sw.resize(sw.sizeHint());
        QCOMPARE(sw.size(), QSize(38, 22));
        const QImage off = picture(sw);
        sw.setChecked(true);
        const QImage on = picture(sw);
        sw.setEnabled(false);
        const QImage disabled = picture(sw);
        QVERIFY(off != on);
        QVERIFY(on != disabled);
        // The knob sits at the end it points to: white there, track colour
        // at the other end.
        const QColor onLeft = on.pixelColor(8, 11);
        const QColor onRight = on.pixelColor(28, 11);
        QVERIFY(onRight.lightness() > onLeft.lightness());
        const QColor offLeft = off.pixelColor(10, 11);
        QCOMPARE(offLeft, QColor(Qt::white));
    }
};

QTEST_MAIN(ToggleSwitchTest)
#include "toggle_switch_test.moc"
