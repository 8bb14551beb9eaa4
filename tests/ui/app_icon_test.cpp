/*
 * Checks the application icon and the tray images that AppIcon draws, by sampling pixels,
 * comparing whole pictures and writing real files into temporary directories. Icon tests mostly go
 * through the encoded bytes: AppIcon::png is decoded again and read at design coordinates, while
 * tray tests render a menu image at a chosen pixel size and look at its alpha. The file tests
 * prepare a directory, call writeIconset or preview, then check the result's ok flag, its messages
 * and what is on disk. The test class has no fields, so the tests depend on no order among
 * themselves.
 */
#include "app_icon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <vector>

using kadorina::AppIcon;

namespace {

// A pixel of png(1024) by its design coordinates: the design square starts at
// pixel 100 and has 8.24 pixels a unit.
QRgb atDesign(const QImage& icon, double x, double y) {
    // The casts cut the fraction off, so a design point names the pixel that contains it: (34, 44)
    // gives 380.16 and 462.56, which is pixel (380, 462).
    const double k = 824.0 / 100;
    return icon.pixel(static_cast<int>(100 + x * k), static_cast<int>(100 + y * k));
}

// Bytes that do not decode leave the image null, and converting a null image keeps it null, so
// callers see a size of 0x0 and their size checks fail. The fixed format matters where whole
// pictures are compared, since QImage's equality also depends on format.
QImage decodePng(const QByteArray& bytes) {
    QImage image;
    image.loadFromData(bytes, "PNG");
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage readPng(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A missing or unreadable file becomes a null image, so a test that expects a size fails
        // on its comparison and needs no separate check that the file exists.
        return {};
    }
    return decodePng(file.readAll());
}

// QVERIFY returns only from this helper. A failed open marks the running test as failed, but the
// test goes on after the call. The file is flushed and closed when `file` goes out of scope.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The ten files of the icon set, with their sizes in pixels.
const std::vector<std::pair<QString, int>>& iconsetFiles() {
    static const std::vector<std::pair<QString, int>> files = {
        {"icon_16x16.png", 16},        {"icon_16x16@2x.png", 32},    {"icon_32x32.png", 32},
        {"icon_32x32@2x.png", 64},     {"icon_128x128.png", 128},    {"icon_128x128@2x.png", 256},
        {"icon_256x256.png", 256},     {"icon_256x256@2x.png", 512}, {"icon_512x512.png", 512},
        {"icon_512x512@2x.png", 1024},
    };
    return files;
}

// The tray image at `n` pixels with the design's own coordinates at
// n / 100 pixels a unit: at 100 and 200 pixels its lines already lie on
// whole pixels, so nothing is moved to fit them.
int alphaAt(const QImage& image, double x, double y) {
    // Truncation picks the pixel here too: (21.5, 35.75) reads pixel (21, 35) at 100 pixels and
    // (43, 71) at 200.
    const double k = image.width() / 100.0;
    return qAlpha(image.pixel(static_cast<int>(x * k), static_cast<int>(y * k)));
}

}  // namespace

// QTest runs each private slot as a test, except those ending in _data, which fill the table for
// the test of the same name; that test then runs once per row. A failed QCOMPARE or QVERIFY
// written directly in a slot ends that run of it at once.
class AppIconTest : public QObject {
    Q_OBJECT

  private slots:
    void colorIsTheLow24BitsAsOpaqueSrgb() {
        // By bytes, 0x8A is 138, 0x5A is 90 and 0x24 is 36.
        const QColor c = AppIcon::color(0x8A5A24);
        QCOMPARE(c.spec(), QColor::Rgb);
        QCOMPARE(c.red(), 138);
        QCOMPARE(c.green(), 90);
        QCOMPARE(c.blue(), 36);
        QCOMPARE(c.alpha(), 255);
        QCOMPARE(c.redF(), 138.0f / 255);
        QCOMPARE(c.greenF(), 90.0f / 255);
        QCOMPARE(c.blueF(), 36.0f / 255);
        // The top byte must be dropped and not read as alpha or kept as part of the colour, so
        // both spellings give equal, opaque colours.
        QCOMPARE(AppIcon::color(0xFF123456), AppIcon::color(0x123456));
        QCOMPARE(AppIcon::color(0xFF123456).alpha(), 255);
    }

