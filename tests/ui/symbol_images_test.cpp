/*
 * Draws named symbols into images and judges the pixels, mostly by their alpha: that a symbol
 * exists, differs from the others, has its ink in the right place, keeps sharp edges and takes a
 * tint. Most tests go through the names from shownSymbols(), with render() turning a name into
 * pixels and inkCentre() turning pixels into one point. A function ending in _data supplies rows,
 * and QtTest calls the function of the same name once per row, where QFETCH reads the values. The
 * tests share no state.
 */
#include "symbol_images.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <string>
#include <vector>

#include "placement/side.h"
#include "qt_text.h"

using kadorina::SymbolImages;

namespace {

// Every symbol the program shows: the snap targets' and the settings
// window's own.
std::vector<std::string> shownSymbols() {
    std::vector<std::string> names;
    for (const kadorina::Side side : kadorina::kAllSides) {
        // Taken from kAllSides, so a target added there is tested without a change here.
        names.emplace_back(side.symbol());
    }
    // These names are listed by hand; a new symbol of the settings window is tested only once it
    // is added.
    for (const char* name : {"keyboard", "exclamationmark.triangle.fill", "arrow.counterclockwise",
                             "pause.circle", "command"}) {
        names.emplace_back(name);
    }
    return names;
}

QImage render(const std::string& name, double height, const QColor& tint = Qt::black) {
    const auto image = SymbolImages::image(name, height);
    if (!image) {
        // An unknown name gives a null image. Two null images compare equal, so missing symbols
        // would fail noTwoSymbolsLookAlikeAt15Pixels() and not slip through.
        return {};
    }
    return image->render(image->size().toSize(), tint);
}

// The centre of the ink, relative to the middle of the image, in fractions
// of its width and height.
QPointF inkCentre(const QImage& image) {
    double sx = 0;
    double sy = 0;
    double total = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const double a = qAlpha(image.pixel(x, y));
            // Each pixel counts at its centre, hence the 0.5, and with its alpha as weight, so
            // part-covered edges pull less.
            sx += a * (x + 0.5);
            sy += a * (y + 0.5);
            total += a;
        }
    }
    // With only columns 0 to 9 of a 20 pixel wide image solid, the mean is 5 and the result 5 / 20
    // - 0.5 = -0.25. The image needs some ink, as a total of 0 gives no usable point.
    return {sx / total / image.width() - 0.5, sy / total / image.height() - 0.5};
}

}  // namespace

class SymbolImagesTest : public QObject {
    Q_OBJECT