    void cubeFacesAreTheDesignsBlocks_data() {
        QTest::addColumn<QPointF>("corner");
        QTest::addColumn<double>("s");
        QTest::addColumn<QList<QPointF>>("points");
        // From the back corner of the top face the outline steps s across and s / 2 down, and the
        // upright edges are s long. With s = 12 and corner (34, 38) that gives (46, 44), then (34,
        // 50), and 12 further down (34, 62).
        QTest::newRow("application icon")
            << QPointF(34, 38) << 12.0
            << QList<QPointF>{{34, 38}, {46, 44}, {34, 50}, {22, 44}, {22, 44}, {34, 50},
                              {34, 62}, {22, 56}, {46, 44}, {34, 50}, {34, 62}, {46, 56}};
        QTest::newRow("tray image")
            << QPointF(28, 26) << 13.0
            << QList<QPointF>{{28, 26}, {41, 32.5}, {28, 39},   {15, 32.5}, {15, 32.5}, {28, 39},
                              {28, 52}, {15, 45.5}, {41, 32.5}, {28, 39},   {28, 52},   {41, 45.5}};
    }

    void cubeFacesAreTheDesignsBlocks() {
        QFETCH(QPointF, corner);
        QFETCH(double, s);
        QFETCH(QList<QPointF>, points);
        QList<QPointF> got;
        // The faces are flattened into one list of twelve points, so the order of the faces (top,
        // left, right) and of the corners within each is checked as well as their positions.
        for (const auto& face : AppIcon::cubeFaces(corner.x(), corner.y(), s)) {
            got.append(QList<QPointF>(face.begin(), face.end()));
        }
        QCOMPARE(got, points);
    }

    void pngIsAnRgbaPngOfTheIcon() {
        const QByteArray png = AppIcon::png(64);
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        // A PNG starts with an 8-byte signature, then the first chunk's 4-byte length, so its type
        // is at offset 12. Width and height take bytes 16 to 23, which puts the bit depth at 24
        // and the colour type at 25.
        QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
        QCOMPARE(static_cast<int>(png.at(24)), 8);  // bits per sample
        QCOMPARE(static_cast<int>(png.at(25)), 6);  // colour type: RGB with alpha
        QCOMPARE(decodePng(png), AppIcon::image(64).convertToFormat(QImage::Format_ARGB32));
    }

    void iconAt1024ShowsTheDesignsColours() {
        const QImage icon = decodePng(AppIcon::png(1024));
        QCOMPARE(icon.size(), QSize(1024, 1024));
        // The samples are in design units and lie away from the borders between colours, so
        // smoothed edges do not disturb the exact comparison below.
        const struct {
            const char* what;
            double x, y;
            QRgb rgb;
        } samples[] = {
            {"background, right of the window", 91, 50, 0xF5F4F0},
            {"background, below the window", 50, 90, 0xF5F4F0},
            {"background inside the right half", 66, 50, 0xF5F4F0},
            {"left-half fill above the block", 30, 30, 0xF0E4D1},
            {"left-half fill below the block", 34, 70, 0xF0E4D1},
            {"top face of the block", 34, 44, 0xF0E4D1},
            {"left face of the block", 28, 53, 0xF0E4D1},
            {"window outline, right edge", 82, 50, 0x1D1A15},
            {"window outline, top edge", 66, 24, 0x1D1A15},
            {"divider", 50, 60, 0x1D1A15},
            {"block edge, left", 22, 50, 0x8A5A24},
            {"block edge, upright in the middle", 34, 56, 0x8A5A24},
        };
        for (const auto& s : samples) {
            const QRgb got = atDesign(icon, s.x, s.y);
            QVERIFY2(qAlpha(got) == 255, s.what);
            // The table holds colours without alpha, so the alpha byte is masked off; the check
            // before this one has already required it to be 255.
            QVERIFY2((got & 0xFFFFFF) == s.rgb,
                     qPrintable(QStringLiteral("%1: %2").arg(s.what).arg(got & 0xFFFFFF, 6, 16)));
        }
    }

    void iconAt1024SpansPixels100To924() {
        const QImage icon = decodePng(AppIcon::png(1024));
        // The first and last opaque-ish pixels across and down the middle;
        // the shadow never gets past 30 % alpha.
        auto span = [&](bool down) {
            // -1 means that no pixel reached the threshold. It lies outside both accepted ranges,
            // so an empty icon fails too.
            int first = -1;
            int last = -1;
            for (int i = 0; i < 1024; ++i) {
                const QRgb px = down ? icon.pixel(512, i) : icon.pixel(i, 512);
                // Half coverage counts as part of the square. The shadow stays at or below 77 of
                // 255, so a threshold of 128 cannot take it for the square's edge.
                if (qAlpha(px) >= 128) {
                    last = i;
                    if (first < 0) {
                        first = i;
                    }
                }
            }
            return std::pair{first, last};
        };
        for (const bool down : {false, true}) {
            // The square covers pixels 100 to 923, as 100 + 824 = 924 is the first one past it.
            // Each end may be off by one pixel.
            const auto [first, last] = span(down);
            QVERIFY2(first >= 99 && first <= 101, qPrintable(QString::number(first)));
            QVERIFY2(last >= 922 && last <= 924, qPrintable(QString::number(last)));
        }
    }

    void outsideTheSquareIsOnlyTheShadowAndItFallsUpward() {
        const QImage icon = decodePng(AppIcon::png(1024));
        for (const QPoint corner : {QPoint(0, 0), QPoint(1023, 0), QPoint(0, 1023),
                                    QPoint(1023, 1023), QPoint(40, 40), QPoint(983, 983)}) {
            QCOMPARE(qAlpha(icon.pixel(corner)), 0);
        }
        // Above and below the square: black of at most 30 % alpha.
        long above = 0;
        long below = 0;
        for (int x = 0; x < 1024; ++x) {
            // d counts outward from the square: 1 reads rows 99 and 924, 60 reads rows 40 and 983.
            for (int d = 1; d <= 60; ++d) {
                for (const bool top : {true, false}) {
                    const QRgb px = icon.pixel(x, top ? 100 - d : 923 + d);
                    // 30 % of 255 is 76.5, which rounds up to 77.
                    QVERIFY(qAlpha(px) <= 77);
                    // A fully transparent pixel has no meaningful colour, so only pixels with some
                    // shadow must be black.
                    if (qAlpha(px) > 0) {
                        QCOMPARE(px & 0xFFFFFF, 0u);
                    }
                    (top ? above : below) += qAlpha(px);
                }
            }
        }
        // Raised by 1 % of the side, blurred by 2 %: well more shadow above.
        QVERIFY2(above > 3 * below, qPrintable(QStringLiteral("%1 vs %2").arg(above).arg(below)));
        // The ratio above would also hold for a very faint shadow, so this asks for a visible one
        // 8 pixels above the square's top edge.
        QVERIFY(qAlpha(icon.pixel(512, 92)) > 20);
        // Left and right alike: no sideways offset.
        for (int d = 1; d <= 30; ++d) {
            // Columns 100 - d and 923 + d are mirror images about the icon's middle, for example
            // 99 and 924. The difference of 1 leaves room for rounding.
            QVERIFY(std::abs(qAlpha(icon.pixel(100 - d, 512)) - qAlpha(icon.pixel(923 + d, 512))) <=
                    1);
        }
    }

    void everySizeComesOutAtItsSize_data() {
        QTest::addColumn<int>("n");
        // The list mixes the usual icon sizes with their neighbours and other odd values, where
        // the margin does not fall on whole pixels.
        for (const int n : {16, 17, 18, 31, 32, 33, 64, 100, 127, 128, 255, 256, 400, 511, 512, 777,
                            1000, 1023, 1024}) {
            QTest::addRow("%d", n) << n;
        }
    }

    // The alpha sample is taken near the right edge, just inside the square: at 16 pixels the
    // column is 16 * 9 / 10 - 1 = 13, the last one fully covered, and at 1024 it is 920, where the
    // square ends at 923.
    void everySizeComesOutAtItsSize() {
        QFETCH(int, n);
        const QImage icon = decodePng(AppIcon::png(n));
        QCOMPARE(icon.size(), QSize(n, n));
        // The middle of the square is the opaque background at every size.
        QCOMPARE(qAlpha(icon.pixel(n * 9 / 10 - 1, n / 2)), 255);
    }

    void at16PixelsTheMarginIsAPixelAndAHalf() {
        // 12.875 pixels drawn from 1.5625: pixels 2 to 13 fully inside,
        // 1 and 14 partly, 0 and 15 outside.
        const QImage icon = decodePng(AppIcon::png(16));
        for (int x = 2; x <= 13; ++x) {
            QCOMPARE(qAlpha(icon.pixel(x, 8)), 255);
        }
        // The square ends at 1.5625 + 12.875 = 14.4375, so pixels 1 and 14 are each covered by
        // 0.4375, about 112 of 255 before any shadow. The bounds are wide enough for the shadow's
        // share.
        for (const int x : {1, 14}) {
            QVERIFY(qAlpha(icon.pixel(x, 8)) > 60 && qAlpha(icon.pixel(x, 8)) < 255);
        }
        QVERIFY(qAlpha(icon.pixel(0, 8)) < 30);
        QVERIFY(qAlpha(icon.pixel(15, 8)) < 30);
    }