  private slots:
    void everyShownSymbolHasAnImage_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("height");
        for (const auto& name : shownSymbols()) {
            for (const int height : {15, 18, 64}) {
                QTest::addRow("%s at %d", name.c_str(), height)
                    << QString::fromStdString(name) << height;
            }
        }
    }

    void everyShownSymbolHasAnImage() {
        QFETCH(QString, name);
        QFETCH(int, height);
        const auto image = SymbolImages::image(name.toStdString(), height);
        QVERIFY(image.has_value());
        QCOMPARE(image->size().height(), height);
        QVERIFY(image->size().width() >= height);
        const QImage pixels = render(name.toStdString(), height);
        int solid = 0;
        for (int y = 0; y < pixels.height(); ++y) {
            for (int x = 0; x < pixels.width(); ++x) {
                // The comparison adds 1 for a fully opaque pixel and 0 for others.
                solid += qAlpha(pixels.pixel(x, y)) == 255;
            }
        }
        const int area = pixels.width() * pixels.height();
        // Rules out both a nearly blank image and a filled block. An image of 20 by 15 has 300
        // pixels, so between 31 and 299 of them must be solid.
        QVERIFY2(solid > area / 10 && solid < area, qPrintable(QString::number(solid)));
    }

    void anUnknownNameHasNoImage() {
        // Names have to match exactly: another case, a cut-off name or a trailing space finds
        // nothing, not the nearest symbol.
        for (const char* name : {"", "Keyboard", "rectangle", "rectangle.lefthalf", "square.fill",
                                 "rectangle.lefthalf.filled ", "pause"}) {
            QVERIFY2(!SymbolImages::image(name).has_value(), name);
        }
    }

    void noTwoSymbolsLookAlikeAt15Pixels() {
        const auto names = shownSymbols();
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Starting at i + 1 takes each pair once and never compares a symbol with itself.
            for (std::size_t j = i + 1; j < names.size(); ++j) {
                // Images of different sizes are unequal at once, so this is strict only for
                // symbols of the same width.
                QVERIFY2(render(names[i], 15) != render(names[j], 15),
                         qPrintable(QString::fromStdString(names[i] + " = " + names[j])));
            }
        }
    }

    void eachRectangleFillsThePartItsTargetCovers_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("across");  // -1 left, 0 middle, 1 right
        QTest::addColumn<int>("down");    // -1 top, 0 middle, 1 bottom
        // Maximize and center share 0, 0 because both are symmetric. This test cannot tell them
        // apart; the comparison of all pairs does.
        const struct {
            kadorina::Side side;
            int across, down;
        } rows[] = {
            {kadorina::Side::left, -1, 0},       {kadorina::Side::top, 0, -1},
            {kadorina::Side::right, 1, 0},       {kadorina::Side::maximize, 0, 0},
            {kadorina::Side::center, 0, 0},      {kadorina::Side::topLeft, -1, -1},
            {kadorina::Side::topRight, 1, -1},   {kadorina::Side::bottomLeft, -1, 1},
            {kadorina::Side::bottomRight, 1, 1},
        };
        for (const auto& r : rows) {
            const QString name = kadorina::toQString(r.side.symbol());
            QTest::newRow(qPrintable(name)) << name << r.across << r.down;
        }
    }

    void eachRectangleFillsThePartItsTargetCovers() {
        QFETCH(QString, name);
        QFETCH(int, across);
        QFETCH(int, down);
        for (const int height : {15, 64}) {
            const QPointF c = inkCentre(render(name.toStdString(), height));
            // The 0.03 leaves room for rounding to pixels: at a height of 15 it is 0.45 of a
            // pixel. An offset of 0.02 counts as the middle, and -0.25 as left or top.
            const auto side = [](double v) { return v < -0.03 ? -1 : v > 0.03 ? 1 : 0; };
            QVERIFY2(side(c.x()) == across && side(c.y()) == down,
                     qPrintable(QStringLiteral("ink centre %1, %2 at %3 px")
                                    .arg(c.x())
                                    .arg(c.y())
                                    .arg(height)));
        }
    }

    void straightEdgesAreOnWholePixels_data() {
        QTest::addColumn<QString>("name");
        for (const auto& name : shownSymbols()) {
            // Only symbols built from upright and level edges qualify; slanted lines and circles
            // have part-covered pixels by nature.
            if (name.starts_with("rectangle") || name == "keyboard") {
                QTest::addRow("%s", name.c_str()) << QString::fromStdString(name);
            }
        }
    }

    // Rectangles and keys drawn on the pixel grid: only the rounded corners
    // are part-covered, at every size.
    void straightEdgesAreOnWholePixels() {
        QFETCH(QString, name);
        for (const int height : {15, 16, 18, 22, 30, 64}) {
            const QImage pixels = render(name.toStdString(), height);
            int partial = 0;
            for (int y = 0; y < pixels.height(); ++y) {
                for (int x = 0; x < pixels.width(); ++x) {
                    const int a = qAlpha(pixels.pixel(x, y));
                    partial += a > 0 && a < 255;
                }
            }
            // Four outer and four inner corners of a radius about a fifth of
            // the height, and those of the pieces inside.
            const int allowed = 4 * (height / 2 + 4) + 4 * (height / 4 + 2);
            // With integer division the limit is 4 * 11 + 4 * 5 = 64 at 15 pixels and 4 * 36 + 4 *
            // 18 = 216 at 64. An edge lying between two pixel rows would be part-covered along its
            // whole length and drive the count up.
            QVERIFY2(
                partial <= allowed,
                qPrintable(
                    QStringLiteral("%1 part-covered pixels at %2 px").arg(partial).arg(height)));
        }
    }

    void aSymbolTakesItsTintAndDescription() {
        const auto image = SymbolImages::image("keyboard", 15, QStringLiteral("ショートカット"));
        QVERIFY(image.has_value());
        QCOMPARE(image->accessibilityDescription(), QStringLiteral("ショートカット"));
        // Three different channel values, so swapped channels would show.
        const QColor accent(0xD5, 0x9A, 0x4D);
        const QImage tinted = image->render(image->size().toSize(), accent);
        const QImage black = image->render(image->size().toSize());
        for (int y = 0; y < tinted.height(); ++y) {
            for (int x = 0; x < tinted.width(); ++x) {
                // The tint may change the colour only; the coverage has to equal that of the
                // untinted drawing.
                QCOMPARE(qAlpha(tinted.pixel(x, y)), qAlpha(black.pixel(x, y)));
                // Colours of part-covered pixels can be off by rounding, so only solid ones are
                // compared.
                if (qAlpha(tinted.pixel(x, y)) == 255) {
                    QCOMPARE(QColor(tinted.pixel(x, y)), accent);
                }
            }
        }
        QVERIFY(SymbolImages::image("pause.circle")->accessibilityDescription().isEmpty());
    }

    void anIconOfASymbolKeepsItsShapeAtEverySize() {
        // The rectangles are 4:3.
        const QIcon icon = SymbolImages::image("rectangle.lefthalf.filled", 15)->icon(Qt::blue);
        // The largest 4:3 size that fits: 40 wide gives 40 * 3 / 4 = 30 high, and in the next line
        // the width of 20 is the limit and gives 15.
        QCOMPARE(icon.actualSize(QSize(40, 40)), QSize(40, 30));
        QCOMPARE(icon.actualSize(QSize(20, 40)), QSize(20, 15));
        QCOMPARE(icon.pixmap(QSize(40, 40)).size(), QSize(40, 30));
        // At a device pixel ratio of 2, the 20 by 15 asked for becomes 40 by 30 real pixels.
        QCOMPARE(icon.pixmap(QSize(20, 15), 2.0).size(), QSize(40, 30));

        // Painted into a larger square, it is centred and drawn afresh, not
        // scaled from a small picture: its frame is still whole pixels.
        QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, so it is cleared before the alpha checks can mean
        // anything.
        canvas.fill(Qt::transparent);
        {
            // The block ends the painter before the canvas is read.
            QPainter p(&canvas);
            icon.paint(&p, canvas.rect());
        }
        // A 40 by 30 picture centred in 40 by 40 leaves (40 - 30) / 2 = 5 rows free above and
        // below. Rows 2 and 37 are therefore empty, while 6 and 33 lie just inside the frame and
        // must be pure blue.
        QCOMPARE(qAlpha(canvas.pixel(20, 2)), 0);
        QCOMPARE(qAlpha(canvas.pixel(20, 37)), 0);
        QCOMPARE(canvas.pixel(20, 6), qRgb(0, 0, 255));
        QCOMPARE(canvas.pixel(20, 33), qRgb(0, 0, 255));

        const QPixmap disabled = icon.pixmap(QSize(40, 30), QIcon::Disabled);
        const QImage faded = disabled.toImage();
        // The disabled picture keeps its ink but lets the background through, so a pixel near the
        // left edge is neither empty nor solid.
        QVERIFY(qAlpha(faded.pixel(2, 15)) > 0 && qAlpha(faded.pixel(2, 15)) < 255);
    }
};

// QPixmap and QIcon need a GUI application object, which this macro creates before it runs the
// tests.
QTEST_MAIN(SymbolImagesTest)
#include "symbol_images_test.moc"