    // Zero and negative sizes must give empty results, which callers can test for: no bytes from
    // png, a null picture from image.
    void noIconForASizeThatIsNotPositive() {
        QVERIFY(AppIcon::png(0).isEmpty());
        QVERIFY(AppIcon::png(-16).isEmpty());
        QVERIFY(AppIcon::image(0).isNull());
    }

    void menuImagesAreEighteenPointTemplatesWithDescriptions() {
        const auto trusted = AppIcon::menuImage(true);
        const auto untrusted = AppIcon::menuImage(false);
        QCOMPARE(trusted.size(), QSizeF(18, 18));
        QCOMPARE(untrusted.size(), QSizeF(18, 18));
        QCOMPARE(trusted.accessibilityDescription(), QStringLiteral("カドリナ"));
        QCOMPARE(untrusted.accessibilityDescription(), QStringLiteral("カドリナ（許可が必要）"));

        const QIcon icon = trusted.icon();
        // A mask icon tells the platform to use only its alpha and choose the colour itself, for
        // example to suit a light or dark menu bar.
        QVERIFY(icon.isMask());
        QCOMPARE(icon.pixmap(QSize(18, 18)).size(), QSize(18, 18));
        // The size is in device-independent units, so 18 at a ratio of 2.0 must be drawn with 36
        // real pixels and not scaled up from 18.
        const QPixmap sharp = icon.pixmap(QSize(18, 18), 2.0);
        QCOMPARE(sharp.size(), QSize(36, 36));
        QCOMPARE(sharp.devicePixelRatio(), 2.0);
        // The picture is square, so a 24 by 30 request is limited by its shorter side.
        QCOMPARE(icon.actualSize(QSize(24, 30)), QSize(24, 24));
    }

    void menuImagesDifferOnlyInTheLeftHalf_data() {
        QTest::addColumn<int>("n");
        for (const int n : {16, 18, 22, 24, 36, 90, 100, 200}) {
            QTest::addRow("%d px", n) << n;
        }
    }

    void menuImagesDifferOnlyInTheLeftHalf() {
        QFETCH(int, n);
        const QImage a = AppIcon::menuImage(true).render(QSize(n, n));
        const QImage b = AppIcon::menuImage(false).render(QSize(n, n));
        QCOMPARE(a.size(), QSize(n, n));
        int leftDiffers = 0;
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                if (a.pixel(x, y) == b.pixel(x, y)) {
                    continue;
                }
                // The sizes are all even, so n / 2 is the exact middle: at 18 pixels only columns
                // 0 to 8 may differ.
                QVERIFY2(x < n / 2, qPrintable(QStringLiteral("differs at %1,%2").arg(x).arg(y)));
                ++leftDiffers;
            }
        }
        // Two identical pictures would pass the loop without a single check, so at least one
        // difference is required.
        QVERIFY(leftDiffers > 0);
    }

    void theBlocksInnerEdgesAreCutToTransparency_data() {
        QTest::addColumn<int>("n");
        QTest::newRow("100 px") << 100;
        QTest::newRow("200 px") << 200;
    }

    void theBlocksInnerEdgesAreCutToTransparency() {
        QFETCH(int, n);
        // The points below follow from the tray cube's corners: the edge from (15, 32.5) to (28,
        // 39) has its middle at (21.5, 35.75), and the upright one from (28, 39) to (28, 52) at
        // (28, 45.5).
        const QImage block = AppIcon::menuImage(true).render(QSize(n, n));
        // On the three inner edges, halfway along each.
        QCOMPARE(alphaAt(block, 21.5, 35.75), 0);
        QCOMPARE(alphaAt(block, 34.5, 35.75), 0);
        QCOMPARE(alphaAt(block, 28, 45.5), 0);
        // The faces around them, and the rim, are solid.
        QCOMPARE(alphaAt(block, 28, 31), 255);
        QCOMPARE(alphaAt(block, 20, 44), 255);
        QCOMPARE(alphaAt(block, 36, 44), 255);
        QCOMPARE(alphaAt(block, 15, 39), 255);
        // Nothing of the exclamation mark.
        QCOMPARE(alphaAt(block, 28, 70), 0);
    }

    void withoutPermissionTheLeftHalfHoldsAnExclamationMark() {
        // At 100 pixels a design unit is one pixel, so the coordinates can be read as pixels; 62.5
        // falls in row 62, between the bar's end and the dot.
        const QImage mark = AppIcon::menuImage(false).render(QSize(100, 100));
        QCOMPARE(alphaAt(mark, 28, 26), 255);  // the bar's round top end
        QCOMPARE(alphaAt(mark, 28, 43), 255);
        QCOMPARE(alphaAt(mark, 28, 59), 255);  // its round bottom end
        QCOMPARE(alphaAt(mark, 28, 62.5), 0);  // air
        QCOMPARE(alphaAt(mark, 28, 70), 255);  // the dot
        QCOMPARE(alphaAt(mark, 33, 65), 0);    // round, not square
        QCOMPARE(alphaAt(mark, 21, 43), 0);    // the bar is 10 wide
        QCOMPARE(alphaAt(mark, 24, 43), 255);
        QCOMPARE(alphaAt(mark, 28, 22), 0);
    }

    void aTintColoursOnlyTheCoverage() {
        const QImage black = AppIcon::menuImage(true).render(QSize(90, 90));
        const QImage red = AppIcon::menuImage(true).render(QSize(90, 90), Qt::red);
        for (int y = 0; y < 90; ++y) {
            for (int x = 0; x < 90; ++x) {
                const QRgb b = black.pixel(x, y);
                const QRgb r = red.pixel(x, y);
                QCOMPARE(qAlpha(r), qAlpha(b));
                // Colour is compared only where coverage is full, because partly transparent
                // pixels can lose colour precision when premultiplied and converted back. Their
                // alpha still has to match exactly.
                if (qAlpha(r) == 255) {
                    QCOMPARE(r & 0xFFFFFF, 0xFF0000u);
                }
            }
        }
    }

    void writeIconsetWritesTheTenFilesAndOneBesideThem() {
        QTemporaryDir tmp;
        // Neither `out` nor the directory inside it exists yet, so writeIconset has to create both
        // levels.
        const QString dir = tmp.filePath("out/App.iconset");
        const auto result = AppIcon::writeIconset(dir);
        QVERIFY2(result.ok, qPrintable(result.messages.join('\n')));
        QVERIFY(result.messages.isEmpty());
        for (const auto& [name, n] : iconsetFiles()) {
            QCOMPARE(readPng(dir + "/" + name).size(), QSize(n, n));
        }
        // The large side file goes into the parent directory, so it must not add to the ten.
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 10);
        QCOMPARE(readPng(tmp.filePath("out/icon_1024.png")).size(), QSize(1024, 1024));
        QCOMPARE(readPng(dir + "/icon_512x512@2x.png"), readPng(tmp.filePath("out/icon_1024.png")));
    }

    void writeIconsetReplacesEarlierFiles() {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("App.iconset");
        QVERIFY(QDir().mkpath(dir));
        // This text does not decode as a picture, so the 16x16 size read back afterwards shows
        // that the file was really replaced.
        writeBytes(dir + "/icon_16x16.png", "not a picture");
        QVERIFY(AppIcon::writeIconset(dir).ok);
        QCOMPARE(readPng(dir + "/icon_16x16.png").size(), QSize(16, 16));
    }

    void writeIconsetStopsAtTheFirstFileItCannotWrite() {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("App.iconset");
        // A directory where the fifth file must go.
        QVERIFY(QDir().mkpath(dir + "/icon_128x128.png"));
        // Opening a directory for writing fails whatever the user's permissions, so the failure
        // also happens when the tests run as root.
        const auto result = AppIcon::writeIconset(dir);
        QVERIFY(!result.ok);
        QCOMPARE(result.messages.size(), 1);
        QVERIFY2(result.messages[0].contains(dir + "/icon_128x128.png"),
                 qPrintable(result.messages[0]));
        const auto& files = iconsetFiles();
        for (std::size_t i = 0; i < files.size(); ++i) {
            const QString path = dir + "/" + files[i].first;
            // Index 4 is passed over, because the blocking directory stands at that path. The four
            // files before it must remain complete, and none may follow.
            if (i < 4) {
                QCOMPARE(readPng(path).width(), files[i].second);
            } else if (i > 4) {
                QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
            }
        }
        QVERIFY(!QFileInfo::exists(tmp.filePath("icon_1024.png")));
    }

    void writeIconsetFailsWhenTheDirectoryCannotBeMade() {
        QTemporaryDir tmp;
        // A regular file stands where a parent directory is needed, so the path cannot be created.
        // The message is expected to name the first icon file, not just the directory.
        writeBytes(tmp.filePath("blocker"), "a file, not a directory");
        const auto result = AppIcon::writeIconset(tmp.filePath("blocker/App.iconset"));
        QVERIFY(!result.ok);
        QCOMPARE(result.messages.size(), 1);
        QVERIFY2(result.messages[0].contains("blocker/App.iconset/icon_16x16.png"),
                 qPrintable(result.messages[0]));
    }

    void aSideFileThatCannotBeWrittenIsOnlyAWarning() {
        QTemporaryDir tmp;
        // A directory takes the side file's place. The set itself can still be written, so ok
        // stays true and the problem shows only in messages; a caller that checks ok alone will
        // not notice it.
        QVERIFY(QDir().mkpath(tmp.filePath("icon_1024.png")));
        const QString dir = tmp.filePath("App.iconset");
        const auto result = AppIcon::writeIconset(dir);
        QVERIFY(result.ok);
        QCOMPARE(result.messages.size(), 1);
        QVERIFY2(result.messages[0].startsWith("warning: ") &&
                     result.messages[0].contains("/../icon_1024.png"),
                 qPrintable(result.messages[0]));
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 10);
    }

    void previewShowsTheIconAndBothTrayImages() {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("preview.png");
        const auto result = AppIcon::preview(path);
        QVERIFY2(result.ok, qPrintable(result.messages.join('\n')));
        const QImage picture = readPng(path);
        QCOMPARE(picture.size(), QSize(420, 200));
        // Each channel may be off by 3, which allows for rounding in drawing. Only the alpha of
        // `got` is tested: the hex colours in the table carry no alpha bits, while those made by
        // qRgb have 255.
        auto near = [](QRgb got, QRgb want) {
            return std::abs(qRed(got) - qRed(want)) <= 3 &&
                   std::abs(qGreen(got) - qGreen(want)) <= 3 &&
                   std::abs(qBlue(got) - qBlue(want)) <= 3 && qAlpha(got) == 255;
        };
        const QRgb white = qRgb(255, 255, 255);
        const QRgb black = qRgb(0, 0, 0);
        // These coordinates are pixels of the preview, not design units. The untrusted image's
        // samples lie 105 pixels to the right of the trusted one's: dividers at 260 and 365, the
        // dot's place at 240 and 345, the left face at 232 and 337.
        const struct {
            const char* what;
            int x, y;
            QRgb rgb;
        } samples[] = {
            {"white corner", 0, 0, white},
            {"white between the icon and the tray images", 207, 100, white},
            {"white above the tray images", 260, 50, white},
            {"white below the tray images", 260, 150, white},
            {"white at the right edge", 415, 100, white},
            {"icon background", 170, 100, 0xF5F4F0},
            {"icon divider", 100, 110, 0x1D1A15},
            {"icon left-half fill", 70, 70, 0xF0E4D1},
            {"trusted tray image divider", 260, 100, black},
            {"trusted tray image block, top face", 240, 83, black},
            {"trusted tray image block, left face", 232, 95, black},
            {"trusted tray image: no exclamation dot", 240, 118, white},
            {"untrusted tray image divider", 365, 100, black},
            {"untrusted tray image dot", 345, 118, black},
            {"untrusted tray image: no block", 337, 95, white},
        };
        for (const auto& s : samples) {
            const QRgb got = picture.pixel(s.x, s.y);
            QVERIFY2(near(got, s.rgb),
                     qPrintable(QStringLiteral("%1: %2").arg(s.what).arg(got, 8, 16)));
        }
    }

    void previewReportsAFileItCannotWrite() {
        QTemporaryDir tmp;
        writeBytes(tmp.filePath("blocker"), "a file, not a directory");
        const QString path = tmp.filePath("blocker/preview.png");
        // The parent is a plain file, so saving must fail, and the message must contain the path
        // exactly as it was passed in.
        const auto result = AppIcon::preview(path);
        QVERIFY(!result.ok);
        QCOMPARE(result.messages.size(), 1);
        QVERIFY2(result.messages[0].contains(path), qPrintable(result.messages[0]));
    }
};

// The macro supplies main with an application object, which QPixmap needs before it can be used.
// The class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(AppIconTest)
#include "app_icon_test.moc"
